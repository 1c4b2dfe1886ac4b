#include "cli/read_file.h"

#include "base/error.h"
#include "base/files.h"
#include "cli/cli_text.h"

namespace cli {

namespace {

// The first `most` bytes of the open file (all of them when `whole`, refusing more than `most`).
Status ReadOpenFile(FileHandle f, uint64_t most, bool whole, std::string* data) {
  uint64_t length = 0;
  if (Status s = GetFileLength(f, &length)) return s;
  if (length > most) {
    if (whole) {
      return Status(kErrorNotEnoughMemory,
                    "is longer than the " + std::to_string(most) + " bytes the tool reads");
    }
    length = most;
  }
  // A length that no string holds (a 32-bit size_t) is memory this process cannot have.
  if (length > data->max_size()) return kErrorNotEnoughMemory;
  if (Status s = SetFilePosition(f, 0, nullptr)) return s;
  data->resize(static_cast<size_t>(length));
  size_t got = 0;
  if (Status s = ReadFileBytes(f, &(*data)[0], data->size(), &got)) return s;
  if (got != data->size()) return kErrorHandleEof;
  return Status::Ok();
}

Status ReadFile(const std::string& path, uint64_t most, bool whole, std::string* data) {
  FileHandle f = kInvalidFile;
  if (Status s = OpenFileByPath(Wide(path).c_str(), kOpenProbe, &f)) return s;
  Status read = ReadOpenFile(f, most, whole, data);
  CloseFileHandle(f).Ignore();  // only read
  return read;
}

}  // namespace

Status ReadWholeFile(const std::string& path, uint64_t limit, std::string* data) {
  return ReadFile(path, limit, true, data);
}

Status ReadFilePrefix(const std::string& path, uint64_t length, std::string* data) {
  return ReadFile(path, length, false, data);
}

}  // namespace cli
