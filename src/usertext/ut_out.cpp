/*
 * Turns UTF-16 texts into bytes for the process's standard handles. The two console sinks differ
 * only in the handle they pass to WriteConsoleText, and the third drops its input.
 */
#include <cstdlib>

#include "base/error.h"
#include "base/files.h"
#include "base/status.h"
#include "base/text_codec.h"
#include "usertext/usertext.h"

// The constexpr constructors make these sinks ready before any dynamic initialiser runs.
UtOutStdout g_ut_out_stdout;
UtOutStderr g_ut_out_stderr;
UtOutNul g_ut_out_nul;
UtOut* g_ut_error_sink = &g_ut_out_stderr;

namespace {

void WriteConsoleText(uint32_t which, const char16_t* text, bool newline) {
  char local[200];
  char* bytes = local;
  char* heap = nullptr;
  size_t length = utf16_to_ansi(local, sizeof(local), text, kUntilNul);
  // Leaves room for CR LF and a terminator: up to 197 bytes stay local, and 198 or more go to the
  // heap.
  if (length + 2 >= sizeof(local)) {
    heap = static_cast<char*>(std::malloc(length + 3));
    if (heap != nullptr) {
      utf16_to_ansi(heap, length + 3, text, kUntilNul);
      bytes = heap;
    } else {
      // Without memory the line is cut to what the local buffer holds.
      length = sizeof(local) - 3;
    }
  }
  if (newline) {
    // Overwrites the terminator, which is fine because the write below goes by length.
    bytes[length++] = '\r';
    bytes[length++] = '\n';
  }
  FileHandle handle = kInvalidFile;
  Status got = GetStandardHandle(which, &handle);
  if (!got && handle != 0 && handle != kInvalidFile) {
    size_t written = 0;
    // A diagnostic line that cannot be written has nowhere else to go.
    Status(WriteFileBytes(handle, bytes, length, &written)).Ignore();
  }
  std::free(heap);
}

}  // namespace

void UtOutStdout::write(const char16_t* text, bool newline) {
  WriteConsoleText(kStandardOutput, text, newline);
}

void UtOutStderr::write(const char16_t* text, bool newline) {
  WriteConsoleText(kStandardError, text, newline);
}

void UtOutNul::write(const char16_t*, bool) {}
