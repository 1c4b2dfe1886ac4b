// Outside input as a compact image container: the input becomes up to three files in a scratch
// folder ("c.bin" and its sibling parts "c.bin.1", "c.bin.2", split at each "KORVOPART" marker),
// the first is probed and opened through the reader registry, and the image is read in ranges
// with and without destination, the way the media and the verification pass read it. Besides the
// sanitizers, checks what callers rely on: the container reader reads zeros past the image end,
// the raw reader fails there (a truncated image) and zeroes the buffer, a failed read of a block
// keeps failing while nothing else was read, nothing is written to the files, and a container
// read forward with read-ahead (two workers) reads as it does without (its first megabytes, the
// same results and bytes).
//
// The readers open their parts by name, so the input cannot stay in memory: the folder is made
// once per process (in memory-backed /dev/shm where there is one), and each input only rewrites
// the parts in place.
//
// The seeds in corpus/fuzz_ciso were made with the byte-by-byte builders of
// tests/support/ciso_fixture.h (stored, deflate and LZMA containers with each hash, hosted in a
// PE, a signed PE and a cabinet stub, with extension records and a locator, and in three parts);
// the LZMA2 seeds were packed with `korvo pack --method lzma2` (2 KiB blocks with CRC-32, and one
// 128 KiB block with SHA-256 whose noise LZMA2 keeps as raw chunks).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "image/ciso_reader.h"
#include "image/iso_reader.h"

namespace {

constexpr size_t kMaxInput = 1 << 20;
// The image read in these pieces, at most this much of it.
constexpr uint32_t kPiece = 65536;
constexpr uint64_t kMaxImageRead = 16u << 20;
constexpr uint64_t kMaxCompared = 2u << 20;

void Check(bool ok) {
  if (!ok) std::abort();
}

// One scratch folder for the process, removed with its files when the process exits.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::error_code ec;
    std::vector<std::filesystem::path> bases;
    if (std::filesystem::is_directory("/dev/shm", ec)) bases.push_back("/dev/shm");
    bases.push_back(std::filesystem::temp_directory_path(ec));
    for (const auto& base : bases) {
      for (unsigned i = 0; i < 100; ++i) {
        auto d =
            base / ("korvo-fuzz-ciso-" + std::to_string(std::rand()) + "-" + std::to_string(i));
        if (std::filesystem::create_directory(d, ec)) {
          path_ = d;
          return;
        }
      }
    }
    std::abort();
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::filesystem::path Folder() {
  static ScratchFolder folder;
  return folder.path();
}

// Replaces the file's contents in place (created on first use).
void WriteFile(const std::filesystem::path& p, const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(p.string().c_str(), "wb");
  Check(f != nullptr);
  if (size != 0) Check(std::fwrite(data, 1, size, f) == size);
  Check(std::fclose(f) == 0);
}

// Whether the file holds exactly `size` bytes equal to `data`.
bool FileHolds(const std::filesystem::path& p, const uint8_t* data, size_t size) {
  static std::vector<uint8_t> now(kMaxInput + 1);
  std::FILE* f = std::fopen(p.string().c_str(), "rb");
  if (f == nullptr) return false;
  const size_t got = std::fread(now.data(), 1, now.size(), f);
  std::fclose(f);
  return got == size && (size == 0 || std::memcmp(now.data(), data, size) == 0);
}

void ReadImage(IsoReader* r) {
  const uint64_t size = r->Size();
  std::vector<uint8_t> buf(kPiece);
  const uint64_t end = size < kMaxImageRead ? size : kMaxImageRead;
  // Without destination first (the verification pass), then with one.
  for (uint64_t off = 0; off < end; off += 262144) r->Read(off, nullptr, 262144).Ignore();
  for (uint64_t off = 0; off < end; off += kPiece) {
    const Status rc = r->Read(off, buf.data(), kPiece);
    if (rc) {
      // The block's failure is kept: the same read fails again at once, in the same words.
      const Status again = r->Read(off, buf.data(), kPiece);
      Check(again.code() == rc.code() && again.words() == rc.words());
    }
  }
  // Past the end: the container reader gives zeros there (patches aside, there are no bytes);
  // the raw reader fails (the image is truncated) and leaves zeros, never stale bytes.
  std::fill(buf.begin(), buf.end(), 0xEE);
  const Status rc = r->Read(size, buf.data(), 64);
  bool zeros = true;
  for (int i = 0; i < 64; ++i) zeros = zeros && buf[i] == 0;
  ImageContainerInfo container;
  if (r->DescribeContainer(&container)) {
    if (rc.ok() && container.info.patchCount == 0) Check(zeros);
  } else {
    Check(rc == kErrorHandleEof && zeros);
  }
  r->Read(UINT64_MAX - 31, buf.data(), 64).Ignore();
  r->CloseFiles();
  r->Read(size / 2, buf.data(), 100).Ignore();
}

IsoReader* OpenReader(const std::u16string& path, uint32_t threads) {
  IsoReader* raw = nullptr;
  if (OpenImageReader(&raw, path.c_str(), kInvalidFile, nullptr, 0)) return nullptr;
  std::unique_ptr<IsoReader> r(raw);
  Check(r->BlockSize() == 2048);
  if (r->Open(nullptr)) return nullptr;
  r->SetReadAheadThreads(threads);
  return r.release();
}

// The same forward reads with and without read-ahead give the same results and bytes.
void CompareReadAhead(const std::u16string& path) {
  std::unique_ptr<IsoReader> single(OpenReader(path, 1));
  std::unique_ptr<IsoReader> ahead(OpenReader(path, 2));
  Check((single == nullptr) == (ahead == nullptr));
  ImageContainerInfo container;
  if (single == nullptr || !single->DescribeContainer(&container)) return;
  std::vector<uint8_t> a(kPiece), b(kPiece);
  const uint64_t size = single->Size();
  const uint64_t end = size < kMaxCompared ? size : kMaxCompared;
  for (uint64_t off = 0; off < end; off += kPiece / 3) {
    const Status ra = single->Read(off, a.data(), kPiece / 3);
    const Status rb = ahead->Read(off, b.data(), kPiece / 3);
    // A worker's failure reaches the reading thread whole: the same number and words.
    Check(ra.code() == rb.code() && ra.words() == rb.words());
    if (ra.ok()) Check(std::memcmp(a.data(), b.data(), kPiece / 3) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  static const char kMarker[] = "KORVOPART";
  const size_t markerLength = sizeof(kMarker) - 1;
  const std::filesystem::path dir = Folder();
  static const std::filesystem::path names[3] = {dir / "c.bin", dir / "c.bin.1", dir / "c.bin.2"};
  static const std::u16string path = names[0].u16string();
  // The parts the previous input left: those this one does not write again are removed.
  static size_t previous = 0;

  struct Piece {
    const uint8_t* data;
    size_t size;
  };
  Piece written[3] = {};
  size_t count = 0;
  size_t from = 0;
  for (int part = 0; part < 3; ++part) {
    size_t to = size;
    if (part < 2) {
      for (size_t i = from; i + markerLength <= size; ++i) {
        if (std::memcmp(data + i, kMarker, markerLength) == 0) {
          to = i;
          break;
        }
      }
    }
    written[count++] = {data == nullptr ? nullptr : data + from, to - from};
    WriteFile(names[part], written[count - 1].data, written[count - 1].size);
    if (to == size) break;
    from = to + markerLength;
  }
  std::error_code ec;
  for (size_t i = count; i < previous; ++i) std::filesystem::remove(names[i], ec);
  previous = count;

  std::unique_ptr<IsoReader> r(OpenReader(path, 2));
  if (r != nullptr) ReadImage(r.get());
  r.reset();
  CompareReadAhead(path);
  for (size_t i = 0; i < count; ++i) Check(FileHolds(names[i], written[i].data, written[i].size));
  return 0;
}
