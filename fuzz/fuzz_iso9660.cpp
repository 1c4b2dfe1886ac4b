// Outside input as an ISO 9660 image: the media opens it from memory (descriptor scan, volume
// roots) and the whole tree is listed, every volume through the hidden folder and the main root,
// with some data of every file read. Besides the sanitizers, checks what the extraction relies
// on: every listing comes to its end and a read never delivers more than was asked for.
//
// Input: the image from block 16 on (the system area before it reads as zeros), so that the
// descriptors are the first bytes. An input that starts with "KSESSION" gives sessions first:
// one count byte (at most 4), then per session its start block as 4 little-endian bytes.
//
// Seeds (fuzz/corpus/fuzz_iso9660) are images of tests/support/iso_builder.h; to rebuild them, run
// iso9660_test with KORVO_FUZZ_SEEDS=fuzz/corpus/fuzz_iso9660 and the options
// --gtest_also_run_disabled_tests --gtest_filter='FuzzSeeds.*'.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/byte_reader.h"
#include "base/files.h"
#include "image/iso_reader.h"
#include "image/media_heap.h"
#include "media/media.h"
#include "media_walk.h"

namespace {

constexpr size_t kMaxInput = 1 << 20;
constexpr uint64_t kSystemArea = 16 * 2048;

class MemoryReader final : public IsoReader, public MediaHeapObject {
 public:
  MemoryReader(const uint8_t* data, size_t size, std::vector<uint64_t> sessions)
      : data_(data, data + size), sessions_(std::move(sessions)) {}

  uint32_t Open(IsoPasswordIterator*) override { return 0; }
  uint32_t BlockSize() override { return 2048; }
  uint64_t Size() override { return kSystemArea + data_.size(); }
  uint32_t SessionCount() override { return static_cast<uint32_t>(sessions_.size()); }
  uint64_t SessionStart(uint32_t i) override { return i < sessions_.size() ? sessions_[i] : 0; }
  // Reads past the end fail, so that extents beyond the input end at once; the system area
  // before the input reads as zeros.
  uint32_t Read(uint64_t offset, void* buffer, uint32_t length) override {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::vector<uint64_t> sessions;
  static const char kSessions[] = "KSESSION";
  ByteReader input(data, size);
  if (size >= 9 && input.Equals(0, kSessions, 8)) {
    size_t count = input.U8(8) > 4 ? 4 : input.U8(8);
    data += 9;
    size -= 9;
    for (; count > 0 && size >= 4; --count, data += 4, size -= 4) {
      sessions.push_back(uint64_t{ByteReader(data, 4).Le32(0)} * 2048);
    }
  }
  auto* reader = new (std::nothrow) MemoryReader(data, size, std::move(sessions));
  if (reader == nullptr) return 0;
  IsoFs::Media* media = nullptr;
  if (IsoFs::Media::OpenMediaOnReader(&media, reader, kInvalidFile, kInvalidFile) != 0) return 0;
  fuzzwalk::WalkAndRelease(media);
  return 0;
}
