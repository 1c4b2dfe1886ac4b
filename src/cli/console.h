// The tool's view of its process: arguments as UTF-8 and output streams that take UTF-8.
#pragma once

#include <string>
#include <vector>

#include "base/files.h"

namespace cli {

// The program's arguments (argv[0] included) as UTF-8. On Windows they come from the wide
// command line, so names outside the ANSI code page survive.
std::vector<std::string> Utf8Arguments(int argc, char** argv);

enum class Stream { kOut, kErr };

// Writes UTF-8 text to standard output or standard error. A Windows console gets it as UTF-16;
// a file or pipe gets the bytes as they are.
void Write(Stream stream, const std::string& text);

// True when the stream is an interactive terminal (for progress bars).
bool IsTerminal(Stream stream);

// Switches standard output to binary mode (for `cat`).
void SetBinaryOutput();

// The handle behind the C library's standard output, for byte transfers through the file layer
// (base/files.h), whose errors tell a full disk from a closed pipe.
FileHandle StandardOutputHandle();

}  // namespace cli
