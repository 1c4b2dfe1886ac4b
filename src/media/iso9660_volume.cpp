#include "media/iso9660_volume.h"

#include <cstring>
#include <new>

#include "base/error.h"
#include "base/format.h"
#include "base/text_codec.h"
#include "base/text_util.h"
#include "image/media_heap.h"

namespace IsoFs {

namespace {

// Both-byte-order fields are read from their big-endian half.
uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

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

// Two (or four) ASCII digits; -1 when one is not a digit.
int Digits(const uint8_t* p, int count) {
  int value = 0;
  for (int i = 0; i < count; ++i) {
    if (p[i] < '0' || p[i] > '9') return -1;
    value = value * 10 + (p[i] - '0');
  }
  return value;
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
int32_t NameEncoding(const uint8_t* descriptor, int32_t kind) {
  if (kind == kIsoPrimary) return kIsoNamesAnsi;
  const char* escapes = reinterpret_cast<const char*>(descriptor + 88);
  if (escapes[0] == 0) return kind == kIsoSupplementary ? kIsoNamesAnsi : kIsoNamesUtf8;
  // The last byte of the field only ever terminates the text.
  const size_t length = text_nlen(escapes, 31);
  for (const EscapeName& e : kEscapes) {
    if (length == 3 && std::memcmp(escapes, e.text, 3) == 0) return e.encoding;
  }
  return 0;
}

// The volume identifier as a terminated label of at most kIsoLabelUnits units, trailing blanks
// removed.
void DecodeLabel(const uint8_t* id, int32_t encoding, char16_t* label) {
  constexpr size_t kCapacity = kIsoLabelUnits + 1;
  size_t length = 0;
  if (encoding == kIsoNamesUcs2) {
    for (size_t i = 0; i < 16; ++i) {
      label[i] = static_cast<char16_t>((id[2 * i] << 8) | id[2 * i + 1]);
    }
    length = 16;
  } else {
    const char* text = reinterpret_cast<const char*>(id);
    const size_t bytes = text_nlen(text, 32);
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

// Bytes of the extended attribute record that the times come from.
constexpr uint32_t kEarBytes = 250;
// Extended attribute records of fewer blocks are not read: the directory record's date stands.
constexpr uint8_t kEarTimesFromBlocks = 250;

// Directory records shorter than this cannot hold an identifier.
constexpr uint32_t kMinRecordLength = 34;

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

uint64_t IsoDate17ToFileTime(const uint8_t* f) {
  const int year = Digits(f, 4), month = Digits(f + 4, 2), day = Digits(f + 6, 2);
  const int hour = Digits(f + 8, 2), minute = Digits(f + 10, 2), second = Digits(f + 12, 2);
  const int hundredths = Digits(f + 14, 2);
  uint64_t time = 0;
  if (hundredths < 0 ||
      !CalendarToFileTime(year, month, day, hour, minute, second, hundredths * 10, &time)) {
    return 0;
  }
  return ToUtc(time, f[16]);
}

uint64_t IsoDate7ToFileTime(const uint8_t* f) {
  uint64_t time = 0;
  if (!CalendarToFileTime(1900 + f[0], f[1], f[2], f[3], f[4], f[5], 0, &time)) return 0;
  return ToUtc(time, f[6]);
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

uint32_t TslVolume::Create(TslVolume** volume, Media* media, int32_t kind, int32_t encoding,
                           uint64_t creationTime, const char16_t* label) {
  *volume = nullptr;
  TslVolume* v = new (std::nothrow) TslVolume(media, kind, encoding, creationTime);
  if (v == nullptr) return kErrorOutOfMemory;
  const size_t units = wtext_len(label);
  v->label = static_cast<char16_t*>(MediaAlloc((units + 1) * sizeof(char16_t)));
  if (v->label == nullptr) {
    delete v;
    return kErrorOutOfMemory;
  }
  wtext_copy(v->label, units + 1, label, units);
  *volume = v;
  return 0;
}

uint32_t TslVolume::GetVolumeInfo(uint64_t* created, char16_t** labelCopy) {
  *created = creationTime;
  const size_t units = wtext_len(label);
  *labelCopy = static_cast<char16_t*>(MediaAlloc((units + 1) * sizeof(char16_t)));
  if (*labelCopy == nullptr) return kErrorOutOfMemory;
  wtext_copy(*labelCopy, units + 1, label, units);
  return 0;
}

void TslVolume::ExpandWork(ExpandWorkState* item, uint8_t* scratch, uint32_t scratchSize) {
  if (scratchSize >= kEarBytes) {
    // Bytes that a short raw image cannot give stay zero rather than another record's.
    std::memset(scratch, 0, kEarBytes);
    if (media->reader->Read(item->offset, scratch, kEarBytes) == 0) {
      item->node->creationTime = IsoDate17ToFileTime(scratch + 10);
      item->node->modificationTime = IsoDate17ToFileTime(scratch + 27);
    }
  }
  delete item;
}

uint32_t TslVolume::ReadDirectory(MediaNode* node, uint8_t* /*runWork*/) {
  // One block for the stream, one for the record, then the name in its three forms.
  const size_t bufferBytes = size_t{2} * blockSize + 2000;
  uint8_t* buffer = static_cast<uint8_t*>(MediaAlloc(bufferBytes));
  if (buffer == nullptr) return kErrorOutOfMemory;
  uint8_t* record = buffer + blockSize;
  char16_t* wideName = reinterpret_cast<char16_t*>(buffer + 2 * size_t{blockSize});
  char* name = reinterpret_cast<char*>(buffer + 2 * size_t{blockSize} + 1000);
  uint8_t* previousId = buffer + 2 * size_t{blockSize} + 1500;

  DirectoryStream stream;
  media->OpenStream(&stream, node, buffer);
  MediaNode* previous = nullptr;
  uint32_t previousIdLength = 0;
  uint32_t result = 0;
  for (;;) {
    uint64_t recordOffset = 0;
    uint32_t err = media->ReadStream(&stream, record, 1, &recordOffset);
    // A zero length byte leaves the rest of its block unused.
    while (err == 0 && record[0] == 0) {
      err = media->SkipToBoundary(&stream, blockSize);
      if (err == 0) err = media->ReadStream(&stream, record, 1, &recordOffset);
    }
    const uint32_t recordLength = record[0];
    if (err == 0 && recordLength < kMinRecordLength) err = kErrorBadFormat;
    if (err == 0) err = media->ReadStream(&stream, record + 1, recordLength - 1, nullptr);
    if (err != 0) {
      result = err == kErrorHandleEof ? 0 : err;
      break;
    }

    const uint32_t idLength = record[32];
    if (idLength + 33 > recordLength) {
      result = kErrorBadFormat;
      break;
    }
    const uint8_t* id = record + 33;
    // The entries of the directory itself and of its parent.
    if (idLength == 0 || (idLength == 1 && id[0] <= 1)) continue;

    const uint32_t location = Be32(record + 6);
    const uint32_t dataLength = Be32(record + 14);
    const uint8_t earLength = record[1];
    const bool interleaved = record[26] != 0 || record[27] != 0;

    // A record that repeats the identifier of the file before it is a further extent of it.
    if (previous != nullptr && idLength == previousIdLength &&
        std::memcmp(id, previousId, idLength) == 0) {
      if (interleaved) continue;
      err = media->AppendExtent(previous, location, dataLength);
      if (err != 0) {
        result = err;
        break;
      }
      continue;
    }

    size_t nameLength = 0;
    const char* idText = reinterpret_cast<const char*>(id);
    if (nameEncoding == kIsoNamesUcs2) {
      const size_t units = idLength / 2;
      for (size_t i = 0; i < units; ++i) {
        wideName[i] = static_cast<char16_t>((id[2 * i] << 8) | id[2 * i + 1]);
      }
      utf16_to_utf8(name, kIsoNameBytes + 1, wideName, units);
      nameLength = text_len(name);
    } else if (nameEncoding == kIsoNamesUtf8) {
      nameLength = text_copy(name, kIsoNameBytes + 1, idText, idLength);
    } else {
      ansi_to_utf8(name, kIsoNameBytes + 1, idText, idLength);
      nameLength = text_len(name);
    }

    const bool isDirectory = (record[25] & 2) != 0;
    size_t shortLength = nameLength;
    if (descriptorKind != kIsoEnhanced && !isDirectory) {
      shortLength = ShortNameLength(name, nameLength);
    }

    MediaNode* child = nullptr;
    err = media->AddChild(&child, this, node, name, shortLength, nameLength, recordOffset + 1,
                          isDirectory ? kNodeDirectory : kNodeFile);
    if (err != 0) {
      result = err;
      break;
    }

    // Times in an extended attribute record are read later, in image order.
    if (earLength >= kEarTimesFromBlocks) {
      IsoExpandWork* work = new (std::nothrow) IsoExpandWork();
      if (work != nullptr) {
        work->node = child;
        media->QueueWork(work, uint64_t{location} * blockSize);
      }
    }

    if (!interleaved) {
      child->modificationTime = IsoDate7ToFileTime(record + 18);
      child->size = dataLength;
      // The data follows the extended attribute record, which fills earLength blocks.
      child->firstExtent.block = location + earLength;
      child->firstExtent.blockCount = BlocksFor(dataLength, blockSize);
    }

    previous = child;
    previousIdLength = idLength;
    std::memcpy(previousId, id, idLength);
  }
  MediaFree(buffer);
  return result;
}

// ---- Volume creation and the descriptor scan ---------------------------------------------------

uint32_t CreateIsoVolume(Media* media, const char* rootName, const uint8_t* descriptor,
                         uint64_t offset, int32_t kind) {
  const int32_t encoding = NameEncoding(descriptor, kind);
  if (encoding == 0) return 0;
  char16_t label[kIsoLabelUnits + 1];
  DecodeLabel(descriptor + 40, encoding, label);

  TslVolume* volume = nullptr;
  uint32_t err = TslVolume::Create(&volume, media, kind, encoding,
                                   IsoDate17ToFileTime(descriptor + 813), label);
  if (err != 0) return err;
  const size_t nameLength = text_len(rootName);
  MediaNode* root = nullptr;
  err = media->AddChild(&root, volume, media->mediaFolder, rootName, nameLength, nameLength, offset,
                        kNodeDirectory);
  if (err != 0) {
    delete volume;
    return err;
  }
  const uint8_t* rootRecord = descriptor + 156;
  const uint8_t earLength = rootRecord[1];
  const uint32_t dataLength = Be32(rootRecord + 14);
  root->isVolumeRoot = 1;
  root->modificationTime = IsoDate17ToFileTime(descriptor + 830);
  root->creationTime = volume->creationTime;
  root->firstExtent.block = Be32(rootRecord + 6) + earLength;
  root->firstExtent.blockCount = BlocksFor(dataLength, media->blockSize);
  root->size = dataLength;
  media->mainRoot = root;
  return 0;
}

namespace {

enum class Descriptor { kVolume, kUdf, kSkip, kStop };

Descriptor Classify(const uint8_t* d, int32_t* kind) {
  const uint8_t type = d[0], version = d[6];
  const char* standard = reinterpret_cast<const char*>(d + 1);
  auto is = [&](const char* id, uint8_t v) {
    return std::memcmp(standard, id, 5) == 0 && version == v;
  };
  if (type == 1 && is("CD001", 1)) {
    *kind = kIsoPrimary;
    return Descriptor::kVolume;
  }
  if (type == 2 && is("CD001", 1)) {
    *kind = kIsoSupplementary;
    return Descriptor::kVolume;
  }
  if (type == 2 && is("CD001", 2)) {
    *kind = kIsoEnhanced;
    return Descriptor::kVolume;
  }
  if (type == 0 && (is("NSR02", 1) || is("NSR03", 1))) return Descriptor::kUdf;
  // Boot record, volume partition, set terminator, and the other extended area descriptors.
  if ((type == 0 || type == 3 || type == 255) && is("CD001", 1)) return Descriptor::kSkip;
  if (type == 0 && (is("BEA01", 1) || is("BOOT2", 1) || is("CDW02", 2))) return Descriptor::kSkip;
  return Descriptor::kStop;
}

}  // namespace

uint32_t ScanVolumeDescriptors(Media* media, uint8_t* scratch, bool* udfPresent) {
  *udfPresent = false;
  IsoReader* reader = media->reader;
  const uint32_t blockSize = media->blockSize;
  const uint32_t sessions = reader->SessionCount();
  uint32_t lastError = 0;
  for (uint32_t i = 0; i < (sessions == 0 ? 1 : sessions) && lastError == 0; ++i) {
    const uint64_t start = sessions == 0 ? 0 : reader->SessionStart(i);
    // Numbers of the descriptors read; those that make nothing give theirs back.
    uint32_t counter = 0;
    for (uint32_t k = 16; k < 66; ++k) {
      const uint64_t offset = start + uint64_t{k} * blockSize;
      // The raw reader leaves what it cannot read (past the end of a short file) as it was:
      // without this the previous descriptor would be read again in its place.
      std::memset(scratch, 0, 2048);
      if (reader->Read(offset, scratch, 2048) != 0) break;
      ++counter;
      int32_t kind = 0;
      const Descriptor what = Classify(scratch, &kind);
      if (what == Descriptor::kSkip || what == Descriptor::kStop) {
        --counter;
        if (what == Descriptor::kStop) break;
        continue;
      }
      if (what == Descriptor::kUdf) {
        *udfPresent = true;
        continue;
      }
      char rootName[20];
      if (sessions <= 1) {
        text_format(rootName, sizeof rootName, "%s%02u", "volume", counter);
      } else {
        text_format(rootName, sizeof rootName, "%s%02u%s%02u", "session", i + 1, "volume", counter);
      }
      const uint32_t err = CreateIsoVolume(media, rootName, scratch, offset, kind);
      if (err != 0) {
        lastError = err;
        break;
      }
    }
  }
  return media->mainRoot != nullptr ? 0 : lastError;
}

}  // namespace IsoFs
