#include "base/win32_support.h"

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "base/error.h"

#include "cli/console.h"

namespace cli {

namespace {

std::string ToUtf8(const wchar_t* s) {
  int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  // With length -1 the count includes the terminating null, so 1 means an empty string and 0 a
  // failure; both give an empty result.
  if (n <= 1) return std::string();
  std::string out(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, -1, &out[0], n, nullptr, nullptr);
  return out;
}

HANDLE StdHandle(Stream stream) {
  return GetStdHandle(stream == Stream::kOut ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

// The C library's handle of a stream. None (a stream the process was started without: -2, or
// 0) is kInvalidFile, never a pseudo-handle (-2 is the current thread's) that a write would be
// refused by with a misleading number.
FileHandle StreamHandle(FILE* f) {
  const intptr_t os = _get_osfhandle(_fileno(f));
  if (os == -1 || os == -2 || os == 0) return kInvalidFile;
  return static_cast<FileHandle>(os);
}

}  // namespace

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
  std::vector<std::string> out;
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  for (int i = 0; i < n; ++i) out.push_back(ToUtf8(wide[i]));
  LocalFree(wide);
  return out;
}

void Write(Stream stream, const std::string& text) {
  if (OutputFailure(stream)) return;
  FILE* f = stream == Stream::kOut ? stdout : stderr;
  // Anything the C library holds goes first.
  fflush(f);
  HANDLE h = StdHandle(stream);
  DWORD mode = 0;
  if (h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode)) {
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n > 0) {
      std::wstring wide(static_cast<size_t>(n), L'\0');
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], n);
      DWORD written = 0;
      if (!WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr)) {
        NoteOutputFailure(stream, Status(GetLastError(), std::string()));
      }
    }
    return;
  }
  const FileHandle os = StreamHandle(f);
  if (os == kInvalidFile) {
    NoteOutputFailure(stream, Status(kErrorInvalidHandle));
    return;
  }
  NoteOutputFailure(stream, WriteAll(os, text));
}

bool IsTerminal(Stream stream) {
  DWORD mode = 0;
  return GetConsoleMode(StdHandle(stream), &mode) != 0;
}

std::string LineEraser(Stream, size_t columns) {
  // A console without escape sequences is written over with spaces.
  return "\r" + std::string(columns, ' ') + "\r";
}

size_t TerminalWidth(Stream stream) {
  CONSOLE_SCREEN_BUFFER_INFO info = {};
  if (GetConsoleScreenBufferInfo(StdHandle(stream), &info) == 0) return 0;
  // The window's width, not the buffer's, which may be far wider.
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  return columns > 0 ? static_cast<size_t>(columns) : 0;
}

void SetBinaryOutput() {
  // In text mode the C library would turn each "\n" byte into "\r\n" and so alter binary data.
  _setmode(_fileno(stdout), _O_BINARY);
}

FileHandle StandardOutputHandle() {
  fflush(stdout);
  return StreamHandle(stdout);
}

namespace {

volatile LONG g_interrupted = 0;
// How long the system may wait for the command to clean up after the console closes, the user
// logs off or the system shuts down: it ends the process once the handler returns.
constexpr DWORD kCleanUpMs = 5000;

BOOL WINAPI NoteInterrupt(DWORD event) {
  InterlockedExchange(&g_interrupted, 1);
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    Sleep(kCleanUpMs);
  }
  return TRUE;
}

}  // namespace

void WatchInterrupts(bool watch) {
  if (watch) InterlockedExchange(&g_interrupted, 0);
  SetConsoleCtrlHandler(&NoteInterrupt, watch ? TRUE : FALSE);
}

bool Interrupted() {
  return InterlockedCompareExchange(&g_interrupted, 0, 0) != 0;
}

void PrepareOutput() {}

Status CloseStandardOutput() {
  // What the C library still holds; the handle itself is the process's and closes with it.
  const bool before = !OutputFailure(Stream::kOut).ok();
  if (fflush(stdout) != 0 && !before) {
    return Status(kErrorGenFailure, "the C library could not write what it held");
  }
  return Status::Ok();
}

}  // namespace cli
