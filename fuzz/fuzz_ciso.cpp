// Outside input as a compact image container: the input becomes up to three files in a scratch
// folder ("c.bin" and its sibling parts "c.bin.1", "c.bin.2", split at each "KORVOPART" marker),
// the first is probed and opened through the reader registry, and the image is read in ranges
// with and without destination, the way the media and the verification pass read it. Besides the
// sanitizers, checks what callers rely on: a read past the image end gives zeros, a failed read
// of a block keeps failing while nothing else was read, and nothing is written to the files.
//
// The seeds in corpus/fuzz_ciso were made with the byte-by-byte builders of
// tests/support/ciso_fixture.h (stored, deflate and LZMA containers with each hash, hosted in a
// PE, a signed PE and a cabinet stub, with extension records and a locator, and in three parts).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "image/ciso_reader.h"
#include "image/iso_reader.h"

namespace {

constexpr size_t kMaxInput = 1 << 20;
// The image read in these pieces, at most this much of it.
constexpr uint32_t kPiece = 65536;
constexpr uint64_t kMaxImageRead = 16u << 20;

void Check(bool ok) {
  if (!ok) std::abort();
}

// One scratch folder for the process, removed with its files when the process exits.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    for (unsigned i = 0;; ++i) {
      auto d = base / ("korvo-fuzz-ciso-" + std::to_string(std::rand()) + "-" + std::to_string(i));
      if (std::filesystem::create_directory(d, ec)) {
        path_ = d;
        return;
      }
    }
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

void WriteFile(const std::filesystem::path& p, const uint8_t* data, size_t size) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void ReadImage(IsoReader* r) {
  const uint64_t size = r->Size();
  std::vector<uint8_t> buf(kPiece);
  const uint64_t end = size < kMaxImageRead ? size : kMaxImageRead;
  // Without destination first (the verification pass), then with one.
  for (uint64_t off = 0; off < end; off += 262144) (void)r->Read(off, nullptr, 262144);
  for (uint64_t off = 0; off < end; off += kPiece) {
    const uint32_t rc = r->Read(off, buf.data(), kPiece);
    if (rc != 0) {
      // The block's failure is kept: the same read fails again at once.
      Check(r->Read(off, buf.data(), kPiece) != 0);
    }
  }
  // Straddling and past the end: only zeros beyond the image (patches aside, there are no bytes).
  std::fill(buf.begin(), buf.end(), 0xEE);
  if (r->Read(size, buf.data(), 64) == 0) {
    // The raw reader leaves what it cannot read alone; the container reader gives zeros there.
    if (auto* c = dynamic_cast<CisoReader*>(r)) {
      CisoInfo info;
      c->GetInfo(&info);
      if (info.patchCount == 0) {
        for (int i = 0; i < 64; ++i) Check(buf[i] == 0);
      }
    }
  }
  (void)r->Read(UINT64_MAX - 31, buf.data(), 64);
  r->CloseFiles();
  (void)r->Read(size / 2, buf.data(), 100);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  static const char kMarker[] = "KORVOPART";
  const size_t markerLength = sizeof(kMarker) - 1;
  const std::filesystem::path dir = Folder();
  const std::filesystem::path names[3] = {dir / "c.bin", dir / "c.bin.1", dir / "c.bin.2"};
  std::error_code ec;
  for (const auto& n : names) std::filesystem::remove(n, ec);

  std::vector<std::vector<uint8_t>> written;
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
    WriteFile(names[part], data == nullptr ? nullptr : data + from, to - from);
    written.emplace_back(data == nullptr ? nullptr : data + from,
                         data == nullptr ? nullptr : data + to);
    if (to == size) break;
    from = to + markerLength;
  }

  const std::u16string path = names[0].u16string();
  IsoReader* raw = nullptr;
  if (OpenImageReader(&raw, path.c_str(), kInvalidFile, nullptr, 0) == 0) {
    std::unique_ptr<IsoReader> r(raw);
    Check(r->BlockSize() == 2048);
    if (r->Open(nullptr) == 0) ReadImage(r.get());
  }
  for (size_t i = 0; i < written.size(); ++i) {
    std::ifstream in(names[i], std::ios::binary);
    const std::vector<uint8_t> now((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
    Check(now == written[i]);
  }
  for (const auto& n : names) std::filesystem::remove(n, ec);
  return 0;
}
