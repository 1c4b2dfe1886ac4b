#include "media/iso9660_volume.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "base/byte_reader.h"
#include "base/error.h"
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
                                 MediaNode** added) {
  size_t shortLength = nameLength;
  if (descriptorKind != kIsoEnhanced && !record.isDirectory) {
    shortLength = ShortNameLength(name, nameLength);
  }
  MediaNode* child = nullptr;
  if (Status s =
          media->AddChild(&child, this, parent, name, shortLength, nameLength, recordOffset + 1,
                          record.isDirectory ? kNodeDirectory : kNodeFile)) {
    return s;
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

  child->modificationTime = record.modificationTime;
  *added = child;
  return MapRecordData(media, child, record, true);
}

Status TslVolume::ReadDirectory(MediaNode* node, uint8_t* /*runWork*/) {
  // One block for the stream, one for the record, then the name in its three forms.
  const size_t bufferBytes = size_t{2} * blockSize + 2000;
  MediaBlock<uint8_t> buffer(static_cast<uint8_t*>(MediaAlloc(bufferBytes)));
  if (buffer == nullptr) return kErrorOutOfMemory;
  uint8_t* const names = buffer.get() + 2 * size_t{blockSize};
  uint8_t* record = buffer.get() + blockSize;
  char16_t* wideName = reinterpret_cast<char16_t*>(names);
  char* name = reinterpret_cast<char*>(names + 1000);
  uint8_t* previousId = names + 1500;

  DirectoryStream stream;
  media->OpenStream(&stream, node, buffer.get());
  MediaNode* previous = nullptr;  // a file whose next extent the next record holds, or null
  uint32_t previousIdLength = 0;
  for (;;) {
    uint64_t recordOffset = 0;
    if (Status s = ReadRecord(&stream, record, &recordOffset)) {
      // The directory's data ends where its size says.
      if (s.code() == kErrorHandleEof) return Status::Ok();
      return s;
    }
    IsoDirectoryRecord fields{};
    if (Status s = ParseRecord(ByteReader(record, record[kDrLength]), &fields)) {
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

    const size_t nameLength = DecodeName(fields.id, fields.idLength, wideName, name);
    MediaNode* added = nullptr;
    if (Status s = AddRecordChild(node, fields, recordOffset, name, nameLength, &added)) {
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
  root->firstExtent.block = rootRecord.Be32(kDrLocationBe) + rootRecord.U8(kDrEarLength);
  root->firstExtent.blockCount = BlocksFor(dataLength, media->blockSize);
  root->size = dataLength;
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
