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
// Seeds (fuzz/corpus/fuzz_udf) are images of tests/support/udf_builder.h; to rebuild them, run
// udf_test with KORVO_UDF_SEEDS=fuzz/corpus/fuzz_udf and the options
// --gtest_also_run_disabled_tests --gtest_filter='UdfSeeds.*'.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/files.h"
#include "isofs/media.h"
#include "media/iso_reader.h"
#include "media/media_heap.h"

namespace {

constexpr size_t kMaxInput = 1 << 20;
constexpr uint32_t kBlock = 2048;
constexpr uint64_t kPrefix = 19 * kBlock;
// Directory entries that name an ancestor make an endless tree.
constexpr size_t kMaxDepth = 8;
constexpr size_t kMaxNodes = 4000;
constexpr uint32_t kReadBytes = 4096;

void Check(bool ok) {
  if (!ok) std::abort();
}

class MemoryReader final : public IsoReader, public MediaHeapObject {
 public:
  MemoryReader(const uint8_t* data, size_t size) : image_(kPrefix + size, 0) {
    static const char* const kSequence[] = {"BEA01", "NSR03", "TEA01"};
    for (int i = 0; i < 3; ++i) {
      uint8_t* d = image_.data() + (16 + i) * kBlock;
      std::memcpy(d + 1, kSequence[i], 5);
      d[6] = 1;
    }
    if (size > 0) std::memcpy(image_.data() + kPrefix, data, size);
  }

  uint32_t Open(IsoPasswordIterator*) override { return 0; }
  uint32_t BlockSize() override { return kBlock; }
  uint64_t Size() override { return image_.size(); }
  uint32_t SessionCount() override { return 0; }
  uint64_t SessionStart(uint32_t) override { return 0; }
  // Reads past the end fail, so that extents beyond the input end at once.
  uint32_t Read(uint64_t offset, void* buffer, uint32_t length) override {
    if (offset > Size() || Size() - offset < length) return 38;
    if (buffer != nullptr) std::memcpy(buffer, image_.data() + offset, length);
    return 0;
  }
  void CloseFiles() override {}

 private:
  std::vector<uint8_t> image_;
};

struct Child {
  std::string name;
  IsoFs::NodeEntry entry;
};

class Collector final : public IsoFs::SeListResult {
 public:
  bool AddEntry(const IsoFs::NodeEntry* entry, const char* name, uint8_t* more) override {
    Check(*more == 0);
    children.push_back({name, *entry});
    *more = 1;
    return true;
  }
  void EndOfList() override { ended = true; }

  std::vector<Child> children;
  bool ended = false;
};

struct Walker {
  IsoFs::Media* media;
  uint64_t nextId = 1;
  size_t nodes = 0;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(kReadBytes);

  // Opens the path; 0 when it cannot be resolved.
  uint64_t Open(const std::vector<std::string>& path, IsoFs::NodeInfo* info) {
    std::vector<IsoFs::PathComponent> components;
    for (const std::string& p : path) {
      components.push_back({nullptr, 0, p.c_str(), static_cast<uint32_t>(p.size())});
    }
    const uint64_t id = nextId++;
    if (media->OpenPath(components.data(), components.size(), id, info, nullptr) != 0) return 0;
    return info->id;
  }

  void ReadSome(uint64_t id, uint64_t size) {
    const uint64_t offsets[] = {0, size > kReadBytes ? size - kReadBytes : 0};
    for (uint64_t offset : offsets) {
      uint32_t got = 0;
      media->ReadData(id, offset, buffer.data(), kReadBytes, &got);
      Check(got <= kReadBytes);
    }
  }

  void Walk(std::vector<std::string>* path) {
    if (++nodes > kMaxNodes) return;
    IsoFs::NodeInfo info;
    const uint64_t id = Open(*path, &info);
    if (id == 0) return;
    if (info.entry.type != IsoFs::kNodeDirectory) {
      ReadSome(id, info.entry.size);
      media->Close(id, ~uint64_t{0});
      return;
    }
    Collector collector;
    Check(media->List(id, 1, &collector) == 0 && collector.ended);
    media->Close(id, ~uint64_t{0});
    if (path->size() >= kMaxDepth) return;
    for (const Child& c : collector.children) {
      // The raw image is the input itself.
      if (path->size() == 1 && c.name == "image.iso") continue;
      path->push_back(c.name);
      Walk(path);
      path->pop_back();
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  auto* reader = new (std::nothrow) MemoryReader(data, size);
  if (reader == nullptr) return 0;
  IsoFs::Media* media = nullptr;
  if (IsoFs::Media::OpenMediaOnReader(&media, reader, kInvalidFile, kInvalidFile) != 0) return 0;

  uint64_t created = 0;
  char16_t* label = nullptr;
  if (media->QueryVolumeInfo(0, &created, &label) == 0) MediaFree(label);

  Walker walker{media};
  std::vector<std::string> path = {".$media"};
  walker.Walk(&path);
  path.clear();
  walker.Walk(&path);
  media->Release();
  return 0;
}
