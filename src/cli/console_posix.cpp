#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/error.h"
#include "base/posix_support.h"
#include "cli/console.h"

namespace cli {

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void Write(Stream stream, const std::string& text) {
  if (OutputFailure(stream)) return;
  FILE* f = stream == Stream::kOut ? stdout : stderr;
  // Anything the C library holds goes first, then the text through the file layer, whose
  // failures carry the system's words.
  if (fflush(f) != 0) {
    const int e = errno;
    clearerr(f);
    NoteOutputFailure(stream, ErrnoStatus(e));
    return;
  }
  NoteOutputFailure(stream, WriteAll(fileno(f), text));
}

bool IsTerminal(Stream stream) {
  return isatty(stream == Stream::kOut ? 1 : 2) != 0;
}

std::string LineEraser(Stream, size_t) {
  // Carriage return, then "erase to the end of the line", which every terminal here knows.
  return "\r\x1b[K";
}

size_t TerminalWidth(Stream stream) {
  struct winsize size = {};
  if (ioctl(stream == Stream::kOut ? 1 : 2, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

void SetBinaryOutput() {}

FileHandle StandardOutputHandle() {
  // Buffered text must go out before the caller writes to the descriptor directly.
  fflush(stdout);
  return fileno(stdout);
}

namespace {

constexpr int kWatchedSignals[] = {SIGINT, SIGTERM, SIGHUP};
volatile sig_atomic_t g_interrupted = 0;
struct sigaction g_before[3];

void NoteInterrupt(int) {
  g_interrupted = 1;
}

}  // namespace

void WatchInterrupts(bool watch) {
  if (watch) {
    g_interrupted = 0;
    struct sigaction action = {};
    action.sa_handler = &NoteInterrupt;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < 3; ++i) sigaction(kWatchedSignals[i], &action, &g_before[i]);
  } else {
    for (size_t i = 0; i < 3; ++i) sigaction(kWatchedSignals[i], &g_before[i], nullptr);
  }
}

bool Interrupted() {
  return g_interrupted != 0;
}

void PrepareOutput() {
  signal(SIGPIPE, SIG_IGN);
}

Status CloseStandardOutput() {
  const bool before = !OutputFailure(Stream::kOut).ok();
  // A file system may say only now that what it took cannot be kept.
  if (fclose(stdout) != 0 && !before) return ErrnoStatus(errno);
  return Status::Ok();
}

}  // namespace cli
