// An image reader over bytes in memory, for tests of the media and its volumes.
//
// The reader serves a copy of the image; bytes past its end read as zeros (as the container
// reader delivers them). A test may mark blocks as bad (every read touching one fails with the
// block's error, with or without destination), give sessions, make Open fail, and look at the
// reads made through a log that outlives the reader (the media owns and deletes the reader).
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "image/iso_reader.h"
#include "image/media_heap.h"

namespace testfake {

struct ImageRead {
  uint64_t offset;
  uint32_t length;
  bool toBuffer;  // false for a read without destination
};

// What the test sets and observes; owned by the test.
struct ImageReaderScript {
  std::vector<uint8_t> image;
  uint64_t size = UINT64_MAX;              // Size(); all bits set: the image's length
  std::vector<uint64_t> sessionStarts;     // SessionCount() is their number
  std::map<uint64_t, uint32_t> badBlocks;  // 2048-byte block number -> error of reads touching it
  uint32_t openError = 0;
  std::vector<ImageRead> reads;
  int closeFilesCalls = 0;
};

class FakeImageReader final : public IsoReader, public MediaHeapObject {
 public:
  explicit FakeImageReader(ImageReaderScript* script) : script_(script) {}

  // Null when MediaAlloc refuses.
  static FakeImageReader* Make(ImageReaderScript* script) {
    return new (std::nothrow) FakeImageReader(script);
  }

  Status Open(IsoPasswordIterator*) override { return script_->openError; }
  uint32_t BlockSize() override { return 2048; }
  uint64_t Size() override {
    return script_->size == UINT64_MAX ? script_->image.size() : script_->size;
  }
  uint32_t SessionCount() override { return static_cast<uint32_t>(script_->sessionStarts.size()); }
  uint64_t SessionStart(uint32_t session) override {
    return session < script_->sessionStarts.size() ? script_->sessionStarts[session] : 0;
  }
  Status Read(uint64_t offset, void* buffer, uint32_t length) override {
    script_->reads.push_back({offset, length, buffer != nullptr});
    if (length > 0) {
      auto bad = script_->badBlocks.lower_bound(offset / 2048);
      if (bad != script_->badBlocks.end() && bad->first <= (offset + length - 1) / 2048) {
        // The words a real reader gives with its error, for the layers above to pass on.
        return Status(bad->second, "block " + std::to_string(bad->first) + " is bad");
      }
    }
    if (buffer == nullptr) return 0;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    const std::vector<uint8_t>& image = script_->image;
    uint64_t have = offset < image.size() ? image.size() - offset : 0;
    uint64_t copy = have < length ? have : length;
    if (copy > 0) std::memcpy(out, image.data() + offset, copy);
    std::memset(out + copy, 0, length - copy);
    return 0;
  }
  void CloseFiles() override { ++script_->closeFilesCalls; }

 private:
  ImageReaderScript* script_;
};

}  // namespace testfake
