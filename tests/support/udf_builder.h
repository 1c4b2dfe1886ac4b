// UDF images made in memory for tests: UDF 1.02 and 2.01 (file entries), 2.50 (extended file
// entries, a metadata partition with its metadata and mirror files), virtual and sparable
// partition maps, anchors at block 256, at the last block or 256 blocks before it, a descriptor
// sequence continued through a volume descriptor pointer, and files with short, long, extended
// or embedded allocation descriptors, allocation extent descriptors, indirect entries, extended
// attributes (the File Times attribute in the entry, in an extended attribute file or in a bare
// attribute block), symbolic links and other file types.
//
// Every descriptor carries a correct tag checksum and CRC (CRC-ITU-T over the descriptor's body).
// Every field is written through a ByteWriter at the offsets named in media/udf_format.h, the
// names the volume reads. A test that wants a
// hostile image builds a sound one and edits it (Layout says where things are), then reseals the
// edited descriptor with Reseal.
//
// To rebuild an image, call Build again: nothing is stored, every test makes its images when it
// runs. The seed files of fuzz/corpus/fuzz_udf were written by WriteFuzzSeeds below; the disabled
// test UdfSeeds.Write of udf_test remakes them (see fuzz/fuzz_udf.cpp for the command).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class ByteWriter;

namespace udffix {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kBlock = 2048;

// ---- Primitives -------------------------------------------------------------------------------

void Put16(uint8_t* p, uint16_t value);
void Put32(uint8_t* p, uint32_t value);
void Put64(uint8_t* p, uint64_t value);
uint16_t Get16(const uint8_t* p);
uint32_t Get32(const uint8_t* p);

// CRC-ITU-T (x^16 + x^12 + x^5 + 1, initial value 0), as descriptor tags carry it.
uint16_t Crc16(const uint8_t* data, size_t length);

// Writes the 16-byte tag of the descriptor at `descriptor`: identifier, version, serial 1,
// `location`, the CRC of the `bodyLength` bytes after the tag, and the checksum.
void Seal(uint8_t* descriptor, uint16_t id, uint32_t location, uint32_t bodyLength,
          uint16_t version = 3);
// Recomputes the CRC (over the length the tag states) and the checksum of an edited descriptor.
void Reseal(uint8_t* descriptor);

// A 12-byte timestamp.
struct Timestamp {
  uint16_t typeAndZone = 0x1000;  // type 1 (local time), offset 0
  uint16_t year = 2020;
  uint8_t month = 1, day = 1, hour = 0, minute = 0, second = 0;
  uint8_t centiseconds = 0, hundredsOfMicroseconds = 0, microseconds = 0;
};
// A local time of type 1 `offsetMinutes` east of UTC.
Timestamp Time(int year, int month, int day, int hour, int minute, int second,
               int offsetMinutes = 0, int centiseconds = 0);
void PutTimestamp(uint8_t* p, const Timestamp& t);
void PutTimestamp(ByteWriter& w, uint64_t at, const Timestamp& t);

// A file identifier as stored: compression 8 (one byte per character) when every character is
// below U+0100, else 16 (UTF-16 big-endian); `force16` always takes 16.
Bytes Identifier(const std::string& utf8, bool force16 = false);
// A dstring field of `fieldLength` bytes holding `utf8` encoded as Identifier does (empty: all
// zero, used length 0).
void PutDstring(uint8_t* field, size_t fieldLength, const std::string& utf8);
void PutDstring(ByteWriter& w, uint64_t at, size_t fieldLength, const std::string& utf8);

// ---- Trees ------------------------------------------------------------------------------------

enum class Ad { kShort, kLong, kExtended, kEmbedded };

// How a directory entry reaches its file entry.
enum class Indirect {
  kNone,             // the file identifier names the entry
  kDirect,           // it names an indirect entry that names the entry
  kAfterStaleEntry,  // it names a two-block ICB extent: a stale entry, then an indirect entry
};

// Where a File Times extended attribute (creation time) is recorded.
enum class TimesAt {
  kNone,
  kEntry,  // in the entry's extended attribute space, after a header descriptor
  kFile,   // in an extended attribute file (file type 248, embedded) named by the entry's
           // extended attribute ICB
  kBlock,  // in a bare attribute block (header descriptor, then the attribute) named by it
};

// One piece of a file's data: `bytes` of the content in turn. A piece of type 1 or 2 (not
// recorded) still covers its share of the content, which must then be zeros; the builder
// writes 0xEE on the disc there, so that reading it instead of zeros shows.
struct Piece {
  uint32_t bytes;
  uint8_t type = 0;
};

struct Node {
  std::string name;  // UTF-8, stored as Identifier(name)
  Bytes identifier;  // when not empty: the identifier exactly as stored (name is ignored)
  bool directory = false;
  Bytes data;                  // a file's content
  std::vector<Node> children;  // a directory's entries, in order
  Ad ad = Ad::kShort;
  std::vector<Piece> pieces;  // the data split this way (each piece but the last whole blocks);
                              // empty: one piece
  // > 0: the entry holds only this many allocation descriptors and a continuation; the rest
  // follow in allocation extent descriptors of `perExtent` descriptors each (0: all in one).
  uint32_t inEntry = 0;
  uint32_t perExtent = 0;
  Indirect indirect = Indirect::kNone;
  int extended = -1;      // 1 extended file entry, 0 file entry, -1 as the volume says
  int fileType = -1;      // -1: 4 for a directory, 5 for a file
  uint16_t icbFlags = 0;  // flag bits besides the allocation form (0x20 archive, 0x400 system)
  Timestamp modified = Time(2021, 6, 15, 12, 30, 45);
  Timestamp created = Time(2020, 2, 29, 8, 0, 0);  // extended file entries only
  TimesAt times = TimesAt::kNone;
  Timestamp timesCreated = Time(2019, 3, 4, 5, 6, 7);  // the File Times creation time
  uint32_t timesExistence = 1;  // the attribute's existence bits (bit 0: the creation time)
  uint8_t characteristics = 0;  // further file characteristics (1 hidden, 4 deleted, 8 parent)
  // >= 0: the information length the entry declares, instead of the content's size (the
  // extents still cover the content).
  int64_t declared = -1;
};

Node File(const std::string& name, const std::string& content);
Node Dir(const std::string& name, std::vector<Node> children);

enum class Anchor { kAt256, kLast, kLastMinus256, kNone };

enum class Maps {
  kPhysical,              // one type 1 map
  kVirtual,               // a type 1 map, and a virtual map (reference 1) that the tree uses
  kMetadata,              // a type 1 map, and a metadata map (reference 1) that the tree uses
  kPhysicalThenSparable,  // a type 1 map, then a sparable map nobody uses
  kSparable,  // a sparable map (reference 0) alone, packets of 32 blocks, its two sparing tables
              // at blocks 100 and 101 (Anchor::kAt256 only) with no packet remapped yet
};

struct Volume {
  uint16_t revision = 0x0201;  // 0x0102 writes NSR02, later ones NSR03
  Maps maps = Maps::kPhysical;
  bool extendedEntries = false;                     // the default of Node::extended
  std::string volumeId = "PRIMARY";                 // primary volume descriptor
  std::string logicalVolumeId = "LOGICAL";          // logical volume descriptor
  std::string fileSetLogicalVolumeId = "FSLV";      // file set descriptor
  std::string fileSetId = "FILESET";                // file set descriptor
  Timestamp recorded = Time(2022, 7, 1, 10, 0, 0);  // file set descriptor
  Anchor anchor = Anchor::kAt256;
  uint32_t logicalBlockSize = kBlock;
  bool throughPointer = false;  // the main sequence continues through a descriptor pointer
  bool isoPrimary = false;      // an ISO 9660 primary volume (empty root) before the UDF one
  // Maps::kMetadata: > 0 puts this many blocks (of 0xEE) in the middle of the metadata file's
  // data, which is then two extents (its mirror names the same ones).
  uint32_t metadataGap = 0;
  // Maps::kVirtual: the virtual allocation table's entries (empty: each block of the partition
  // maps to itself), and from revision 2.00 on the header length it declares (-1: its own).
  std::vector<uint32_t> vat;
  int vatHeaderLength = -1;
  Node root = Node{};  // its name is not used; it is always a directory
};

struct Layout {
  Bytes image;
  uint32_t anchorBlock = 0;    // 0: none
  uint32_t sequenceStart = 0;  // first block of the main descriptor sequence
  uint32_t logicalVolumeBlock = 0;
  uint32_t partitionStart = 0;
  uint32_t metadataStart = 0;  // physical block of the metadata partition's first block
  uint32_t metadataEntry = 0;  // physical block of the metadata file's entry (the mirror's: + 1)
  uint32_t fileSetBlock = 0;   // physical
  uint32_t vatBlock = 0;       // physical block of the virtual allocation table's entry; 0: none
  // By path ("" for the root, "dir/file"): the physical block of the node's own entry, and the
  // image byte offset of its file identifier descriptor.
  std::map<std::string, uint32_t> entryBlock;
  std::map<std::string, uint64_t> identifierOffset;
  // The image's bytes from the start of block `block`.
  uint8_t* At(uint32_t block) { return image.data() + uint64_t{block} * kBlock; }
};

Layout Build(const Volume& volume);

// A tree touching most of the above: nested directories, a file of several pieces, an empty
// file, embedded data, a name outside Latin-1.
Node SampleTree();

// Writes the fuzz seeds into `folder`: small images with the anchor at the last block, from
// block 19 on (fuzz/fuzz_udf.cpp supplies the blocks before it).
bool WriteFuzzSeeds(const std::string& folder);

}  // namespace udffix
