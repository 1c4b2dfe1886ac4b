// An ISO 9660 image in memory for the volume fuzz targets: the input is the image from block 16
// on (the system area before it reads as zeros), optionally with session starts.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "image/iso_reader.h"
#include "image/media_heap.h"

namespace fuzzimage {

constexpr uint64_t kSystemArea = 16 * 2048;

class IsoMemoryReader final : public IsoReader, public MediaHeapObject {
 public:
  IsoMemoryReader(const uint8_t* data, size_t size, std::vector<uint64_t> sessions = {})
      : data_(data, data + size), sessions_(std::move(sessions)) {}

  Status Open(IsoPasswordIterator*) override { return Status::Ok(); }
  uint32_t BlockSize() override { return 2048; }
  uint64_t Size() override { return kSystemArea + data_.size(); }
  uint32_t SessionCount() override { return static_cast<uint32_t>(sessions_.size()); }
  uint64_t SessionStart(uint32_t i) override { return i < sessions_.size() ? sessions_[i] : 0; }
  // Reads past the end fail, so that extents beyond the input end at once; the system area
  // before the input reads as zeros.
  Status Read(uint64_t offset, void* buffer, uint32_t length) override {
    if (offset > Size() || Size() - offset < length) return 38;
    if (buffer == nullptr) return 0;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    const uint64_t zeros = offset < kSystemArea ? kSystemArea - offset : 0;
    const uint32_t head = static_cast<uint32_t>(zeros < length ? zeros : length);
    std::memset(out, 0, head);
    if (head < length) {
      std::memcpy(out + head, data_.data() + (offset + head - kSystemArea), length - head);
    }
    return 0;
  }
  void CloseFiles() override {}

 private:
  std::vector<uint8_t> data_;
  std::vector<uint64_t> sessions_;
};

}  // namespace fuzzimage
