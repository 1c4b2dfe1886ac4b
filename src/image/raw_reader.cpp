#include "image/raw_reader.h"

#include <cstring>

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

}  // namespace

IsoDd::~IsoDd() {
  CloseFileHandle(file_);
  MediaFree(path_);
}

uint32_t IsoDd::Open(IsoPasswordIterator*) {
  return kErrorSuccess;
}

uint32_t IsoDd::Read(uint64_t offset, void* buffer, uint32_t length) {
  if (file_ == kInvalidFile) {
    const uint32_t rc = OpenFileByPath(path_, kOpenImage, &file_);
    if (rc != kErrorSuccess) {
      file_ = kInvalidFile;
      return rc;
    }
  }
  if (buffer == nullptr) return kErrorSuccess;
  // Errors and short reads are not reported, but whatever the file did not deliver (past its end,
  // or after a failure) reads as zeros rather than as the caller's stale bytes.
  size_t got = 0;
  if (SetFilePosition(file_, offset, nullptr) == kErrorSuccess) {
    (void)ReadFileBytes(file_, buffer, length, &got);
  }
  if (got < length) std::memset(static_cast<uint8_t*>(buffer) + got, 0, length - got);
  return kErrorSuccess;
}

void IsoDd::CloseFiles() {
  CloseFileHandle(file_);
  file_ = kInvalidFile;
}

uint32_t IsoDdProbe(IsoReader** reader, const char16_t* path, FileHandle file,
                    const uint8_t* header, size_t headerLength) {
  *reader = nullptr;
  auto* dd = new (std::nothrow) IsoDd();
  if (dd == nullptr) return kErrorOutOfMemory;

  bool pathOk = false;
  {
    zr_mp_c pool;
    const char16_t* full = FullPath(&pool, nullptr, path);
    if (full != nullptr) {
      const size_t n = wtext_len(full);
      dd->path_ = static_cast<char16_t*>(MediaAlloc((n + 1) * sizeof(char16_t)));
      if (dd->path_ != nullptr) {
        std::memcpy(dd->path_, full, n * sizeof(char16_t));
        pathOk = true;
      }
    }
  }
  uint64_t size = 0;
  if (GetFileLength(file, &size) != kErrorSuccess) size = 0;
  dd->size_ = size;

  uint32_t rc = kErrorSuccess;
  if (!pathOk) {
    rc = kErrorInvalidParameter;
  } else if (headerLength < kDescriptorOffset + kPatternLength) {
    rc = kErrorHandleEof;
  } else {
    rc = kErrorBadFormat;
    for (const auto& pattern : kPatterns) {
      if (std::memcmp(header + kDescriptorOffset, pattern, kPatternLength) == 0) {
        rc = kErrorSuccess;
        break;
      }
    }
  }
  if (rc != kErrorSuccess) {
    delete dd;
    return rc;
  }
  *reader = dd;
  return kErrorSuccess;
}
