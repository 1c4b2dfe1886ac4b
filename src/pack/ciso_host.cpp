#include "pack/ciso_host.h"

#include <cstring>

#include "base/byte_reader.h"
#include "base/error.h"
#include "base/pool.h"
#include "image/ciso_format.h"
#include "image/pe_format.h"

void BuildCisoCabinetStub(uint8_t stub[kCisoCabinetStubSize]) {
  ByteWriter w(stub, kCisoCabinetStubSize);
  w.Fill(0, 0, kCisoCabinetStubSize);
  w.Bytes(0, kCisoCabMagic, sizeof(kCisoCabMagic));
  w.Le32(kCisoCabCabinetSize, kCisoCabinetStubSize);  // the stub alone is the cabinet
  w.Le32(kCisoCabFirstFile, kCisoCabinetStubSize);    // no file entries follow
  w.U8(kCisoCabVersionMinor, kCisoCabVersion[0]);
  w.U8(kCisoCabVersionMajor, kCisoCabVersion[1]);
  // No folders, no files; the flag says a reserved area follows the fixed header, sized so that
  // the header ends at the stub's end.
  w.Le16(kCisoCabFlags, kCisoCabFlagReserve);
  w.Le16(kCisoCabReservedSize, kCisoCabinetStubSize - kCisoCabFixedHeaderSize);
  // In the reserved area the region end and the secondary container stay 0 (the container runs to
  // the end of the file, and there is no second one); the tag marks the stub.
  w.Bytes(kCisoCabTag, kCisoCabStubTag, sizeof(kCisoCabStubTag));
}

Status PrepareCisoExecutableHost(const uint8_t* exe, size_t length, malloc_i* pool,
                                 uint8_t** prefix, size_t* prefixLength) {
  *prefix = nullptr;
  *prefixLength = 0;
  ByteReader in(exe, length);
  PeLayout pe;
  // The whole file is at hand: headers that need more bytes run past its end.
  if (ParsePeLayout(in, &pe, nullptr) != PeParse::kOk) return kErrorBadFormat;
  // The container goes where the sections end; that must be inside the file and behind the
  // headers, or the part header would overwrite the executable.
  if (pe.sectionsEnd > length || pe.sectionsEnd < pe.headersEnd) return kErrorBadFormat;

  // A certificate table inside the sections cannot be dropped by cutting the file.
  const uint64_t certAt = pe.Directory(kPeDirCertificate);
  const uint32_t certOffset = in.Le32(certAt + kPeDirAddress);
  const uint32_t certSize = in.Le32(certAt + kPeDirSize);
  if ((certOffset != 0 || certSize != 0) && certOffset < pe.sectionsEnd) return kErrorBadFormat;

  const uint64_t padded = (pe.sectionsEnd + 31) & ~uint64_t{31};
  if (padded > 0xFFFFFFFFu) return kErrorBadFormat;
  uint8_t* out = static_cast<uint8_t*>(pool->alloc(static_cast<uint32_t>(padded)));
  if (out == nullptr) return kErrorOutOfMemory;
  ByteWriter w(out, static_cast<size_t>(padded));
  w.Bytes(0, exe, static_cast<size_t>(pe.sectionsEnd));
  w.Fill(pe.sectionsEnd, 0, static_cast<size_t>(padded - pe.sectionsEnd));

  w.Le32(certAt + kPeDirAddress, 0);
  w.Le32(certAt + kPeDirSize, 0);
  // A COFF symbol table (left in by unstripped builds) lies after the sections, where the
  // container goes, and cannot follow it either (readers look for the trailer at the region's
  // end): it is dropped. Its string table goes with it, so a host whose section names live there
  // ("/4" for ".debug_info") would be left with names that point nowhere: that one is refused.
  const uint32_t symbols = in.Le32(pe.pe + kPeSymbolTable);
  if (symbols != 0 && symbols >= pe.sectionsEnd) {
    for (uint32_t i = 0; i < pe.sectionCount; ++i) {
      if (in.U8(pe.Section(i) + kSecName) == '/') {
        return Status(kErrorBadFormat,
                      "it keeps section names in its COFF symbol table (it was linked without "
                      "-s), which cannot stay where the container goes; strip it first (strip, "
                      "or link with -s)");
      }
    }
    w.Le32(pe.pe + kPeSymbolTable, 0);
    w.Le32(pe.pe + kPeSymbolCount, 0);
  }
  w.Le32(pe.optional + kOptChecksum, 0);
  // Every field lies within the headers, which lie within the prefix.
  if (Status s = w.Status(kErrorBadFormat)) return s;

  *prefix = out;
  *prefixLength = static_cast<size_t>(padded);
  return Status();
}
