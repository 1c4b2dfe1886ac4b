// Outside input as the Rock Ridge entries of an ISO 9660 volume: the input fills the system use
// areas of two file records and three blocks that they may name (continuation areas, zisofs data,
// a relocated directory), inside a fixed, sound volume whose root's "." record carries SP and ER.
// The whole tree is listed, every file read in part and every link's target asked for, as in
// fuzz_iso9660, so that the entries themselves are what the fuzzer varies.
//
// Input: one byte, the length n of the first record's entries (at most 200), those n bytes, one
// byte m and m bytes (at most 200) for the second record, then up to three blocks (21 to 23).
//
// Seeds (fuzz/corpus/fuzz_rockridge): names continued in a continuation area, links, times, a
// zisofs file, a relocated directory and a continuation loop, written by hand in this form.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/files.h"
#include "image/media_heap.h"
#include "media/media.h"
#include "media_walk.h"
#include "memory_image.h"

namespace {

constexpr size_t kBlock = 2048;
constexpr size_t kMaxEntries = 200;
constexpr uint32_t kBlocks = 24;  // the image's blocks, the system area included

void Both32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<uint8_t>(v >> (8 * i));
    p[7 - i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

void Both16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// A directory record at `p`: its length.
size_t Record(uint8_t* p, const uint8_t* id, size_t idLength, uint32_t extent, uint32_t length,
              uint8_t flags, const uint8_t* entries, size_t entriesLength) {
  const size_t padded = 33 + idLength + (idLength % 2 == 0 ? 1 : 0);
  size_t total = padded + entriesLength;
  total += total % 2;
  p[0] = static_cast<uint8_t>(total);
  Both32(p + 2, extent);
  Both32(p + 10, length);
  p[18] = 121;  // 2021-01-01
  p[19] = 1;
  p[20] = 1;
  p[25] = flags;
  Both16(p + 28, 1);
  p[32] = static_cast<uint8_t>(idLength);
  std::memcpy(p + 33, id, idLength);
  if (entriesLength != 0) std::memcpy(p + padded, entries, entriesLength);
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* end = data + size;
  auto take = [&](size_t* length) -> const uint8_t* {
    if (data == nullptr || data == end) {
      *length = 0;
      return data;
    }
    size_t n = *data++;
    if (n > kMaxEntries) n = kMaxEntries;
    if (n > static_cast<size_t>(end - data)) n = static_cast<size_t>(end - data);
    const uint8_t* start = data;
    data += n;
    *length = n;
    return start;
  };
  size_t firstLength = 0, secondLength = 0;
  const uint8_t* first = take(&firstLength);
  const uint8_t* second = take(&secondLength);

  // The image from block 16 on, as the memory reader takes it.
  std::vector<uint8_t> image((kBlocks - 16) * kBlock, 0);
  auto at = [&](uint32_t block) { return image.data() + (block - 16) * kBlock; };
  uint8_t* pvd = at(16);
  pvd[0] = 1;
  std::memcpy(pvd + 1, "CD001", 5);
  pvd[6] = 1;
  std::memcpy(pvd + 40, "ROCK", 4);
  Both32(pvd + 80, kBlocks);
  Both16(pvd + 128, kBlock);
  static const uint8_t kSelf[] = {0};
  static const uint8_t kParent[] = {1};
  Record(pvd + 156, kSelf, 1, 20, kBlock, 2, nullptr, 0);
  pvd[881] = 1;
  uint8_t* terminator = at(17);
  terminator[0] = 255;
  std::memcpy(terminator + 1, "CD001", 5);
  terminator[6] = 1;

  static const uint8_t kStart[] = {'S', 'P', 7,   1,   0xBE, 0xEF, 0,   'E', 'R', 18,  1,   10, 0,
                                   0,   1,   'R', 'R', 'I',  'P',  '_', '1', '9', '9', '1', 'A'};
  uint8_t* root = at(20);
  size_t used = Record(root, kSelf, 1, 20, kBlock, 2, kStart, sizeof kStart);
  used += Record(root + used, kParent, 1, 20, kBlock, 2, nullptr, 0);
  static const uint8_t kFirst[] = {'A', ';', '1'};
  static const uint8_t kSecond[] = {'B'};
  used += Record(root + used, kFirst, sizeof kFirst, 21, 3 * kBlock, 0, first, firstLength);
  Record(root + used, kSecond, sizeof kSecond, 22, kBlock, 2, second, secondLength);

  const size_t rest = static_cast<size_t>(end - data);
  if (rest != 0) std::memcpy(at(21), data, rest < 3 * kBlock ? rest : 3 * kBlock);

  auto* reader = new (std::nothrow) fuzzimage::IsoMemoryReader(image.data(), image.size());
  if (reader == nullptr) return 0;
  IsoFs::Media* media = nullptr;
  if (IsoFs::Media::OpenMediaOnReader(&media, reader, kInvalidFile, kInvalidFile) != 0) return 0;
  fuzzwalk::WalkAndRelease(media);
  return 0;
}
