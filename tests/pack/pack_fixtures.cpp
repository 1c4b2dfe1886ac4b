#include "pack/pack_fixtures.h"

#include <cstring>
#include <fstream>

#include "base/error.h"
#include "base/text_codec.h"
#include "image/ciso_reader.h"

namespace packtest {

namespace {
void Put16(Bytes* b, uint32_t v) {
  b->push_back(static_cast<uint8_t>(v));
  b->push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(Bytes* b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}
}  // namespace

Bytes IcoBitmap(uint8_t fill, size_t extra) {
  Bytes b;
  Put32(&b, 40);
  b.resize(40 + extra, fill);
  return b;
}

Bytes IcoPng(size_t extra) {
  Bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  b.resize(8 + extra, 0x42);
  return b;
}

Bytes MakeIco(const std::vector<Bytes>& images) {
  Bytes b;
  Put16(&b, 0);
  Put16(&b, 1);
  Put16(&b, static_cast<uint32_t>(images.size()));
  uint32_t offset = static_cast<uint32_t>(6 + 16 * images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    b.push_back(static_cast<uint8_t>(16 * (i + 1)));
    b.push_back(static_cast<uint8_t>(16 * (i + 1)));
    b.push_back(0);
    b.push_back(0);
    Put16(&b, 1);
    Put16(&b, 32);
    Put32(&b, static_cast<uint32_t>(images[i].size()));
    Put32(&b, offset);
    offset += static_cast<uint32_t>(images[i].size());
  }
  for (const Bytes& image : images) b.insert(b.end(), image.begin(), image.end());
  return b;
}

namespace {

void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

struct Rng {
  uint32_t s;
  uint32_t Next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
};

}  // namespace

Bytes MakeImage(size_t size, size_t run, uint32_t seed) {
  static const char* const kWords[] = {"volume ", "sector ", "descriptor ", "directory ",
                                       "record ", "extent ", "file ",       "setup.exe\r\n"};
  Bytes out(size);
  // Xorshift maps a zero state to zero for good, so the low bit is forced on. Seeds 2 and 3
  // therefore share a generator state, but start with different kinds, 2 and 0.
  Rng rng{seed | 1};
  size_t at = 0;
  int kind = static_cast<int>(seed % 3);
  while (at < size) {
    // A run is `run` to one and a half times `run` long: for 4096, from 4096 to 6144 bytes. The
    // last one is cut to fit and may be shorter. `run` has to be at least 1, or `at` would not
    // advance.
    size_t n = run + rng.Next() % (run / 2 + 1);
    if (n > size - at) n = size - at;
    for (size_t i = 0; i < n; ++i) {
      uint8_t v = 0;
      if (kind == 0) {
        // The generator steps only on the last byte of a 16-byte slot, so a slot repeats a single
        // word.
        const char* w = kWords[(i / 16 + (rng.s >> 29)) % 8];
        v = static_cast<uint8_t>(w[i % std::strlen(w)]);
        if (i % 16 == 15) rng.Next();
      } else if (kind == 1) {
        v = static_cast<uint8_t>(rng.Next() >> 24);
      }
      out[at + i] = v;
    }
    at += n;
    kind = (kind + 1) % 3;
  }
  return out;
}

uint32_t CertificateDirectoryOffset(bool plus) {
  // The directories follow 96 bytes of fixed fields in PE32 and 112 in PE32+, at 8 bytes each: 152
  // + 96 + 32 = 280, or 296 for PE32+.
  return PeLayout::kOptional + (plus ? 112 : 96) + 4 * 8;
}
uint32_t ChecksumOffset() {
  return PeLayout::kOptional + 64;
}

Bytes MakeExecutable(bool plus, uint32_t sectionsEnd, bool overlay) {
  const uint32_t pe = PeLayout::kPeOffset;
  const uint32_t opt = PeLayout::kOptional;
  // Fixed fields plus 16 directories of 8 bytes: 112 + 128 or 96 + 128. The section table follows,
  // and its two 40-byte headers end at 472 at the latest, below the first raw data at 0x200.
  const uint16_t optSize = plus ? 240 : 224;
  Bytes b(sectionsEnd);
  b[0] = 'M';
  b[1] = 'Z';
  Put32(b, 0x3C, pe);
  std::memcpy(&b[pe], "PE\0\0", 4);
  Put16(b, pe + 4, plus ? 0x8664 : 0x14C);  // machine
  Put16(b, pe + 6, 2);                      // sections
  Put16(b, pe + 20, optSize);
  Put16(b, pe + 22, plus ? 0x0022 : 0x0102);  // executable image
  Put16(b, opt, plus ? 0x20B : 0x10B);
  Put32(b, opt + 16, 0x1000);  // entry point
  if (plus) {
    Put32(b, opt + 28, 0x40);  // image base 0x40'0000'0000 (high half)
  } else {
    Put32(b, opt + 28, 0x400000);
  }
  Put32(b, opt + 32, 0x1000);  // section alignment
  Put32(b, opt + 36, 0x200);   // file alignment
  Put16(b, opt + 40, 4);       // operating system version
  Put16(b, opt + 48, 4);       // subsystem version
  Put32(b, opt + 56, 0x3000);  // size of image
  Put32(b, opt + 60, 0x200);   // size of headers
  Put32(b, opt + 64, 0x1234);  // checksum: the writer clears it
  Put16(b, opt + 68, 3);       // console subsystem
  Put32(b, opt + (plus ? 108 : 92), 16);
  const uint32_t table = opt + optSize;
  const char* names[2] = {".text", ".data"};
  const uint32_t raw[2] = {0x200, 0x400};
  // `sectionsEnd` must be at least 0x400, or this unsigned difference wraps.
  const uint32_t rawSize[2] = {0x200, sectionsEnd - 0x400};
  for (int i = 0; i < 2; ++i) {
    const uint32_t s = table + 40 * i;
    std::memcpy(&b[s], names[i], std::strlen(names[i]));
    Put32(b, s + 8, rawSize[i]);         // virtual size
    Put32(b, s + 12, 0x1000 * (i + 1));  // virtual address
    Put32(b, s + 16, rawSize[i]);
    Put32(b, s + 20, raw[i]);
    Put32(b, s + 36, i == 0 ? 0x60000020 : 0xC0000040);
  }
  for (uint32_t i = 0x200; i < sectionsEnd; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  // The entry point 0x1000 is the start of .text, which lies at 0x200 in the file. This has to
  // come after the fill above.
  b[0x200] = 0xC3;  // ret

  if (overlay) {
    // A COFF symbol table of two records and an empty string table, then a certificate table
    // with one 16-byte entry on a multiple of 8.
    Put32(b, PeLayout::kSymbolTable, sectionsEnd);
    Put32(b, PeLayout::kSymbolTable + 4, 2);
    b.resize(sectionsEnd + 2 * 18 + 4, 0x5A);
    Put32(b, sectionsEnd + 36, 4);
    // With `sectionsEnd` 1540 the symbols and string table end at 1580, so the certificate goes to
    // 1584 and the file ends at 1600. The directory stores this as a file offset, not an RVA.
    size_t cert = (b.size() + 7) & ~size_t{7};
    b.resize(cert + 16, 0);
    Put32(b, cert, 16);
    Put16(b, cert + 4, 0x0200);
    Put16(b, cert + 6, 2);
    Put32(b, CertificateDirectoryOffset(plus), static_cast<uint32_t>(cert));
    Put32(b, CertificateDirectoryOffset(plus) + 4, 16);
  }
  return b;
}

Status MemorySource::Read(uint64_t offset, void* buffer, uint32_t length) {
  if (offset + length > failAt_) return Status(kErrorGenFailure, "the source fails here");
  if (offset > bytes_->size() || length > bytes_->size() - offset) return kErrorHandleEof;
  std::memcpy(buffer, bytes_->data() + offset, length);
  return Status();
}

std::u16string U16(const std::string& text) {
  // The first call, without a buffer, only measures; the second converts, with the string's own
  // terminator counted as room.
  std::u16string out(utf8_to_utf16(nullptr, 0, text.data(), text.size()), u'\0');
  utf8_to_utf16(&out[0], out.size() + 1, text.data(), text.size());
  return out;
}

Bytes Slurp(const std::string& path) {
  // Opening at the end lets tellg give the size.
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return Bytes();
  Bytes out(static_cast<size_t>(f.tellg()));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return out;
}

void Spit(const std::string& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool Exists(const std::string& path) {
  return std::ifstream(path, std::ios::binary).good();
}

Status OpenContainer(const std::string& path, IsoReader** reader) {
  static IsoReaderRegistry registry{};
  static IsoReaderRegistration record{};
  if (registry.head == nullptr) {
    RegisterReaderIn(&registry, &record, 0, kCisoReaderHeaderBytes, &CisoReaderProbe);
  }
  *reader = nullptr;
  std::u16string p = U16(path);
  if (Status s = OpenImageReaderIn(&registry, reader, p.c_str(), kInvalidFile, nullptr, 0))
    return s;
  return Status((*reader)->Open(nullptr));
}

Status ReadAll(IsoReader* reader, Bytes* out) {
  const uint64_t size = reader->Size();
  out->assign(static_cast<size_t>(size), 0xEE);
  static const uint32_t kPieces[] = {7001, 65537, 300000, 2048, 1};
  uint64_t at = 0;
  for (size_t i = 0; at < size; ++i) {
    uint32_t n = kPieces[i % 5];
    if (n > size - at) n = static_cast<uint32_t>(size - at);
    if (Status s = reader->Read(at, out->data() + at, n)) return s;
    at += n;
  }
  for (at = 0; at < size; at += 262144) {
    if (Status s = reader->Read(at, nullptr, 262144)) return s;
  }
  return Status();
}

}  // namespace packtest
