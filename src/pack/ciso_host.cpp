#include "pack/ciso_host.h"

#include <cstring>

#include "base/error.h"
#include "base/pool.h"

namespace {

uint16_t Get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool IsAlignment(uint32_t v) {
  return v >= 4 && v <= 16384 && (v & (v - 1)) == 0;
}

// COFF file header and optional header offsets, relative to the "PE\0\0" signature.
enum : uint32_t {
  kPeSectionCount = 6,
  kPeSymbolTable = 12,
  kPeSymbolCount = 16,
  kPeOptionalSize = 20,
  kPeOptional = 24,
  // Within the optional header.
  kOptMagic = 0,
  kOptSectionAlignment = 32,
  kOptFileAlignment = 36,
  kOptChecksum = 64,
  kOptDirCount32 = 92,
  kOptDirCount64 = 108,
  kSectionHeaderSize = 40,
  kSecVirtualAddress = 12,
  kSecRawSize = 16,
  kSecRawPointer = 20,
  kCertificateDirectory = 4,
};

}  // namespace

void BuildCisoCabinetStub(uint8_t stub[kCisoCabinetStubSize]) {
  std::memset(stub, 0, kCisoCabinetStubSize);
  std::memcpy(stub, "MSCF", 4);
  Put32(stub + 8, kCisoCabinetStubSize);   // cabinet size: the stub alone is the cabinet
  Put32(stub + 16, kCisoCabinetStubSize);  // first file entry: none follow
  stub[24] = 3;                            // format version 1.3
  stub[25] = 1;
  // No folders, no files; the flag says a reserved area follows the fixed header, sized so that
  // the header ends at the stub's end.
  Put16(stub + 30, 0x0004);
  Put16(stub + 36, kCisoCabinetStubSize - 40);
  // The reserved area: region end at 44 and the secondary container at 48 and 184 stay 0 (the
  // container runs to the end of the file, and there is no second one); the tag at 176.
  std::memcpy(stub + 176, "cabstub1", 8);
}

uint32_t PrepareCisoExecutableHost(const uint8_t* exe, size_t length, malloc_i* pool,
                                   uint8_t** prefix, size_t* prefixLength) {
  *prefix = nullptr;
  *prefixLength = 0;
  if (length < 64 || exe[0] != 'M' || exe[1] != 'Z') return kErrorBadFormat;
  const uint32_t pe = Get32(exe + 60);
  if (pe % 4 != 0 || uint64_t{pe} + kPeOptional > length) return kErrorBadFormat;
  if (std::memcmp(exe + pe, "PE\0\0", 4) != 0) return kErrorBadFormat;
  const uint32_t sections = Get16(exe + pe + kPeSectionCount);
  const uint32_t optSize = Get16(exe + pe + kPeOptionalSize);
  if (sections == 0 || optSize % 4 != 0 || optSize < 224) return kErrorBadFormat;
  const uint64_t opt = uint64_t{pe} + kPeOptional;
  const uint64_t table = opt + optSize;
  const uint64_t headersEnd = table + uint64_t{sections} * kSectionHeaderSize;
  if (headersEnd > length) return kErrorBadFormat;
  const uint16_t magic = Get16(exe + opt + kOptMagic);
  uint64_t dirCountAt = 0;
  if (magic == 0x10B) {
    dirCountAt = opt + kOptDirCount32;
  } else if (magic == 0x20B && optSize >= 240) {
    dirCountAt = opt + kOptDirCount64;
  } else {
    return kErrorBadFormat;
  }
  const uint32_t dirCount = Get32(exe + dirCountAt);
  if (dirCount < 16) return kErrorBadFormat;
  if (!IsAlignment(Get32(exe + opt + kOptSectionAlignment)) ||
      !IsAlignment(Get32(exe + opt + kOptFileAlignment))) {
    return kErrorBadFormat;
  }

  uint64_t sectionsEnd = 0;
  for (uint32_t i = 0; i < sections; ++i) {
    const uint8_t* s = exe + table + uint64_t{i} * kSectionHeaderSize;
    const uint64_t raw = uint64_t{Get32(s + kSecRawPointer)} + Get32(s + kSecRawSize);
    const uint64_t virt = uint64_t{Get32(s + kSecVirtualAddress)} + Get32(s + kSecRawSize);
    if (raw > 0xFFFFFFFFu || virt > 0xFFFFFFFFu) return kErrorBadFormat;
    if (raw > sectionsEnd) sectionsEnd = raw;
  }
  // The container goes where the sections end; that must be inside the file and behind the
  // headers, or the part header would overwrite the executable.
  if (sectionsEnd > length || sectionsEnd < headersEnd) return kErrorBadFormat;

  // A certificate table inside the sections cannot be dropped by cutting the file.
  const uint64_t certAt = dirCountAt + 4 + uint64_t{kCertificateDirectory} * 8;
  const uint32_t certOffset = Get32(exe + certAt);
  const uint32_t certSize = Get32(exe + certAt + 4);
  if ((certOffset != 0 || certSize != 0) && certOffset < sectionsEnd) return kErrorBadFormat;

  const uint64_t padded = (sectionsEnd + 31) & ~uint64_t{31};
  if (padded > 0xFFFFFFFFu) return kErrorBadFormat;
  uint8_t* out = static_cast<uint8_t*>(pool->alloc(static_cast<uint32_t>(padded)));
  if (out == nullptr) return kErrorOutOfMemory;
  std::memcpy(out, exe, static_cast<size_t>(sectionsEnd));  // the rest reads as zero

  Put32(out + certAt, 0);
  Put32(out + certAt + 4, 0);
  // A COFF symbol table (left in by unstripped builds) lies after the sections and is dropped.
  const uint32_t symbols = Get32(exe + pe + kPeSymbolTable);
  if (symbols != 0 && symbols >= sectionsEnd) {
    Put32(out + pe + kPeSymbolTable, 0);
    Put32(out + pe + kPeSymbolCount, 0);
  }
  Put32(out + opt + kOptChecksum, 0);

  *prefix = out;
  *prefixLength = static_cast<size_t>(padded);
  return kErrorSuccess;
}
