#include "image/raw_reader.h"

#include <cstring>
#include <memory>
#include <string>

#include "base/byte_reader.h"
#include "base/error.h"
#include "base/error_detail.h"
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

// The words of a read that found the file's end at `held` bytes where `needed` were wanted.
void NoteTruncated(uint64_t held, uint64_t needed) {
  SetErrorDetail("the image is truncated: " + std::to_string(held) + " of " +
                 std::to_string(needed) + " bytes");
}

}  // namespace

IsoDd::~IsoDd() {
  CloseFileHandle(file_);
}

uint32_t IsoDd::Open(IsoPasswordIterator*) {
  return kErrorSuccess;
}

uint32_t IsoDd::Read(uint64_t offset, void* buffer, uint32_t length) {
  if (file_ == kInvalidFile) {
    const uint32_t rc = OpenFileByPath(path_.get(), kOpenImage, &file_);
    if (rc != kErrorSuccess) {
      file_ = kInvalidFile;
      return rc;
    }
  }
  // A plain image has no zero blocks of its own: a read that reaches past the file's end finds a
  // truncated image, and fails (38) rather than passing zeros off as its data.
  if (buffer == nullptr) {
    if (offset <= size_ && length <= size_ - offset) return kErrorSuccess;
    NoteTruncated(size_, offset + length);
    return kErrorHandleEof;
  }
  size_t got = 0;
  uint32_t rc = SetFilePosition(file_, offset, nullptr);
  if (rc == kErrorSuccess) rc = ReadFileBytes(file_, buffer, length, &got);
  // Whatever the file did not deliver never reads as the caller's stale bytes.
  if (got < length) std::memset(static_cast<uint8_t*>(buffer) + got, 0, length - got);
  if (rc != kErrorSuccess) {
    SetErrorDetail("cannot read " + std::to_string(length) + " bytes at offset " +
                   std::to_string(offset));
    return rc;
  }
  if (got == length) return kErrorSuccess;
  NoteTruncated(offset + got, offset + length);
  return kErrorHandleEof;
}

void IsoDd::CloseFiles() {
  CloseFileHandle(file_);
  file_ = kInvalidFile;
}

uint32_t IsoDdProbe(IsoReader** reader, const char16_t* path, FileHandle file,
                    const uint8_t* header, size_t headerLength) {
  *reader = nullptr;
  std::unique_ptr<IsoDd> dd(new (std::nothrow) IsoDd());
  if (dd == nullptr) return kErrorOutOfMemory;

  {
    zr_mp_c pool;
    const char16_t* full = FullPath(&pool, nullptr, path);
    if (full != nullptr) dd->path_ = MediaCopyText(full);
  }
  uint64_t size = 0;
  if (GetFileLength(file, &size) != kErrorSuccess) size = 0;
  dd->size_ = size;

  if (dd->path_ == nullptr) {
    SetErrorDetail("the path cannot be made absolute");
    return kErrorInvalidParameter;
  }
  ByteReader bytes(header, headerLength);
  if (!bytes.Has(kDescriptorOffset, kPatternLength)) return kErrorHandleEof;
  for (const auto& pattern : kPatterns) {
    if (bytes.Equals(kDescriptorOffset, pattern, kPatternLength)) {
      *reader = dd.release();
      return kErrorSuccess;
    }
  }
  return kErrorBadFormat;
}
