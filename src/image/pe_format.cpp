/*
 * Walks an executable's headers front to back, each step finding the next from fields already
 * checked to be present. When the prefix given is too short, the walk stops and reports the length
 * that gets it past that point, so a caller may have to retry several times with longer prefixes.
 * The caller's layout is written only on success.
 */
#include "image/pe_format.h"

namespace {

constexpr bool IsAlignment(uint32_t v) {
  // A power of two has a single bit set, so clearing its lowest bit leaves 0: 512 & 511 is 0, 768
  // & 767 is 512.
  return v >= 4 && v <= 16384 && (v & (v - 1)) == 0;
}

PeParse NeedMore(uint64_t length, uint64_t* need) {
  if (need != nullptr) *need = length;
  return PeParse::kNeedMore;
}

}  // namespace

PeParse ParsePeLayout(ByteReader bytes, PeLayout* layout, uint64_t* need) {
  if (!bytes.Has(0, kPeDosHeaderSize)) return NeedMore(kPeDosHeaderSize, need);
  if (bytes.U8(0) != 'M' || bytes.U8(1) != 'Z') return PeParse::kNotPe;
  PeLayout l;
  l.pe = bytes.Le32(kPeDosNewHeader);
  if (l.pe % 4 != 0) return PeParse::kNotPe;
  if (!bytes.Has(l.pe, kPeOptional)) return NeedMore(l.pe + kPeOptional, need);
  if (!bytes.Equals(l.pe, kPeSignature, 4)) return PeParse::kNotPe;
  l.sectionCount = bytes.Le16(l.pe + kPeSectionCount);
  l.optionalSize = bytes.Le16(l.pe + kPeOptionalSize);
  // 224 bytes hold the PE32 fields through the directory count (96) and 16 directories of 8 bytes,
  // so the fixed-offset reads below stay inside the optional header.
  if (l.sectionCount == 0 || l.optionalSize % 4 != 0 || l.optionalSize < kPeMinOptionalSize32) {
    return PeParse::kNotPe;
  }
  l.optional = l.pe + kPeOptional;
  if (!bytes.Has(l.optional, l.optionalSize)) return NeedMore(l.optional + l.optionalSize, need);
  const uint16_t magic = bytes.Le16(l.optional + kOptMagic);
  if (magic == kPeMagic32) {
    l.dirCountAt = l.optional + kOptDirCount32;
  } else if (magic == kPeMagic64 && l.optionalSize >= kPeMinOptionalSize64) {
    l.is64 = true;
    l.dirCountAt = l.optional + kOptDirCount64;
  } else {
    return PeParse::kNotPe;
  }
  l.dirCount = bytes.Le32(l.dirCountAt);
  if (l.dirCount < kPeMinDirectories) return PeParse::kNotPe;
  l.sectionAlignment = bytes.Le32(l.optional + kOptSectionAlignment);
  l.fileAlignment = bytes.Le32(l.optional + kOptFileAlignment);
  if (!IsAlignment(l.sectionAlignment) || !IsAlignment(l.fileAlignment)) return PeParse::kNotPe;
  l.sectionTable = l.optional + l.optionalSize;
  l.headersEnd = l.sectionTable + uint64_t{kPeSectionHeaderSize} * l.sectionCount;
  if (!bytes.Has(l.sectionTable, l.headersEnd - l.sectionTable))
    return NeedMore(l.headersEnd, need);
  for (uint32_t i = 0; i < l.sectionCount; ++i) {
    const uint64_t s = l.Section(i);
    const uint64_t virtualAddress = bytes.Le32(s + kSecVirtualAddress);
    const uint64_t rawSize = bytes.Le32(s + kSecRawSize);
    const uint64_t rawPointer = bytes.Le32(s + kSecRawPointer);
    // The sums are 64-bit and cannot wrap: 0xFFFFFF00 + 0x200 gives 0x100000100 and is refused.
    if (rawPointer + rawSize > 0xFFFFFFFFu || virtualAddress + rawSize > 0xFFFFFFFFu) {
      return PeParse::kNotPe;
    }
    // Sections may come in any file order, so the largest end is kept, not the last.
    if (rawPointer + rawSize > l.sectionsEnd) l.sectionsEnd = rawPointer + rawSize;
  }
  *layout = l;
  return PeParse::kOk;
}
