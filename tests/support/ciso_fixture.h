// Compact image containers and their hosts, made byte by byte in memory for tests.
//
// Nothing here uses the container writer: every structure is laid out from the format's tables
// by hand (offsets written as numbers), with a bitwise CRC-32 and a SHA-256 of this file's own,
// so that the reader and the writer cannot share one misunderstanding. Block payloads are
// compressed with zlib (raw deflate) and the LZMA SDK encoder.
//
// To rebuild a fixture, call the builder again: everything is made at test time, nothing is
// stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cisofix {

using Bytes = std::vector<uint8_t>;

// lc=3 lp=0 pb=2.
constexpr uint8_t kDefaultLzmaProps = 93;

// ---- Primitives -------------------------------------------------------------------------------

// Raw deflate (no zlib header), whole input in one stream.
Bytes DeflateRaw(const Bytes& raw, int level);
// A raw LZMA stream (no header) of `raw` with the given properties byte and dictionary size,
// with or without an end marker.
Bytes LzmaRaw(const Bytes& raw, uint8_t props, uint32_t dictSize, bool endMark, int level = 5);

// An LZMA2 stream of `raw` (chunks of LZMA and raw chunks, closed by the end byte), lc=3 lp=0
// pb=2, with the dictionary byte the encoder chose for `dictSize` in *dictionaryByte.
Bytes Lzma2Raw(const Bytes& raw, uint32_t dictSize, uint8_t* dictionaryByte, int level = 5);

// Bitwise CRC-32 (reflected 0xEDB88320, register and final XOR all ones).
uint32_t Crc32(const uint8_t* p, size_t n);
// SHA-256 (FIPS 180-4).
Bytes Sha256(const uint8_t* p, size_t n);

void PutLe(uint8_t* p, uint64_t value, int bytes);
uint64_t GetLe(const uint8_t* p, int bytes);
// Rounds up to a multiple of 32.
constexpr uint64_t Align32(uint64_t v) {
  return (v + 31) & ~uint64_t{31};
}

struct Id16 {
  uint8_t b[16];
};
Id16 MakeId(uint8_t seed);

// ---- Structures -------------------------------------------------------------------------------

struct PartHeaderFields {
  uint8_t version = 1;
  uint8_t level = 0;
  uint8_t uninterpreted = 1;
  char contentType[5] = {'i', 's', 'o', 0, 0};
  Id16 imageId = {};
  Id16 partSetId = {};
  uint64_t logicalOffset = 0;
  uint32_t partIndex = 0;
};
// 96 bytes: "ci%p", CRC-32 of bytes 8-95, the fields.
Bytes PartHeader(const PartHeaderFields& f);

struct TrailerFields {
  uint8_t version = 1;
  uint8_t level = 0;
  uint8_t uninterpreted = 1;
  char contentType[5] = {'i', 's', 'o', 0, 0};
  Id16 imageId = {};
  uint8_t hashType = 0;
  uint8_t cipherType = 0;
  uint64_t blockCount = 0;
  uint32_t blockSize = 0;
  uint32_t lastBlockSize = 0;
  uint32_t recordsSize = 0;
  uint8_t method = 0;
  uint8_t lzmaProps = 0;
  uint8_t tableHash[64] = {};
};
// 192 bytes: "ci%m", CRC-32 of bytes 8-191, the fields.
Bytes Trailer(const TrailerFields& f);

// An extension record of `length` bytes (header included): "ci%x", CRC-32 of bytes 8 to the end,
// length, type, payload (cut or zero-padded to length - 16).
Bytes ExtensionRecord(uint8_t type, uint32_t length, const Bytes& payload);
// A locator record (type 1, 64 bytes): image identifier at 16, distance at 32.
Bytes Locator(const Id16& imageId, uint64_t distance);
// A record of the records region: tag, data length, image offset, data, zero-padded to 32.
Bytes Record(const char tag[4], uint64_t imageOffset, const Bytes& data);

// A 192-byte cabinet stub: "MSCF", the region end at 44, a length at 48, "cabstub1" at 176, the
// secondary start at 184.
Bytes CabinetStub(uint32_t regionEnd, uint32_t secondaryLength, uint32_t secondaryStart);

// ---- A container ------------------------------------------------------------------------------

// Fill in the inputs, call Build, take parts (each part as a stand-alone file: header, data, and
// in the last one the trailer, extension records and an optional locator).
struct Container {
  // Inputs.
  Bytes image;
  uint32_t blockSize = 2048;
  uint8_t method = 0;  // 0 stored, 1 deflate, 3 LZMA
  uint8_t hashType = 0;
  uint8_t lzmaProps = kDefaultLzmaProps;
  bool lzmaEndMark = false;
  int lzmaLevel = 5;
  int deflateLevel = 6;
  Id16 imageId = MakeId(1);
  Id16 partSetId = MakeId(2);
  // Records region: patch records made from `patches`, or `records` as it stands when not empty.
  struct Patch {
    uint64_t offset;
    Bytes data;
  };
  std::vector<Patch> patches;
  Bytes records;
  // Logical positions (multiples of 32) where parts 1, 2, ... begin.
  std::vector<uint64_t> splits;
  // Bytes after the trailer in the last part (extension records), and whether a locator record
  // closes them.
  Bytes extensions;
  bool locator = false;

  // Edits applied just before serialising, to make malformed containers that are otherwise
  // consistent (checksums and the table hash are computed after the edit).
  std::function<void(TrailerFields&)> editTrailer;
  std::function<void(std::vector<uint32_t>&)> editStoredSizes;
  std::function<void(uint32_t part, PartHeaderFields&)> editPartHeader;
  // Edits a block's stored bytes before its hash is taken (the hash then matches the edit).
  std::function<void(uint64_t block, Bytes& stored)> editStored;
  // Blocks whose stored bytes are damaged after their hash is taken.
  std::vector<uint64_t> damagedBlocks;
  // Break the table hash (the trailer's checksum still holds).
  bool damageTableHash = false;

  // Outputs.
  std::vector<Bytes> parts;
  Bytes logical;                      // the logical data stream
  std::vector<uint32_t> storedSizes;  // per block, as written (compressed containers)
  std::vector<uint64_t> blockStarts;  // logical position of each stored block
  uint64_t blockCount = 0;
  uint64_t tablesStart = 0;  // logical position of the block hash table
};
void Build(Container& c);

// ---- Hosts ------------------------------------------------------------------------------------

struct PeSpec {
  bool pe64 = true;
  uint16_t sections = 2;
  uint32_t sectionRaw = 0x200;  // raw size of each section
  uint32_t fileAlignment = 0x200;
  uint32_t sectionAlignment = 0x1000;
};
// A minimal Windows console executable: DOS header, PE header, optional header with 16 data
// directories, the section table and the sections' raw data (filled with a byte pattern). The
// sections end at the returned size.
Bytes MinimalPe(const PeSpec& spec);
// Offset of the certificate-table data directory entry of a MinimalPe.
size_t CertificateDirectoryOffset(const Bytes& pe);

struct CertEntry {
  uint16_t revision = 0x0200;
  uint16_t type = 0x0002;
  Bytes data;  // the entry's payload after its 8-byte header
};
// Appends a certificate table at the end of `file` (padded to 8 first) and points data directory
// 4 at it; each entry is padded to a multiple of 8. Returns the table's offset.
uint64_t AppendCertificateTable(Bytes& file, const std::vector<CertEntry>& entries);

// A PE whose sections are followed by `part` (padded to 32 after it).
Bytes HostInPe(const PeSpec& spec, const Bytes& part);
// A cabinet stub followed by `part`; the stub's region end is the end of the part (or 0 with
// `openEnded`).
Bytes HostInCabinet(const Bytes& part, bool openEnded);

// ---- Files ------------------------------------------------------------------------------------

void WriteFile(const std::string& path, const Bytes& bytes);
Bytes ReadFile(const std::string& path);
// UTF-8 path as UTF-16 (ASCII paths in tests).
std::u16string U16(const std::string& s);

// Deterministic image content: sectors with their number, runs of zeros, text.
Bytes SampleImage(size_t size, uint32_t seed);

}  // namespace cisofix
