#include "support/udf_builder.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace udffix {

namespace {

// Tag identifiers.
constexpr uint16_t kPrimary = 1;
constexpr uint16_t kAnchorTag = 2;
constexpr uint16_t kPointer = 3;
constexpr uint16_t kPartition = 5;
constexpr uint16_t kLogicalVolume = 6;
constexpr uint16_t kTerminating = 8;
constexpr uint16_t kFileSet = 256;
constexpr uint16_t kFileIdentifier = 257;
constexpr uint16_t kAllocationExtent = 258;
constexpr uint16_t kIndirectEntry = 259;
constexpr uint16_t kFileEntry = 261;
constexpr uint16_t kAttributeHeader = 262;
constexpr uint16_t kExtendedFileEntry = 266;

constexpr uint32_t kFileEntryFixed = 176;
constexpr uint32_t kExtendedFileEntryFixed = 216;

void Check(bool condition, const char* what) {
  if (!condition) throw std::logic_error(what);
}

// Code points of a UTF-8 text (well-formed input only).
std::vector<uint32_t> CodePoints(const std::string& utf8) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < utf8.size();) {
    const uint8_t b = static_cast<uint8_t>(utf8[i]);
    int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    uint32_t cp = extra == 0 ? b : extra == 1 ? b & 0x1F : extra == 2 ? b & 0x0F : b & 0x07;
    for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<uint8_t>(utf8[i + k]) & 0x3F);
    out.push_back(cp);
    i += 1 + extra;
  }
  return out;
}

void PutEntity(uint8_t* p, const char* id, uint16_t suffix16 = 0) {
  std::memset(p, 0, 32);
  std::memcpy(p + 1, id, std::strlen(id));
  Put16(p + 24, suffix16);
}

// A growing run of blocks addressed by logical block numbers from 0.
struct Space {
  Bytes bytes;
  uint32_t Alloc(uint32_t blocks) {
    const uint32_t lb = static_cast<uint32_t>(bytes.size() / kBlock);
    bytes.resize(bytes.size() + uint64_t{blocks == 0 ? 1 : blocks} * kBlock, 0);
    return lb;
  }
  uint8_t* At(uint32_t lb) { return bytes.data() + uint64_t{lb} * kBlock; }
  uint32_t Blocks() const { return static_cast<uint32_t>(bytes.size() / kBlock); }
};

struct Ad16 {
  uint32_t length;  // with the extent type in the top two bits
  uint32_t lb;
  uint16_t ref;
};

// Where a path's file identifier was written: in which space, at which block, at which byte.
struct Spot {
  int space;  // 0 physical, 1 metadata
  uint32_t lb;
  uint32_t offset;
};

class Builder {
 public:
  explicit Builder(const Volume& v) : v_(v) {
    metadata_ = v.maps == Maps::kMetadata;
    icbRef_ = (v.maps == Maps::kVirtual || v.maps == Maps::kMetadata) ? 1 : 0;
    // The metadata and mirror files' entries sit at the partition's first two blocks.
    if (metadata_) physical_.Alloc(2);
  }

  Layout Run() {
    const uint32_t fileSetLb = IcbSpace().Alloc(1);
    Node root = v_.root;
    root.directory = true;
    const Ad16 rootIcb = WriteNode(root, nullptr, "");
    WriteFileSet(fileSetLb, rootIcb);

    // The metadata partition follows everything else of the physical partition.
    uint32_t metadataLb = 0;
    if (metadata_) {
      metadataLb = physical_.Blocks();
      const uint32_t metaBlocks = metaSpace_.Blocks();
      physical_.bytes.insert(physical_.bytes.end(), metaSpace_.bytes.begin(),
                             metaSpace_.bytes.end());
      for (uint32_t k = 0; k < 2; ++k) {
        WriteMetadataFile(k, 250 + k, metadataLb, metaBlocks);
      }
    }

    Layout out;
    const uint32_t system = v_.anchor == Anchor::kAt256 ? 257 : 32;
    const uint32_t partitionBlocks = physical_.Blocks();
    uint32_t total = system + partitionBlocks;
    if (v_.anchor == Anchor::kLast) total += 1;
    if (v_.anchor == Anchor::kLastMinus256) total += 257;
    out.image.assign(uint64_t{total} * kBlock, 0);
    out.partitionStart = system;
    out.metadataStart = system + metadataLb;
    std::memcpy(out.At(system), physical_.bytes.data(), physical_.bytes.size());

    // Recognition sequence, after an ISO 9660 primary volume and its terminator if asked for.
    uint32_t vrs = 16;
    if (v_.isoPrimary) {
      WriteIsoPrimary(out, 16, 23);
      WriteStandard(out.At(17), 255, "CD001");
      vrs = 18;
    }
    WriteStandard(out.At(vrs), 0, "BEA01");
    WriteStandard(out.At(vrs + 1), 0, v_.revision < 0x0200 ? "NSR02" : "NSR03");
    WriteStandard(out.At(vrs + 2), 0, "TEA01");

    // Main descriptor sequence.
    const uint32_t seq = 24;
    out.sequenceStart = seq;
    uint32_t seqBlocks = 4;
    WritePrimary(out.At(seq), seq);
    uint32_t next = seq + 1;
    if (v_.throughPointer) {
      seqBlocks = 2;
      uint8_t* d = out.At(seq + 1);
      Put32(d + 16, 2);
      Put32(d + 20, 3 * kBlock);
      Put32(d + 24, 28);
      Seal(d, kPointer, seq + 1, 512 - 16, Version());
      next = 28;
    }
    WritePartition(out.At(next), next, system, partitionBlocks);
    out.logicalVolumeBlock = next + 1;
    WriteLogicalVolume(out.At(next + 1), next + 1, fileSetLb);
    Seal(out.At(next + 2), kTerminating, next + 2, 512 - 16, Version());

    uint32_t anchor = 0;
    if (v_.anchor == Anchor::kAt256) anchor = 256;
    if (v_.anchor == Anchor::kLast) anchor = total - 1;
    if (v_.anchor == Anchor::kLastMinus256) anchor = total - 257;
    if (v_.anchor != Anchor::kNone) {
      uint8_t* d = out.At(anchor);
      Put32(d + 16, seqBlocks * kBlock);
      Put32(d + 20, seq);
      Put32(d + 24, seqBlocks * kBlock);
      Put32(d + 28, seq);
      Seal(d, kAnchorTag, anchor, 512 - 16, Version());
    }
    out.anchorBlock = anchor;
    out.fileSetBlock = Physical(out, IcbSpaceId(), fileSetLb);

    for (const auto& e : entries_)
      out.entryBlock[e.first] = Physical(out, e.second.space, e.second.lb);
    for (const auto& f : identifiers_) {
      out.identifierOffset[f.first] =
          uint64_t{Physical(out, f.second.space, f.second.lb)} * kBlock + f.second.offset;
    }
    return out;
  }

 private:
  uint16_t Version() const { return v_.revision < 0x0200 ? 2 : 3; }
  Space& IcbSpace() { return metadata_ ? metaSpace_ : physical_; }
  int IcbSpaceId() const { return metadata_ ? 1 : 0; }

  uint32_t Physical(const Layout& out, int space, uint32_t lb) const {
    return space == 1 ? out.metadataStart + lb : out.partitionStart + lb;
  }

  static void WriteStandard(uint8_t* d, uint8_t type, const char* id) {
    d[0] = type;
    std::memcpy(d + 1, id, 5);
    d[6] = 1;
  }

  // A primary volume with an empty root directory at `rootBlock`.
  void WriteIsoPrimary(Layout& out, uint32_t block, uint32_t rootBlock) {
    uint8_t* d = out.At(block);
    WriteStandard(d, 1, "CD001");
    std::memset(d + 40, ' ', 32);
    std::memcpy(d + 40, "ISOLABEL", 8);
    uint8_t* r = d + 156;
    auto record = [&](uint8_t* p, uint8_t id) {
      p[0] = 34;
      Put32(p + 2, rootBlock);
      for (int i = 0; i < 4; ++i) p[6 + i] = static_cast<uint8_t>(rootBlock >> (24 - 8 * i));
      Put32(p + 10, kBlock);
      p[14] = 0;
      p[15] = 0;
      p[16] = static_cast<uint8_t>(kBlock >> 8);
      p[17] = 0;
      p[18] = 121;  // 2021
      p[19] = 1;
      p[20] = 1;
      p[25] = 2;
      p[28] = 1;
      p[32] = 1;
      p[33] = id;
    };
    record(r, 0);
    uint8_t* dir = out.At(rootBlock);
    record(dir, 0);
    record(dir + 34, 1);
  }

  void WritePrimary(uint8_t* d, uint32_t location) {
    Put32(d + 16, 1);
    PutDstring(d + 24, 32, v_.volumeId);
    Put16(d + 56, 1);
    Put16(d + 58, 1);
    Put16(d + 60, 2);
    Put16(d + 62, 2);
    Put32(d + 64, 1);
    Put32(d + 68, 1);
    PutDstring(d + 72, 128, "VOLUMESET");
    PutTimestamp(d + 376, v_.recorded);
    PutEntity(d + 388, "*korvo test");
    Seal(d, kPrimary, location, 512 - 16, Version());
  }

  void WritePartition(uint8_t* d, uint32_t location, uint32_t start, uint32_t blocks) {
    Put32(d + 16, 2);
    Put16(d + 20, 1);
    Put16(d + 22, 0);  // partition number
    PutEntity(d + 24, v_.revision < 0x0200 ? "+NSR02" : "+NSR03");
    Put32(d + 184, 1);  // read-only
    Put32(d + 188, start);
    Put32(d + 192, blocks);
    PutEntity(d + 196, "*korvo test");
    Seal(d, kPartition, location, 356 - 16, Version());
  }

  void WriteLogicalVolume(uint8_t* d, uint32_t location, uint32_t fileSetLb) {
    Put32(d + 16, 3);
    d[20] = 0;
    std::memcpy(d + 21, "OSTA Compressed Unicode", 23);
    PutDstring(d + 84, 128, v_.logicalVolumeId);
    Put32(d + 212, v_.logicalBlockSize);
    PutEntity(d + 216, "*OSTA UDF Compliant", v_.revision);
    Put32(d + 248, kBlock);
    Put32(d + 252, fileSetLb);
    Put16(d + 256, static_cast<uint16_t>(icbRef_));
    uint8_t* maps = d + 440;
    uint32_t length = 6;
    uint32_t count = 1;
    maps[0] = 1;
    maps[1] = 6;
    Put16(maps + 2, 1);
    Put16(maps + 4, 0);
    uint8_t* second = maps + 6;
    if (v_.maps != Maps::kPhysical) {
      second[0] = 2;
      second[1] = 64;
      const char* id = v_.maps == Maps::kVirtual    ? "*UDF Virtual Partition"
                       : v_.maps == Maps::kMetadata ? "*UDF Metadata Partition"
                                                    : "*UDF Sparable Partition";
      PutEntity(second + 4, id, 0x0250);
      Put16(second + 36, 1);
      Put16(second + 38, 0);
      if (v_.maps == Maps::kMetadata) {
        Put32(second + 40, 0);           // metadata file
        Put32(second + 44, 1);           // mirror file
        Put32(second + 48, 0xFFFFFFFF);  // no bitmap file
        Put32(second + 52, 32);
        Put16(second + 56, 1);
      } else if (v_.maps == Maps::kPhysicalThenSparable) {
        Put16(second + 40, 32);  // packet length
        second[42] = 1;          // one sparing table
        Put32(second + 44, 1);
        Put32(second + 48, 0);
      }
      length += 64;
      count = 2;
    }
    Put32(d + 264, length);
    Put32(d + 268, count);
    PutEntity(d + 272, "*korvo test");
    Seal(d, kLogicalVolume, location, 440 + length - 16, Version());
  }

  void WriteFileSet(uint32_t lb, const Ad16& root) {
    uint8_t* d = IcbSpace().At(lb);
    PutTimestamp(d + 16, v_.recorded);
    Put16(d + 28, 3);
    Put16(d + 30, 3);
    Put32(d + 32, 1);
    Put32(d + 36, 1);
    d[48] = 0;
    std::memcpy(d + 49, "OSTA Compressed Unicode", 23);
    PutDstring(d + 112, 128, v_.fileSetLogicalVolumeId);
    d[240] = 0;
    std::memcpy(d + 241, "OSTA Compressed Unicode", 23);
    PutDstring(d + 304, 32, v_.fileSetId);
    PutAd16(d + 400, root);
    PutEntity(d + 416, "*OSTA UDF Compliant", v_.revision);
    Seal(d, kFileSet, lb, 512 - 16, Version());
  }

  static void PutAd16(uint8_t* p, const Ad16& ad) {
    Put32(p, ad.length);
    Put32(p + 4, ad.lb);
    Put16(p + 8, ad.ref);
  }

  static void PutIcbTag(uint8_t* d, int fileType, uint16_t flags) {
    Put16(d + 16 + 4, 4);  // strategy 4
    Put16(d + 16 + 8, 1);  // one entry
    d[16 + 11] = static_cast<uint8_t>(fileType);
    Put16(d + 16 + 18, flags);
  }

  // The metadata file (k 0) or its mirror (k 1): an entry at physical lb k whose one short
  // descriptor covers the metadata partition.
  void WriteMetadataFile(uint32_t k, int fileType, uint32_t start, uint32_t blocks) {
    uint8_t* d = physical_.At(k);
    const bool extended = v_.extendedEntries;
    const uint32_t h = extended ? kExtendedFileEntryFixed : kFileEntryFixed;
    PutIcbTag(d, fileType, 0);
    Put64(d + 56, uint64_t{blocks} * kBlock);
    Put32(d + (extended ? 212 : 172), 8);
    Put32(d + h, blocks * kBlock);
    Put32(d + h + 4, start);
    Seal(d, extended ? kExtendedFileEntry : kFileEntry, k, h + 8 - 16, Version());
  }

  // Allocates room for the node's control block chain; returns the ICB the parent names and the
  // block (in the ICB space) of the entry itself.
  Ad16 ReserveIcb(const Node& n, uint32_t* entryLb) {
    Space& s = IcbSpace();
    const uint16_t ref = static_cast<uint16_t>(icbRef_);
    if (n.indirect == Indirect::kNone) {
      *entryLb = s.Alloc(1);
      return {kBlock, *entryLb, ref};
    }
    if (n.indirect == Indirect::kDirect) {
      const uint32_t ie = s.Alloc(1);
      *entryLb = s.Alloc(1);
      WriteIndirect(ie, *entryLb);
      return {kBlock, ie, ref};
    }
    // A stale entry (an empty file) that the indirect entry after it supersedes.
    const uint32_t stale = s.Alloc(2);
    *entryLb = s.Alloc(1);
    uint8_t* d = s.At(stale);
    PutIcbTag(d, 5, 0);
    Seal(d, kFileEntry, stale, kFileEntryFixed - 16, Version());
    WriteIndirect(stale + 1, *entryLb);
    return {2 * kBlock, stale, ref};
  }

  void WriteIndirect(uint32_t lb, uint32_t target) {
    uint8_t* d = IcbSpace().At(lb);
    PutIcbTag(d, 3, 0);
    PutAd16(d + 36, {kBlock, target, static_cast<uint16_t>(icbRef_)});
    Seal(d, kIndirectEntry, lb, 52 - 16, Version());
  }

  // Writes a node and everything below it; returns the ICB that names it.
  Ad16 WriteNode(const Node& n, const Ad16* parent, const std::string& path) {
    uint32_t entryLb = 0;
    const Ad16 icb = ReserveIcb(n, &entryLb);
    entries_[path] = {IcbSpaceId(), entryLb, 0};
    Bytes content = n.data;
    std::vector<std::pair<std::string, uint32_t>> fidOffsets;  // child path, offset in content
    if (n.directory) {
      std::vector<Ad16> childIcbs;
      for (const Node& c : n.children) {
        std::string childPath = path.empty() ? c.name : path + "/" + c.name;
        childIcbs.push_back(WriteNode(c, &icb, childPath));
      }
      content.clear();
      AppendFid(&content, 0x0A, Bytes{}, parent != nullptr ? *parent : icb);
      for (size_t i = 0; i < n.children.size(); ++i) {
        const Node& c = n.children[i];
        const std::string childPath = path.empty() ? c.name : path + "/" + c.name;
        fidOffsets.emplace_back(childPath, static_cast<uint32_t>(content.size()));
        const Bytes id = !c.identifier.empty() ? c.identifier : Identifier(c.name);
        const uint8_t characteristics =
            static_cast<uint8_t>((c.directory ? 0x02 : 0) | c.characteristics);
        AppendFid(&content, characteristics, c.name.empty() && c.identifier.empty() ? Bytes{} : id,
                  childIcbs[i]);
      }
    }
    WriteEntry(n, entryLb, content, fidOffsets);
    return icb;
  }

  static void AppendFid(Bytes* content, uint8_t characteristics, const Bytes& id, const Ad16& icb) {
    const size_t start = content->size();
    const size_t length = (38 + id.size() + 3) & ~size_t{3};
    content->resize(start + length, 0);
    uint8_t* d = content->data() + start;
    Put16(d + 16, 1);
    d[18] = characteristics;
    d[19] = static_cast<uint8_t>(id.size());
    PutAd16(d + 20, icb);
    Put16(d + 36, 0);
    if (!id.empty()) std::memcpy(d + 38, id.data(), id.size());
    // Sealed once the directory's location is known.
  }

  // Seals the file identifier descriptors of a directory's content.
  void SealFids(uint8_t* content, uint32_t size, uint32_t lb) {
    for (uint32_t at = 0; at + 38 <= size;) {
      uint8_t* d = content + at;
      const uint32_t length = (38 + Get16(d + 36) + d[19] + 3) & ~3u;
      Seal(d, kFileIdentifier, lb + at / kBlock, length - 16, Version());
      at += length;
    }
  }

  void WriteEntry(const Node& n, uint32_t entryLb, Bytes content,
                  const std::vector<std::pair<std::string, uint32_t>>& fidOffsets) {
    const bool extended = n.extended < 0 ? v_.extendedEntries : n.extended == 1;
    const uint32_t h = extended ? kExtendedFileEntryFixed : kFileEntryFixed;
    const int fileType = n.fileType >= 0 ? n.fileType : n.directory ? 4 : 5;
    Space& icbSpace = IcbSpace();
    const uint16_t ref = static_cast<uint16_t>(icbRef_);

    // Extended attributes in the entry.
    Bytes ea;
    if (n.times == TimesAt::kEntry) ea = AttributeSpace(n, 0);
    Ad16 eaIcb{0, 0, 0};
    if (n.times == TimesAt::kFile || n.times == TimesAt::kBlock) {
      const uint32_t lb = icbSpace.Alloc(1);
      const Bytes space = AttributeSpace(n, lb);
      uint8_t* d = icbSpace.At(lb);
      if (n.times == TimesAt::kBlock) {
        std::memcpy(d, space.data(), space.size());
      } else {
        PutIcbTag(d, 248, 3);
        Put64(d + 56, space.size());
        Put32(d + 172, static_cast<uint32_t>(space.size()));
        std::memcpy(d + kFileEntryFixed, space.data(), space.size());
        Seal(d, kFileEntry, lb, kFileEntryFixed + static_cast<uint32_t>(space.size()) - 16,
             Version());
      }
      eaIcb = {kBlock, lb, ref};
    }

    // Allocation descriptors.
    const uint16_t form = n.ad == Ad::kShort      ? 0
                          : n.ad == Ad::kLong     ? 1
                          : n.ad == Ad::kExtended ? 2
                                                  : 3;
    Bytes adArea;
    std::vector<Ad16> ads;
    uint32_t recordedBlocks = 0;
    if (n.ad == Ad::kEmbedded) {
      adArea = content;
      Check(h + ea.size() + adArea.size() <= kBlock, "embedded content does not fit its entry");
      if (n.directory) {
        SealFids(adArea.data(), static_cast<uint32_t>(adArea.size()), entryLb);
      }
      for (const auto& f : fidOffsets) {
        identifiers_[f.first] = {IcbSpaceId(), entryLb,
                                 h + static_cast<uint32_t>(ea.size()) + f.second};
      }
    } else if (!content.empty()) {
      // Short descriptors name blocks of the entry's own partition; long and extended ones put
      // a file's data in the physical partition.
      const bool inIcbSpace = n.directory || n.ad == Ad::kShort;
      Space& dataSpace = inIcbSpace ? icbSpace : physical_;
      const uint16_t dataRef = inIcbSpace ? ref : 0;
      const int dataSpaceId = inIcbSpace ? IcbSpaceId() : 0;
      std::vector<Piece> pieces = n.pieces;
      if (pieces.empty()) pieces.push_back({static_cast<uint32_t>(content.size()), 0});
      uint64_t at = 0;
      for (const Piece& p : pieces) {
        Check(at + p.bytes <= content.size(), "pieces exceed the content");
        const uint32_t blocks = (p.bytes + kBlock - 1) / kBlock;
        const uint32_t lb = dataSpace.Alloc(blocks);
        uint8_t* dst = dataSpace.At(lb);
        if (p.type == 0) {
          std::memcpy(dst, content.data() + at, p.bytes);
          if (n.directory) SealFids(dst, p.bytes, lb);
          for (const auto& f : fidOffsets) {
            if (f.second >= at && f.second < at + p.bytes) {
              identifiers_[f.first] = {dataSpaceId,
                                       lb + static_cast<uint32_t>((f.second - at) / kBlock),
                                       static_cast<uint32_t>((f.second - at) % kBlock)};
            }
          }
          recordedBlocks += blocks;
        } else {
          std::memset(dst, 0xEE, uint64_t{blocks} * kBlock);
        }
        ads.push_back({p.bytes | (uint32_t{p.type} << 30), lb, dataRef});
        at += p.bytes;
      }
      Check(at == content.size(), "pieces do not cover the content");

      // Descriptors beyond `inEntry` go to allocation extent descriptors, each area ending in a
      // continuation to the next.
      std::vector<std::pair<size_t, size_t>> ranges;
      size_t first = ads.size();
      if (n.inEntry > 0 && n.inEntry < ads.size()) first = n.inEntry;
      ranges.emplace_back(0, first);
      for (size_t done = first; done < ads.size();) {
        const size_t count =
            n.perExtent > 0 ? std::min<size_t>(n.perExtent, ads.size() - done) : ads.size() - done;
        ranges.emplace_back(done, done + count);
        done += count;
      }
      std::vector<uint32_t> extentLb(ranges.size(), entryLb);
      for (size_t k = 1; k < ranges.size(); ++k) extentLb[k] = icbSpace.Alloc(1);
      for (size_t k = 0; k < ranges.size(); ++k) {
        Bytes area = EncodeAds(n.ad, ads, ranges[k].first, ranges[k].second);
        if (k + 1 < ranges.size()) {
          const Bytes link = EncodeAds(n.ad, {{kBlock | (3u << 30), extentLb[k + 1], ref}}, 0, 1);
          area.insert(area.end(), link.begin(), link.end());
        }
        if (k == 0) {
          adArea = area;
          continue;
        }
        uint8_t* d = icbSpace.At(extentLb[k]);
        Check(24 + area.size() <= kBlock, "allocation extent overflows");
        Put32(d + 16, extentLb[k - 1]);
        Put32(d + 20, static_cast<uint32_t>(area.size()));
        std::memcpy(d + 24, area.data(), area.size());
        Seal(d, kAllocationExtent, extentLb[k], 8 + static_cast<uint32_t>(area.size()), Version());
      }
      Check(h + ea.size() + adArea.size() <= kBlock, "descriptors do not fit the entry");
    }

    uint8_t* d = icbSpace.At(entryLb);
    PutIcbTag(d, fileType, static_cast<uint16_t>(form | n.icbFlags));
    Put32(d + 36, 0xFFFFFFFF);  // uid
    Put32(d + 40, 0xFFFFFFFF);  // gid
    Put32(d + 44, 0x14A5);      // r-x for everybody
    Put16(d + 48, 1);
    Put64(d + 56, content.size());
    if (extended) {
      Put64(d + 64, content.size());
      Put64(d + 72, recordedBlocks);
      PutTimestamp(d + 80, n.modified);
      PutTimestamp(d + 92, n.modified);
      PutTimestamp(d + 104, n.created);
      PutTimestamp(d + 116, n.modified);
      PutAd16(d + 136, eaIcb);
      PutEntity(d + 168, "*korvo test");
      Put64(d + 200, ++uniqueId_);
      Put32(d + 208, static_cast<uint32_t>(ea.size()));
      Put32(d + 212, static_cast<uint32_t>(adArea.size()));
    } else {
      Put64(d + 64, recordedBlocks);
      PutTimestamp(d + 72, n.modified);
      PutTimestamp(d + 84, n.modified);
      PutTimestamp(d + 96, n.modified);
      PutAd16(d + 112, eaIcb);
      PutEntity(d + 128, "*korvo test");
      Put64(d + 160, ++uniqueId_);
      Put32(d + 168, static_cast<uint32_t>(ea.size()));
      Put32(d + 172, static_cast<uint32_t>(adArea.size()));
    }
    if (!ea.empty()) {
      std::memcpy(d + h, ea.data(), ea.size());
      Seal(d + h, kAttributeHeader, entryLb, 8, Version());
    }
    if (!adArea.empty()) std::memcpy(d + h + ea.size(), adArea.data(), adArea.size());
    Seal(d, extended ? kExtendedFileEntry : kFileEntry, entryLb,
         h + static_cast<uint32_t>(ea.size() + adArea.size()) - 16, Version());
  }

  // An attribute space: a header descriptor, then one File Times attribute with the creation
  // time.
  Bytes AttributeSpace(const Node& n, uint32_t location) {
    Bytes space(24 + 32, 0);
    Put32(space.data() + 16, 24 + 32);  // implementation attributes start after the others
    Put32(space.data() + 20, 24 + 32);
    uint8_t* a = space.data() + 24;
    Put32(a, 5);
    a[4] = 1;
    Put32(a + 8, 32);
    Put32(a + 12, 12);
    Put32(a + 16, n.timesExistence);
    PutTimestamp(a + 20, n.timesCreated);
    Seal(space.data(), kAttributeHeader, location, 8, Version());
    return space;
  }

  static Bytes EncodeAds(Ad form, const std::vector<Ad16>& ads, size_t from, size_t to) {
    Bytes out;
    for (size_t i = from; i < to; ++i) {
      const Ad16& a = ads[i];
      const size_t at = out.size();
      if (form == Ad::kShort) {
        out.resize(at + 8, 0);
        Put32(out.data() + at, a.length);
        Put32(out.data() + at + 4, a.lb);
      } else if (form == Ad::kLong) {
        out.resize(at + 16, 0);
        PutAd16(out.data() + at, a);
      } else {
        out.resize(at + 20, 0);
        Put32(out.data() + at, a.length);
        Put32(out.data() + at + 4, a.length & 0x3FFFFFFF);
        Put32(out.data() + at + 8, a.length & 0x3FFFFFFF);
        Put32(out.data() + at + 12, a.lb);
        Put16(out.data() + at + 16, a.ref);
      }
    }
    return out;
  }

  const Volume& v_;
  bool metadata_ = false;
  uint32_t icbRef_ = 0;
  Space physical_;
  Space metaSpace_;
  uint64_t uniqueId_ = 15;
  std::map<std::string, Spot> entries_;
  std::map<std::string, Spot> identifiers_;
};

}  // namespace

void Put16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
}

void Put32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

void Put64(uint8_t* p, uint64_t value) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint16_t Get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

uint16_t Crc16(const uint8_t* data, size_t length) {
  uint16_t crc = 0;
  for (size_t i = 0; i < length; ++i) {
    crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

void Seal(uint8_t* descriptor, uint16_t id, uint32_t location, uint32_t bodyLength,
          uint16_t version) {
  Put16(descriptor, id);
  Put16(descriptor + 2, version);
  Put16(descriptor + 6, 1);
  Put16(descriptor + 10, static_cast<uint16_t>(bodyLength));
  Put32(descriptor + 12, location);
  Reseal(descriptor);
}

void Reseal(uint8_t* descriptor) {
  Put16(descriptor + 8, Crc16(descriptor + 16, Get16(descriptor + 10)));
  unsigned sum = 0;
  for (int i = 0; i < 16; ++i) {
    if (i != 4) sum += descriptor[i];
  }
  descriptor[4] = static_cast<uint8_t>(sum);
}

Timestamp Time(int year, int month, int day, int hour, int minute, int second, int offsetMinutes,
               int centiseconds) {
  Timestamp t;
  t.typeAndZone = static_cast<uint16_t>(0x1000 | (offsetMinutes & 0x0FFF));
  t.year = static_cast<uint16_t>(year);
  t.month = static_cast<uint8_t>(month);
  t.day = static_cast<uint8_t>(day);
  t.hour = static_cast<uint8_t>(hour);
  t.minute = static_cast<uint8_t>(minute);
  t.second = static_cast<uint8_t>(second);
  t.centiseconds = static_cast<uint8_t>(centiseconds);
  return t;
}

void PutTimestamp(uint8_t* p, const Timestamp& t) {
  Put16(p, t.typeAndZone);
  Put16(p + 2, t.year);
  p[4] = t.month;
  p[5] = t.day;
  p[6] = t.hour;
  p[7] = t.minute;
  p[8] = t.second;
  p[9] = t.centiseconds;
  p[10] = t.hundredsOfMicroseconds;
  p[11] = t.microseconds;
}

Bytes Identifier(const std::string& utf8, bool force16) {
  const std::vector<uint32_t> cps = CodePoints(utf8);
  bool narrow = !force16;
  for (uint32_t cp : cps) narrow = narrow && cp < 0x100;
  Bytes out;
  out.push_back(narrow ? 8 : 16);
  for (uint32_t cp : cps) {
    if (narrow) {
      out.push_back(static_cast<uint8_t>(cp));
      continue;
    }
    auto unit = [&](uint32_t u) {
      out.push_back(static_cast<uint8_t>(u >> 8));
      out.push_back(static_cast<uint8_t>(u));
    };
    if (cp >= 0x10000) {
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

void PutDstring(uint8_t* field, size_t fieldLength, const std::string& utf8) {
  std::memset(field, 0, fieldLength);
  if (utf8.empty()) return;
  const Bytes id = Identifier(utf8);
  Check(id.size() < fieldLength, "dstring too long for its field");
  std::memcpy(field, id.data(), id.size());
  field[fieldLength - 1] = static_cast<uint8_t>(id.size());
}

Node File(const std::string& name, const std::string& content) {
  Node n;
  n.name = name;
  n.data.assign(content.begin(), content.end());
  return n;
}

Node Dir(const std::string& name, std::vector<Node> children) {
  Node n;
  n.name = name;
  n.directory = true;
  n.children = std::move(children);
  return n;
}

Layout Build(const Volume& volume) {
  return Builder(volume).Run();
}

Node SampleTree() {
  Node pieces = File("pieces.bin", "");
  for (uint32_t i = 0; i < 2 * kBlock + 100; ++i)
    pieces.data.push_back(static_cast<uint8_t>(i * 7));
  pieces.pieces = {{kBlock}, {kBlock}, {100}};
  Node embedded = File("embedded.txt", "inside the entry");
  embedded.ad = Ad::kEmbedded;
  return Dir("", {
                     File("readme.txt", "hello, disc\n"),
                     Dir("docs", {File("a.txt", "alpha"), Dir("empty", {}), File("zero", "")}),
                     pieces,
                     embedded,
                     File(u8"\u0436\u0443\u043a.txt", "beetle"),
                 });
}

bool WriteFuzzSeeds(const std::string& folder) {
  std::vector<std::pair<std::string, Volume>> seeds;
  Volume plain;
  plain.anchor = Anchor::kLast;
  plain.revision = 0x0102;
  plain.root = SampleTree();
  seeds.emplace_back("udf102_sample", plain);
  Volume meta = plain;
  meta.revision = 0x0250;
  meta.maps = Maps::kMetadata;
  meta.extendedEntries = true;
  Node chained = File("chained.bin", std::string(3 * kBlock, 'c'));
  chained.ad = Ad::kLong;
  chained.pieces = {{kBlock}, {kBlock}, {kBlock}};
  chained.inEntry = 1;
  chained.perExtent = 1;
  Node indirect = File("indirect.txt", "through an indirect entry");
  indirect.indirect = Indirect::kAfterStaleEntry;
  Node timed = File("timed.txt", "times");
  timed.extended = 0;
  timed.times = TimesAt::kFile;
  meta.root = Dir("", {chained, indirect, timed, Dir("sub", {File("x", "y")})});
  seeds.emplace_back("udf250_metadata", meta);
  Volume virt = plain;
  virt.revision = 0x0201;
  virt.maps = Maps::kVirtual;
  virt.throughPointer = true;
  Node ext = File("ext.bin", "extended descriptors");
  ext.ad = Ad::kExtended;
  Node inEntry = File("ea.txt", "attributes in the entry");
  inEntry.times = TimesAt::kEntry;
  virt.root = Dir("", {ext, inEntry});
  seeds.emplace_back("udf201_virtual", virt);
  // The fuzz entry point supplies blocks 0 to 18 itself.
  constexpr size_t kSkipped = 19 * kBlock;
  for (const auto& s : seeds) {
    const Layout l = Build(s.second);
    std::ofstream out(folder + "/" + s.first, std::ios::binary);
    out.write(reinterpret_cast<const char*>(l.image.data() + kSkipped),
              static_cast<std::streamsize>(l.image.size() - kSkipped));
    if (!out) return false;
  }
  return true;
}

}  // namespace udffix
