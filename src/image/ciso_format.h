// The on-disk layout of the compact image container, as CisoReader reads it.
//
// All integers are little-endian and unsigned; every structure starts at a multiple of 32 within
// its file or within the logical data stream, and every length that places a structure is a
// multiple of 32. A checksum is the CRC-32 (CisoCrc32) of the structure's bytes from offset 8 to
// its end, stored at offset 4.
//
// The logical data stream (the part data of all parts, end to end by part index) holds:
//   1. the stored blocks: block i at [start(i), start(i+1)) with the stored sizes of the block size
//      table when compressed, at [i * block size, (i+1) * block size) when not (the last padded);
//      a stored size of 0 is an all-zero block (nothing stored), the block size itself a block
//      stored raw, anything else a compressed block padded with zeros to a multiple of 32;
//   2. the block hash table (hash type != 0): one hash per block, padded to a multiple of 32 (H);
//   3. the block size table (method != 0): one 32-bit stored size per block, padded (O);
//   4. the records region of R bytes (patch records and others).
// The tables end exactly at the end of the stream.
//
// A part is a part header at its region start (rounded up to 32) followed by part data up to the
// region end; the last part's data ends where the trailer begins; extension records may follow the
// trailer up to the region end, the last of them a locator record when the trailer does not end
// at the region end.
#pragma once

#include <cstdint>

// ---- Every sealed structure ---------------------------------------------------------------------
enum : uint32_t {
  kCisoChecksum = 4,  // 4: CRC-32 of the bytes from kCisoChecksummedStart to the end
  kCisoChecksummedStart = 8,
};

// ---- Part header (96 bytes) -------------------------------------------------------------------
constexpr uint32_t kCisoPartHeaderSize = 96;
constexpr char kCisoPartMagic[4] = {'c', 'i', '%', 'p'};
enum : uint32_t {
  kCisoPhMagic = 0,           // 4
  kCisoPhChecksum = 4,        // 4: CRC-32 of bytes 8-95
  kCisoPhVersion = 8,         // 1: format version, at least 1
  kCisoPhLevel = 9,           // 1: format level, 0 or 1
  kCisoPhUninterpreted = 10,  // 1: (1 in practice)
  kCisoPhContentType = 11,    // 5: "iso", NUL-padded, case ignored
  kCisoPhImageId = 16,        // 16: the same in every structure of one container
  kCisoPhPartSetId = 32,      // 16: the same in every part header of one container
  kCisoPhLogicalOffset = 48,  // 8: position of this part's data in the logical data stream
  kCisoPhPartIndex = 56,      // 4: 0 for the first part
  kCisoPhReserved = 60,       // 36: zero
};
// What the writer stores from kCisoPhVersion up to the image identifier, in part header and
// trailer alike.
constexpr uint8_t kCisoFormatVersion = 1;
constexpr uint8_t kCisoFormatLevel = 0;
constexpr uint8_t kCisoUninterpreted = 1;
constexpr char kCisoContentType[5] = {'i', 's', 'o', '\0', '\0'};

// ---- Trailer (192 bytes) ----------------------------------------------------------------------
constexpr uint32_t kCisoTrailerSize = 192;
constexpr char kCisoTrailerMagic[4] = {'c', 'i', '%', 'm'};
enum : uint32_t {
  kCisoTrMagic = 0,
  kCisoTrChecksum = 4,  // CRC-32 of bytes 8-191
  kCisoTrVersion = 8,   // 8 bytes: version, level, uninterpreted, content type, as above
  kCisoTrLevel = 9,
  kCisoTrUninterpreted = 10,
  kCisoTrContentType = 11,
  kCisoTrImageId = 16,         // 16
  kCisoTrHashType = 32,        // 1: 0 none, 1 CRC-32 (4 bytes), 2 SHA-256 (32 bytes)
  kCisoTrCipherType = 33,      // 1: 0 only
  kCisoTrBlockCount = 64,      // 8
  kCisoTrBlockSize = 72,       // 4: multiple of 32, 2048 to 4 MiB
  kCisoTrLastBlockSize = 76,   // 4: image bytes in the last block, 1 to block size
  kCisoTrRecordsSize = 80,     // 4: R, a multiple of 32
  kCisoTrMethod = 84,          // 1: 0 stored, 1 deflate, 3 LZMA, 4 LZMA2
  kCisoTrLzmaProperties = 85,  // 1: LZMA: lc + 9 * (lp + 5 * pb); LZMA2: its dictionary byte
  kCisoTrTableHash = 128,      // 64: hash of the block hash table, the block size table, the
                               //     records region and trailer bytes 8-127; the rest zero
};
constexpr uint8_t kCisoCipherNone = 0;
// Trailer bytes [kCisoTrHashedStart, kCisoTrHashedEnd) close the table hash.
constexpr uint32_t kCisoTrHashedStart = 8;
constexpr uint32_t kCisoTrHashedEnd = 128;

// ---- Extension records ------------------------------------------------------------------------
constexpr char kCisoExtensionMagic[4] = {'c', 'i', '%', 'x'};
constexpr uint32_t kCisoExtensionHeaderSize = 16;
enum : uint32_t {
  kCisoExMagic = 0,
  kCisoExChecksum = 4,  // CRC-32 of bytes 8 to the record's end
  kCisoExLength = 8,    // 4: including this header; a multiple of 32, more than 16
  kCisoExType = 12,     // 1
  kCisoExPayload = 16,
};
// The locator record: type 1, exactly 64 bytes, the last bytes of the last part's region.
constexpr uint8_t kCisoLocatorType = 1;
constexpr uint32_t kCisoLocatorSize = 64;
enum : uint32_t {
  kCisoLoImageId = 16,   // 16
  kCisoLoDistance = 32,  // 8: from the region end back to the end of the trailer
};

// ---- Records region ---------------------------------------------------------------------------
// Records one after another from the start of the region; each starts at a multiple of 32.
constexpr uint32_t kCisoRecordHeaderSize = 16;
constexpr char kCisoPatchTag[4] = {'z', 'r', 'c', 'h'};
enum : uint32_t {
  kCisoRcTag = 0,          // 4: "zrch" for a patch, other tags are skipped
  kCisoRcLength = 4,       // 4: data length; 0 ends the list
  kCisoRcImageOffset = 8,  // 8: where the data applies
  kCisoRcData = 16,
};

// ---- Geometry ---------------------------------------------------------------------------------
constexpr uint32_t kCisoMinBlockSize = 2048;
constexpr uint32_t kCisoMaxBlockSize = 4194304;
constexpr uint32_t kCisoAlign = 32;

// ---- Hosts ------------------------------------------------------------------------------------
// Cabinet stub: "MSCF" at 0, at least 192 bytes, "cabstub1" at 176; region start 192; region end
// (32-bit) at 44; secondary start (32-bit) at 184, or when 0 and the region end is not, the 32-bit
// value at 48 plus the region end plus 32. The stub is an empty cabinet whose header reserves the
// area up to 192.
constexpr uint32_t kCisoCabStubSize = 192;
constexpr char kCisoCabMagic[4] = {'M', 'S', 'C', 'F'};
constexpr char kCisoCabStubTag[8] = {'c', 'a', 'b', 's', 't', 'u', 'b', '1'};
enum : uint32_t {
  kCisoCabCabinetSize = 8,    // 4: the whole cabinet
  kCisoCabFirstFile = 16,     // 4: offset of the first file entry
  kCisoCabVersionMinor = 24,  // 1
  kCisoCabVersionMajor = 25,  // 1
  kCisoCabFlags = 30,         // 2
  kCisoCabReservedSize = 36,  // 2: bytes of the reserved area after the fixed header
  kCisoCabFixedHeaderSize = 40,
  kCisoCabRegionEnd = 44,        // 4
  kCisoCabSecondaryLength = 48,  // 4
  kCisoCabTag = 176,             // 8: kCisoCabStubTag
  kCisoCabSecondaryStart = 184,  // 4
};
constexpr uint16_t kCisoCabFlagReserve = 0x0004;  // a reserved area follows the fixed header
constexpr uint8_t kCisoCabVersion[2] = {3, 1};    // minor, major: format version 1.3

// The highest part index a reader accepts.
constexpr uint32_t kCisoMaxPartIndex = 4096;
