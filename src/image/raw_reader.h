// IsoDd, the raw image reader: the image is the file itself, sector 0 at file offset 0. It accepts
// a file whose first volume descriptor (at byte 32768) is an ISO 9660 primary volume descriptor
// or a UDF recognition sequence descriptor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/files.h"
#include "image/iso_reader.h"
#include "image/media_heap.h"

// Leading bytes IsoDd asks the registry for.
constexpr size_t kIsoDdHeaderBytes = 0x22000;

class IsoDd : public IsoReader, public MediaHeapObject {
 public:
  IsoDd() = default;
  // Frees the path and closes the handle if open.
  ~IsoDd() override;
  IsoDd(const IsoDd&) = delete;
  IsoDd& operator=(const IsoDd&) = delete;

  // Does nothing.
  Status Open(IsoPasswordIterator* passwords) override;
  uint32_t BlockSize() override { return blockSize_; }
  // The file's length at the probe, whole (not cut to sectors).
  uint64_t Size() override { return size_; }
  uint32_t SessionCount() override { return 0; }
  uint64_t SessionStart(uint32_t) override { return 0; }
  // Opens the file lazily (flags 35) and reads. A read that reaches past the file's end (a
  // truncated image) gives 38 with the missing bytes zeroed; positioning and read failures give
  // their error. A null buffer reads nothing and gives 38 for a range past the size at the probe.
  Status Read(uint64_t offset, void* buffer, uint32_t length) override;
  void CloseFiles() override;
  // A plain image: false.
  bool DescribeContainer(ImageContainerInfo* info) const override;

 private:
  friend Status IsoDdProbe(IsoReader**, const char16_t*, FileHandle, const uint8_t*, size_t);

  HeapPtr<char16_t[]> path_;  // absolute
  FileHandle file_ = kInvalidFile;
  uint64_t size_ = 0;
  uint32_t blockSize_ = 2048;
};

// The probe: 14 without memory, 87 when the path cannot be made absolute, 38 for fewer than
// 32775 header bytes, 11 when no descriptor pattern matches.
Status IsoDdProbe(IsoReader** reader, const char16_t* path, FileHandle file, const uint8_t* header,
                  size_t headerLength);
