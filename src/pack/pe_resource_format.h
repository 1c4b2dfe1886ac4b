// Resource-tree and header fields that the resource writer needs beyond those of image/pe_format.h:
// the reserved word of a data entry, the length-prefixed name strings, the section name field's
// size, the language the writer stores new entries in, and the base relocation blocks it checks
// before moving them. Offsets are in bytes from the start of the structure named in each group.
#pragma once

#include <cstdint>

// ---- Resource tree ------------------------------------------------------------------------------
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

// ---- Section header
// -------------------------------------------------------------------------------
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

// ---- Headers, for test copies of a program loaded as a library
// ------------------------------------
constexpr uint32_t kOptAddressOfEntryPoint = 16;   // 4, in the optional header
constexpr uint16_t kPeCharacteristicDll = 0x2000;  // COFF characteristics: a library
