// What the output streams keep of their failures, the same on every platform.
#include <string>
#include <utility>

#include "base/error.h"
#include "cli/console.h"

namespace cli {

namespace {

// Windows' answer to a write into a pipe whose reader has gone: a broken pipe by another number.
constexpr uint32_t kErrorPipeClosing = kErrorNoData;

Status g_failures[2];

Status& Kept(Stream stream) {
  return g_failures[stream == Stream::kOut ? 0 : 1];
}

}  // namespace

Status OutputFailure(Stream stream) {
  return Kept(stream);
}

void ResetOutputFailures() {
  Kept(Stream::kOut) = Status::Ok();
  Kept(Stream::kErr) = Status::Ok();
}

void NoteOutputFailure(Stream stream, Status failure) {
  if (failure.ok() || !Kept(stream).ok()) return;
  if (failure == kErrorPipeClosing) {
    failure = failure.hasOnlySystemWords() ? Status::FromSystem(kErrorBrokenPipe, failure.words())
                                           : Status(kErrorBrokenPipe, failure.words());
  }
  Kept(stream) = std::move(failure);
}

Status WriteAll(FileHandle handle, const std::string& text) {
  size_t total = 0;
  while (total < text.size()) {
    size_t written = 0;
    if (Status s = WriteFileBytes(handle, text.data() + total, text.size() - total, &written)) {
      return s;
    }
    if (written == 0) return kErrorDiskFull;
    total += written;
  }
  return Status::Ok();
}

}  // namespace cli
