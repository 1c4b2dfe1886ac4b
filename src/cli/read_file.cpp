/*
 * Reads a file, or just its start, into a string. Both entry points share one routine and differ
 * in whether a file longer than the limit is an error or is cut to it. The buffer is sized after
 * that check, so a refused file costs no allocation.
 */
#include "cli/read_file.h"

#include "base/error.h"
#include "base/files.h"
#include "cli/cli_text.h"

namespace cli {

namespace {

// The first `most` bytes (all of them when `whole`, refusing more than `most`).
uint32_t ReadFile(const std::string& path, uint64_t most, bool whole, std::string* data) {
  FileHandle f = kInvalidFile;
  uint32_t err = OpenFileByPath(Wide(path).c_str(), kOpenProbe, &f);
  if (err != kErrorSuccess) return err;
  uint64_t length = 0;
  err = GetFileLength(f, &length);
  if (err == kErrorSuccess && length > most) {
    if (whole) err = kErrorNotEnoughMemory;
    length = most;
  }
  if (err == kErrorSuccess) err = SetFilePosition(f, 0, nullptr);
  if (err == kErrorSuccess) {
    data->resize(static_cast<size_t>(length));
    size_t got = 0;
    err = ReadFileBytes(f, &(*data)[0], data->size(), &got);
    // After a short read the tail of *data is still zero filler from resize, so it must not pass
    // as file content.
    if (err == kErrorSuccess && got != data->size()) err = kErrorHandleEof;
  }
  CloseFileHandle(f);
  return err;
}

}  // namespace

uint32_t ReadWholeFile(const std::string& path, uint64_t limit, std::string* data) {
  return ReadFile(path, limit, true, data);
}

uint32_t ReadFilePrefix(const std::string& path, uint64_t length, std::string* data) {
  return ReadFile(path, length, false, data);
}

}  // namespace cli
