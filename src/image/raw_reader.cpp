#include "image/raw_reader.h"

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "base/byte_reader.h"
#include "base/error.h"
#include "base/path.h"
#include "base/pool.h"
#include "base/text_util.h"

namespace {

// The first volume descriptor of both the ISO 9660 and the UDF recognition area.
constexpr size_t kDescriptorOffset = 16 * 2048;
constexpr size_t kPatternLength = 7;

constexpr uint8_t kPatterns[][kPatternLength] = {
    {0x01, 'C', 'D', '0', '0', '1', 0x01},  // ISO 9660 primary volume descriptor
    {0x00, 'B', 'E', 'A', '0', '1', 0x01},  // UDF beginning of extended area
    {0x00, 'N', 'S', 'R', '0', '2', 0x01},  // UDF 1.x
    {0x00, 'N', 'S', 'R', '0', '3', 0x01},  // UDF 2.x
};

// A read that found the file's end at `held` bytes where `needed` were wanted.
Status Truncated(uint64_t held, uint64_t needed) {
  return Status(kErrorHandleEof, "the image is truncated: " + std::to_string(held) + " of " +
                                     std::to_string(needed) + " bytes");
}

}  // namespace

IsoDd::~IsoDd() {
  CloseFileHandle(file_).Ignore();  // only read
}

Status IsoDd::Open(IsoPasswordIterator*) {
  return Status::Ok();
}

bool IsoDd::DescribeContainer(ImageContainerInfo*) const {
  return false;
}

Status IsoDd::Read(uint64_t offset, void* buffer, uint32_t length) {
  if (file_ == kInvalidFile) {
    if (Status s = OpenFileByPath(path_.get(), kOpenImage, &file_)) {
      file_ = kInvalidFile;
      return s;
    }
  }
  // A plain image has no zero blocks of its own: a read that reaches past the file's end finds a
  // truncated image, and fails (38) rather than passing zeros off as its data.
  if (buffer == nullptr) {
    if (offset <= size_ && length <= size_ - offset) return Status::Ok();
    return Truncated(size_, offset + length);
  }
  size_t got = 0;
  Status s = SetFilePosition(file_, offset, nullptr);
  if (!s) s = ReadFileBytes(file_, buffer, length, &got);
  // Whatever the file did not deliver never reads as the caller's stale bytes.
  if (got < length) std::memset(static_cast<uint8_t*>(buffer) + got, 0, length - got);
  if (s) {
    return std::move(s).Context("cannot read " + std::to_string(length) + " bytes at offset " +
                                std::to_string(offset));
  }
  if (got == length) return Status::Ok();
  return Truncated(offset + got, offset + length);
}

void IsoDd::CloseFiles() {
  CloseFileHandle(file_).Ignore();  // only read
  file_ = kInvalidFile;
}

Status IsoDdProbe(IsoReader** reader, const char16_t* path, FileHandle file, const uint8_t* header,
                  size_t headerLength) {
  *reader = nullptr;
  std::unique_ptr<IsoDd> dd(new (std::nothrow) IsoDd());
  if (dd == nullptr) return Status(kErrorOutOfMemory);

  {
    zr_mp_c pool;
    const char16_t* full = FullPath(&pool, nullptr, path);
    if (full != nullptr) dd->path_ = MediaCopyText(full);
  }
  uint64_t size = 0;
  if (GetFileLength(file, &size) != kErrorSuccess) size = 0;
  dd->size_ = size;

  if (dd->path_ == nullptr)
    return Status(kErrorInvalidParameter, "the path cannot be made absolute");
  ByteReader bytes(header, headerLength);
  if (!bytes.Has(kDescriptorOffset, kPatternLength)) return Status(kErrorHandleEof);
  for (const auto& pattern : kPatterns) {
    if (bytes.Equals(kDescriptorOffset, pattern, kPatternLength)) {
      *reader = dd.release();
      return Status::Ok();
    }
  }
  return Status(kErrorBadFormat);
}
