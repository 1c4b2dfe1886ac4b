// The parts of the Windows executable (PE/COFF) layout that we read and write: the DOS header's
// pointer to the PE signature, the COFF file header, the optional header (PE32 and PE32+), the data
// directories, the section table, the certificate table and the resource tree. Offsets are in
// bytes from the start of the structure named in each group; all fields are little-endian.
//
// Used by the host locator of the container reader, the host preparation of the container writer
// and the resource writer of launcher packing, through `ParsePeLayout`.
#pragma once

#include <cstdint>

#include "base/byte_reader.h"

// ---- DOS header -------------------------------------------------------------------------------
constexpr uint32_t kPeDosHeaderSize = 64;
constexpr uint32_t kPeDosNewHeader = 60;  // 4: file offset of the PE signature (e_lfanew)

// ---- PE signature and COFF file header, from the signature --------------------------------------
constexpr char kPeSignature[4] = {'P', 'E', '\0', '\0'};
enum : uint32_t {
  kPeMachine = 4,           // 2
  kPeSectionCount = 6,      // 2
  kPeTimeDateStamp = 8,     // 4
  kPeSymbolTable = 12,      // 4: file offset of the COFF symbol table, 0 when none
  kPeSymbolCount = 16,      // 4
  kPeOptionalSize = 20,     // 2
  kPeCharacteristics = 22,  // 2
  kPeOptional = 24,         // the optional header starts here
};

// ---- Optional header, from its start ------------------------------------------------------------
constexpr uint16_t kPeMagic32 = 0x10B;
constexpr uint16_t kPeMagic64 = 0x20B;
constexpr uint32_t kPeMinOptionalSize32 = 224;  // with 16 data directories
constexpr uint32_t kPeMinOptionalSize64 = 240;
enum : uint32_t {
  kOptMagic = 0,                  // 2
  kOptSizeOfCode = 4,             // 4
  kOptSizeOfInitializedData = 8,  // 4
  kOptSectionAlignment = 32,      // 4
  kOptFileAlignment = 36,         // 4
  kOptSizeOfImage = 56,           // 4
  kOptSizeOfHeaders = 60,         // 4
  kOptChecksum = 64,              // 4
  kOptSubsystem = 68,             // 2: 2 Windows (no console), 3 console
  kOptDirCount32 = 92,            // 4: NumberOfRvaAndSizes, PE32
  kOptDirCount64 = 108,           // 4: NumberOfRvaAndSizes, PE32+
};
// The data directories follow the directory count: 8 bytes each, an RVA (a file offset for the
// certificate table) and a size.
constexpr uint32_t kPeDirectorySize = 8;
enum : uint32_t {
  kPeDirAddress = 0,  // 4
  kPeDirSize = 4,     // 4
};
constexpr uint32_t kPeMinDirectories = 16;
enum : uint32_t {
  kPeDirResource = 2,
  kPeDirCertificate = 4,
  kPeDirBaseReloc = 5,
};

// ---- Section header (40 bytes each, after the optional header) ----------------------------------
constexpr uint32_t kPeSectionHeaderSize = 40;
enum : uint32_t {
  kSecName = 0,              // 8: NUL-padded
  kSecVirtualSize = 8,       // 4
  kSecVirtualAddress = 12,   // 4
  kSecRawSize = 16,          // 4
  kSecRawPointer = 20,       // 4
  kSecCharacteristics = 36,  // 4
};
// Initialised data, readable: the characteristics of a resource section.
constexpr uint32_t kSecResourceCharacteristics = 0x40000040;

// ---- Certificate table entries (WIN_CERTIFICATE), 8-aligned -------------------------------------
constexpr uint32_t kPeCertHeaderSize = 8;
constexpr uint32_t kPeCertAlign = 8;
enum : uint32_t {
  kCertLength = 0,    // 4: including this header
  kCertRevision = 4,  // 2
  kCertType = 6,      // 2
};

// ---- Resource tree ------------------------------------------------------------------------------
// A directory: a 16-byte header, then its named entries, then its numbered entries, 8 bytes each.
constexpr uint32_t kResDirectorySize = 16;
constexpr uint32_t kResEntrySize = 8;
enum : uint32_t {
  kResDirNamedCount = 12,  // 2
  kResDirIdCount = 14,     // 2
  kResEntryName = 0,       // 4: id, or (high bit set) offset of a length-prefixed UTF-16 name
  kResEntryTarget = 4,     // 4: offset of a data entry, or (high bit set) of a subdirectory
};
constexpr uint32_t kResHighBit = 0x80000000u;
// A data entry (16 bytes): the data's RVA, its size, a code page and a reserved word.
constexpr uint32_t kResDataEntrySize = 16;
enum : uint32_t {
  kResDataRva = 0,
  kResDataSize = 4,
  kResDataCodePage = 8,
};

// ---- Resource tree: names, data and the entries the writer adds ---------------------------------
constexpr uint32_t kResDataReserved = 12;  // 4 in a data entry, zero
// A name string: a 16-bit count of UTF-16 units, then the units (no NUL).
constexpr uint32_t kResNameLength = 0;
constexpr uint32_t kResNameUnits = 2;
// A resource id stored in an entry's name field: 31 bits.
constexpr uint32_t kResMaxId = 0x7FFFFFFFu;
// Data that follows the tables starts on a multiple of 8.
constexpr uint32_t kResDataAlignment = 8;
// English (United States): the language of the entries the writer adds.
constexpr uint16_t kResLanguageEnUs = 1033;

// ---- Section header -----------------------------------------------------------------------------
constexpr uint32_t kSecNameSize = 8;

// ---- Base relocation blocks (data directory 5) -------------------------------------------------
// A block: the RVA of a 4 KiB page, the block's size with this header, then 16-bit entries of a
// 4-bit type and a 12-bit offset into the page; type 0 pads a block to a multiple of 4.
constexpr uint32_t kRelocBlockHeaderSize = 8;
enum : uint32_t {
  kRelocBlockPage = 0,  // 4
  kRelocBlockSize = 4,  // 4
};
constexpr uint32_t kRelocEntrySize = 2;
constexpr uint16_t kRelocTypeAbsolute = 0;
constexpr uint16_t kRelocTypeHighLow = 3;  // patches 4 bytes; the other types patch up to 8

// ---- Headers, for test copies of a program loaded as a library ---------------------------------
constexpr uint32_t kOptAddressOfEntryPoint = 16;   // 4, in the optional header
constexpr uint16_t kPeCharacteristicDll = 0x2000;  // COFF characteristics: a library

// ---- The layout of one executable ---------------------------------------------------------------
struct PeLayout {
  uint64_t pe = 0;  // file offset of the PE signature
  uint32_t sectionCount = 0;
  uint64_t optional = 0;  // file offset of the optional header
  uint32_t optionalSize = 0;
  bool is64 = false;
  uint64_t dirCountAt = 0;  // file offset of NumberOfRvaAndSizes
  uint32_t dirCount = 0;
  uint64_t sectionTable = 0;  // file offset of the first section header
  uint64_t headersEnd = 0;    // end of the section table
  uint64_t sectionsEnd = 0;   // the largest raw pointer + raw size of any section
  uint32_t sectionAlignment = 0;
  uint32_t fileAlignment = 0;

  // File offset of data directory `index` (its RVA; the size follows 4 bytes later).
  uint64_t Directory(uint32_t index) const {
    return dirCountAt + 4 + uint64_t{index} * kPeDirectorySize;
  }
  // File offset of section header `index`.
  uint64_t Section(uint32_t index) const {
    return sectionTable + uint64_t{index} * kPeSectionHeaderSize;
  }
};

enum class PeParse {
  kOk,        // a well-formed executable; the layout is filled in
  kNotPe,     // not an executable we accept
  kNeedMore,  // the headers run past the bytes given; `*need` says how many bytes are needed
};

// Reads the headers of an executable from its first bytes. Accepts a PE32 or PE32+ image with at
// least one section, 16 data directories, power-of-two alignments from 4 to 16384 and sections
// whose raw and virtual ends fit 32 bits. On kNeedMore `*need` is the length of the prefix that
// the next try needs (may be null).
[[nodiscard]] PeParse ParsePeLayout(ByteReader bytes, PeLayout* layout, uint64_t* need);
