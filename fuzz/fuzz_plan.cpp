// Outside input as a disc image whose extraction is planned: the media opens it from memory (ISO
// 9660 and, behind it, UDF) and the extraction plan walks its main root once, as the launcher,
// korvo extract and korvo pack do before anything is written. Besides the sanitizers, checks that
// the plan ends (loops and depth are its problems, not endless walks), that an empty problem list
// goes with success and that every problem names a path. Nothing touches the disk.
//
// Input: the image from block 16 on (the system area before it reads as zeros), as for
// fuzz_iso9660, whose seeds fuzz/corpus/fuzz_plan starts from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "base/files.h"
#include "image/iso_reader.h"
#include "image/media_heap.h"
#include "launcher/extract.h"
#include "media/media.h"

namespace {

constexpr size_t kMaxInput = 1 << 20;
constexpr uint64_t kSystemArea = 16 * 2048;

void Check(bool ok) {
  if (!ok) std::abort();
}

class MemoryReader final : public IsoReader, public MediaHeapObject {
 public:
  MemoryReader(const uint8_t* data, size_t size) : data_(data, data + size) {}

  uint32_t Open(IsoPasswordIterator*) override { return 0; }
  uint32_t BlockSize() override { return 2048; }
  uint64_t Size() override { return kSystemArea + data_.size(); }
  uint32_t SessionCount() override { return 0; }
  uint64_t SessionStart(uint32_t) override { return 0; }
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
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  auto* reader = new (std::nothrow) MemoryReader(data, size);
  if (reader == nullptr) return 0;
  IsoFs::Media* media = nullptr;
  if (IsoFs::Media::OpenMediaOnReader(&media, reader, kInvalidFile, kInvalidFile) != 0) return 0;
  {
    Extract::ExtractionPlan plan;
    const uint32_t error = Extract::PlanExtraction(media, &plan);
    Check((error == 0) == (plan.problems == nullptr) || error == 14);
    size_t count = 0;
    for (const Extract::PlanProblem* p = plan.problems; p != nullptr; p = p->next) {
      Check(p->path != nullptr && p->error != 0);
      ++count;
    }
    Check(count == plan.problemCount);
  }
  media->Release();
  return 0;
}
