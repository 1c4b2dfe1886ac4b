#include "media/iso9660_volume.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "base/byte_reader.h"
#include "base/error.h"
#include "base/files.h"
#include "base/format.h"
#include "base/text_codec.h"
#include "base/text_util.h"
#include "image/media_heap.h"
#include "media/iso9660_format.h"

namespace IsoFs {

namespace {

uint32_t BlocksFor(uint64_t bytes, uint32_t blockSize) {
  return static_cast<uint32_t>((bytes + blockSize - 1) / blockSize);
}

// FILETIME units.
constexpr uint64_t kTicksPerSecond = 10000000;
constexpr uint64_t kTicksPerQuarterHour = 15 * 60 * kTicksPerSecond;

// Days from 1601-01-01 to the given date of the proleptic Gregorian calendar.
int64_t DaysSince1601(int64_t year, int64_t month, int64_t day) {
  // Counted from 0000-03-01 so that the leap day ends each cycle year.
  const int64_t y = month <= 2 ? year - 1 : year;
  const int64_t era = y / 400;  // y >= 1600 here, never negative
  const int64_t yoe = y - era * 400;
  const int64_t mp = (month + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = era * 146097 + doe;
  constexpr int64_t k1601 = 584694;  // the same count for 1601-01-01
  return days - k1601;
}

bool IsLeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Applies the recorded offset from UTC; the two values that mean "no time" stay as they are.
uint64_t ToUtc(uint64_t local, uint8_t offsetByte) {
  if (local == 0 || local == UINT64_MAX) return local;
  const int64_t quarters = static_cast<int8_t>(offsetByte);
  return local - static_cast<uint64_t>(quarters) * kTicksPerQuarterHour;
}

// `count` ASCII digits at `offset`; -1 when one is not a digit.
int Digits(ByteReader& field, uint32_t offset, int count) {
  int value = 0;
  for (int i = 0; i < count; ++i) {
    const uint8_t c = field.U8(offset + static_cast<uint32_t>(i));
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

// UCS-2 big-endian units as UTF-16.
void DecodeUcs2(ByteReader& text, size_t units, char16_t* out) {
  for (size_t i = 0; i < units; ++i) out[i] = text.Be16(2 * i);
}

// Escape sequences that name the encoding of a supplementary or enhanced descriptor.
struct EscapeName {
  const char* text;
  int32_t encoding;
};
constexpr EscapeName kEscapes[] = {
    {"%/@", kIsoNamesUcs2}, {"%/C", kIsoNamesUcs2}, {"%/E", kIsoNamesUcs2},
    {"%/G", kIsoNamesUtf8}, {"%/H", kIsoNamesUtf8}, {"%/I", kIsoNamesUtf8},
};

// The encoding of a descriptor's identifiers; 0 when its escape sequences name none we know.
int32_t NameEncoding(ByteReader& descriptor, int32_t kind) {
  if (kind == kIsoPrimary) return kIsoNamesAnsi;
  const char* escapes =
      reinterpret_cast<const char*>(descriptor.Bytes(kVdEscapeSequences, kVdEscapeSequencesBytes));
  if (escapes == nullptr) return 0;
  if (escapes[0] == 0) return kind == kIsoSupplementary ? kIsoNamesAnsi : kIsoNamesUtf8;
  // The last byte of the field only ever terminates the text.
  const size_t length = text_nlen(escapes, kVdEscapeSequencesBytes - 1);
  for (const EscapeName& e : kEscapes) {
    if (length == 3 && std::memcmp(escapes, e.text, 3) == 0) return e.encoding;
  }
  return 0;
}

// The volume identifier as a terminated label of at most kIsoLabelUnits units, trailing blanks
// removed.
void DecodeLabel(ByteReader id, int32_t encoding, char16_t* label) {
  constexpr size_t kCapacity = kIsoLabelUnits + 1;
  size_t length = 0;
  if (encoding == kIsoNamesUcs2) {
    length = kVdVolumeIdBytes / 2;
    DecodeUcs2(id, length, label);
  } else {
    const char* text = reinterpret_cast<const char*>(id.Bytes(0, kVdVolumeIdBytes));
    const size_t bytes = text != nullptr ? text_nlen(text, kVdVolumeIdBytes) : 0;
    if (encoding == kIsoNamesUtf8) {
      utf8_to_utf16(label, kCapacity, text, bytes);
    } else {
      ansi_to_utf16(label, kCapacity, text, bytes);
    }
    length = wtext_len(label);
  }
  while (length > 0 && label[length - 1] == u' ') --length;
  label[length] = 0;
}

// The length of `name` without a version suffix ";N" (N from 1 to 32767, no leading zero), and
// without the dot left in front of it by a name that has no extension ("README.;1").
size_t ShortNameLength(const char* name, size_t length) {
  size_t p = length;
  while (p > 0 && name[p - 1] != ';') --p;
  if (p == 0) return length;
  --p;  // the ';'
  if (p + 1 >= length || name[p + 1] == '0') return length;
  uint32_t version = 0;
  for (size_t i = p + 1; i < length; ++i) {
    if (name[i] < '0' || name[i] > '9') return length;
    version = version * 10 + static_cast<uint32_t>(name[i] - '0');
    if (version > 32767) return length;
  }
  return p > 1 && name[p - 1] == '.' ? p - 1 : p;
}

// The deferred read of one extended attribute record.
class IsoExpandWork final : public ExpandWorkState {};

// Extended attribute records of fewer blocks are not read: the directory record's date stands.
constexpr uint8_t kEarTimesFromBlocks = 250;
static_assert(kEarTimesFromBlocks == kEarTimesBytes, "the threshold is the bytes read for times");

}  // namespace

// The fields of one directory record that the volume uses.
struct IsoDirectoryRecord {
  uint32_t location;
  uint32_t dataLength;
  uint8_t earLength;
  bool interleaved;
  uint8_t fileUnitSize;   // blocks of each file unit of an interleaved extent
  uint8_t interleaveGap;  // blocks between its file units
  bool isDirectory;
  bool hidden;
  bool associated;
  bool multiExtent;  // the file's next extent follows in the next record
  const uint8_t* id;
  uint32_t idLength;
  uint64_t modificationTime;
};

namespace {

// Reads the fields of the record in `r`; kErrorBadFormat when its identifier does not fit.
Status ParseRecord(ByteReader r, IsoDirectoryRecord* record) {
  record->idLength = r.U8(kDrIdentifierLength);
  record->id = r.Bytes(kDrIdentifier, record->idLength);
  record->location = r.Be32(kDrLocationBe);
  record->dataLength = r.Be32(kDrDataLengthBe);
  record->earLength = r.U8(kDrEarLength);
  record->fileUnitSize = r.U8(kDrFileUnitSize);
  record->interleaveGap = r.U8(kDrInterleaveGap);
  record->interleaved = record->fileUnitSize != 0 || record->interleaveGap != 0;
  const uint8_t flags = r.U8(kDrFlags);
  record->isDirectory = (flags & kDrFlagDirectory) != 0;
  record->hidden = (flags & kDrFlagHidden) != 0;
  record->associated = (flags & kDrFlagAssociated) != 0;
  record->multiExtent = (flags & kDrFlagMultiExtent) != 0;
  const uint8_t* date = r.Bytes(kDrRecordingDate, kDate7Bytes);
  record->modificationTime = date != nullptr ? IsoDate7ToFileTime(date) : 0;
  if (!r.ok()) return kErrorBadFormat;
  return Status::Ok();
}

// Maps the data of one record's extent into `node`: as its first extent when `first`, else after
// the extents it has. The data follows the extended attribute record; an interleaved extent is
// file units of fileUnitSize blocks with interleaveGap blocks between them, each unit one extent
// of the node.
Status MapRecordData(Media* media, MediaNode* node, const IsoDirectoryRecord& record, bool first) {
  const uint32_t blockSize = media->blockSize;
  uint64_t left = record.dataLength;
  if (record.interleaved && record.fileUnitSize == 0) {
    // A gap without units describes no data: reading it fails rather than making some up.
    if (first) node->size = left;
    node->extentsShort = 1;
    return Status::Ok();
  }
  // Units without gaps between them are one run of data.
  const bool interleaved = record.interleaved && record.interleaveGap != 0;
  const uint64_t unitBytes =
      interleaved ? uint64_t{record.fileUnitSize} * blockSize : uint64_t{left};
  const uint64_t step = uint64_t{record.fileUnitSize} + record.interleaveGap;
  uint64_t block = uint64_t{record.location} + record.earLength;
  bool firstPiece = first;
  Extent* tail = nullptr;
  while (left != 0 || firstPiece) {
    // Past any block number, or a unit after the first past the image's end: the rest cannot be
    // in the image (and a hostile record must not make a unit, an extent, of every block of 4 GiB).
    if (block > UINT32_MAX || (!firstPiece && interleaved && block >= media->blockCount)) {
      node->size += left;
      node->extentsShort = 1;
      break;
    }
    const uint64_t piece = left < unitBytes ? left : unitBytes;
    if (firstPiece) {
      node->firstExtent.block = static_cast<uint32_t>(block);
      node->firstExtent.blockCount = BlocksFor(piece, blockSize);
      node->size = piece;
      firstPiece = false;
    } else if (Status s = media->AppendExtent(node, static_cast<uint32_t>(block), piece, &tail)) {
      return s;
    }
    left -= piece;
    block += step;
  }
  return Status::Ok();
}

// The entries of the directory itself and of its parent.
bool IsSelfOrParent(const IsoDirectoryRecord& record) {
  return record.idLength == 0 ||
         (record.idLength == 1 && (record.id[0] == kDrIdSelf || record.id[0] == kDrIdParent));
}

}  // namespace

// What a record's Rock Ridge entries say.
struct RockRidgeEntries {
  char name[kIsoNameBytes + 1];
  size_t nameLength;
  bool hasName;
  bool nameBroken;  // a NUL in it, or longer than kIsoNameBytes: the record's identifier stands
  bool nameDone;    // an NM entry without the continue flag was seen
  bool hasMode;
  uint32_t mode;
  uint64_t creationTime;  // FILETIME, 0 = none
  uint64_t modificationTime;
  char* link;  // kIsoLinkBytes + 1 bytes, given by the reader
  size_t linkLength;
  bool hasLink;
  bool linkTooLong;
  bool linkDone;           // an SL entry without the continue flag was seen
  bool linkComponentOpen;  // the last component goes on in the next one
  bool relocated;          // RE: the directory's place is elsewhere, where a CL names it
  bool childLink;          // CL: this record stands for the directory at childBlock
  uint32_t childBlock;
  bool zisofs;
  uint8_t zisofsHeaderWords;
  uint8_t zisofsBlockShift;
  uint32_t zisofsSize;
  // Seen in the root's "." record.
  bool sawSp;
  uint8_t spSkip;
  bool sawRockRidge;  // ER naming Rock Ridge, or RR
};

namespace {

bool Signature(ByteReader& e, const char* two) {
  return e.U8(kSuSignature) == static_cast<uint8_t>(two[0]) &&
         e.U8(kSuSignature + 1) == static_cast<uint8_t>(two[1]);
}

void AppendLink(RockRidgeEntries* rr, const char* text, size_t length) {
  if (rr->linkLength + length > kIsoLinkBytes) {
    rr->linkTooLong = true;
    return;
  }
  std::memcpy(rr->link + rr->linkLength, text, length);
  rr->linkLength += length;
}

// One SL entry's components, joined with "/" as they come: a root component is the leading "/",
// a component with the continue flag goes on in the next one without a separator.
void ReadLinkComponents(ByteReader& e, uint32_t length, RockRidgeEntries* rr) {
  if (rr->linkDone) return;
  rr->hasLink = true;
  uint32_t p = kSlComponents;
  while (p + 2 <= length) {
    const uint8_t flags = e.U8(p);
    const uint8_t bytes = e.U8(p + 1);
    const uint8_t* text = e.Bytes(p + 2, bytes);
    if (text == nullptr) break;
    const bool first = rr->linkLength == 0;
    const bool afterRoot = rr->linkLength == 1 && rr->link[0] == '/';
    if (!first && !afterRoot && !rr->linkComponentOpen) AppendLink(rr, "/", 1);
    rr->linkComponentOpen = false;
    if (flags & kSlComponentRoot) {
      if (first) AppendLink(rr, "/", 1);
    } else if (flags & kSlComponentParent) {
      AppendLink(rr, "..", 2);
    } else if (flags & kSlComponentCurrent) {
      AppendLink(rr, ".", 1);
    } else {
      AppendLink(rr, reinterpret_cast<const char*>(text), bytes);
      if (flags & kSlComponentContinue) rr->linkComponentOpen = true;
    }
    p += 2u + bytes;
  }
  if ((e.U8(kSlFlags) & kSlContinue) == 0) rr->linkDone = true;
}

// TF's times in their order; the creation and modification times are kept.
void ReadTimes(ByteReader& e, uint32_t length, RockRidgeEntries* rr) {
  const uint8_t flags = e.U8(kTfFlags);
  const uint32_t each = (flags & kTfLongForm) ? kDate17Bytes : kDate7Bytes;
  uint32_t p = kTfTimes;
  for (uint8_t bit = 1; bit < 0x80 && p + each <= length; bit = static_cast<uint8_t>(bit << 1)) {
    if ((flags & bit) == 0) continue;
    const uint8_t* field = e.Bytes(p, each);
    if (field == nullptr) break;
    const uint64_t time =
        each == kDate17Bytes ? IsoDate17ToFileTime(field) : IsoDate7ToFileTime(field);
    if (bit == kTfCreation) rr->creationTime = time;
    if (bit == kTfModification) rr->modificationTime = time;
    p += each;
  }
}

void ReadName(ByteReader& e, uint32_t length, RockRidgeEntries* rr) {
  const uint8_t flags = e.U8(kNmFlags);
  if (rr->nameDone || (flags & (kNmCurrent | kNmParent)) != 0 || length < kNmName) return;
  const uint32_t bytes = length - kNmName;
  const uint8_t* text = e.Bytes(kNmName, bytes);
  if (text == nullptr) return;
  rr->hasName = true;
  if (rr->nameLength + bytes > kIsoNameBytes || std::memchr(text, 0, bytes) != nullptr) {
    rr->nameBroken = true;
  } else {
    std::memcpy(rr->name + rr->nameLength, text, bytes);
    rr->nameLength += bytes;
  }
  if ((flags & kNmContinue) == 0) rr->nameDone = true;
}

// Reads the entries of one area; *next receives a continuation entry's place (length 0: none).
void ReadArea(const uint8_t* area, uint32_t areaLength, RockRidgeEntries* rr, uint64_t* nextBlock,
              uint32_t* nextOffset, uint32_t* nextLength) {
  uint32_t p = 0;
  while (p + kSuHeaderBytes <= areaLength) {
    const uint32_t length = area[p + kSuLength];
    if (length < kSuHeaderBytes || p + length > areaLength) break;
    ByteReader e(area + p, length);
    if (Signature(e, "ST")) break;
    if (Signature(e, "CE") && length >= kCeBytes) {
      *nextBlock = e.Be32(kCeBlockBe);
      *nextOffset = e.Be32(kCeOffsetBe);
      *nextLength = e.Be32(kCeLengthBe);
    } else if (Signature(e, "SP") && length >= kSpBytes && e.U8(kSpCheck) == 0xBE &&
               e.U8(kSpCheck + 1) == 0xEF) {
      rr->sawSp = true;
      rr->spSkip = e.U8(kSpSkip);
    } else if (Signature(e, "RR")) {
      rr->sawRockRidge = true;
    } else if (Signature(e, "ER") && length >= kErId) {
      const uint32_t idLength = e.U8(kErIdLength);
      for (const char* id : {"RRIP_1991A", "IEEE_P1282", "IEEE_1282"}) {
        const size_t n = std::strlen(id);
        if (idLength == n && e.Equals(kErId, id, static_cast<uint32_t>(n))) rr->sawRockRidge = true;
      }
    } else if (Signature(e, "PX") && length >= kPxBytes) {
      rr->hasMode = true;
      rr->mode = e.Be32(kPxModeBe);
    } else if (Signature(e, "NM")) {
      ReadName(e, length, rr);
    } else if (Signature(e, "SL")) {
      ReadLinkComponents(e, length, rr);
    } else if (Signature(e, "TF")) {
      ReadTimes(e, length, rr);
    } else if (Signature(e, "RE")) {
      rr->relocated = true;
    } else if (Signature(e, "CL") && length >= kClBytes) {
      rr->childLink = true;
      rr->childBlock = e.Be32(kClBlockBe);
    } else if (Signature(e, "ZF") && length >= kZfBytes && e.U8(kZfAlgorithm) == 'p' &&
               e.U8(kZfAlgorithm + 1) == 'z') {
      rr->zisofs = true;
      rr->zisofsHeaderWords = e.U8(kZfHeaderWords);
      rr->zisofsBlockShift = e.U8(kZfBlockShift);
      rr->zisofsSize = e.Be32(kZfSizeBe);
    }
    p += length;
  }
}

// The bytes of an NM name as UTF-8: as they are when they are UTF-8, else each byte as the
// character of its number (Latin-1).
size_t RockRidgeName(const RockRidgeEntries& rr, char* name) {
  size_t pos = 0;
  bool valid = true;
  while (pos < rr.nameLength) {
    if (utf8_next(rr.name, rr.nameLength, &pos) == kInvalidCodePoint) {
      valid = false;
      break;
    }
  }
  if (valid) {
    std::memcpy(name, rr.name, rr.nameLength);
    name[rr.nameLength] = 0;
    return rr.nameLength;
  }
  size_t out = 0;
  for (size_t i = 0; i < rr.nameLength; ++i) {
    size_t next = out;
    utf8_put(name, kIsoNameBytes + 1, &next, static_cast<uint8_t>(rr.name[i]));
    if (next > kIsoNameBytes) break;
    out = next;
  }
  name[out] = 0;
  return out;
}

// Where a record's system use entries start: after the identifier and the byte that pads it to
// an even length.
uint32_t SystemUseStart(uint32_t idLength, uint8_t skip) {
  return kDrIdentifier + idLength + ((idLength & 1) == 0 ? 1 : 0) + skip;
}

}  // namespace

Status TslVolume::ReadSystemUse(const uint8_t* record, uint32_t recordLength,
                                uint32_t systemUseStart, uint8_t* area, RockRidgeEntries* rr) {
  uint64_t nextBlock = 0;
  uint32_t nextOffset = 0, nextLength = 0;
  if (systemUseStart < recordLength) {
    ReadArea(record + systemUseStart, recordLength - systemUseStart, rr, &nextBlock, &nextOffset,
             &nextLength);
  }
  uint64_t visited[kIsoMaxContinuations];
  for (uint32_t count = 0; nextLength != 0; ++count) {
    const uint64_t place = nextBlock * blockSize + nextOffset;
    if (count == kIsoMaxContinuations) {
      return Status(kErrorBadFormat, "its Rock Ridge continuation areas run on past " +
                                         std::to_string(kIsoMaxContinuations));
    }
    for (uint32_t i = 0; i < count; ++i) {
      if (visited[i] == place) {
        return Status(kErrorBadFormat, "its Rock Ridge continuation areas loop back to block " +
                                           std::to_string(nextBlock));
      }
    }
    visited[count] = place;
    if (uint64_t{nextOffset} + nextLength > blockSize) {
      return Status(kErrorBadFormat, "its Rock Ridge continuation area runs past its block " +
                                         std::to_string(nextBlock));
    }
    const uint32_t length = nextLength;
    if (Status s = media->ReadImage(place, area, length)) {
      return std::move(s).Context("its Rock Ridge continuation area at block " +
                                  std::to_string(nextBlock));
    }
    nextLength = 0;
    ReadArea(area, length, rr, &nextBlock, &nextOffset, &nextLength);
  }
  return Status::Ok();
}

void TslVolume::DetectRockRidge(uint32_t block) {
  if (block == 0 || block >= media->blockCount) return;
  MediaBlock<uint8_t> buffer(static_cast<uint8_t*>(MediaAlloc(size_t{2} * blockSize)));
  if (buffer == nullptr) return;
  uint8_t* record = buffer.get();
  if (media->ReadImage(uint64_t{block} * blockSize, record, blockSize)) return;
  const uint32_t recordLength = record[kDrLength];
  // The "." record: an identifier of one byte 0.
  if (recordLength < kDrMinLength || record[kDrIdentifierLength] != 1 ||
      record[kDrIdentifier] != kDrIdSelf) {
    return;
  }
  RockRidgeEntries rr{};
  char link[kIsoLinkBytes + 1];
  rr.link = link;
  const uint32_t start = SystemUseStart(1, 0);
  // SP is the first entry of the area, or there is no system use sharing protocol.
  if (start + kSpBytes > recordLength || record[start] != 'S' || record[start + 1] != 'P') return;
  if (ReadSystemUse(record, recordLength, start, buffer.get() + blockSize, &rr)) return;
  if (!rr.sawSp) return;
  // Some writers name the extension nowhere and just use it.
  rockRidge = rr.sawRockRidge || rr.hasMode || rr.hasName;
  systemUseSkip = rr.spSkip;
}

// ---- Dates -------------------------------------------------------------------------------------

bool CalendarToFileTime(int year, int month, int day, int hour, int minute, int second,
                        int milliseconds, uint64_t* time) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1601 || year > 30827 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 59 || milliseconds < 0 ||
      milliseconds > 999) {
    return false;
  }
  const int monthDays = kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
  if (day > monthDays) return false;
  const int64_t days = DaysSince1601(year, month, day);
  const uint64_t seconds = static_cast<uint64_t>(days) * 86400 +
                           static_cast<uint64_t>(hour * 3600 + minute * 60 + second);
  *time = seconds * kTicksPerSecond + static_cast<uint64_t>(milliseconds) * 10000;
  return true;
}

uint64_t IsoDate17ToFileTime(const uint8_t* field) {
  ByteReader f(field, kDate17Bytes);
  const int year = Digits(f, kDate17Year, 4), month = Digits(f, kDate17Month, 2);
  const int day = Digits(f, kDate17Day, 2), hour = Digits(f, kDate17Hour, 2);
  const int minute = Digits(f, kDate17Minute, 2), second = Digits(f, kDate17Second, 2);
  const int hundredths = Digits(f, kDate17Hundredths, 2);
  uint64_t time = 0;
  if (hundredths < 0 ||
      !CalendarToFileTime(year, month, day, hour, minute, second, hundredths * 10, &time)) {
    return 0;
  }
  return ToUtc(time, f.U8(kDate17Offset));
}

uint64_t IsoDate7ToFileTime(const uint8_t* field) {
  ByteReader f(field, kDate7Bytes);
  uint64_t time = 0;
  if (!CalendarToFileTime(1900 + f.U8(kDate7Year), f.U8(kDate7Month), f.U8(kDate7Day),
                          f.U8(kDate7Hour), f.U8(kDate7Minute), f.U8(kDate7Second), 0, &time)) {
    return 0;
  }
  return ToUtc(time, f.U8(kDate7Offset));
}

// ---- The volume --------------------------------------------------------------------------------

TslVolume::TslVolume(Media* owner, int32_t kind, int32_t encoding, uint64_t created)
    : media(owner),
      blockSize(owner->blockSize),
      descriptorKind(kind),
      nameEncoding(encoding),
      creationTime(created),
      label(nullptr) {}

TslVolume::~TslVolume() {
  MediaFree(label);
}

Status TslVolume::Create(std::unique_ptr<TslVolume>* volume, Media* media, int32_t kind,
                         int32_t encoding, uint64_t creationTime, const char16_t* label) {
  volume->reset();
  std::unique_ptr<TslVolume> v(new (std::nothrow) TslVolume(media, kind, encoding, creationTime));
  if (v == nullptr) return kErrorOutOfMemory;
  const size_t units = wtext_len(label);
  v->label = static_cast<char16_t*>(MediaAlloc((units + 1) * sizeof(char16_t)));
  if (v->label == nullptr) return kErrorOutOfMemory;
  wtext_copy(v->label, units + 1, label, units);
  *volume = std::move(v);
  return kErrorSuccess;
}

Status TslVolume::GetVolumeInfo(uint64_t* created, char16_t** labelCopy) {
  *created = creationTime;
  const size_t units = wtext_len(label);
  *labelCopy = static_cast<char16_t*>(MediaAlloc((units + 1) * sizeof(char16_t)));
  if (*labelCopy == nullptr) return kErrorOutOfMemory;
  wtext_copy(*labelCopy, units + 1, label, units);
  return kErrorSuccess;
}

void TslVolume::DescribeVolume(VolumeKind* kind) {
  kind->rockRidge = rockRidge ? 1 : 0;
  switch (descriptorKind) {
    case kIsoPrimary: kind->format = kVolumeIso9660; break;
    case kIsoEnhanced: kind->format = kVolumeIsoEnhanced; break;
    default: kind->format = nameEncoding == kIsoNamesUcs2 ? kVolumeJoliet : kVolumeIsoSupplementary;
  }
  kind->blockSize = blockSize;
}

void TslVolume::ExpandWork(WorkPtr item, uint8_t* scratch, uint32_t scratchSize) {
  if (scratchSize < kEarTimesBytes) return;
  // Bytes that a short raw image cannot give stay zero rather than another record's.
  std::memset(scratch, 0, kEarTimesBytes);
  // An unreadable record leaves the directory record's date in place.
  if (Status s = media->reader->Read(item->offset, scratch, kEarTimesBytes)) return;
  item->node->creationTime = IsoDate17ToFileTime(scratch + kEarCreationDate);
  item->node->modificationTime = IsoDate17ToFileTime(scratch + kEarModificationDate);
}

Status TslVolume::ReadRecord(DirectoryStream* stream, uint8_t* record, uint64_t* recordOffset) {
  Status s = media->ReadStream(stream, record, 1, recordOffset);
  // A zero length byte leaves the rest of its block unused.
  while (!s && record[kDrLength] == 0) {
    s = media->SkipToBoundary(stream, blockSize);
    if (!s) s = media->ReadStream(stream, record, 1, recordOffset);
  }
  if (s) return s;
  const uint32_t recordLength = record[kDrLength];
  if (recordLength < kDrMinLength) return kErrorBadFormat;
  return media->ReadStream(stream, record + 1, recordLength - 1, nullptr);
}

size_t TslVolume::DecodeName(const uint8_t* id, uint32_t idLength, char16_t* wideName,
                             char* name) const {
  const char* idText = reinterpret_cast<const char*>(id);
  if (nameEncoding == kIsoNamesUcs2) {
    const size_t units = idLength / 2;
    ByteReader text(id, idLength);
    DecodeUcs2(text, units, wideName);
    utf16_to_utf8(name, kIsoNameBytes + 1, wideName, units);
    return text_len(name);
  }
  if (nameEncoding == kIsoNamesUtf8) return text_copy(name, kIsoNameBytes + 1, idText, idLength);
  ansi_to_utf8(name, kIsoNameBytes + 1, idText, idLength);
  return text_len(name);
}

Status TslVolume::AddRecordChild(MediaNode* parent, const IsoDirectoryRecord& record,
                                 uint64_t recordOffset, const char* name, size_t nameLength,
                                 const RockRidgeEntries* rr, MediaNode** added) {
  // A Rock Ridge child link stands for the relocated directory it names; a link is a file record
  // with SL entries (and a mode that says so, when there is one).
  const bool childLink = rr != nullptr && rr->childLink;
  const bool isDirectory = record.isDirectory || childLink;
  const bool isLink = rr != nullptr && !isDirectory && rr->hasLink &&
                      (!rr->hasMode || (rr->mode & kPosixTypeMask) == kPosixLink);
  size_t shortLength = nameLength;
  if (descriptorKind != kIsoEnhanced && !isDirectory && (rr == nullptr || !rr->hasName)) {
    shortLength = ShortNameLength(name, nameLength);
  }
  MediaNode* child = nullptr;
  const uint8_t type = isDirectory ? kNodeDirectory : isLink ? kNodeLink : kNodeFile;
  if (Status s = media->AddChild(&child, this, parent, name, shortLength, nameLength,
                                 recordOffset + 1, type)) {
    return s;
  }
  if (record.hidden) child->attributes |= kFileAttributeHidden;
  child->modificationTime = record.modificationTime;
  if (rr != nullptr && rr->modificationTime != 0) child->modificationTime = rr->modificationTime;
  if (rr != nullptr && rr->creationTime != 0) child->creationTime = rr->creationTime;
  *added = child;

  if (isLink) {
    char* target = static_cast<char*>(media->AllocateNodeMemory(rr->linkLength + 1));
    if (target == nullptr) return kErrorOutOfMemory;
    // A target too long to keep is no target: the link resolves nowhere.
    if (!rr->linkTooLong) std::memcpy(target, rr->link, rr->linkLength);
    child->linkTarget = target;
    return Status::Ok();
  }
  if (childLink) {
    // The relocated directory's own "." record tells its size.
    const uint64_t block = rr->childBlock;
    uint8_t self[kDrMinLength];
    if (block == 0 || block >= media->blockCount ||
        media->ReadImage(block * blockSize, self, kDrMinLength)) {
      child->extentsShort = 1;
      return Status::Ok();
    }
    IsoDirectoryRecord relocated{};
    if (ParseRecord(ByteReader(self, kDrMinLength), &relocated) || !relocated.isDirectory) {
      child->extentsShort = 1;
      return Status::Ok();
    }
    return MapRecordData(media, child, relocated, true);
  }

  // Times in an extended attribute record are read later, in image order. The length byte
  // counts blocks, yet the rule holds it against the 250 bytes of the record's fixed part, which
  // ExpandWork reads and where both dates lie: the record is read only when its length, taken as
  // a byte count, covers that whole part. Records of 1 to 249 blocks hold the dates too and are
  // still passed over, on purpose: the times this media reports are defined by that rule, and
  // changing it would change the times of images already in use.
  if (record.earLength >= kEarTimesFromBlocks) {
    std::unique_ptr<IsoExpandWork> work(new (std::nothrow) IsoExpandWork());
    if (work != nullptr) {
      work->node = child;
      media->QueueWork(std::move(work), uint64_t{record.location} * blockSize);
    }
  }
  if (Status s = MapRecordData(media, child, record, true)) return s;
  // A zisofs file of one plain extent reads decompressed; its size is the uncompressed one.
  if (rr != nullptr && rr->zisofs && !isDirectory && !record.multiExtent && !record.interleaved &&
      rr->zisofsBlockShift >= 15 && rr->zisofsBlockShift <= 17 && rr->zisofsHeaderWords >= 4 &&
      child->extentsShort == 0) {
    child->storedSize = child->size;
    child->size = rr->zisofsSize;
    child->zisofsBlockShift = rr->zisofsBlockShift;
    child->zisofsHeaderWords = rr->zisofsHeaderWords;
  }
  return Status::Ok();
}

namespace {

// The directory mastering tools move too-deep directories into, in the root.
bool IsRelocationFolder(const char* name, size_t length) {
  return (length == 8 && text_cmp_ascii_i_n(name, 8, "rr_moved", 8) == 0) ||
         (length == 9 && text_cmp_ascii_i_n(name, 9, ".rr_moved", 9) == 0);
}

}  // namespace

Status TslVolume::ReadDirectory(MediaNode* node, uint8_t* /*runWork*/) {
  // Records the image cannot hold are none: a hostile record may give a directory gigabytes of
  // blocks that read as zeros, each to be stepped over.
  uint64_t held = 0, declared = 0;
  if (node->extentsShort != 0 ||
      (!media->QueryImageExtent(&held, &declared) && node->size > held)) {
    return Status(kErrorBadFormat, "its records lie outside the image");
  }
  size_t shown = 0;
  if (Status s = ReadEntries(node, node, &shown)) return s;
  if (!rockRidge || node->isVolumeRoot == 0) return Status::Ok();
  // The relocation folder is left out once nothing but relocated directories is in it: those
  // are shown where their child links put them.
  for (rblink_t* l = rb_next(node->children, nullptr); l != nullptr;) {
    MediaNode* child =
        reinterpret_cast<MediaNode*>(reinterpret_cast<char*>(l) - offsetof(MediaNode, siblingLink));
    l = rb_next(node->children, l);
    if (child->type != kNodeDirectory || child->extentsShort != 0 ||
        !IsRelocationFolder(child->name, text_len(child->name))) {
      continue;
    }
    size_t inside = 0;
    if (ReadEntries(child, nullptr, &inside) || inside != 0) continue;
    rb_erase(&node->children, &child->siblingLink);
  }
  return Status::Ok();
}

Status TslVolume::ReadEntries(MediaNode* node, MediaNode* parent, size_t* shown) {
  // One block for the stream, one for the record, one for continuation areas, then the name in
  // its three forms and a link target.
  const size_t bufferBytes = size_t{3} * blockSize + 2000 + kIsoLinkBytes + 1;
  MediaBlock<uint8_t> buffer(static_cast<uint8_t*>(MediaAlloc(bufferBytes)));
  if (buffer == nullptr) return kErrorOutOfMemory;
  uint8_t* const names = buffer.get() + 3 * size_t{blockSize};
  uint8_t* record = buffer.get() + blockSize;
  uint8_t* area = buffer.get() + 2 * size_t{blockSize};
  char16_t* wideName = reinterpret_cast<char16_t*>(names);
  char* name = reinterpret_cast<char*>(names + 1000);
  uint8_t* previousId = names + 1500;
  char* link = reinterpret_cast<char*>(names + 2000);

  DirectoryStream stream;
  media->OpenStream(&stream, node, buffer.get());
  MediaNode* previous = nullptr;  // a file whose next extent the next record holds, or null
  uint32_t previousIdLength = 0;
  for (;;) {
    uint64_t recordOffset = 0;
    if (Status s = ReadRecord(&stream, record, &recordOffset)) {
      // The directory's data ends where its size says; an image that ends before it does not.
      if (s.code() == kErrorHandleEof && stream.ended) return Status::Ok();
      return s;
    }
    IsoDirectoryRecord fields{};
    const uint32_t recordLength = record[kDrLength];
    if (Status s = ParseRecord(ByteReader(record, recordLength), &fields)) {
      return s.Context("the directory record at image offset " + std::to_string(recordOffset));
    }
    if (IsSelfOrParent(fields)) continue;
    // An associated file (a resource fork, say) belongs to the file of its name without being
    // any part of its data; the tree leaves it out, with all its extents.
    if (fields.associated) continue;

    // The record after one with the multi-extent flag holds the file's next extent when it
    // repeats its identifier; one that does not starts a file of its own, and the file before
    // it ends where its extents do.
    if (previous != nullptr && fields.idLength == previousIdLength &&
        std::memcmp(fields.id, previousId, fields.idLength) == 0) {
      if (Status s = MapRecordData(media, previous, fields, false)) return s;
      if (!fields.multiExtent) previous = nullptr;
      continue;
    }

    RockRidgeEntries rr{};
    rr.link = link;
    if (rockRidge) {
      if (Status s = ReadSystemUse(record, recordLength,
                                   SystemUseStart(fields.idLength, systemUseSkip), area, &rr)) {
        return s.Context("the directory record at image offset " + std::to_string(recordOffset));
      }
      // A relocated directory shows where its child link is.
      if (rr.relocated) continue;
    }
    ++*shown;
    if (parent == nullptr) continue;
    size_t nameLength = 0;
    const bool rockRidgeName = rockRidge && rr.hasName && !rr.nameBroken && rr.nameLength != 0;
    if (rockRidgeName) {
      nameLength = RockRidgeName(rr, name);
    } else {
      nameLength = DecodeName(fields.id, fields.idLength, wideName, name);
      rr.hasName = false;
    }
    MediaNode* added = nullptr;
    if (Status s = AddRecordChild(parent, fields, recordOffset, name, nameLength,
                                  rockRidge ? &rr : nullptr, &added)) {
      return s;
    }
    previous = fields.multiExtent && !fields.isDirectory ? added : nullptr;
    previousIdLength = fields.idLength;
    std::memcpy(previousId, fields.id, fields.idLength);
  }
}

// ---- Volume creation and the descriptor scan ---------------------------------------------------

Status CreateIsoVolume(Media* media, const char* rootName, const uint8_t* descriptor,
                       uint64_t offset, int32_t kind) {
  ByteReader d(descriptor, kIsoDescriptorBytes);
  const int32_t encoding = NameEncoding(d, kind);
  if (encoding == 0) return kErrorSuccess;
  char16_t label[kIsoLabelUnits + 1];
  DecodeLabel(d.Sub(kVdVolumeId, kVdVolumeIdBytes), encoding, label);

  std::unique_ptr<TslVolume> owned;
  if (Status s = TslVolume::Create(&owned, media, kind, encoding,
                                   IsoDate17ToFileTime(descriptor + kVdCreationDate), label)) {
    return s;
  }
  const size_t nameLength = text_len(rootName);
  MediaNode* root = nullptr;
  if (Status s = media->AddChild(&root, owned.get(), media->mediaFolder, rootName, nameLength,
                                 nameLength, offset, kNodeDirectory)) {
    return s;
  }
  TslVolume* volume = static_cast<TslVolume*>(media->AdoptVolume(std::move(owned)));
  ByteReader rootRecord = d.Sub(kVdRootRecord, kDrMinLength);
  const uint32_t dataLength = rootRecord.Be32(kDrDataLengthBe);
  root->isVolumeRoot = 1;
  root->modificationTime = IsoDate17ToFileTime(descriptor + kVdModificationDate);
  root->creationTime = volume->creationTime;
  // Summed in 64 bits: a location near the last block plus the attribute record's length must
  // not wrap around to a block inside the image.
  const uint64_t rootBlock = uint64_t{rootRecord.Be32(kDrLocationBe)} + rootRecord.U8(kDrEarLength);
  root->size = dataLength;
  if (rootBlock > UINT32_MAX) {
    root->extentsShort = 1;
    media->mainRoot = root;
    return kErrorSuccess;
  }
  root->firstExtent.block = static_cast<uint32_t>(rootBlock);
  root->firstExtent.blockCount = BlocksFor(dataLength, media->blockSize);
  if (kind != kIsoSupplementary) volume->DetectRockRidge(root->firstExtent.block);
  media->mainRoot = root;
  return kErrorSuccess;
}

namespace {

enum class Descriptor { kVolume, kUdf, kSkip, kStop };

Descriptor Classify(ByteReader d, int32_t* kind) {
  const uint8_t type = d.U8(kVdType), version = d.U8(kVdVersion);
  auto is = [&](const char* id, uint8_t v) {
    return d.Equals(kVdStandardId, id, kVdStandardIdBytes) && version == v;
  };
  if (type == kVdTypePrimary && is("CD001", 1)) {
    *kind = kIsoPrimary;
    return Descriptor::kVolume;
  }
  if (type == kVdTypeSupplementary && is("CD001", 1)) {
    *kind = kIsoSupplementary;
    return Descriptor::kVolume;
  }
  if (type == kVdTypeSupplementary && is("CD001", 2)) {
    *kind = kIsoEnhanced;
    return Descriptor::kVolume;
  }
  if (type == kVdTypeBootOrExtended && (is("NSR02", 1) || is("NSR03", 1))) return Descriptor::kUdf;
  // Boot record, volume partition, set terminator, and the other extended area descriptors.
  if ((type == kVdTypeBootOrExtended || type == kVdTypePartition || type == kVdTypeTerminator) &&
      is("CD001", 1)) {
    return Descriptor::kSkip;
  }
  if (type == kVdTypeBootOrExtended && (is("BEA01", 1) || is("BOOT2", 1) || is("CDW02", 2))) {
    return Descriptor::kSkip;
  }
  return Descriptor::kStop;
}

// A volume's descriptor tells how many logical blocks the volume spans from the image's start; a
// shorter image is cut short. Block sizes that no volume uses tell nothing.
void DeclareVolumeSpace(Media* media, ByteReader descriptor) {
  const uint32_t logicalBlock = descriptor.Le16(kVdBlockSizeLe);
  if (logicalBlock < 512 || logicalBlock > media->blockSize ||
      (logicalBlock & (logicalBlock - 1)) != 0) {
    return;
  }
  media->DeclareSize(uint64_t{descriptor.Le32(kVdSpaceSizeLe)} * logicalBlock);
}

// Reads the descriptors of the session at image byte `start` (session `session` of `sessions`),
// making a volume of each volume descriptor. Returns the first creation error.
Status ScanSession(Media* media, uint8_t* scratch, uint32_t session, uint32_t sessions,
                   uint64_t start, bool* udfPresent) {
  // Numbers the volume and UDF descriptors in their order. A descriptor that makes no volume (a
  // UDF one, or one whose name encoding is not known) still uses up its number; the descriptors
  // passed over (boot records, partitions, terminators, extended area markers) get none.
  uint32_t counter = 0;
  for (uint32_t k = kIsoFirstDescriptorBlock; k < kIsoEndDescriptorBlock; ++k) {
    const uint64_t offset = start + uint64_t{k} * media->blockSize;
    // A short image ends the set where its file ends.
    if (Status s = media->ReadImage(offset, scratch, kIsoDescriptorBytes)) {
      media->NoteUnreadStructure(std::move(s));
      break;
    }
    int32_t kind = 0;
    const Descriptor what = Classify(ByteReader(scratch, kIsoDescriptorBytes), &kind);
    if (what == Descriptor::kStop) break;
    if (what == Descriptor::kSkip) continue;
    ++counter;
    if (what == Descriptor::kUdf) {
      *udfPresent = true;
      continue;
    }
    DeclareVolumeSpace(media, ByteReader(scratch, kIsoDescriptorBytes));
    char rootName[20];
    if (sessions <= 1) {
      text_format(rootName, sizeof rootName, "%s%02u", "volume", counter);
    } else {
      text_format(rootName, sizeof rootName, "%s%02u%s%02u", "session", session + 1, "volume",
                  counter);
    }
    if (Status s = CreateIsoVolume(media, rootName, scratch, offset, kind)) return s;
  }
  return Status::Ok();
}

}  // namespace

Status ScanVolumeDescriptors(Media* media, uint8_t* scratch, bool* udfPresent) {
  *udfPresent = false;
  IsoReader* reader = media->reader;
  const uint32_t sessions = reader->SessionCount();
  Status failure;
  for (uint32_t i = 0; i < (sessions == 0 ? 1 : sessions) && !failure; ++i) {
    const uint64_t start = sessions == 0 ? 0 : reader->SessionStart(i);
    failure = ScanSession(media, scratch, i, sessions, start, udfPresent);
  }
  // A volume made before the failure is enough to present the image.
  if (media->mainRoot != nullptr) return Status::Ok();
  return failure;
}

}  // namespace IsoFs
