// Inputs for the writer's tests: images with every kind of block, minimal executables to host a
// container, an in-memory image source, and opening a written container with CisoReader alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "image/iso_reader.h"
#include "pack/ciso_writer.h"

namespace packtest {

using Bytes = std::vector<uint8_t>;

// An image of `size` bytes made of runs of text-like (compressible) bytes, random (incompressible)
// bytes and zeros, each run at least `run` bytes long, so that every block size up to `run` sees
// all three kinds of block. The same seed gives the same image.
Bytes MakeImage(size_t size, size_t run, uint32_t seed);

// A minimal Windows executable that the region locator accepts: DOS header, PE header (PE32, or
// PE32+ when `plus`), 16 data directories, two sections whose raw data ends at `sectionsEnd`
// (not necessarily a multiple of 32). With `overlay`, bytes follow the sections that a writer has
// to drop: a COFF symbol table and an (unsigned, fake) certificate table that the headers point at.
// Offsets the tests look at: the PE header at 0x80.
struct PeLayout {
  static constexpr uint32_t kPeOffset = 0x80;
  static constexpr uint32_t kSymbolTable = kPeOffset + 12;
  static constexpr uint32_t kOptional = kPeOffset + 24;
};
Bytes MakeExecutable(bool plus, uint32_t sectionsEnd, bool overlay);
// Where the certificate directory (data directory 4) and the checksum live in that executable.
uint32_t CertificateDirectoryOffset(bool plus);
uint32_t ChecksumOffset();

// Icon files: an image as an .ico file holds it (a bitmap: its 40-byte header, then `extra`
// bytes of `fill`; a PNG: its signature, then `extra` bytes), and the .ico file of the images,
// image i's entry saying 16 * (i + 1) pixels square and 32 bits.
Bytes IcoBitmap(uint8_t fill, size_t extra);
Bytes IcoPng(size_t extra);
Bytes MakeIco(const std::vector<Bytes>& images);

// An image source over bytes in memory; fails every read from `failAt` on when that is set,
// saying "the source fails here".
class MemorySource : public CisoImageSource {
 public:
  explicit MemorySource(const Bytes* bytes, uint64_t failAt = UINT64_MAX)
      : bytes_(bytes), failAt_(failAt) {}
  uint64_t Size() override { return bytes_->size(); }
  Status Read(uint64_t offset, void* buffer, uint32_t length) override;

 private:
  const Bytes* bytes_;
  uint64_t failAt_;
};

std::u16string U16(const std::string& text);
Bytes Slurp(const std::string& path);
void Spit(const std::string& path, const Bytes& bytes);
bool Exists(const std::string& path);

// Opens `path` with a registry that knows only CisoReader, then Opens the reader. Returns the
// error of the first step that failed; *reader is the opened reader (or, after a failed Open, the
// reader it failed in, for its info), to be deleted by the caller.
Status OpenContainer(const std::string& path, IsoReader** reader);

// Reads the whole image through `reader` in pieces that straddle block boundaries, and checks
// every block once more with a read without destination. Returns the first error.
Status ReadAll(IsoReader* reader, Bytes* out);

}  // namespace packtest
