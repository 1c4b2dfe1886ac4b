// ISO 9660 images made in memory for tests: volume descriptors (primary, Joliet and other
// supplementary ones, enhanced, boot, terminator, UDF recognition), directory records with
// every field the volume reads, multi-extent files, extended attribute records, both date forms,
// several sessions in one image.
//
// Two levels. The low one writes single structures exactly as asked, hostile ones included (a
// record length byte that lies, an identifier longer than its record), at the blocks a test
// chooses. The high one lays out whole volumes from a tree of entries: directories with their
// "." and ".." records, files with their data, identifiers encoded for the volume (bytes as given
// for a primary volume, UCS-2 big-endian for Joliet).
//
// Every field is written through a ByteWriter at the offsets named in media/iso9660_format.h, the
// names the volume reads. To rebuild an image, call the builder again: nothing is stored, every
// test makes its images when it runs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class ByteWriter;

namespace isofix {

using Bytes = std::vector<uint8_t>;
using Date7 = std::array<uint8_t, 7>;
using Date17 = std::array<uint8_t, 17>;

constexpr uint32_t kBlock = 2048;

// ---- Primitives -------------------------------------------------------------------------------

// Both-byte-order fields: little-endian half first, then big-endian.
void PutBoth16(uint8_t* p, uint16_t value);
void PutBoth32(uint8_t* p, uint32_t value);
void PutBoth16(ByteWriter& w, uint64_t offset, uint16_t value);
void PutBoth32(ByteWriter& w, uint64_t offset, uint32_t value);

// The 7-byte form: years since 1900, month, day, hour, minute, second, offset from UTC in
// 15-minute units.
Date7 MakeDate7(int year, int month, int day, int hour, int minute, int second, int8_t offset = 0);
// The 17-byte form: "YYYYMMDDhhmmsscc" and the offset byte.
Date17 MakeDate17(int year, int month, int day, int hour, int minute, int second, int hundredths,
                  int8_t offset = 0);
// The 17-byte form from 16 characters as given ("0000000000000000" is "not specified").
Date17 Date17Text(const char* sixteen, int8_t offset = 0);

// UTF-8 to UCS-2 big-endian (characters of the Basic Multilingual Plane only).
Bytes Ucs2Be(const std::string& utf8);
Bytes Text(const std::string& bytes);

// ---- Single structures ------------------------------------------------------------------------

// One directory record.
struct Record {
  Bytes id;  // the file identifier as stored; {0} is ".", {1} is ".."
  uint32_t extent = 0;
  uint32_t dataLength = 0;
  uint8_t flags = 0;      // 2 directory, 0x80 more extents follow
  uint8_t earLength = 0;  // byte 1: extended attribute record length
  uint8_t unitSize = 0;   // byte 26
  uint8_t gapSize = 0;    // byte 27
  Date7 recorded = {};    // bytes 18-24
  int lengthByte = -1;    // byte 0 as written; -1: 33 + id size, rounded up to even
  Bytes systemUse = {};   // after the identifier and its padding byte (Rock Ridge entries)
};
// The record's bytes: max(lengthByte, 33 + id size) bytes, so that a lying length byte still
// comes with the identifier it announces.
Bytes EncodeRecord(const Record& r);

// System use entries (Rock Ridge): the signature, the length byte, version 1 and `data`.
Bytes SuEntry(const char* signature, const Bytes& data);
// SP (bytes to skip 0) and ER naming RRIP_1991A: what the root's "." record carries.
Bytes RockRidgeStart();
// NM with `flags` (1: the name goes on in the next NM entry).
Bytes Nm(const std::string& name, uint8_t flags = 0);
// SL with plain components of `target` split at '/' (a leading '/' is a root component).
Bytes Sl(const std::string& target);
// PX with `mode` (040755 a directory, 0100644 a file, 0120777 a link).
Bytes Px(uint32_t mode);
// CE: the continuation area at `block`, `offset`, `length`.
Bytes Ce(uint32_t block, uint32_t offset, uint32_t length);
// TF with only the modification time, in the 7-byte form.
Bytes TfModified(const Date7& modified);
// CL naming the relocated directory at `block`, and RE.
Bytes Cl(uint32_t block);
Bytes Re();
// ZF of a zisofs file: header words 4, log2 block size `shift`, uncompressed `size`.
Bytes Zf(uint8_t shift, uint32_t size);
// `data` as a zisofs file (16-byte header, block pointers, zlib blocks of 1 << shift bytes).
Bytes Zisofs(const std::string& data, uint8_t shift = 15);

// Records laid out as a directory's data: a record that would cross a block boundary starts the
// next block, the rest of a block is zero; whole blocks.
Bytes DirectoryData(const std::vector<Record>& records);

// Primary, supplementary or enhanced volume descriptor.
struct VolumeDescriptor {
  uint8_t type = 1;     // 1 primary, 2 supplementary or enhanced
  uint8_t version = 1;  // 2 with type 2: enhanced
  Bytes volumeId;       // bytes 40-71 as given, the rest filled with `idFill`
  uint8_t idFill = ' ';
  Bytes escapes;             // bytes 88-119
  Record root;               // the root directory record at 156 (its id is set to {0})
  Date17 created = {};       // 813
  Date17 modified = {};      // 830
  uint32_t spaceBlocks = 0;  // volume space size (not read by the volume)
};
Bytes EncodeVolumeDescriptor(const VolumeDescriptor& d);
// Any other descriptor: type, a 5-byte standard identifier and version, the rest zero
// (terminator: 255 "CD001" 1; boot record: 0 "CD001" 1; UDF: 0 "BEA01" 1, 0 "NSR02" 1, ...).
Bytes OtherDescriptor(uint8_t type, const char* standard, uint8_t version);

// An extended attribute record of `blocks` blocks with the two times the volume reads.
Bytes ExtendedAttributes(uint32_t blocks, const Date17& created, const Date17& modified);

// An image being built: blocks grow as they are written.
struct Image {
  Bytes bytes;

  // Writes `data` at block `block`, zero-filling any gap; the image grows to whole blocks.
  void Put(uint32_t block, const Bytes& data);
  // The first block after everything written so far.
  uint32_t EndBlock() const;
};

// ---- Whole volumes ----------------------------------------------------------------------------

// One file or directory of a volume's tree.
struct Entry {
  std::string name;  // UTF-8; a primary volume stores it as is (add ";1" where wanted)
  bool directory = false;
  Bytes data;                   // a file's contents
  std::vector<Entry> children;  // a directory's entries, in record order
  Date7 recorded = MakeDate7(2021, 6, 15, 12, 30, 45);
  // A file written as several extents of these sizes (their sum is data.size()); each extent
  // but the last should be whole blocks.
  std::vector<uint32_t> extentSizes;
  uint32_t earBlocks = 0;  // an extended attribute record of this many blocks before the data
  Date17 earCreated = {};
  Date17 earModified = {};
  uint8_t unitSize = 0;  // interleaving fields, written as given
  uint8_t gapSize = 0;
};
Entry File(const std::string& name, const std::string& contents);
Entry Dir(const std::string& name, std::vector<Entry> children);

enum class Names { kBytes, kUcs2 };

struct VolumeSpec {
  uint8_t type = 1;
  uint8_t version = 1;
  Bytes escapes;                // "%/E" for Joliet
  Names names = Names::kBytes;  // how identifiers and the label are written
  std::string label = "KORVO_TEST";
  Date17 created = MakeDate17(2021, 6, 15, 12, 0, 0, 0);
  Date17 modified = MakeDate17(2021, 6, 16, 8, 0, 0, 0);
  Entry root;
};
VolumeSpec PrimaryVolume(Entry root);
VolumeSpec JolietVolume(Entry root);

// Writes one session starting at block `start`: the descriptors of `volumes` from start + 16 on,
// a terminator, then every volume's directories and file data after the end of the image.
// Extents are absolute block numbers, as in every session of a multi-session disc. Returns the
// block of each volume's descriptor.
std::vector<uint32_t> WriteSession(Image* image, uint32_t start,
                                   const std::vector<VolumeSpec>& volumes);

// A one-session image of the given volumes.
Bytes BuildImage(const std::vector<VolumeSpec>& volumes);

// A small primary + Joliet image with a nested tree, version suffixes and a multi-extent file:
// the kind of image every reader of it should get through.
Bytes SampleImage();

}  // namespace isofix
