// The tool's view of its process: arguments as UTF-8 and output streams that take UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/status.h"

namespace cli {

// The program's arguments (argv[0] included) as UTF-8. On Windows they come from the wide
// command line, so names outside the ANSI code page survive.
std::vector<std::string> Utf8Arguments(int argc, char** argv);

enum class Stream { kOut, kErr };

// Writes UTF-8 text to standard output or standard error. A Windows console gets it as UTF-16;
// a file or pipe gets the bytes as they are. The first failure of a stream is kept
// (OutputFailure) and every later write to that stream is dropped: the command's end reports it.
void Write(Stream stream, const std::string& text);

// The first failure of a write to the stream since ResetOutputFailures, or success.
Status OutputFailure(Stream stream);
void ResetOutputFailures();
// Keeps the first failure of a write to the stream, and the words for a closed pipe: the
// broken-pipe number whichever way the system said it.
void NoteOutputFailure(Stream stream, Status failure);

// Writes all of `text` to the stream's handle through the file layer: a write cut short is tried
// on, so that the failure told is the one that stopped it (a closed pipe, a full disk); a write
// that moves nothing without saying why is a full disk.
Status WriteAll(FileHandle handle, const std::string& text);

// Readies the process's output: on POSIX a write into a pipe whose reader has gone fails with a
// broken pipe (SIGPIPE is ignored) instead of ending the process without a word.
void PrepareOutput();

// While watched, an interrupt (Ctrl+C, SIGINT, SIGTERM, SIGHUP; on Windows the console's control
// events) does not end the process: it is noted, for the command to stop at its next step and
// remove what it had begun. Unwatched, each takes its usual course again.
void WatchInterrupts(bool watch);
// An interrupt came while watched (since the last WatchInterrupts(true)).
bool Interrupted();

// Flushes and closes standard output, at the very end of the process: the last chance to hear
// of a write the system deferred. The failure of the close; success after a failure kept before
// (told already). Windows keeps the handle, which closes with the process.
Status CloseStandardOutput();

// True when the stream is an interactive terminal (for progress bars).
bool IsTerminal(Stream stream);

// What takes the cursor of the terminal the stream writes to back to the start of its line and
// erases the line's first `columns` columns, leaving nothing there (no trailing spaces where a
// terminal can erase).
std::string LineEraser(Stream stream, size_t columns);

// The columns of the terminal (or console window) the stream writes to; 0 when it is none or
// cannot tell.
size_t TerminalWidth(Stream stream);

// Switches standard output to binary mode (for `cat`).
void SetBinaryOutput();

// The handle behind the C library's standard output, for byte transfers through the file layer
// (base/files.h), whose errors tell a full disk from a closed pipe.
FileHandle StandardOutputHandle();

}  // namespace cli
