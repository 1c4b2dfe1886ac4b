// Outside input as a UDF image: the media opens it from memory (anchor, descriptor sequence,
// partition maps, metadata files, file set) and the whole tree is listed, the hidden folder and
// the main root, with some data of every file read, which runs every control block walk. Besides
// the sanitizers, checks what the extraction relies on: every listing comes to its end and a read
// never delivers more than was asked for.
//
// Input: the image from block 19 on. Blocks 0 to 15 read as zeros and blocks 16 to 18 hold the
// volume recognition sequence (BEA01, NSR03, TEA01), so the UDF open always runs; an anchor at
// the input's last block lets small inputs reach the file set.
//
// Seeds (fuzz/corpus/fuzz_udf) are images of tests/support/udf_builder.h (type 1, virtual,
// sparable and metadata maps, a metadata file of two extents read through its mirror), and two
// empty mkudffs volumes of 512 and 1024-byte blocks (mkudffs_512, mkudffs_1024: `truncate -s 160K
// x && mkudffs --media-type=hd --udfrev=0x0201 -b N x`, then `tail -c +38913 x`; run with
// -max_len=163840 to keep them whole); to rebuild the former, run
// udf_test with KORVO_UDF_SEEDS=fuzz/corpus/fuzz_udf and the options
// --gtest_also_run_disabled_tests --gtest_filter='UdfSeeds.*'.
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
#include "media/iso9660_format.h"
#include "media/media.h"
#include "media_walk.h"

namespace {

constexpr size_t kMaxInput = 1 << 20;
constexpr uint32_t kBlock = 2048;
constexpr uint64_t kPrefix = 19 * kBlock;

class MemoryReader final : public IsoReader, public MediaHeapObject {
 public:
  MemoryReader(const uint8_t* data, size_t size) : image_(kPrefix + size, 0) {
    static const char* const kSequence[] = {"BEA01", "NSR03", "TEA01"};
    for (int i = 0; i < 3; ++i) {
      ByteWriter d(image_.data() + (IsoFs::kIsoFirstDescriptorBlock + i) * kBlock, kBlock);
      d.Bytes(IsoFs::kVdStandardId, kSequence[i], IsoFs::kVdStandardIdBytes);
      d.U8(IsoFs::kVdVersion, 1);
    }
    if (size > 0) std::memcpy(image_.data() + kPrefix, data, size);
  }

  Status Open(IsoPasswordIterator*) override { return Status::Ok(); }
  uint32_t BlockSize() override { return kBlock; }
  uint64_t Size() override { return image_.size(); }
  uint32_t SessionCount() override { return 0; }
  uint64_t SessionStart(uint32_t) override { return 0; }
  // Reads past the end fail, so that extents beyond the input end at once.
  Status Read(uint64_t offset, void* buffer, uint32_t length) override {
    if (offset > Size() || Size() - offset < length) return 38;
    if (buffer != nullptr) std::memcpy(buffer, image_.data() + offset, length);
    return 0;
  }
  void CloseFiles() override {}

 private:
  std::vector<uint8_t> image_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  auto* reader = new (std::nothrow) MemoryReader(data, size);
  if (reader == nullptr) return 0;
  IsoFs::Media* media = nullptr;
  if (IsoFs::Media::OpenMediaOnReader(&media, reader, kInvalidFile, kInvalidFile) != 0) return 0;
  fuzzwalk::WalkAndRelease(media);
  return 0;
}
