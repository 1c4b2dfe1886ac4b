// Outside input as a disc image that is extracted to disk, as the launcher and korvo extract do:
// the plan walks the main root, and an image whose plan is clean and small enough is written into
// one scratch folder of the process, which is emptied after each input. Besides the sanitizers,
// checks that a clean plan extracts without error and that nothing is written beside the folder.
//
// Input: the image from block 16 on, as for fuzz_iso9660 and fuzz_plan (whose small seeds these
// are).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "base/error.h"
#include "base/files.h"
#include "base/status.h"
#include "extract/extract.h"
#include "media/media.h"
#include "memory_image.h"

namespace {

constexpr size_t kMaxInput = 1 << 20;
// What one input may write: bytes and entries.
constexpr uint64_t kMaxBytes = 8u << 20;
constexpr uint64_t kMaxEntries = 512;

void Check(bool ok) {
  if (!ok) std::abort();
}

// The process's scratch area: a folder holding the extraction target, so that anything written
// beside the target shows. In memory-backed /dev/shm where there is one. Removed at exit.
class Scratch {
 public:
  Scratch() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (std::filesystem::is_directory("/dev/shm", ec)) base = "/dev/shm";
    for (unsigned i = 0;; ++i) {
      auto d =
          base / ("korvo-fuzz-extract-" + std::to_string(std::rand()) + "-" + std::to_string(i));
      if (std::filesystem::create_directory(d, ec)) {
        root_ = d;
        break;
      }
      if (i > 100) std::abort();
    }
    target_ = (root_ / "out").u16string();
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const char16_t* target() const { return target_.c_str(); }
  // Empties the target; true when nothing but the target was in the root.
  bool Reset() {
    std::error_code ec;
    bool alone = true;
    for (const auto& e : std::filesystem::directory_iterator(root_, ec)) {
      if (e.path().filename() != "out") alone = false;
    }
    std::filesystem::remove_all(root_ / "out", ec);
    return alone;
  }

 private:
  std::filesystem::path root_;
  std::u16string target_;
};

Scratch& TheScratch() {
  static Scratch scratch;
  return scratch;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  Scratch& scratch = TheScratch();
  auto* reader = new (std::nothrow) fuzzimage::IsoMemoryReader(data, size);
  if (reader == nullptr) return 0;
  IsoFs::Media* media = nullptr;
  if (Status opened = IsoFs::Media::OpenMediaOnReader(&media, reader, kInvalidFile, kInvalidFile)) {
    return 0;
  }
  bool small = false;
  {
    Extract::ExtractionPlan plan;
    const Status planned = Extract::PlanExtraction(media, &plan);
    small = planned.ok() && plan.totalBytes <= kMaxBytes &&
            plan.fileCount + plan.directoryCount <= kMaxEntries;
  }
  if (small) {
    const Status extracted = ExtractMedia(scratch.target(), media);
    // A clean plan leaves only what the image itself refuses to give: its reads.
    Check(extracted.ok() || extracted == kErrorHandleEof || extracted == kErrorOutOfMemory ||
          extracted == Extract::kErrorOutsideImage);
  }
  media->Release();
  Check(scratch.Reset());
  return 0;
}
