// The layout of a mastered image and its metadata: blocks 0 to 15 left empty, the ISO 9660
// descriptors (primary, Joliet, terminator) at 16 to 18, the UDF recognition sequence at 19 to 21,
// the UDF descriptor sequence at 32 (its reserve copy at 48), the integrity sequence at 64, the
// anchor at 256. The UDF partition starts at 257 and runs to the last block but one: the file set,
// the path tables, the ISO 9660 and Joliet directories, the UDF file entries and directories, then
// the file data in path order, one extent a file (ISO 9660 records of at most 4 GiB - 2048 bytes
// each, UDF extents of at most 1 GiB - 2048), shared by the three trees. The last block holds the
// second anchor.
#include <algorithm>
#include <cstring>
#include <string>

#include "base/byte_reader.h"
#include "base/error.h"
#include "master/master_tree.h"
#include "media/iso9660_format.h"
#include "media/udf_format.h"

namespace Master {

using namespace IsoFs;

namespace {

// UDF block numbers count from here: partition block 0 is image block 257. Fields relative to the
// partition (udfEntry, udfDirBlock) and absolute ones (dataBlock, isoBlock, jolietBlock) differ by
// this amount, so take care which one a structure wants.
constexpr uint32_t kPartitionStart = 257;
constexpr uint32_t kMainSequence = 32, kReserveSequence = 48, kSequenceBlocks = 16;
constexpr uint32_t kIntegritySequence = 64;
// The largest 32-bit length that is still a multiple of 2048, so that the next extent of the same
// file begins exactly at a block's start.
constexpr uint32_t kMaxIsoExtent = 0xFFFFF800u;
// The top two bits of a UDF extent length hold the extent's type, which leaves 30 bits for the
// length; this is the largest whole number of blocks in them.
constexpr uint32_t kMaxUdfExtent = 0x3FFFF800u;
// No extended attributes are written, so the allocation descriptors begin where the attributes
// would.
constexpr uint32_t kFileEntryFixed = kFileEntryLayout.extendedAttributes;
constexpr uint16_t kUdfRevision = 0x0102;
constexpr uint16_t kDescriptorVersion = 2;
// Joliet names longer than this are cut: the most a directory record holds with ";1" that
// readers of long Joliet names agree on.
constexpr size_t kMaxJolietUnits = 103;
constexpr char kImplementation[] = "*korvo";

// Rounds up to whole blocks: 0 bytes take 0 blocks, 1 to 2048 take 1, 2049 take 2.
uint32_t BlocksFor(uint64_t bytes) { return static_cast<uint32_t>((bytes + kBlock - 1) / kBlock); }

// ---- Times -------------------------------------------------------------------------------------

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

// Division truncates toward zero, so a time before 1970 is first brought to a day and a
// non-negative rest: -1 becomes day -1 and 86399 seconds, 1969-12-31 23:59:59.
Civil ToCivil(int64_t seconds) {
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Days to a date of the proleptic Gregorian calendar.
  const int64_t z = days + 719468;
  // An era is 400 years, 146097 days, counted from 0000-03-01. With the year starting in March the
  // leap day is its last day. Day 0 gives z 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10,
  // which is January 1; the year is 369 + 1600 + 1 = 1970.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  Civil c;
  c.day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts months from March (0) to February (11). January and February belong to the next
  // calendar year, hence the 1 added to the year below.
  c.month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
  c.hour = static_cast<unsigned>(rest / 3600);
  c.minute = static_cast<unsigned>(rest / 60 % 60);
  c.second = static_cast<unsigned>(rest % 60);
  return c;
}

// The 7-byte form holds 1900 to 2155: times outside are the nearest it holds.
void PutDate7(uint8_t* p, int64_t seconds) {
  Civil c = ToCivil(seconds);
  if (c.year < 1900) c = {1900, 1, 1, 0, 0, 0};
  if (c.year > 2155) c = {2155, 12, 31, 23, 59, 59};
  // One byte of years since 1900, so 2155 is stored as 255; the clamps above keep the cast from
  // wrapping.
  p[kDate7Year] = static_cast<uint8_t>(c.year - 1900);
  p[kDate7Month] = static_cast<uint8_t>(c.month);
  p[kDate7Day] = static_cast<uint8_t>(c.day);
  p[kDate7Hour] = static_cast<uint8_t>(c.hour);
  p[kDate7Minute] = static_cast<uint8_t>(c.minute);
  p[kDate7Second] = static_cast<uint8_t>(c.second);
  // An offset of 0 from UTC, as the times are counted in UTC.
  p[kDate7Offset] = 0;
}

// Fills from the last digit to the first, so that short values get leading zeros: 7 in two digits
// is "07". Digits beyond the field are dropped.
void PutDigits(uint8_t* p, int64_t value, int digits) {
  for (int i = digits - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>('0' + value % 10);
    value /= 10;
  }
}

// The 17-byte form; no time (`set` false) is all zero digits.
void PutDate17(uint8_t* p, int64_t seconds, bool set = true) {
  Civil c = set ? ToCivil(seconds) : Civil{0, 0, 0, 0, 0, 0};
  if (c.year < 1 || c.year > 9999) c = {1970, 1, 1, 0, 0, 0};
  PutDigits(p + kDate17Year, c.year, 4);
  PutDigits(p + kDate17Month, c.month, 2);
  PutDigits(p + kDate17Day, c.day, 2);
  PutDigits(p + kDate17Hour, c.hour, 2);
  PutDigits(p + kDate17Minute, c.minute, 2);
  PutDigits(p + kDate17Second, c.second, 2);
  PutDigits(p + kDate17Hundredths, 0, 2);
  p[kDate17Offset] = 0;
}

// A UDF timestamp in UTC (local time of offset 0).
void PutStamp(ByteWriter& w, uint64_t at, int64_t seconds) {
  Civil c = ToCivil(seconds);
  if (c.year < 1) c = {1, 1, 1, 0, 0, 0};
  if (c.year > 9999) c = {9999, 12, 31, 23, 59, 59};
  // The type takes the upper 4 bits and the zone the lower 12, which stay 0 for UTC.
  w.Le16(at + kStampTypeAndZone, static_cast<uint16_t>(kStampTypeLocal << 12));
  w.Le16(at + kStampYear, static_cast<uint16_t>(c.year));
  w.U8(at + kStampMonth, static_cast<uint8_t>(c.month));
  w.U8(at + kStampDay, static_cast<uint8_t>(c.day));
  w.U8(at + kStampHour, static_cast<uint8_t>(c.hour));
  w.U8(at + kStampMinute, static_cast<uint8_t>(c.minute));
  w.U8(at + kStampSecond, static_cast<uint8_t>(c.second));
}

// ---- UDF primitives ----------------------------------------------------------------------------

uint16_t Crc16(const uint8_t* data, size_t length) {
  uint16_t crc = 0;
  for (size_t i = 0; i < length; ++i) {
    crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
    for (int k = 0; k < 8; ++k) {
      crc = static_cast<uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
  }
  return crc;
}

// The tag of the descriptor at `d`, over the `bodyLength` bytes after it.
void Seal(uint8_t* d, uint16_t id, uint32_t location, uint32_t bodyLength) {
  ByteWriter w(d, kTagBytes + bodyLength);
  w.Le16(kTagIdentifier, id);
  w.Le16(kTagVersion, kDescriptorVersion);
  w.Le16(kTagSerial, 1);
  w.Le16(kTagCrc, Crc16(d + kTagBytes, bodyLength));
  w.Le16(kTagCrcLength, static_cast<uint16_t>(bodyLength));
  w.Le32(kTagLocation, location);
  // The checksum covers the tag's other bytes, the CRC among them, so it is computed after they
  // are set and leaves out its own byte.
  uint8_t sum = 0;
  for (uint32_t i = 0; i < kTagBytes; ++i) {
    if (i != kTagChecksum) sum = static_cast<uint8_t>(sum + d[i]);
  }
  d[kTagChecksum] = sum;
}

// The entity's flags byte is not written and stays as the buffer has it. The suffix carries the
// UDF revision for the identifiers that need one, and is 0 for the others.
void PutEntity(ByteWriter& w, uint64_t at, const char* id, uint16_t suffix = 0) {
  w.Bytes(at + kEntityIdentifier, id, std::strlen(id));
  w.Le16(at + kEntitySuffix, suffix);
}

void PutCharset(ByteWriter& w, uint64_t at) {
  w.U8(at + kCharsetType, 0);
  // The size less 1 leaves out the zero that ends the literal.
  w.Bytes(at + kCharsetInformation, kOstaCompressedUnicode, sizeof kOstaCompressedUnicode - 1);
}

// A dstring field: the name compressed as identifiers are, cut to whole characters that fit.
void PutDstring(ByteWriter& w, uint64_t at, size_t fieldBytes, const std::u16string& text) {
  // One unit above 0xFF makes the whole field 16-bit, as the compression byte at its start holds
  // for the full text.
  bool wide = false;
  for (char16_t c : text) wide = wide || c > 0xFF;
  const size_t unitBytes = wide ? 2 : 1;
  // Two bytes of the field are not text: the compression byte at the start and the length byte at
  // the end. A field of 32 bytes holds 30 narrow units or 15 wide ones.
  const size_t units = std::min(text.size(), (fieldBytes - 2) / unitBytes);
  // An empty text leaves the field untouched, that is zeros in a fresh block, with a length of 0
  // and no compression byte.
  if (units == 0) return;
  w.U8(at, wide ? kCompression16 : kCompression8);
  for (size_t i = 0; i < units; ++i) {
    if (wide) {
      w.Be16(at + 1 + 2 * i, text[i]);
    } else {
      w.U8(at + 1 + i, static_cast<uint8_t>(text[i]));
    }
  }
  // The length counts the compression byte too: "ABC" is stored with length 4.
  w.U8(at + fieldBytes - 1, static_cast<uint8_t>(1 + units * unitBytes));
}

// The length's upper two bits, the extent type, stay 0 for recorded space. Partition 0 is the one
// the logical volume maps; `block` is relative to it.
void PutLongAd(ByteWriter& w, uint64_t at, uint32_t length, uint32_t block) {
  w.Le32(at + kLongAdLength, length);
  w.Le32(at + kLongAdBlock, block);
  w.Le16(at + kLongAdPartition, 0);
}

// ---- ISO 9660 names ----------------------------------------------------------------------------

std::string DCharacters(const std::u16string& text, size_t max) {
  std::string out;
  for (char16_t c : text) {
    if (out.size() == max) break;
    if (c >= u'a' && c <= u'z') {
      out += static_cast<char>(c - u'a' + 'A');
    } else if ((c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')) {
      out += static_cast<char>(c);
    } else {
      out += '_';
    }
  }
  return out;
}

// An 8.3 identifier: "BASE.EXT;1" for a file, "BASE" for a directory, with "~N" at the end of
// the base until it is unique among `taken`.
std::string IsoIdentifier(const MasterNode& n, const std::vector<std::string>& taken) {
  std::u16string stem = n.name, extension;
  const size_t dot = n.name.rfind(u'.');
  if (!n.directory && dot != std::u16string::npos) {
    stem = n.name.substr(0, dot);
    extension = n.name.substr(dot + 1);
  }
  std::string base = DCharacters(stem, 8);
  if (base.empty()) base = "_";
  const std::string tail = n.directory ? std::string() : "." + DCharacters(extension, 3) + ";1";
  std::string id = base + tail;
  // The mark replaces the end of the base so that it stays within 8 characters. After
  // "longname1.txt" has taken "LONGNAME.TXT;1", "longname2.txt" gets "LONGNA~1.TXT;1"; a two-digit
  // mark such as "~10" leaves 5 characters of the base. The result depends on the order in which
  // the children are named.
  for (unsigned k = 1; std::find(taken.begin(), taken.end(), id) != taken.end(); ++k) {
    const std::string mark = "~" + std::to_string(k);
    id = base.substr(0, std::min(base.size(), 8 - mark.size())) + mark + tail;
  }
  return id;
}

bool SameFolded(const std::u16string& a, const std::u16string& b);

// The Joliet name: the name itself, or cut to kMaxJolietUnits keeping its extension, with "~N"
// before the extension until it is unique among `taken`; files get ";1".
std::u16string JolietIdentifier(const MasterNode& n, const std::vector<std::u16string>& taken) {
  std::u16string stem = n.name, extension;
  const size_t dot = n.name.rfind(u'.');
  // Only names that are too long are split. An ending of more than 16 units, its dot included, is
  // not kept as an extension but cut along with the rest, and so is a name whose only dot is its
  // first character.
  if (n.name.size() > kMaxJolietUnits && dot != std::u16string::npos && dot > 0 &&
      n.name.size() - dot <= 16) {
    stem = n.name.substr(0, dot);
    extension = n.name.substr(dot);
  }
  const std::u16string version = n.directory ? u"" : u";1";
  auto make = [&](const std::u16string& mark) {
    // Cannot go below zero here: the extension is at most 16 units and the mark a few, so with 16
    // and "~1" there are 85 units left for the stem.
    const size_t room = kMaxJolietUnits - extension.size() - mark.size();
    std::u16string s = stem.size() > room ? stem.substr(0, room) : stem;
    // Never end the stem inside a surrogate pair.
    if (stem.size() > room && !s.empty() && s.back() >= 0xD800 && s.back() < 0xDC00) s.pop_back();
    return s + mark + extension;
  };
  std::u16string name = make(u"");
  // The first candidate has no mark; ~1, ~2 and so on follow until nothing clashes. `taken` holds
  // names with their version, so the version is added before comparing.
  for (unsigned k = 1;; ++k) {
    bool clash = false;
    for (const std::u16string& t : taken) clash = clash || SameFolded(t, name + version);
    if (!clash) break;
    const std::string digits = "~" + std::to_string(k);
    name = make(std::u16string(digits.begin(), digits.end()));
  }
  return name + version;
}

// Folds only the letters a to z, so names that differ just in the case of an accented letter count
// as different.
bool SameFolded(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
    if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// ---- Directory records -------------------------------------------------------------------------

uint32_t RecordLength(size_t idBytes) {
  // 33 fixed bytes and the identifier, then one padding byte after an even identifier to keep the
  // record's length even. The longest Joliet file name, 103 units and ";1", is 210 bytes and makes
  // a record of 244, which still fits the one-byte length.
  return static_cast<uint32_t>(33 + idBytes + (idBytes % 2 == 0 ? 1 : 0));
}

uint32_t ExtentCount(uint64_t size) {
  // An empty file still needs one record to be listed. A file of exactly 4 GiB needs two, as one
  // extent holds 2048 bytes less.
  return size == 0 ? 1 : static_cast<uint32_t>((size + kMaxIsoExtent - 1) / kMaxIsoExtent);
}

// The records of a directory one after another, none across a block's end.
class RecordSpace {
 public:
  // A null `out` makes it count without writing: Next then returns null and Bytes still gives the
  // size.
  explicit RecordSpace(uint8_t* out) : out_(out) {}
  uint8_t* Next(uint32_t length) {
    // A record that would cross a block's end moves to the next block: at 2040, one of 34 bytes
    // goes to 2048. The gap keeps its zeros, and a zero length byte tells a reader that the block
    // has no more records.
    if (at_ % kBlock + length > kBlock) at_ = (at_ / kBlock + 1) * kBlock;
    uint8_t* p = out_ == nullptr ? nullptr : out_ + at_;
    at_ += length;
    return p;
  }
  uint32_t Bytes() const { return BlocksFor(at_) * kBlock; }

 private:
  uint8_t* out_;
  uint32_t at_ = 0;
};

// What differs between records besides the identifier. `block` is absolute in the image, unlike
// the UDF positions.
struct Record {
  uint32_t block, bytes;
  int64_t time;
  uint8_t flags;
};

// `p` must point at zeros: the bytes not set here, such as the padding after an even identifier,
// are taken as they are. Numbers are stored twice, little-endian and big-endian.
void PutRecord(uint8_t* p, const Record& r, const uint8_t* id, size_t idBytes) {
  const uint32_t length = RecordLength(idBytes);
  ByteWriter w(p, length);
  w.U8(kDrLength, static_cast<uint8_t>(length));
  w.Le32(kDrLocationLe, r.block);
  w.Be32(kDrLocationBe, r.block);
  w.Le32(kDrDataLengthLe, r.bytes);
  w.Be32(kDrDataLengthBe, r.bytes);
  PutDate7(p + kDrRecordingDate, r.time);
  w.U8(kDrFlags, r.flags);
  w.Le16(kDrVolumeSequence, 1);
  w.Be16(kDrVolumeSequence + 2, 1);
  w.U8(kDrIdentifierLength, static_cast<uint8_t>(idBytes));
  w.Bytes(kDrIdentifier, id, idBytes);
}

std::string JolietBytes(const std::u16string& id) {
  std::string out;
  for (char16_t c : id) {
    // The high byte goes first, as Joliet stores UCS-2 big-endian.
    out += static_cast<char>(c >> 8);
    out += static_cast<char>(c & 0xFF);
  }
  return out;
}

// The UDF file entry of `n` into the block at `d` (zeros): made when the block is read.
void FileEntry(const MasterNode* n, uint8_t* d) {
  ByteWriter w(d, kBlock);
  w.Le16(kIcbStrategy, 4);
  w.Le16(kIcbMaxEntries, 1);
  w.U8(kIcbFileType, n->directory ? kFileTypeDirectory : kFileTypeFile);
  w.Le16(kIcbFlags, static_cast<uint16_t>(kUdfShortAd));
  w.Le32(kEntryUid, 0xFFFFFFFF);
  w.Le32(kEntryGid, 0xFFFFFFFF);
  // Read (and for folders search) for everyone, write for the owner.
  w.Le32(kEntryPermissions, n->directory ? 0x1CA5 : 0x1884);
  uint16_t links = 1;
  if (n->directory) {
    // A folder is linked once from its parent and once from the parent entry of each subfolder.
    // Tables stops the layout above 65535 folders, root included, so the 16-bit count cannot wrap.
    for (const MasterNode* c : n->children) links = static_cast<uint16_t>(links + c->directory);
  }
  w.Le16(kEntryLinkCount, links);
  const uint64_t length = n->directory ? n->udfDirBytes : n->size;
  w.Le64(kEntryInformationLength, length);
  const EntryLayout& l = kFileEntryLayout;
  w.Le64(l.blocksRecorded, BlocksFor(length));
  PutStamp(w, l.accessTime, n->mtime);
  PutStamp(w, l.modificationTime, n->mtime);
  PutStamp(w, l.attributeTime, n->mtime);
  w.Le32(l.implementationId - 4, 1);  // checkpoint
  PutEntity(w, l.implementationId, kImplementation);
  w.Le64(l.uniqueId, n->uniqueId);
  uint32_t ads = 0;
  // udfDirBlock is already relative to the partition, dataBlock is absolute and has to be brought
  // there.
  const uint32_t first = n->directory ? n->udfDirBlock : n->dataBlock - kPartitionStart;
  // An empty file gets no descriptor at all. A file of 3 GiB gets four: three full ones, each
  // starting 524287 blocks after the one before, and a last one of 6144 bytes. The descriptors fit
  // the block as long as the size is within MaxUdfFileBytes.
  for (uint64_t from = 0; from < length; from += kMaxUdfExtent, ++ads) {
    const uint32_t bytes = static_cast<uint32_t>(std::min<uint64_t>(kMaxUdfExtent, length - from));
    const uint64_t at = kFileEntryFixed + uint64_t{ads} * kShortAdBytes;
    w.Le32(at + kShortAdLength, bytes);
    w.Le32(at + kShortAdPosition, first + static_cast<uint32_t>(from / kBlock));
  }
  w.Le32(l.allocationDescriptorsLength, ads * kShortAdBytes);
  // The fixed part includes the tag, which the CRC does not cover, so the tag's length is taken
  // off.
  Seal(d, kTagFileEntry, n->udfEntry, kFileEntryFixed + ads * kShortAdBytes - kTagBytes);
}

// Computes the positions of everything in the tree and fills the metadata held in memory. Sizes
// come first, then block numbers, then contents, as the structures refer to each other's blocks in
// both directions: a folder's records name its children and its parent.
class Layout {
 public:
  Layout(MasterTree* t, std::vector<MasterProblem>* problems) : t_(*t), problems_(problems) {}

  void Run() {
    // The order matters: Tables walks the record orders made by Names, and Allocate needs the
    // directory sizes of Names and the folder orders of Tables. A problem ends the work before
    // memory for the metadata is taken.
    Names();
    Tables(false);
    Tables(true);
    if (!problems_->empty()) return;
    Allocate();
    if (!problems_->empty()) return;
    // The zero fill is relied on: the writers below set only fields that are not zero by default,
    // and the empty blocks and padding come from it.
    t_.meta.assign(uint64_t{t_.entryStart} * kBlock, 0);
    // The file entries lie between the two buffers and are left out of both, since EntryBlock
    // makes each when it is asked for.
    t_.metaAfterEntries.assign(uint64_t{t_.dataStart - t_.entryEnd} * kBlock, 0);
    for (MasterNode* d : t_.isoDirs) Directory(d, false);
    for (MasterNode* d : t_.jolietDirs) Directory(d, true);
    PathTables(false);
    PathTables(true);
    Descriptors();
    Udf();
  }

 private:
  // The block in memory: the file entries are made when read, all else is kept.
  uint8_t* Block(uint32_t block) {
    // Takes an absolute block, which must not be one of the file entries nor lie in the file data:
    // neither buffer holds those, and for an entry the subtraction below would wrap.
    if (block < t_.entryStart) return t_.meta.data() + uint64_t{block} * kBlock;
    return t_.metaAfterEntries.data() + uint64_t{block - t_.entryEnd} * kBlock;
  }

  // Every entry's ISO 9660 and Joliet identifier, and each directory's order of records.
  void Names() {
    for (MasterNode* d : t_.all) {
      if (!d->directory) continue;
      // Names have to be unique within one folder only, so the lists start empty for each.
      std::vector<std::string> iso;
      std::vector<std::u16string> joliet;
      for (MasterNode* c : d->children) {
        c->isoId = IsoIdentifier(*c, iso);
        iso.push_back(c->isoId);
        c->jolietId = JolietIdentifier(*c, joliet);
        joliet.push_back(c->jolietId);
      }
      d->isoOrder = d->children;
      std::sort(d->isoOrder.begin(), d->isoOrder.end(),
                [](const MasterNode* a, const MasterNode* b) { return a->isoId < b->isoId; });
      d->jolietOrder = d->children;
      std::sort(d->jolietOrder.begin(), d->jolietOrder.end(),
                [](const MasterNode* a, const MasterNode* b) { return a->jolietId < b->jolietId; });
      RecordSpace iso9660(nullptr), jol(nullptr);
      for (RecordSpace* s : {&iso9660, &jol}) {
        s->Next(RecordLength(1));
        s->Next(RecordLength(1));
      }
      for (MasterNode* c : d->children) {
        // A file of several extents has one record for each, all with the same identifier.
        const uint32_t extents = c->directory ? 1 : ExtentCount(c->size);
        for (uint32_t k = 0; k < extents; ++k) {
          iso9660.Next(RecordLength(c->isoId.size()));
          jol.Next(RecordLength(2 * c->jolietId.size()));
        }
      }
      d->isoBytes = iso9660.Bytes();
      d->jolietBytes = jol.Bytes();
      uint32_t fids = 40;  // the parent's identifier
      for (MasterNode* c : d->children) {
        // Identifiers pads in the same way, to a multiple of 4, and the two must agree: a name of
        // 5 bytes makes 38 + 5 = 43, stored in 44. These follow each other across block ends
        // without gaps, so their order does not change the sum.
        fids += static_cast<uint32_t>((kFidFixedBytes + c->udfName.size() + 3) / 4 * 4);
      }
      d->udfDirBytes = fids;
    }
  }

  // The directories in path table order, numbered.
  void Tables(bool joliet) {
    std::vector<MasterNode*>& order = joliet ? t_.jolietDirs : t_.isoDirs;
    order.clear();
    order.push_back(t_.root);
    // Breadth first, with the list growing as it is walked: folders come out by level, then by
    // their parent's place, then by identifier, as a path table wants them. The index stays valid
    // when push_back moves the list; an iterator would not.
    for (size_t i = 0; i < order.size(); ++i) {
      // Tested before the number is assigned, as folder numbers have 16 bits and start at 1 for
      // the root.
      if (order.size() > 0xFFFF) {
        problems_->push_back({"", kErrorFileTooLarge,
                              "has more than 65535 folders, more than ISO 9660 numbers"});
        return;
      }
      MasterNode* d = order[i];
      (joliet ? d->jolietNumber : d->isoNumber) = static_cast<uint16_t>(i + 1);
      for (MasterNode* c : joliet ? d->jolietOrder : d->isoOrder) {
        if (c->directory) order.push_back(c);
      }
    }
  }

  uint32_t PathTableBytes(bool joliet) const {
    uint32_t bytes = 0;
    for (const MasterNode* d : joliet ? t_.jolietDirs : t_.isoDirs) {
      // The root's identifier is a single zero byte, so its entry takes 8 + 1 + 1 = 10 bytes. With
      // one subfolder "DOCS" the ISO 9660 table is 10 + 12 = 22 bytes, the Joliet one 10 + 16 =
      // 26.
      const size_t id = d == t_.root ? 1 : (joliet ? 2 * d->jolietId.size() : d->isoId.size());
      bytes += static_cast<uint32_t>(8 + id + id % 2);
    }
    return bytes;
  }

  // Hands out blocks in the order they have in the image. `next` has 64 bits, so that a folder too
  // large shows in the test near the end instead of wrapping.
  void Allocate() {
    uint64_t next = kPartitionStart + 2;  // the file set descriptor and its terminator
    for (bool joliet : {false, true}) {
      const uint32_t blocks = BlocksFor(PathTableBytes(joliet));
      // Two copies of each table, the little-endian one first and the big-endian one right after
      // it.
      pathTable_[joliet][0] = static_cast<uint32_t>(next);
      pathTable_[joliet][1] = static_cast<uint32_t>(next + blocks);
      next += 2 * blocks;
    }
    for (MasterNode* d : t_.isoDirs) {
      d->isoBlock = static_cast<uint32_t>(next);
      next += d->isoBytes / kBlock;
    }
    for (MasterNode* d : t_.jolietDirs) {
      d->jolietBlock = static_cast<uint32_t>(next);
      next += d->jolietBytes / kBlock;
    }
    uint64_t unique = 16;
    t_.entryStart = static_cast<uint32_t>(next);
    for (MasterNode* n : t_.all) {
      // The root has unique id 0 and the others count from 16 in the order of `all`; the first
      // unused one goes into the integrity descriptor.
      n->uniqueId = n == t_.root ? 0 : unique++;
      // One block an entry, in the order of `all`, which EntryBlock relies on to find the node
      // from the block number.
      n->udfEntry = static_cast<uint32_t>(next - kPartitionStart);
      ++next;
    }
    t_.entryEnd = static_cast<uint32_t>(std::min<uint64_t>(next, UINT32_MAX));
    for (MasterNode* n : t_.all) {
      if (n->directory) {
        n->udfDirBlock = static_cast<uint32_t>(next - kPartitionStart);
        next += BlocksFor(n->udfDirBytes);
      }
    }
    nextUniqueId_ = unique;
    t_.dataStart = static_cast<uint32_t>(std::min<uint64_t>(next, UINT32_MAX));
    for (MasterNode* n : t_.all) {
      if (n->directory) continue;
      // Held at the 32-bit maximum when the image grows too large; the test after the loop then
      // rejects the layout.
      n->dataBlock = static_cast<uint32_t>(std::min<uint64_t>(next, UINT32_MAX));
      if (n->size == 0) continue;
      t_.files.push_back(n);
      next += BlocksFor(n->size);
    }
    // The block count, the tail included, must fit in 32 bits.
    if (next + 1 > UINT32_MAX) {
      problems_->push_back({"", kErrorFileTooLarge, "holds more than an image of 8 TiB holds"});
      return;
    }
    // Empty files point at the first block of data, as a record must point somewhere.
    for (MasterNode* n : t_.all) {
      // When no file has data this is the tail block itself; the length of 0 in the record keeps
      // readers from reading it. The UDF entry needs no such position, as it has no descriptor
      // then.
      if (!n->directory && n->size == 0) n->dataBlock = t_.dataStart;
    }
    t_.tailBlock = static_cast<uint32_t>(next);
    t_.totalBlocks = t_.tailBlock + 1;
  }

  void Directory(MasterNode* d, bool joliet) {
    const uint32_t block = joliet ? d->jolietBlock : d->isoBlock;
    const uint32_t bytes = joliet ? d->jolietBytes : d->isoBytes;
    // The root is its own parent, here as in the path tables and the UDF identifiers.
    const MasterNode* parent = d->parent != nullptr ? d->parent : d;
    RecordSpace s(Block(block));
    const uint8_t self = kDrIdSelf, up = kDrIdParent;
    PutRecord(s.Next(RecordLength(1)), {block, bytes, d->mtime, kDrFlagDirectory}, &self, 1);
    PutRecord(s.Next(RecordLength(1)),
              {joliet ? parent->jolietBlock : parent->isoBlock,
               joliet ? parent->jolietBytes : parent->isoBytes, parent->mtime, kDrFlagDirectory},
              &up, 1);
    for (MasterNode* c : joliet ? d->jolietOrder : d->isoOrder) {
      const std::string id = joliet ? JolietBytes(c->jolietId) : c->isoId;
      const uint8_t* idBytes = reinterpret_cast<const uint8_t*>(id.data());
      if (c->directory) {
        PutRecord(s.Next(RecordLength(id.size())),
                  {joliet ? c->jolietBlock : c->isoBlock, joliet ? c->jolietBytes : c->isoBytes,
                   c->mtime, kDrFlagDirectory},
                  idBytes, id.size());
        continue;
      }
      const uint32_t extents = ExtentCount(c->size);
      for (uint32_t k = 0; k < extents; ++k) {
        const uint64_t from = uint64_t{k} * kMaxIsoExtent;
        const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(kMaxIsoExtent, c->size - from));
        // The flag says that another record of the same file follows, so the last one must not
        // have it. A file of 5 GiB gets a first record of 4294965248 bytes with the flag and a
        // second of 1073743872 without, 2097151 blocks further on.
        const uint8_t flags = k + 1 < extents ? kDrFlagMultiExtent : 0;
        PutRecord(s.Next(RecordLength(id.size())),
                  {c->dataBlock + k * (kMaxIsoExtent / kBlock), length, c->mtime, flags}, idBytes,
                  id.size());
      }
    }
  }

  void PathTables(bool joliet) {
    for (int order = 0; order < 2; ++order) {
      uint8_t* p = Block(pathTable_[joliet][order]);
      // Matches Allocate: index 0 is the little-endian table, index 1 the big-endian one.
      const bool big = order == 1;
      size_t at = 0;
      for (const MasterNode* d : joliet ? t_.jolietDirs : t_.isoDirs) {
        const std::string id = d == t_.root ? std::string(1, '\0')
                               : joliet     ? JolietBytes(d->jolietId)
                                            : d->isoId;
        const MasterNode* parent = d->parent != nullptr ? d->parent : d;
        ByteWriter w(p + at, 8 + id.size());
        w.U8(kPtIdentifierLength, static_cast<uint8_t>(id.size()));
        const uint32_t block = joliet ? d->jolietBlock : d->isoBlock;
        // The parent's number is its place in this same table, counted from 1. ISO 9660 and Joliet
        // sort differently, so their numbers must not be mixed.
        const uint16_t number = joliet ? parent->jolietNumber : parent->isoNumber;
        if (big) {
          w.Be32(kPtLocation, block);
          w.Be16(kPtParent, number);
        } else {
          w.Le32(kPtLocation, block);
          w.Le16(kPtParent, number);
        }
        w.Bytes(kPtIdentifier, id.data(), id.size());
        // The same step as in PathTableBytes, from which the space was reserved and the size in
        // the descriptor is taken.
        at += 8 + id.size() + id.size() % 2;
      }
    }
  }

  // The volume's name from the folder's: the last name of its path.
  std::u16string VolumeName() const {
    const std::u16string& path = t_.root->hostPath;
    // Separators at the end are skipped first, so "C:\games\disc\" gives "disc". A bare drive such
    // as "D:\" leaves "D:", whose colon makes it "CDROM".
    size_t end = path.size();
    while (end > 0 && (path[end - 1] == u'/' || path[end - 1] == u'\\')) --end;
    size_t start = end;
    while (start > 0 && path[start - 1] != u'/' && path[start - 1] != u'\\') --start;
    std::u16string name = path.substr(start, end - start);
    if (name.empty() || name == u"." || name.find(u':') != std::u16string::npos) name = u"CDROM";
    return name;
  }

  void Descriptors() {
    const int64_t now = t_.options.volumeTime;
    const std::u16string volume = VolumeName();
    for (bool joliet : {false, true}) {
      uint8_t* d = Block(joliet ? 17 : 16);
      ByteWriter w(d, kBlock);
      w.U8(kVdType, joliet ? kVdTypeSupplementary : kVdTypePrimary);
      w.Bytes(kVdStandardId, "CD001", kVdStandardIdBytes);
      w.U8(kVdVersion, 1);
      if (joliet) {
        for (uint32_t at : {uint32_t{kVdSystemId}, uint32_t{kVdVolumeId}}) {
          // A Joliet space is two bytes, 00 20, so the fields are filled by units and not by
          // bytes.
          for (uint32_t i = 0; i < kVdVolumeIdBytes; i += 2) w.Be16(at + i, u' ');
        }
        // Four identifier fields of 128 bytes in a row, starting with the volume set's.
        for (uint32_t i = 0; i < 4 * 128; i += 2) w.Be16(kVdVolumeSetId + i, u' ');
        const std::u16string name = volume.substr(0, kVdVolumeIdBytes / 2);
        for (size_t i = 0; i < name.size(); ++i) w.Be16(kVdVolumeId + 2 * i, name[i]);
        // The escape sequence for UCS-2 level 3. It is what tells a reader that this supplementary
        // volume is Joliet.
        w.Bytes(kVdEscapeSequences, "%/E", 3);
      } else {
        w.Fill(kVdSystemId, ' ', kVdSystemIdBytes);
        w.Fill(kVdVolumeId, ' ', kVdVolumeIdBytes);
        const std::string name = DCharacters(volume, kVdVolumeIdBytes);
        w.Bytes(kVdVolumeId, name.data(), name.size());
        w.Fill(kVdVolumeSetId, ' ', 4 * 128);
        w.Fill(kVdCopyrightFileId, ' ', 3 * 37);
      }
      w.Le32(kVdSpaceSizeLe, t_.totalBlocks);
      w.Be32(kVdSpaceSizeLe + 4, t_.totalBlocks);
      w.Le16(kVdSetSizeLe, 1);
      w.Be16(kVdSetSizeLe + 2, 1);
      w.Le16(kVdSequenceNumberLe, 1);
      w.Be16(kVdSequenceNumberLe + 2, 1);
      w.Le16(kVdBlockSizeLe, kBlock);
      w.Be16(kVdBlockSizeLe + 2, kBlock);
      const uint32_t tableBytes = PathTableBytes(joliet);
      w.Le32(kVdPathTableSizeLe, tableBytes);
      w.Be32(kVdPathTableSizeLe + 4, tableBytes);
      // Each location is stored in the byte order of the table it points at.
      w.Le32(kVdLPathTable, pathTable_[joliet][0]);
      w.Be32(kVdMPathTable, pathTable_[joliet][1]);
      const MasterNode* r = t_.root;
      const uint8_t self = kDrIdSelf;
      // A copy of the root folder's own first record; readers start their walk from it.
      PutRecord(d + kVdRootRecord,
                {joliet ? r->jolietBlock : r->isoBlock, joliet ? r->jolietBytes : r->isoBytes,
                 r->mtime, kDrFlagDirectory},
                &self, 1);
      PutDate17(d + kVdCreationDate, now);
      PutDate17(d + kVdModificationDate, now);
      PutDate17(d + kVdExpirationDate, 0, false);
      PutDate17(d + kVdEffectiveDate, 0, false);
      w.U8(kVdFileStructureVersion, 1);
    }
    auto standard = [&](uint32_t block, uint8_t type, const char* id) {
      ByteWriter w(Block(block), kBlock);
      w.U8(kVdType, type);
      w.Bytes(kVdStandardId, id, kVdStandardIdBytes);
      w.U8(kVdVersion, 1);
    };
    // The terminator ends the ISO 9660 descriptors. The UDF ones follow directly, with NSR02
    // between BEA01 and TEA01, as a reader looks for it inside that pair.
    standard(18, kVdTypeTerminator, "CD001");
    standard(19, kVdTypeBootOrExtended, "BEA01");
    standard(20, kVdTypeBootOrExtended, "NSR02");
    standard(21, kVdTypeBootOrExtended, "TEA01");
  }

  // An identifier of the content for the volume set: the same folder gives the same one.
  std::u16string VolumeSetId() const {
    // 64-bit FNV-1a over names, sizes, times and entry positions. The files' bytes are not read
    // for it, so it costs nothing before the image is produced.
    uint64_t h = 14695981039346656037ull;
    auto mix = [&h](const void* data, size_t length) {
      const uint8_t* p = static_cast<const uint8_t*>(data);
      for (size_t i = 0; i < length; ++i) h = (h ^ p[i]) * 1099511628211ull;
    };
    for (const MasterNode* n : t_.all) {
      mix(n->name.data(), 2 * n->name.size());
      mix(&n->size, sizeof n->size);
      mix(&n->mtime, sizeof n->mtime);
      mix(&n->udfEntry, sizeof n->udfEntry);
    }
    mix(&t_.options.volumeTime, sizeof t_.options.volumeTime);
    static const char kHex[] = "0123456789ABCDEF";
    std::u16string id;
    for (int i = 15; i >= 0; --i) id += static_cast<char16_t>(kHex[(h >> (4 * i)) & 15]);
    // The 16 digits come first, so when the field is too short for the text it is the volume's
    // name that is cut.
    return id + u" " + VolumeName();
  }

  // Writes the six descriptors from block `at` on. Main and reserve copy hold the same bodies and
  // differ in their tags, which record the block each one is in; the rest of the 16 blocks stays
  // zero.
  void Sequence(uint32_t at) {
    const int64_t now = t_.options.volumeTime;
    const std::u16string volume = VolumeName();
    {
      uint8_t* d = Block(at);
      ByteWriter w(d, kBlock);
      w.Le32(kVdsSequenceNumber, 1);
      PutDstring(w, kPvdVolumeId, kPvdVolumeIdBytes, volume);
      w.Le16(kPvdVolumeSequenceNumber, 1);
      w.Le16(kPvdMaxVolumeSequenceNumber, 1);
      w.Le16(kPvdInterchangeLevel, 2);
      w.Le16(kPvdMaxInterchangeLevel, 2);
      w.Le32(kPvdCharsetList, 1);
      w.Le32(kPvdMaxCharsetList, 1);
      PutDstring(w, kPvdVolumeSetId, kPvdVolumeSetIdBytes, VolumeSetId());
      PutCharset(w, kPvdVolumeSetId + kPvdVolumeSetIdBytes);       // descriptor characters
      PutCharset(w, kPvdVolumeSetId + kPvdVolumeSetIdBytes + 64);  // explanatory characters
      PutStamp(w, kPvdRecordingTime, now);
      PutEntity(w, kPvdImplementationId, kImplementation);
      Seal(d, kTagPrimary, at, kVdsDescriptorBytes - kTagBytes);
    }
    {
      uint8_t* d = Block(at + 1);
      ByteWriter w(d, kBlock);
      w.Le32(kVdsSequenceNumber, 2);
      PutEntity(w, kIuvdImplementationId, "*UDF LV Info", kUdfRevision);
      PutCharset(w, kIuvdCharset);
      PutDstring(w, kIuvdVolumeId, kLvdVolumeIdBytes, volume);
      PutEntity(w, kIuvdImplementation, kImplementation);
      Seal(d, kTagImplementationUse, at + 1, kVdsDescriptorBytes - kTagBytes);
    }
    {
      uint8_t* d = Block(at + 2);
      ByteWriter w(d, kBlock);
      w.Le32(kVdsSequenceNumber, 3);
      w.Le16(kPdFlags, 1);
      w.Le16(kPdPartitionNumber, 0);
      PutEntity(w, kPdContents, "+NSR02");
      w.Le32(kPdAccessType, 1);
      w.Le32(kPdStart, kPartitionStart);
      // The partition ends just before the tail block, which holds the second anchor.
      w.Le32(kPdLength, t_.tailBlock - kPartitionStart);
      PutEntity(w, kPdImplementationId, kImplementation);
      Seal(d, kTagPartition, at + 2, kPdBytes - kTagBytes);
    }
    {
      uint8_t* d = Block(at + 3);
      ByteWriter w(d, kBlock);
      w.Le32(kVdsSequenceNumber, 4);
      PutCharset(w, kLvdCharset);
      PutDstring(w, kLvdVolumeId, kLvdVolumeIdBytes, volume);
      w.Le32(kLvdBlockSize, kBlock);
      PutEntity(w, kLvdDomainId, "*OSTA UDF Compliant", kUdfRevision);
      // The file set descriptor is at partition block 0, image block 257.
      PutLongAd(w, kLvdFileSetLocation, kBlock, 0);
      w.Le32(kLvdMapTableLength, kMap1MinBytes);
      w.Le32(kLvdMapCount, 1);
      PutEntity(w, kLvdImplementationId, kImplementation);
      w.Le32(kLvdIntegritySequence + kExtentAdLength, 2 * kBlock);
      w.Le32(kLvdIntegritySequence + kExtentAdLocation, kIntegritySequence);
      // The single partition map ties the logical volume's partition reference 0 to partition
      // number 0 of volume 1.
      w.U8(kLvdMapTable + kMapType, kMapTypePhysical);
      w.U8(kLvdMapTable + kMapLength, kMap1MinBytes);
      w.Le16(kLvdMapTable + kMap1VolumeSequenceNumber, 1);
      w.Le16(kLvdMapTable + kMap1PartitionNumber, 0);
      Seal(d, kTagLogicalVolume, at + 3, kLvdMapTable + kMap1MinBytes - kTagBytes);
    }
    {
      uint8_t* d = Block(at + 4);
      ByteWriter w(d, kBlock);
      w.Le32(kVdsSequenceNumber, 5);
      // Sealed with a count of 0 extents: no space of the volume is free.
      Seal(d, kTagUnallocatedSpace, at + 4, kUsdBytes - kTagBytes);
    }
    Seal(Block(at + 5), kTagTerminating, at + 5, kVdsDescriptorBytes - kTagBytes);
  }

  // Both anchors point at the same two sequences; only the block in the tag differs, so each is
  // sealed for its own place.
  void Anchor(uint8_t* d, uint32_t at) {
    ByteWriter w(d, kBlock);
    w.Le32(kAnchorMainSequence + kExtentAdLength, kSequenceBlocks * kBlock);
    w.Le32(kAnchorMainSequence + kExtentAdLocation, kMainSequence);
    w.Le32(kAnchorReserveSequence + kExtentAdLength, kSequenceBlocks * kBlock);
    w.Le32(kAnchorReserveSequence + kExtentAdLocation, kReserveSequence);
    Seal(d, kTagAnchor, at, kVdsDescriptorBytes - kTagBytes);
  }

  void Udf() {
    const int64_t now = t_.options.volumeTime;
    Sequence(kMainSequence);
    Sequence(kReserveSequence);
    {
      uint8_t* d = Block(kIntegritySequence);
      ByteWriter w(d, kBlock);
      PutStamp(w, kLvidRecordingTime, now);
      w.Le32(kLvidType, 1);
      w.Le64(kLvidNextUniqueId, nextUniqueId_);
      w.Le32(kLvidPartitionCount, 1);
      w.Le32(kLvidImplementationUseLength, kLvidUseBytes);
      w.Le32(kLvidFreeSpace, 0);
      // The free space table and the size table have one 4-byte number per partition. With a
      // single partition the implementation use starts 8 bytes on.
      w.Le32(kLvidFreeSpace + 4, t_.tailBlock - kPartitionStart);
      const uint32_t use = kLvidFreeSpace + 8;
      PutEntity(w, use + kLvidUseImplementation, kImplementation);
      w.Le32(use + kLvidUseFiles, static_cast<uint32_t>(t_.fileCount));
      w.Le32(use + kLvidUseDirectories, static_cast<uint32_t>(t_.directoryCount));
      w.Le16(use + kLvidUseMinRead, kUdfRevision);
      w.Le16(use + kLvidUseMinWrite, kUdfRevision);
      w.Le16(use + kLvidUseMaxWrite, kUdfRevision);
      Seal(d, kTagIntegrity, kIntegritySequence, use + kLvidUseBytes - kTagBytes);
      Seal(Block(kIntegritySequence + 1), kTagTerminating, kIntegritySequence + 1,
           kVdsDescriptorBytes - kTagBytes);
    }
    Anchor(Block(kAnchorBlock), kAnchorBlock);
    // The tail has a buffer of its own, since the file data lies between it and the blocks that
    // Block reaches.
    Anchor(t_.tail, t_.tailBlock);
    {
      uint8_t* d = Block(kPartitionStart);
      ByteWriter w(d, kBlock);
      PutStamp(w, kFsdRecordingTime, now);
      w.Le16(kFsdInterchangeLevel, 3);
      w.Le16(kFsdMaxInterchangeLevel, 3);
      w.Le32(kFsdCharsetList, 1);
      w.Le32(kFsdMaxCharsetList, 1);
      PutCharset(w, kFsdVolumeIdCharset);
      PutDstring(w, kFsdVolumeId, kFsdVolumeIdBytes, VolumeName());
      PutCharset(w, kFsdFileSetCharset);
      PutDstring(w, kFsdFileSetId, kFsdFileSetIdBytes, VolumeName());
      PutLongAd(w, kFsdRootIcb, kBlock, t_.root->udfEntry);
      PutEntity(w, kFsdDomainId, "*OSTA UDF Compliant", kUdfRevision);
      // Locations inside the partition count from its start, so these two are 0 and 1 and not 257
      // and 258.
      Seal(d, kTagFileSet, 0, kFsdBytes - kTagBytes);
      Seal(Block(kPartitionStart + 1), kTagTerminating, 1, kVdsDescriptorBytes - kTagBytes);
    }
    for (MasterNode* n : t_.all) {
      if (n->directory) Identifiers(n);
    }
  }

  // Writes the folder's UDF directory: the parent first, without a name, then the children in walk
  // order. An identifier may run across a block's end, which works because the blocks are
  // contiguous in memory.
  void Identifiers(const MasterNode* dir) {
    uint8_t* base = Block(kPartitionStart + dir->udfDirBlock);
    uint32_t at = 0;
    auto fid = [&](const MasterNode* target, uint8_t characteristics,
                   const std::vector<uint8_t>& name) {
      const uint32_t length =
          static_cast<uint32_t>((kFidFixedBytes + name.size() + 3) / 4 * 4);
      uint8_t* d = base + at;
      ByteWriter w(d, length);
      w.Le16(kFidVersion, 1);
      w.U8(kFidCharacteristics, characteristics);
      w.U8(kFidIdentifierLength, static_cast<uint8_t>(name.size()));
      PutLongAd(w, kFidIcb, kBlock, target->udfEntry);
      // The implementation use has length 0, so the name starts where that field would.
      if (!name.empty()) w.Bytes(kFidImplementationUse, name.data(), name.size());
      // The tag names the block in which the identifier begins, even when it ends in the next.
      Seal(d, kTagFileIdentifier, dir->udfDirBlock + at / kBlock, length - kTagBytes);
      at += length;
    };
    fid(dir->parent != nullptr ? dir->parent : dir, kFidDirectory | kFidParent, {});
    for (const MasterNode* c : dir->children) {
      fid(c, c->directory ? kFidDirectory : 0, c->udfName);
    }
  }

  MasterTree& t_;
  std::vector<MasterProblem>* problems_;
  // First block of each path table, by [Joliet or not][big-endian or not].
  uint32_t pathTable_[2][2] = {};
  uint64_t nextUniqueId_ = 16;
};

}  // namespace

uint64_t MaxUdfFileBytes() {
  // The descriptors that fit in one block after the fixed part, times the largest extent: (2048 -
  // 176) / 8 = 234 of them, a little under 234 GiB.
  return uint64_t{(kBlock - kFileEntryFixed) / kShortAdBytes} * kMaxUdfExtent;
}

void MasterTree::Lay(std::vector<MasterProblem>* problems) { Layout(this, problems).Run(); }

// Needs a finished layout and a block from entryStart up to, but not including, entryEnd. Making
// entries on demand saves 2048 bytes of memory for each file and folder, about 2 GB for a million
// of them.
void MasterTree::EntryBlock(uint32_t block, uint8_t* out) const {
  std::memset(out, 0, kBlock);
  FileEntry(all[block - entryStart], out);
}

}  // namespace Master
