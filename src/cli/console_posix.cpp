/*
 * Passes arguments and text through as bytes, unconverted, and flushes after each write.
 */
#include <unistd.h>

#include <cstdio>

#include "cli/console.h"

namespace cli {

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void Write(Stream stream, const std::string& text) {
  FILE* f = stream == Stream::kOut ? stdout : stderr;
  fwrite(text.data(), 1, text.size(), f);
  fflush(f);
}

bool IsTerminal(Stream stream) {
  return isatty(stream == Stream::kOut ? 1 : 2) != 0;
}

void SetBinaryOutput() {}

FileHandle StandardOutputHandle() {
  // Buffered text must go out before the caller writes to the descriptor directly.
  fflush(stdout);
  return fileno(stdout);
}

}  // namespace cli
