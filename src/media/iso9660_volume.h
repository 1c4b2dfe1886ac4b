// The ISO 9660 volume: one primary, supplementary (Joliet) or enhanced volume descriptor of the
// image, read into the media's tree.
//
// The descriptor scan (ScanVolumeDescriptors, media/volume.h) makes one `TslVolume` and one
// volume root under ".$media" per such descriptor, in every session of the image; the last root
// made becomes the media's main root. Directories are read when the media first looks into them:
// one child per directory record, names decoded by the volume's name encoding, ";N" version
// suffixes dropped where another child does not already hold the short name, records that repeat
// the previous identifier appended as further extents of that file. Times from extended attribute
// records are read later, in image order, through the media's work queue. A record with the hidden
// flag has the hidden attribute; associated files are left out.
//
// Rock Ridge, where the root's "." record begins with SP and names the extension: a record's
// system use entries (and their continuation areas, at most kIsoMaxContinuations of them, never
// one twice) give its name (NM), times (TF), mode (PX: a link's type; a directory stays one),
// link target (SL: the node is a kNodeLink), relocation (CL: the record stands for the directory
// it names; RE: the relocated directory is left out where it is recorded, and so is the root's
// rr_moved once nothing else is in it) and zisofs compression (ZF: the node's data is read
// decompressed, its size the uncompressed one).
//
// Names are delivered as the image spells them (decoded to UTF-8); deciding whether a name is safe
// to write to disk is the extraction's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "media/volume.h"

namespace IsoFs {

struct IsoDirectoryRecord;
struct RockRidgeEntries;

// Descriptor kinds.
enum : int32_t {
  kIsoPrimary = 1,
  kIsoSupplementary = 2,
  kIsoEnhanced = 3,
};

// Name encodings of a volume's identifiers.
enum : int32_t {
  kIsoNamesAnsi = 1,  // the system ANSI code page
  kIsoNamesUcs2 = 2,  // UCS-2 big-endian (Joliet)
  kIsoNamesUtf8 = 3,
};

// Labels keep at most this many UTF-16 units.
constexpr size_t kIsoLabelUnits = 49;
// Decoded names keep at most this many UTF-8 bytes.
constexpr size_t kIsoNameBytes = 499;
// Link targets keep at most this many bytes; a longer one is refused.
constexpr size_t kIsoLinkBytes = 4095;
// Continuation areas one record may chain.
constexpr uint32_t kIsoMaxContinuations = 32;

class TslVolume final : public Volume {
 public:
  // `label` (terminated) is copied; 14 from Create when memory runs out.
  static Status Create(std::unique_ptr<TslVolume>* volume, Media* media, int32_t kind,
                       int32_t encoding, uint64_t creationTime, const char16_t* label);
  ~TslVolume() override;
  TslVolume(const TslVolume&) = delete;
  TslVolume& operator=(const TslVolume&) = delete;

  void ExpandWork(WorkPtr item, uint8_t* scratch, uint32_t scratchSize) override;
  Status ReadDirectory(MediaNode* node, uint8_t* runWork) override;
  Status GetVolumeInfo(uint64_t* creationTime, char16_t** label) override;
  void DescribeVolume(VolumeKind* kind) override;

  Media* media;
  uint32_t blockSize;
  int32_t descriptorKind;
  int32_t nameEncoding;
  uint64_t creationTime;  // FILETIME, 0 when absent or invalid
  char16_t* label;        // MediaAlloc, trailing blanks removed
  // Rock Ridge: the root's "." record holds an SP entry and the volume names the extension (an ER
  // entry, or the older RR entry). Names, times, links, relocated directories and compressed
  // files then come from the records' system use entries.
  bool rockRidge = false;
  uint8_t systemUseSkip = 0;  // SP's count of bytes before each record's entries

  // Looks at the system use entries of the root's "." record, at `block`, for Rock Ridge.
  void DetectRockRidge(uint32_t block);

 private:
  TslVolume(Media* owner, int32_t kind, int32_t encoding, uint64_t created);
  // Reads the next directory record (its length byte first) into `record`.
  Status ReadRecord(DirectoryStream* stream, uint8_t* record, uint64_t* recordOffset);
  // Decodes an identifier into `name` (kIsoNameBytes + 1 bytes) through `wideName`; its length.
  size_t DecodeName(const uint8_t* id, uint32_t idLength, char16_t* wideName, char* name) const;
  // Adds the child a record describes to `parent`, with its data extent and deferred times.
  Status AddRecordChild(MediaNode* parent, const IsoDirectoryRecord& record, uint64_t recordOffset,
                        const char* name, size_t nameLength, const RockRidgeEntries* rr,
                        MediaNode** added);
  // Reads the system use entries of `record` (`recordLength` bytes) and of its continuation areas
  // (read into `area`, one block) into *rr. A chain of continuation areas that loops or runs
  // longer than kIsoMaxContinuations is refused (11), and so is an area outside its block.
  Status ReadSystemUse(const uint8_t* record, uint32_t recordLength, uint32_t systemUseStart,
                       uint8_t* area, RockRidgeEntries* rr);
  // The records of `node`'s directory: children added to `parent` (null: only counted in
  // *shown).
  Status ReadEntries(MediaNode* node, MediaNode* parent, size_t* shown);
};

// Makes the volume of one descriptor (the 2048 bytes at image byte `offset`, of kind 1, 2 or 3)
// and its root `rootName` (ASCII, at most 19 characters) in the hidden folder; the root becomes
// media->mainRoot. A supplementary or enhanced descriptor whose escape sequences name no known
// encoding is declined: 0, nothing made. 14 when memory runs out, or AddChild's error.
Status CreateIsoVolume(Media* media, const char* rootName, const uint8_t* descriptor,
                       uint64_t offset, int32_t kind);

// The 17-byte date form ("YYYYMMDDhhmmsscc" digits and a signed offset from UTC in 15-minute
// units) and the 7-byte form (years since 1900, month, day, hour, minute, second, offset) as
// FILETIME in UTC; 0 when the fields make no valid date (all '0' digits, month 0, a 30th of
// February, a digit that is not one, a year before 1601).
uint64_t IsoDate17ToFileTime(const uint8_t* field);
uint64_t IsoDate7ToFileTime(const uint8_t* field);

// A calendar date and time (proleptic Gregorian, no time zone) as FILETIME. False, with *time
// untouched, unless year is 1601-30827, month 1-12, day within the month, hour 0-23, minute and
// second 0-59 and milliseconds 0-999, the range the Windows conversion accepts.
bool CalendarToFileTime(int year, int month, int day, int hour, int minute, int second,
                        int milliseconds, uint64_t* time);

}  // namespace IsoFs
