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

#include "base/error.h"
#include "base/files.h"
#include "base/status.h"
#include "extract/extract.h"
#include "image/iso_reader.h"
#include "image/media_heap.h"
#include "media/media.h"
#include "memory_image.h"

namespace {

constexpr size_t kMaxInput = 1 << 20;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  auto* reader = new (std::nothrow) fuzzimage::IsoMemoryReader(data, size);
  if (reader == nullptr) return 0;
  IsoFs::Media* media = nullptr;
  if (Status opened = IsoFs::Media::OpenMediaOnReader(&media, reader, kInvalidFile, kInvalidFile)) {
    return 0;
  }
  {
    Extract::ExtractionPlan plan;
    const Status planned = Extract::PlanExtraction(media, &plan);
    Check(planned.ok() == (plan.problems == nullptr) || planned == kErrorOutOfMemory);
    // The result is the first problem's.
    if (plan.problems != nullptr && planned != kErrorOutOfMemory) {
      Check(planned == plan.problems->error);
    }
    size_t count = 0;
    for (const Extract::PlanProblem* p = plan.problems; p != nullptr; p = p->next) {
      Check(p->path != nullptr && p->error != 0 && p->words != nullptr);
      ++count;
    }
    Check(count == plan.problemCount);
  }
  media->Release();
  return 0;
}
