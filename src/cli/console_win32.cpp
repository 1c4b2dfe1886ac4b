/*
 * Converts between the UTF-8 that the tool uses inside and the UTF-16 of the Windows calls.
 * GetConsoleMode, which fails on a file or pipe, decides in both Write and IsTerminal whether a
 * stream is a console. Text leaves through the C stream or directly through the handle, so the
 * stream is flushed before its handle is used for output.
 */
#include "base/win32_support.h"

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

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
  FILE* f = stream == Stream::kOut ? stdout : stderr;
  HANDLE h = StdHandle(stream);
  DWORD mode = 0;
  if (h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode)) {
    fflush(f);
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n > 0) {
      std::wstring wide(static_cast<size_t>(n), L'\0');
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], n);
      DWORD written = 0;
      WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    }
    return;
  }
  fwrite(text.data(), 1, text.size(), f);
  fflush(f);
}

bool IsTerminal(Stream stream) {
  DWORD mode = 0;
  return GetConsoleMode(StdHandle(stream), &mode) != 0;
}

void SetBinaryOutput() {
  // In text mode the C library would turn each "\n" byte into "\r\n" and so alter binary data.
  _setmode(_fileno(stdout), _O_BINARY);
}

FileHandle StandardOutputHandle() {
  fflush(stdout);
  return static_cast<FileHandle>(_get_osfhandle(_fileno(stdout)));
}

}  // namespace cli
