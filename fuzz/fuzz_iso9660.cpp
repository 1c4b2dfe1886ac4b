// Outside input as an ISO 9660 image: the media opens it from memory (descriptor scan, volume
// roots) and the whole tree is listed, every volume through the hidden folder and the main root,
// with some data of every file read and every link's target asked for. Rock Ridge is read where
// the root's "." record has SP: names, links, times, continuation areas (bounded), relocated
// directories and zisofs files (decompressed through their block tables). Besides the sanitizers,
// checks what the extraction relies on: every listing comes to its end and a read never delivers
// more than was asked for.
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
#include "memory_image.h"

namespace {

constexpr size_t kMaxInput = 1 << 20;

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
  auto* reader = new (std::nothrow) fuzzimage::IsoMemoryReader(data, size, std::move(sessions));
  if (reader == nullptr) return 0;
  IsoFs::Media* media = nullptr;
  if (IsoFs::Media::OpenMediaOnReader(&media, reader, kInvalidFile, kInvalidFile) != 0) return 0;
  fuzzwalk::WalkAndRelease(media);
  return 0;
}
