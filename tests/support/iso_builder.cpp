/*
 * Turns trees of named entries into ISO 9660 images held in memory, and also encodes the single
 * structures they are made of. The encoders return byte vectors, DirectoryData packs encoded
 * records into blocks, and Image::Put copies such vectors to block positions. WriteSession
 * reserves the descriptor area, lets a VolumeWriter place and then write each tree, and encodes
 * the descriptors from the root extents that result. The volume sizes are patched in last, because
 * the session's end is unknown until the last tree is placed. Apart from Image and VolumeWriter
 * there is no shared state.
 */
#include "support/iso_builder.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "base/byte_reader.h"
#include "media/iso9660_format.h"

namespace isofix {

using namespace IsoFs;

// ---- Primitives -------------------------------------------------------------------------------

void PutBoth16(ByteWriter& w, uint64_t offset, uint16_t v) {
  // The value 0x0102 becomes 02 01 01 02, so the field takes four bytes.
  w.Le16(offset, v);
  w.Be16(offset + 2, v);
}

void PutBoth32(ByteWriter& w, uint64_t offset, uint32_t v) {
  w.Le32(offset, v);
  w.Be32(offset + 4, v);
}

// The pointer forms are for payloads built without a ByteWriter: p must have 4 bytes of room here,
// 8 in the 32-bit form.
void PutBoth16(uint8_t* p, uint16_t v) {
  ByteWriter w(p, 4);
  PutBoth16(w, 0, v);
}

void PutBoth32(uint8_t* p, uint32_t v) {
  ByteWriter w(p, 8);
  PutBoth32(w, 0, v);
}

// No range is checked. The year 2021 is stored as 121, and a negative offset keeps its two's
// complement byte, so -4 becomes 0xFC.
Date7 MakeDate7(int year, int month, int day, int hour, int minute, int second, int8_t offset) {
  return {static_cast<uint8_t>(year - 1900), static_cast<uint8_t>(month),
          static_cast<uint8_t>(day),         static_cast<uint8_t>(hour),
          static_cast<uint8_t>(minute),      static_cast<uint8_t>(second),
          static_cast<uint8_t>(offset)};
}

Date17 MakeDate17(int year, int month, int day, int hour, int minute, int second, int hundredths,
                  int8_t offset) {
  char text[32];
  // Zero padding keeps the fields at fixed columns: 2021, 6, 15, 12, 0, 0, 0 gives
  // "2021061512000000".
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d%02d", year, month, day, hour, minute,
                second, hundredths);
  return Date17Text(text, offset);
}

Date17 Date17Text(const char* sixteen, int8_t offset) {
  Date17 d = {};
  ByteWriter w(d.data(), d.size());
  // Copies a fixed number of characters without looking for a terminator, so the text must not be
  // shorter than the digits of the date.
  w.Bytes(kDate17Year, sixteen, kDate17Offset);
  w.U8(kDate17Offset, static_cast<uint8_t>(offset));
  return d;
}

Bytes Ucs2Be(const std::string& utf8) {
  Bytes out;
  for (size_t i = 0; i < utf8.size();) {
    const uint8_t c = static_cast<uint8_t>(utf8[i]);
    uint32_t cp = c;
    size_t n = 1;
    // The lead byte alone decides the sequence length. For C3 A9 the lead leaves 3, and (3 << 6) |
    // 0x29 is 0xE9, stored as 00 E9.
    if (c >= 0xE0) {
      cp = c & 0x0F;
      n = 3;
    } else if (c >= 0xC0) {
      cp = c & 0x1F;
      n = 2;
    }
    // The bound on i + k keeps a sequence cut off at the end of the string from reading past it.
    for (size_t k = 1; k < n && i + k < utf8.size(); ++k) {
      cp = (cp << 6) | (static_cast<uint8_t>(utf8[i + k]) & 0x3F);
    }
    i += n;
    out.push_back(static_cast<uint8_t>(cp >> 8));
    out.push_back(static_cast<uint8_t>(cp));
  }
  return out;
}

Bytes Text(const std::string& bytes) {
  return Bytes(bytes.begin(), bytes.end());
}

// ---- Single structures ------------------------------------------------------------------------

Bytes EncodeRecord(const Record& r) {
  // A padding byte follows an identifier of even length, so that what comes after starts at an
  // even offset. "README.TXT;1" has 12 bytes: 33 + 12 + 1 = 46. The one-byte "." needs no padding:
  // 33 + 1 = 34.
  const size_t natural =
      kDrIdentifier + r.id.size() + (r.id.size() % 2 == 0 ? 1 : 0) + r.systemUse.size();
  const size_t lengthByte = r.lengthByte >= 0 ? static_cast<size_t>(r.lengthByte) : natural;
  // A length byte that is too small does not cut the identifier off, and one that is too large
  // yields zeros at the end.
  Bytes b(std::max(lengthByte, kDrIdentifier + r.id.size()), 0);
  ByteWriter w(b.data(), b.size());
  w.U8(kDrLength, static_cast<uint8_t>(lengthByte));
  w.U8(kDrEarLength, r.earLength);
  PutBoth32(w, kDrLocationLe, r.extent);
  PutBoth32(w, kDrDataLengthLe, r.dataLength);
  w.Bytes(kDrRecordingDate, r.recorded.data(), kDate7Bytes);
  w.U8(kDrFlags, r.flags);
  w.U8(kDrFileUnitSize, r.unitSize);
  w.U8(kDrInterleaveGap, r.gapSize);
  PutBoth16(w, kDrVolumeSequence, 1);
  w.U8(kDrIdentifierLength, static_cast<uint8_t>(r.id.size()));
  w.Bytes(kDrIdentifier, r.id.data(), r.id.size());
  // System use data sits at the end of the natural length, whatever the length byte says. If a
  // forced length leaves too little room, it is left out whole rather than cut.
  if (!r.systemUse.empty() && natural <= b.size()) {
    w.Bytes(natural - r.systemUse.size(), r.systemUse.data(), r.systemUse.size());
  }
  return b;
}

Bytes SuEntry(const char* signature, const Bytes& data) {
  Bytes b(4 + data.size(), 0);
  b[0] = static_cast<uint8_t>(signature[0]);
  b[1] = static_cast<uint8_t>(signature[1]);
  // The length includes the four header bytes, so at most 251 bytes of data can be described.
  b[2] = static_cast<uint8_t>(b.size());
  b[3] = 1;
  for (size_t i = 0; i < data.size(); ++i) b[4 + i] = data[i];
  return b;
}

Bytes RockRidgeStart() {
  // BE EF are the check bytes by which a reader recognises SP. The entry is 7 bytes long, and the
  // ER after it is 18: header 4, three lengths and a version, then the 10-character identifier.
  Bytes sp = SuEntry("SP", {0xBE, 0xEF, 0});
  const std::string id = "RRIP_1991A";
  Bytes er = {static_cast<uint8_t>(id.size()), 0, 0, 1};
  er.insert(er.end(), id.begin(), id.end());
  const Bytes extension = SuEntry("ER", er);
  sp.insert(sp.end(), extension.begin(), extension.end());
  return sp;
}

Bytes Nm(const std::string& name, uint8_t flags) {
  Bytes data = {flags};
  data.insert(data.end(), name.begin(), name.end());
  return SuEntry("NM", data);
}

Bytes Sl(const std::string& target) {
  // The first byte holds the entry's flags; zero means that the link does not continue in another
  // SL. Components follow as a flag byte, a length and the text: "../a" gives 04 00, then 00 01
  // 'a'.
  Bytes data = {0};
  size_t at = 0;
  if (!target.empty() && target[0] == '/') {
    data.insert(data.end(), {0x08, 0});
    at = 1;
  }
  // With <= the loop also runs when `at` equals the size, so an empty target gives one plain
  // component of length zero, and so does a trailing slash. Setting `at` past the last end stops
  // it.
  while (at <= target.size()) {
    size_t end = target.find('/', at);
    if (end == std::string::npos) end = target.size();
    const std::string part = target.substr(at, end - at);
    if (part == "..") {
      data.insert(data.end(), {0x04, 0});
    } else if (part == ".") {
      data.insert(data.end(), {0x02, 0});
    } else {
      data.push_back(0);
      data.push_back(static_cast<uint8_t>(part.size()));
      data.insert(data.end(), part.begin(), part.end());
    }
    at = end + 1;
  }
  return SuEntry("SL", data);
}

Bytes Px(uint32_t mode) {
  Bytes data(32, 0);
  PutBoth32(data.data(), mode);
  // The link count is 1; the user and group fields after it stay zero.
  PutBoth32(data.data() + 8, 1);
  return SuEntry("PX", data);
}

Bytes Ce(uint32_t block, uint32_t offset, uint32_t length) {
  Bytes data(24, 0);
  PutBoth32(data.data(), block);
  PutBoth32(data.data() + 8, offset);
  PutBoth32(data.data() + 16, length);
  return SuEntry("CE", data);
}

Bytes TfModified(const Date7& modified) {
  // Bit 1 selects the modification time. The clear top bit says that times are in the 7-byte form.
  Bytes data = {0x02};
  data.insert(data.end(), modified.begin(), modified.end());
  return SuEntry("TF", data);
}

Bytes Cl(uint32_t block) {
  Bytes data(8, 0);
  PutBoth32(data.data(), block);
  return SuEntry("CL", data);
}

Bytes Re() {
  return SuEntry("RE", {});
}

Bytes Zf(uint8_t shift, uint32_t size) {
  // The eight zeros hold the place of the size, written over them next. Shift and size must match
  // what was given to Zisofs for the same file.
  Bytes data = {'p', 'z', 4, shift, 0, 0, 0, 0, 0, 0, 0, 0};
  PutBoth32(data.data() + 4, size);
  return SuEntry("ZF", data);
}

Bytes Zisofs(const std::string& data, uint8_t shift) {
  const size_t blockBytes = size_t{1} << shift;
  // Rounds up, so a short last block counts: 40000 bytes at shift 15 make 2 blocks. Empty data
  // makes none, and the file is then the header and a single pointer.
  const size_t blocks = (data.size() + blockBytes - 1) / blockBytes;
  Bytes out = {0x37, 0xE4, 0x53, 0x96, 0xC9, 0xDB, 0xD6, 0x07, 0, 0, 0, 0, 4, shift, 0, 0};
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(data.size() >> (8 * i));
  const size_t table = out.size();
  // One pointer more than there are blocks, since block b runs from pointer b to pointer b + 1.
  // With 2 blocks the table takes 12 bytes and the first compressed block starts at 28.
  out.resize(table + 4 * (blocks + 1), 0);
  // Indexes `out` afresh on each call, because the inserts below may move its storage.
  auto pointer = [&](size_t index, size_t value) {
    for (int i = 0; i < 4; ++i) {
      out[table + 4 * index + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
    }
  };
  pointer(0, out.size());
  for (size_t b = 0; b < blocks; ++b) {
    const size_t from = b * blockBytes;
    const size_t n = std::min(blockBytes, data.size() - from);
    // compressBound gives room for the worst case; compress then replaces `packed` with the real
    // length, and just that many bytes are appended.
    uLongf packed = compressBound(static_cast<uLong>(n));
    Bytes z(packed);
    compress(z.data(), &packed, reinterpret_cast<const Bytef*>(data.data() + from),
             static_cast<uLong>(n));
    out.insert(out.end(), z.begin(), z.begin() + static_cast<std::ptrdiff_t>(packed));
    pointer(b + 1, out.size());
  }
  return out;
}

Bytes DirectoryData(const std::vector<Record>& records) {
  Bytes data;
  size_t used = 0;  // bytes used in the current block
  for (const Record& r : records) {
    const Bytes b = EncodeRecord(r);
    // A record must not straddle two blocks. With 34-byte records, 60 fill 2040 bytes; the 61st
    // does not fit in the remaining 8, which become zeros.
    if (used + b.size() > kBlock) {
      data.resize(data.size() + (kBlock - used), 0);
      used = 0;
    }
    data.insert(data.end(), b.begin(), b.end());
    used += b.size();
  }
  data.resize((data.size() + kBlock - 1) / kBlock * kBlock, 0);
  // A list without records still yields one zero block, so a directory never has length zero.
  if (data.empty()) data.resize(kBlock, 0);
  return data;
}

Bytes EncodeVolumeDescriptor(const VolumeDescriptor& d) {
  Bytes b = OtherDescriptor(d.type, "CD001", d.version);
  ByteWriter w(b.data(), b.size());
  w.Fill(kVdSystemId, ' ', kVdSystemIdBytes);
  // The fill goes first and the identifier over it, so a short identifier keeps the fill as its
  // tail. Longer identifiers and escape sequences are clipped to their fields.
  w.Fill(kVdVolumeId, d.idFill, kVdVolumeIdBytes);
  w.Bytes(kVdVolumeId, d.volumeId.data(), std::min<size_t>(kVdVolumeIdBytes, d.volumeId.size()));
  PutBoth32(w, kVdSpaceSizeLe, d.spaceBlocks);
  w.Bytes(kVdEscapeSequences, d.escapes.data(),
          std::min<size_t>(kVdEscapeSequencesBytes, d.escapes.size()));
  PutBoth16(w, kVdSetSizeLe, 1);
  PutBoth16(w, kVdSequenceNumberLe, 1);
  PutBoth16(w, kVdBlockSizeLe, kBlock);
  // Works on a copy, so the caller's record keeps its identifier and flags.
  Record root = d.root;
  root.id = {kDrIdSelf};
  root.flags |= kDrFlagDirectory;
  const Bytes r = EncodeRecord(root);
  // The descriptor has a fixed field for the root record, so system use data in it is clipped
  // away.
  w.Bytes(kVdRootRecord, r.data(), std::min<size_t>(kDrMinLength, r.size()));
  w.Bytes(kVdCreationDate, d.created.data(), kDate17Bytes);
  w.Bytes(kVdModificationDate, d.modified.data(), kDate17Bytes);
  w.U8(kVdFileStructureVersion, 1);
  return b;
}

Bytes OtherDescriptor(uint8_t type, const char* standard, uint8_t version) {
  Bytes b(kIsoDescriptorBytes, 0);
  ByteWriter w(b.data(), b.size());
  w.U8(kVdType, type);
  w.Bytes(kVdStandardId, standard, kVdStandardIdBytes);
  w.U8(kVdVersion, version);
  return b;
}

// `blocks` must be at least 1, as the fields written here lie at the start of the record.
Bytes ExtendedAttributes(uint32_t blocks, const Date17& created, const Date17& modified) {
  Bytes b(size_t{blocks} * kBlock, 0);
  ByteWriter w(b.data(), b.size());
  w.Bytes(kEarCreationDate, created.data(), kDate17Bytes);
  w.Bytes(kEarModificationDate, modified.data(), kDate17Bytes);
  w.U8(kEarRecordVersion, 1);
  return b;
}

void Image::Put(uint32_t block, const Bytes& data) {
  const size_t at = size_t{block} * kBlock;
  // Rounds the end up to a whole block: 100 bytes at block 16 make the image 17 blocks long. The
  // image never shrinks, and overwriting a block with shorter data leaves the old bytes behind it.
  // Growing may move `bytes`, so pointers into it do not survive a Put.
  const size_t end = (at + data.size() + kBlock - 1) / kBlock * kBlock;
  if (bytes.size() < end) bytes.resize(end, 0);
  std::copy(data.begin(), data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

uint32_t Image::EndBlock() const {
  return static_cast<uint32_t>((bytes.size() + kBlock - 1) / kBlock);
}

// ---- Whole volumes ----------------------------------------------------------------------------

Entry File(const std::string& name, const std::string& contents) {
  Entry e;
  e.name = name;
  e.data = Text(contents);
  return e;
}

Entry Dir(const std::string& name, std::vector<Entry> children) {
  Entry e;
  e.name = name;
  e.directory = true;
  e.children = std::move(children);
  return e;
}

VolumeSpec PrimaryVolume(Entry root) {
  VolumeSpec v;
  v.root = std::move(root);
  return v;
}

VolumeSpec JolietVolume(Entry root) {
  VolumeSpec v;
  // Type 2 together with this escape sequence is what marks the descriptor as Joliet; the names
  // must then be UCS-2 to match.
  v.type = 2;
  v.escapes = Text("%/E");
  v.names = Names::kUcs2;
  v.root = std::move(root);
  return v;
}

namespace {

// Where one entry's extents went.
struct Placement {
  // The length counts data alone. If the file has an extended attribute record, the first extent's
  // block is where that record starts, not the data.
  std::vector<std::pair<uint32_t, uint32_t>> extents;  // block, data length
  uint32_t blocks = 0;                                 // a directory's blocks
};

// Works in two passes, because a directory's records name the blocks of its children, which are
// placed after it. Place assigns blocks throughout the tree, then Emit encodes records and copies
// data. Entries are identified by address, so the spec must stay alive and unchanged while the
// writer is in use.
class VolumeWriter {
 public:
  VolumeWriter(Image* image, const VolumeSpec& spec, uint32_t next)
      : image_(image), spec_(spec), next_(next) {}

  // Places and writes the tree; returns the first block after it.
  uint32_t Write() {
    Place(spec_.root);
    // The root is passed as its own parent, so its ".." points back to itself.
    Emit(spec_.root, spec_.root);
    return next_;
  }

  // Valid after Write; before it the lookup throws.
  const Placement& RootPlacement() const { return placed_.at(&spec_.root); }

 private:
  Bytes Identifier(const Entry& e) const {
    return spec_.names == Names::kUcs2 ? Ucs2Be(e.name) : Text(e.name);
  }

  // A directory's records; extents from `placed_` where known.
  std::vector<Record> Records(const Entry& dir, const Entry& parent) const {
    std::vector<Record> records;
    for (int self = 0; self < 2; ++self) {
      const Entry& which = self == 0 ? dir : parent;
      Record r;
      r.id = {static_cast<uint8_t>(self == 0 ? kDrIdSelf : kDrIdParent)};
      r.flags = kDrFlagDirectory;
      r.recorded = which.recorded;
      auto it = placed_.find(&which);
      // During Place the extents are not known yet and stay zero. That does no harm there, since
      // the record's size does not depend on them.
      if (it != placed_.end() && !it->second.extents.empty()) {
        r.extent = it->second.extents[0].first;
        r.dataLength = it->second.extents[0].second;
      }
      records.push_back(r);
    }
    for (const Entry& child : dir.children) {
      auto it = placed_.find(&child);
      // A file in several extents gets one record for each, with the same identifier, and all but
      // the last carry the multi-extent flag. Sizes {2048, 100} give two records, the first
      // flagged.
      const size_t pieces = child.extentSizes.empty() ? 1 : child.extentSizes.size();
      for (size_t i = 0; i < pieces; ++i) {
        Record r;
        r.id = Identifier(child);
        r.flags = child.directory ? kDrFlagDirectory : 0;
        if (i + 1 < pieces) r.flags |= kDrFlagMultiExtent;
        r.recorded = child.recorded;
        r.unitSize = child.unitSize;
        r.gapSize = child.gapSize;
        // The extended attribute record precedes the first extent, so later records keep length
        // zero.
        if (i == 0) r.earLength = static_cast<uint8_t>(child.earBlocks);
        if (it != placed_.end() && i < it->second.extents.size()) {
          r.extent = it->second.extents[i].first;
          r.dataLength = it->second.extents[i].second;
        }
        records.push_back(r);
      }
    }
    return records;
  }

  uint32_t Allocate(uint64_t bytes) {
    const uint32_t first = next_;
    // Rounds up to blocks: 2049 bytes take 2. Zero bytes take none, and the next caller gets the
    // same block number.
    next_ += static_cast<uint32_t>((bytes + kBlock - 1) / kBlock);
    return first;
  }

  void Place(const Entry& dir) {
    Placement& p = placed_[&dir];
    // The real parent is not needed here: ".." takes the same room whichever directory it names,
    // and this pass uses the size alone.
    const uint32_t size = static_cast<uint32_t>(DirectoryData(Records(dir, dir)).size());
    p.blocks = size / kBlock;
    p.extents = {{Allocate(size), size}};
    for (const Entry& child : dir.children) {
      if (child.directory) {
        Place(child);
        continue;
      }
      Placement& f = placed_[&child];
      std::vector<uint32_t> sizes = child.extentSizes;
      if (sizes.empty()) sizes.push_back(static_cast<uint32_t>(child.data.size()));
      for (size_t i = 0; i < sizes.size(); ++i) {
        const uint32_t ear = i == 0 ? child.earBlocks : 0;
        // Attribute blocks and data are allocated as one run, so that the data follows directly: 1
        // attribute block and 2048 bytes take 2 blocks.
        const uint32_t block = Allocate(uint64_t{ear} * kBlock + sizes[i]);
        // An empty extent without attributes owns no block, so it is recorded at block 0 instead
        // of the number the next item will get.
        f.extents.push_back({sizes[i] == 0 && ear == 0 ? 0 : block, sizes[i]});
      }
    }
  }

  void Emit(const Entry& dir, const Entry& parent) {
    // Encodes the records a second time, now with known extents. The size equals the one Place
    // reserved, so the directory fits its blocks.
    image_->Put(placed_.at(&dir).extents[0].first, DirectoryData(Records(dir, parent)));
    for (const Entry& child : dir.children) {
      if (child.directory) {
        Emit(child, dir);
        continue;
      }
      const Placement& f = placed_.at(&child);
      size_t from = 0;
      for (size_t i = 0; i < f.extents.size(); ++i) {
        uint32_t block = f.extents[i].first;
        if (i == 0 && child.earBlocks > 0) {
          image_->Put(block,
                      ExtendedAttributes(child.earBlocks, child.earCreated, child.earModified));
          block += child.earBlocks;
        }
        // `from` walks through the contents across extents. If the sizes add up to more than the
        // data, the copy stops at the data's end while the record still states the full size.
        const size_t take = std::min<size_t>(f.extents[i].second, child.data.size() - from);
        if (take > 0) {
          image_->Put(block, Bytes(child.data.begin() + static_cast<std::ptrdiff_t>(from),
                                   child.data.begin() + static_cast<std::ptrdiff_t>(from + take)));
        }
        from += take;
      }
    }
  }

  Image* image_;
  const VolumeSpec& spec_;
  uint32_t next_;
  std::map<const Entry*, Placement> placed_;
};

Bytes LabelBytes(const VolumeSpec& v) {
  Bytes id;
  if (v.names == Names::kUcs2) {
    // Pads with 00 20 pairs here, because the descriptor's one-byte fill would produce 20 20, a
    // different character. "KORVO_TEST" takes 20 bytes and gets 6 pairs. Byte labels are left to
    // the descriptor's fill.
    id = Ucs2Be(v.label);
    while (id.size() < 32) {
      id.push_back(0);
      id.push_back(' ');
    }
  } else {
    id = Text(v.label);
  }
  id.resize(std::min<size_t>(32, id.size()));
  return id;
}

}  // namespace

std::vector<uint32_t> WriteSession(Image* image, uint32_t start,
                                   const std::vector<VolumeSpec>& volumes) {
  const uint32_t terminator =
      start + kIsoFirstDescriptorBlock + static_cast<uint32_t>(volumes.size());
  // The descriptors are not written yet, so the image's end alone could fall inside their area.
  // With two volumes at start 0, they take blocks 16 and 17, the terminator 18, and the first tree
  // starts at 19.
  uint32_t next = std::max(image->EndBlock(), terminator + 1);
  std::vector<uint32_t> blocks;
  for (size_t i = 0; i < volumes.size(); ++i) {
    const VolumeSpec& v = volumes[i];
    VolumeWriter writer(image, v, next);
    // Passing `next` on puts the trees one after another. Volumes do not share file data, even
    // when their contents are equal.
    next = writer.Write();
    const Placement& root = writer.RootPlacement();
    VolumeDescriptor d;
    d.type = v.type;
    d.version = v.version;
    d.volumeId = LabelBytes(v);
    d.escapes = v.escapes;
    d.root.extent = root.extents[0].first;
    d.root.dataLength = root.extents[0].second;
    d.root.recorded = v.root.recorded;
    d.created = v.created;
    d.modified = v.modified;
    const uint32_t block = start + kIsoFirstDescriptorBlock + static_cast<uint32_t>(i);
    blocks.push_back(block);
    image->Put(block, EncodeVolumeDescriptor(d));
  }
  image->Put(terminator, OtherDescriptor(kVdTypeTerminator, "CD001", 1));
  // Volume space sizes once the session's end is known.
  ByteWriter w(image->bytes.data(), image->bytes.size());
  // The value is the absolute block after the session, the same for all its volumes. These writes
  // must come before the Put below, which may move the bytes that `w` points to.
  for (uint32_t block : blocks) PutBoth32(w, uint64_t{block} * kBlock + kVdSpaceSizeLe, next);
  // Blocks allocated at the end but never filled, as when extent sizes exceed the data, would
  // leave the image short. Writing the last one extends it, with zeros in the gap.
  if (image->EndBlock() < next) image->Put(next - 1, Bytes(kBlock, 0));
  return blocks;
}

Bytes BuildImage(const std::vector<VolumeSpec>& volumes) {
  Image image;
  WriteSession(&image, 0, volumes);
  return image.bytes;
}

Bytes SampleImage() {
  auto tree = [](bool joliet) {
    auto name = [joliet](const char* primary, const char* longName) {
      return std::string(joliet ? longName : primary);
    };
    Entry big = File(name("BIG.BIN;1", "big.bin"), std::string(kBlock + 100, 'b'));
    // The sizes add up to the contents: one whole block and 100 bytes in a second one.
    big.extentSizes = {kBlock, 100};
    return Dir("", {File(name("README.TXT;1", "Read me.txt"), "hello\n"),
                    Dir(name("DOCS", "Docs"), {File(name("MANUAL.TXT;1", "Manual.txt"), "manual\n"),
                                               Dir(name("EMPTY", "empty"), {})}),
                    big});
  };
  VolumeSpec primary = PrimaryVolume(tree(false));
  VolumeSpec joliet = JolietVolume(tree(true));
  // In the primary tree the root is at block 19, the readme at 20, DOCS at 21, the manual at 22,
  // EMPTY at 23 and the two extents at 24 and 25. The Joliet tree repeats this from 26, so the
  // image ends at block 33.
  return BuildImage({primary, joliet});
}

}  // namespace isofix
