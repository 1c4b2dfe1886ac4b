/*
 * Turns the description of a UDF disc, a Volume with a tree of Nodes, into a complete image in
 * memory and a Layout that tells where its parts landed. Builder first writes the tree into
 * growing block spaces numbered from 0, then joins these into the partition, puts the volume
 * descriptors around it and translates the recorded positions into image blocks. A descriptor is
 * filled field by field and then closed by Seal, which needs its final bytes. The free functions
 * encode single fields, names and times and can reseal a descriptor that was changed afterwards.
 * WriteFuzzSeeds runs the whole path for several volumes and saves the results.
 */
#include "support/udf_builder.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "base/byte_reader.h"
#include "media/iso9660_format.h"
#include "media/udf_format.h"

namespace udffix {

namespace {

using namespace IsoFs;

// The offset where an entry's variable part starts is also the size of its fixed part; CRC lengths
// and the room left in a block are counted from it.
constexpr uint32_t kFileEntryFixed = kFileEntryLayout.extendedAttributes;
constexpr uint32_t kExtendedFileEntryFixed = kExtendedFileEntryLayout.extendedAttributes;
// Bytes after the tag that the CRC of a volume descriptor covers.
constexpr uint32_t kVdsBody = kVdsDescriptorBytes - kTagBytes;

// A failed check means that the described volume cannot be laid out as asked, so the build ends
// with an exception and returns no image.
void Check(bool condition, const char* what) {
  if (!condition) throw std::logic_error(what);
}

// Code points of a UTF-8 text (well-formed input only).
std::vector<uint32_t> CodePoints(const std::string& utf8) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < utf8.size();) {
    const uint8_t b = static_cast<uint8_t>(utf8[i]);
    // The lead byte tells how many continuation bytes follow, each adding six bits. D0 B6 has one:
    // 0xD0 & 0x1F is 0x10, and (0x10 << 6) | 0x36 gives 0x436.
    int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    uint32_t cp = extra == 0 ? b : extra == 1 ? b & 0x1F : extra == 2 ? b & 0x0F : b & 0x07;
    for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<uint8_t>(utf8[i + k]) & 0x3F);
    out.push_back(cp);
    i += 1 + extra;
  }
  return out;
}

// The field is cleared first, so a short identifier ends in zeros. The 16-bit suffix carries a UDF
// revision where the caller gives one, such as 0x0250.
void PutEntity(ByteWriter& w, uint64_t at, const char* id, uint16_t suffix16 = 0) {
  w.Fill(at, 0, kEntityBytes);
  w.Bytes(at + kEntityIdentifier, id, std::strlen(id));
  w.Le16(at + kEntitySuffix, suffix16);
}

// The one character set UDF names.
void PutCharset(ByteWriter& w, uint64_t at) {
  w.U8(at + kCharsetType, 0);
  w.Bytes(at + kCharsetInformation, kOstaCompressedUnicode, sizeof kOstaCompressedUnicode - 1);
}

// A growing run of blocks addressed by logical block numbers from 0.
struct Space {
  Bytes bytes;
  // Returns the number of the first new block; the new blocks are zeroed. A request for 0 blocks
  // still takes one, so an empty piece gets an address of its own. The resize may move the bytes,
  // so a pointer from At must not be used after a later Alloc on the same space.
  uint32_t Alloc(uint32_t blocks) {
    const uint32_t lb = static_cast<uint32_t>(bytes.size() / kBlock);
    bytes.resize(bytes.size() + uint64_t{blocks == 0 ? 1 : blocks} * kBlock, 0);
    return lb;
  }
  uint8_t* At(uint32_t lb) { return bytes.data() + uint64_t{lb} * kBlock; }
  uint32_t Blocks() const { return static_cast<uint32_t>(bytes.size() / kBlock); }
};

// The content of a long allocation descriptor: an extent's length, its first block, and in ref the
// index of the partition map by which that block number is read. EncodeAds drops ref for the short
// form.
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

// Holds the state of one build. The spaces, the unique ids and the recorded spots only grow, so a
// Builder is good for one Run; Build makes a fresh one per volume. The Volume is held by reference
// and must outlive it.
class Builder {
 public:
  explicit Builder(const Volume& v) : v_(v) {
    metadata_ = v.maps == Maps::kMetadata;
    // This is the index of the map that control blocks are addressed through. Virtual and metadata
    // volumes list the plain partition as map 0 and their own as map 1; the other kinds use map 0.
    icbRef_ = (v.maps == Maps::kVirtual || v.maps == Maps::kMetadata) ? 1 : 0;
    // The metadata and mirror files' entries sit at the partition's first two blocks.
    if (metadata_) physical_.Alloc(2);
  }

  // The order matters: the tree comes first because the file set names the root's control block,
  // the metadata partition is appended once its size is known, and the table of a virtual volume
  // comes last. The image is allocated only when the partition has its final size.
  Layout Run() {
    // Reserved before the tree, so the file set is the first block of the metadata partition, or
    // of the physical one when there is no metadata partition. It is filled after WriteNode has
    // returned the root's ICB.
    const uint32_t fileSetLb = IcbSpace().Alloc(1);
    // A copy, so that the root can be made a directory whatever the description says, without
    // changing the caller's Volume.
    Node root = v_.root;
    root.directory = true;
    const Ad16 rootIcb = WriteNode(root, nullptr, "");
    WriteFileSet(fileSetLb, rootIcb);

    // The metadata partition follows everything else of the physical partition.
    uint32_t metadataLb = 0;
    if (metadata_) {
      metadataLb = physical_.Blocks();
      // With 9 metadata blocks and a gap of 2, split_ is 4: blocks 0 to 3 are copied, two filler
      // blocks follow, then blocks 4 to 8. WriteMetadataFile and Physical both read split_, so it
      // has to be set before either runs.
      const uint32_t metaBlocks = metaSpace_.Blocks();
      // With a gap, the metadata file is two extents: its first half, the gap (0xEE), the rest.
      split_ = v_.metadataGap > 0 ? metaBlocks / 2 : metaBlocks;
      physical_.bytes.insert(physical_.bytes.end(), metaSpace_.bytes.begin(),
                             metaSpace_.bytes.begin() + uint64_t{split_} * kBlock);
      physical_.bytes.insert(physical_.bytes.end(), uint64_t{v_.metadataGap} * kBlock, 0xEE);
      physical_.bytes.insert(physical_.bytes.end(),
                             metaSpace_.bytes.begin() + uint64_t{split_} * kBlock,
                             metaSpace_.bytes.end());
      // The metadata file and its mirror get separate entries that describe the same extents, so
      // with one entry damaged the blocks can still be found through the other.
      for (uint32_t k = 0; k < 2; ++k) {
        WriteMetadataFile(k, 250 + k, metadataLb, metaBlocks);
      }
    }

    // A virtual volume's allocation table closes the partition: its entry is the last block
    // written (before the anchor, Anchor::kLast).
    uint32_t vatLb = 0;
    if (v_.maps == Maps::kVirtual) {
      // The block is allocated before the table is written, so an identity table also has an entry
      // for the block it lives in.
      vatLb = physical_.Alloc(1);
      WriteVat(vatLb);
    }

    Layout out;
    // The partition starts right behind an anchor at block 256. Otherwise it starts at block 32,
    // behind the descriptor sequence, which ends at block 30 at the latest.
    const uint32_t system = v_.anchor == Anchor::kAt256 ? 257 : 32;
    const uint32_t partitionBlocks = physical_.Blocks();
    uint32_t total = system + partitionBlocks;
    // The anchor needs room behind the partition. One block makes it the last; 257 blocks put it
    // at total - 257, which is 256 before the last block, total - 1.
    if (v_.anchor == Anchor::kLast) total += 1;
    if (v_.anchor == Anchor::kLastMinus256) total += 257;
    out.image.assign(uint64_t{total} * kBlock, 0);
    out.partitionStart = system;
    out.metadataStart = system + metadataLb;
    out.metadataEntry = system;
    std::memcpy(out.At(system), physical_.bytes.data(), physical_.bytes.size());

    WriteRecognition(out);
    if (v_.maps == Maps::kSparable) {
      // Two copies of the sparing table, at the blocks that WriteLogicalVolume names in the
      // sparable map. Their four entries hold 0xFFFFFFFF, which marks them as unused, so no packet
      // is moved elsewhere.
      for (uint32_t block : {100u, 101u}) {
        uint8_t* d = out.At(block);
        ByteWriter w(d, kBlock);
        PutEntity(w, kSparingIdentifier, kSparingTableId, 0x0201);
        w.Le16(kSparingEntryCount, 4);
        w.Le32(kSparingSequenceNumber, 1);
        for (uint32_t e = 0; e < 4; ++e)
          w.Le32(kSparingEntries + e * kSparingEntryBytes, 0xFFFFFFFF);
        Seal(d, 0, block, kSparingEntries + 4 * kSparingEntryBytes - kTagBytes, Version());
      }
    }
    // WriteSequence comes before WriteAnchor because it sets sequenceStart and returns the extent
    // length, and the anchor records both.
    const uint32_t seqBlocks = WriteSequence(out, system, partitionBlocks, fileSetLb);
    WriteAnchor(out, total, seqBlocks);
    out.fileSetBlock = Physical(out, IcbSpaceId(), fileSetLb);
    if (v_.maps == Maps::kVirtual) out.vatBlock = out.partitionStart + vatLb;

    // Positions were noted as blocks within a space while the tree was written. They can be
    // translated only now that the partition start, the metadata start and the split are settled.
    for (const auto& e : entries_)
      out.entryBlock[e.first] = Physical(out, e.second.space, e.second.lb);
    for (const auto& f : identifiers_) {
      out.identifierOffset[f.first] =
          uint64_t{Physical(out, f.second.space, f.second.lb)} * kBlock + f.second.offset;
    }
    return out;
  }

 private:
  // The recognition sequence, after an ISO 9660 primary volume and its terminator if asked for.
  void WriteRecognition(Layout& out) {
    // Without an ISO 9660 volume the three UDF descriptors take blocks 16 to 18. With one, its
    // primary and terminator take 16 and 17 and the three move to 18 to 20. The ISO root directory
    // at block 23 lies between them and the sequence at 24.
    uint32_t vrs = 16;
    if (v_.isoPrimary) {
      WriteIsoPrimary(out, 16, 23);
      WriteStandard(out.At(17), 255, "CD001");
      vrs = 18;
    }
    WriteStandard(out.At(vrs), 0, "BEA01");
    // The NSR name, the partition contents identifier and the tag version change together at
    // revision 2.00; WritePartition and Version test the same limit.
    WriteStandard(out.At(vrs + 1), 0, v_.revision < 0x0200 ? "NSR02" : "NSR03");
    WriteStandard(out.At(vrs + 2), 0, "TEA01");
  }

  // The main descriptor sequence at block 24; returns the blocks the anchor names.
  uint32_t WriteSequence(Layout& out, uint32_t system, uint32_t partitionBlocks,
                         uint32_t fileSetLb) {
    const uint32_t seq = 24;
    out.sequenceStart = seq;
    // In the plain case blocks 24 to 27 hold the primary, partition, logical volume and
    // terminating descriptors, and the anchor names 4 blocks. Through a pointer the anchor names
    // 24 and 25, and the pointer in 25 leads to three blocks from 28 on.
    uint32_t seqBlocks = 4;
    WritePrimary(out.At(seq), seq);
    uint32_t next = seq + 1;
    if (v_.throughPointer) {
      seqBlocks = 2;
      next = 28;
      uint8_t* d = out.At(seq + 1);
      ByteWriter w(d, kBlock);
      w.Le32(kPointerSequenceNumber, 2);
      w.Le32(kPointerNextSequence + kExtentAdLength, 3 * kBlock);
      w.Le32(kPointerNextSequence + kExtentAdLocation, next);
      Seal(d, kTagPointer, seq + 1, kVdsBody, Version());
    }
    WritePartition(out.At(next), next, system, partitionBlocks);
    out.logicalVolumeBlock = next + 1;
    WriteLogicalVolume(out.At(next + 1), next + 1, fileSetLb);
    Seal(out.At(next + 2), kTagTerminating, next + 2, kVdsBody, Version());
    return seqBlocks;
  }

  // The anchor where the volume asks for it, naming the sequence at block 24.
  void WriteAnchor(Layout& out, uint32_t total, uint32_t seqBlocks) {
    const uint32_t seq = out.sequenceStart;
    // Stays 0 when no anchor is asked for; the Layout then reports block 0, although nothing was
    // written there.
    uint32_t anchor = 0;
    if (v_.anchor == Anchor::kAt256) anchor = 256;
    if (v_.anchor == Anchor::kLast) anchor = total - 1;
    if (v_.anchor == Anchor::kLastMinus256) anchor = total - 257;
    if (v_.anchor != Anchor::kNone) {
      uint8_t* d = out.At(anchor);
      ByteWriter w(d, kBlock);
      // The main and the reserve extent name the same blocks, so there is a single copy of the
      // sequence, and a change to it shows through both.
      for (uint32_t extent : {kAnchorMainSequence, kAnchorReserveSequence}) {
        w.Le32(extent + kExtentAdLength, seqBlocks * kBlock);
        w.Le32(extent + kExtentAdLocation, seq);
      }
      Seal(d, kTagAnchor, anchor, kVdsBody, Version());
    }
    out.anchorBlock = anchor;
  }

  uint16_t Version() const { return v_.revision < 0x0200 ? 2 : 3; }
  // The space that holds the file set, the entries, the directories and the allocation extents. It
  // is the metadata partition where the volume has one, else the physical partition.
  Space& IcbSpace() { return metadata_ ? metaSpace_ : physical_; }
  int IcbSpaceId() const { return metadata_ ? 1 : 0; }

  // Turns a block of a space into a block of the image. With metadataStart 60, split_ 4 and a gap
  // of 2, metadata block 3 is image block 63 and block 4 is 66, as the gap lies between them.
  uint32_t Physical(const Layout& out, int space, uint32_t lb) const {
    if (space == 1) return out.metadataStart + lb + (lb >= split_ ? v_.metadataGap : 0);
    return out.partitionStart + lb;
  }

  // Copies kVdStandardIdBytes characters without looking for a terminator, so id must be at least
  // that long. ISO 9660 and UDF recognition descriptors share this head.
  static void WriteStandard(uint8_t* d, uint8_t type, const char* id) {
    ByteWriter w(d, kIsoDescriptorBytes);
    w.U8(kVdType, type);
    w.Bytes(kVdStandardId, id, kVdStandardIdBytes);
    w.U8(kVdVersion, 1);
  }

  // A primary volume with an empty root directory at `rootBlock`.
  void WriteIsoPrimary(Layout& out, uint32_t block, uint32_t rootBlock) {
    uint8_t* d = out.At(block);
    WriteStandard(d, kVdTypePrimary, "CD001");
    ByteWriter w(d, kIsoDescriptorBytes);
    // ISO 9660 pads text fields with spaces, not with the zeros the image starts with.
    w.Fill(kVdVolumeId, ' ', kVdVolumeIdBytes);
    w.Bytes(kVdVolumeId, "ISOLABEL", 8);
    // The same record is needed three times: in the volume descriptor, and as the entries for the
    // directory itself and its parent. They name the same block because the root is its own
    // parent. ISO 9660 stores the numbers in both byte orders.
    auto record = [&](ByteWriter& r, uint64_t at, uint8_t id) {
      r.U8(at + kDrLength, kDrMinLength);
      r.Le32(at + kDrLocationLe, rootBlock);
      r.Be32(at + kDrLocationBe, rootBlock);
      r.Le32(at + kDrDataLengthLe, kBlock);
      r.Be32(at + kDrDataLengthBe, kBlock);
      r.U8(at + kDrRecordingDate + kDate7Year, 121);  // 2021
      r.U8(at + kDrRecordingDate + kDate7Month, 1);
      r.U8(at + kDrRecordingDate + kDate7Day, 1);
      r.U8(at + kDrFlags, kDrFlagDirectory);
      r.U8(at + kDrVolumeSequence, 1);
      r.U8(at + kDrIdentifierLength, 1);
      r.U8(at + kDrIdentifier, id);
    };
    record(w, kVdRootRecord, kDrIdSelf);
    ByteWriter dir(out.At(rootBlock), kBlock);
    record(dir, 0, kDrIdSelf);
    record(dir, kDrMinLength, kDrIdParent);
  }

  // Like the other volume descriptors, it relies on the image being zeroed, so fields not set here
  // read as 0. location is the descriptor's own image block, which the tag repeats.
  void WritePrimary(uint8_t* d, uint32_t location) {
    ByteWriter w(d, kBlock);
    w.Le32(kVdsSequenceNumber, 1);
    PutDstring(w, kPvdVolumeId, kPvdVolumeIdBytes, v_.volumeId);
    w.Le16(kPvdVolumeSequenceNumber, 1);
    w.Le16(kPvdMaxVolumeSequenceNumber, 1);
    w.Le16(kPvdInterchangeLevel, 2);
    w.Le16(kPvdMaxInterchangeLevel, 2);
    w.Le32(kPvdCharsetList, 1);
    w.Le32(kPvdMaxCharsetList, 1);
    PutDstring(w, kPvdVolumeSetId, kPvdVolumeSetIdBytes, "VOLUMESET");
    PutTimestamp(w, kPvdRecordingTime, v_.recorded);
    PutEntity(w, kPvdImplementationId, "*korvo test");
    Seal(d, kTagPrimary, location, kVdsBody, Version());
  }

  // start is an image block and blocks the partition's full length, including the metadata or the
  // allocation table at its end. The partition number 0 is the one that the maps in
  // WriteLogicalVolume refer to.
  void WritePartition(uint8_t* d, uint32_t location, uint32_t start, uint32_t blocks) {
    ByteWriter w(d, kBlock);
    w.Le32(kVdsSequenceNumber, 2);
    w.Le16(kPdFlags, 1);
    w.Le16(kPdPartitionNumber, 0);
    PutEntity(w, kPdContents, v_.revision < 0x0200 ? "+NSR02" : "+NSR03");
    w.Le32(kPdAccessType, 1);  // read-only
    w.Le32(kPdStart, start);
    w.Le32(kPdLength, blocks);
    PutEntity(w, kPdImplementationId, "*korvo test");
    Seal(d, kTagPartition, location, kPdBytes - kTagBytes, Version());
  }

  // The order of the partition maps gives them their index, and the descriptors' partition
  // references use that index. A sparable volume has its sparing map alone; the other kinds start
  // with the plain map and may add a second one. icbRef_ has to agree with this order.
  void WriteLogicalVolume(uint8_t* d, uint32_t location, uint32_t fileSetLb) {
    ByteWriter w(d, kBlock);
    w.Le32(kVdsSequenceNumber, 3);
    PutCharset(w, kLvdCharset);
    PutDstring(w, kLvdVolumeId, kLvdVolumeIdBytes, v_.logicalVolumeId);
    // The declared size comes from the description alone; the layout keeps to kBlock, so the two
    // can be made to disagree.
    w.Le32(kLvdBlockSize, v_.logicalBlockSize);
    PutEntity(w, kLvdDomainId, "*OSTA UDF Compliant", v_.revision);
    PutAd16(w, kLvdFileSetLocation, {kBlock, fileSetLb, static_cast<uint16_t>(icbRef_)});
    const uint64_t first = kLvdMapTable;
    uint32_t length = kMap1MinBytes;
    uint32_t count = 1;
    if (v_.maps == Maps::kSparable) {
      w.U8(first + kMapType, kMapTypeIdentified);
      w.U8(first + kMapLength, kMap2MinBytes);
      PutEntity(w, first + kMap2Entity, kMapSparablePartition, 0x0201);
      w.Le16(first + kMap2VolumeSequenceNumber, 1);
      w.Le16(first + kMap2PartitionNumber, 0);
      w.Le16(first + kMap2PacketLength, 32);
      w.U8(first + kMap2SparingTables, 2);
      w.Le32(first + kMap2SparingTableSize, kSparingEntries + 4 * kSparingEntryBytes);
      w.Le32(first + kMap2SparingLocations, 100);
      w.Le32(first + kMap2SparingLocations + 4, 101);
      w.Le32(kLvdMapTableLength, kMap2MinBytes);
      w.Le32(kLvdMapCount, 1);
      PutEntity(w, kLvdImplementationId, "*korvo test");
      Seal(d, kTagLogicalVolume, location, kLvdMapTable + kMap2MinBytes - kTagBytes, Version());
      return;
    }
    w.U8(first + kMapType, kMapTypePhysical);
    w.U8(first + kMapLength, kMap1MinBytes);
    w.Le16(first + kMap1VolumeSequenceNumber, 1);
    w.Le16(first + kMap1PartitionNumber, 0);
    const uint64_t second = first + kMap1MinBytes;
    if (v_.maps != Maps::kPhysical) {
      w.U8(second + kMapType, kMapTypeIdentified);
      w.U8(second + kMapLength, kMap2MinBytes);
      const char* id = v_.maps == Maps::kVirtual    ? kMapVirtualPartition
                       : v_.maps == Maps::kMetadata ? kMapMetadataPartition
                                                    : "*UDF Sparable Partition";
      PutEntity(w, second + kMap2Entity, id, 0x0250);
      w.Le16(second + kMap2VolumeSequenceNumber, 1);
      w.Le16(second + kMap2PartitionNumber, 0);
      if (v_.maps == Maps::kMetadata) {
        // Blocks 0 and 1 of the partition are the ones the constructor reserved for the metadata
        // file's entry and its mirror, in this order.
        w.Le32(second + kMap2MetadataLocation, 0);
        w.Le32(second + kMap2MirrorLocation, 1);
        w.Le32(second + kMap2BitmapLocation, 0xFFFFFFFF);  // no bitmap file
        w.Le32(second + kMap2AllocationUnit, 32);
        w.Le16(second + kMap2AlignmentUnit, 1);
      } else if (v_.maps == Maps::kPhysicalThenSparable) {
        w.Le16(second + kMap2PacketLength, 32);
        w.U8(second + kMap2SparingTables, 1);
        w.Le32(second + kMap2SparingTableSize, 1);
        w.Le32(second + kMap2SparingLocations, 0);
      }
      // The table length, the map count and the CRC length all have to cover the second map; a CRC
      // that ended after the first would leave it unprotected.
      length += kMap2MinBytes;
      count = 2;
    }
    w.Le32(kLvdMapTableLength, length);
    w.Le32(kLvdMapCount, count);
    PutEntity(w, kLvdImplementationId, "*korvo test");
    Seal(d, kTagLogicalVolume, location, kLvdMapTable + length - kTagBytes, Version());
  }

  // lb is a block number within the ICB space, and the tag records that number, not the image
  // block. The same holds for the other descriptors inside the partition, while volume descriptors
  // record image blocks.
  void WriteFileSet(uint32_t lb, const Ad16& root) {
    uint8_t* d = IcbSpace().At(lb);
    ByteWriter w(d, kBlock);
    PutTimestamp(w, kFsdRecordingTime, v_.recorded);
    w.Le16(kFsdInterchangeLevel, 3);
    w.Le16(kFsdMaxInterchangeLevel, 3);
    w.Le32(kFsdCharsetList, 1);
    w.Le32(kFsdMaxCharsetList, 1);
    PutCharset(w, kFsdVolumeIdCharset);
    PutDstring(w, kFsdVolumeId, kFsdVolumeIdBytes, v_.fileSetLogicalVolumeId);
    PutCharset(w, kFsdFileSetCharset);
    PutDstring(w, kFsdFileSetId, kFsdFileSetIdBytes, v_.fileSetId);
    PutAd16(w, kFsdRootIcb, root);
    PutEntity(w, kFsdDomainId, "*OSTA UDF Compliant", v_.revision);
    Seal(d, kTagFileSet, lb, kVdsBody, Version());
  }

  static void PutAd16(ByteWriter& w, uint64_t at, const Ad16& ad) {
    w.Le32(at + kLongAdLength, ad.length);
    w.Le32(at + kLongAdBlock, ad.lb);
    w.Le16(at + kLongAdPartition, ad.ref);
  }

  // The low bits of flags say what follows the entry's fixed part: short, long or extended
  // descriptors, or the content itself. A reader uses them to choose how to decode the area.
  static void PutIcbTag(ByteWriter& w, int fileType, uint16_t flags) {
    w.Le16(kIcbStrategy, 4);
    w.Le16(kIcbMaxEntries, 1);
    w.U8(kIcbFileType, static_cast<uint8_t>(fileType));
    w.Le16(kIcbFlags, flags);
  }

  // The virtual allocation table at physical lb `lb`, the partition's last block: an entry with
  // its data embedded, of file type 248 with a header from revision 2.00 on, else of type 0 and
  // closed by its identifier. Its entries map each block of the partition to itself unless the
  // volume gives them.
  void WriteVat(uint32_t lb) {
    std::vector<uint32_t> entries = v_.vat;
    if (entries.empty()) {
      // With the identity table a virtual block number equals the physical one, so the tree can be
      // written into the physical space with ordinary block numbers.
      for (uint32_t k = 0; k < physical_.Blocks(); ++k) entries.push_back(k);
    }
    Bytes data;
    const bool headed = v_.revision >= 0x0200;
    if (headed) {
      data.assign(kVatHeaderFixed, 0);
      ByteWriter h(data.data(), data.size());
      // A negative vatHeaderLength asks for the true header size. Another value is stored as
      // given, while the entries still start at kVatHeaderFixed.
      h.Le16(kVatHeaderLength,
             static_cast<uint16_t>(v_.vatHeaderLength >= 0 ? v_.vatHeaderLength
                                                           : int{kVatHeaderFixed}));
      h.Le32(kVatPreviousIcb, 0xFFFFFFFF);
    }
    for (uint32_t e : entries) {
      for (uint32_t b = 0; b < 4; ++b) data.push_back(static_cast<uint8_t>(e >> (8 * b)));
    }
    // For revision 1.50, a partition of 10 blocks gives 40 bytes of entries and then the trailer,
    // which names the table and ends in 0xFFFFFFFF for no previous one.
    if (!headed) {
      const size_t at = data.size();
      data.resize(at + kVat150TrailerBytes, 0);
      ByteWriter t(data.data(), data.size());
      PutEntity(t, at, kVat150Identifier, 0x0150);
      t.Le32(at + kEntityBytes, 0xFFFFFFFF);
    }
    uint8_t* d = physical_.At(lb);
    ByteWriter w(d, kBlock);
    PutIcbTag(w, headed ? kFileTypeVirtualAllocationTable : int{kFileTypeUnspecified},
              kUdfEmbedded);
    w.Le64(kEntryInformationLength, data.size());
    w.Le32(kFileEntryLayout.allocationDescriptorsLength, static_cast<uint32_t>(data.size()));
    // The table is embedded in its own entry, so entries and fixed part must share one block; a
    // larger partition ends the build here.
    if (kFileEntryFixed + data.size() > kBlock) throw std::runtime_error("VAT beyond one block");
    w.Bytes(kFileEntryFixed, data.data(), data.size());
    Seal(d, kTagFileEntry, lb, kFileEntryFixed + static_cast<uint32_t>(data.size()) - kTagBytes,
         Version());
  }

  // The metadata file (k 0) or its mirror (k 1): an entry at physical lb k whose one short
  // descriptor covers the metadata partition.
  void WriteMetadataFile(uint32_t k, int fileType, uint32_t start, uint32_t blocks) {
    uint8_t* d = physical_.At(k);
    ByteWriter w(d, kBlock);
    const bool extended = v_.extendedEntries;
    const EntryLayout& layout = extended ? kExtendedFileEntryLayout : kFileEntryLayout;
    const uint32_t h = layout.extendedAttributes;
    PutIcbTag(w, fileType, kUdfShortAd);
    w.Le64(kEntryInformationLength, uint64_t{blocks} * kBlock);
    // For 9 blocks split at 4 with a gap of 2 and start 20, the first descriptor covers 4 blocks
    // at 20 and the second 5 blocks at 26. Positions count from the start of the partition, not of
    // the image.
    const uint32_t pieces = split_ < blocks ? 2 : 1;
    w.Le32(layout.allocationDescriptorsLength, pieces * kShortAdBytes);
    w.Le32(h + kShortAdLength, split_ * kBlock);
    w.Le32(h + kShortAdPosition, start);
    if (pieces == 2) {
      w.Le32(h + kShortAdBytes + kShortAdLength, (blocks - split_) * kBlock);
      w.Le32(h + kShortAdBytes + kShortAdPosition, start + split_ + v_.metadataGap);
    }
    Seal(d, extended ? kTagExtendedFileEntry : kTagFileEntry, k,
         h + pieces * kShortAdBytes - kTagBytes, Version());
  }

  // Allocates room for the node's control block chain; returns the ICB the parent names and the
  // block (in the ICB space) of the entry itself.
  Ad16 ReserveIcb(const Node& n, uint32_t* entryLb) {
    // The returned ICB and *entryLb differ when the node is reached indirectly: the parent names
    // the start of the chain, while the node's content is written at *entryLb.
    Space& s = IcbSpace();
    const uint16_t ref = static_cast<uint16_t>(icbRef_);
    if (n.indirect == Indirect::kNone) {
      *entryLb = s.Alloc(1);
      return {kBlock, *entryLb, ref};
    }
    if (n.indirect == Indirect::kDirect) {
      const uint32_t ie = s.Alloc(1);
      *entryLb = s.Alloc(1);
      // The indirect entry takes the first of the two blocks and points to the second, so a reader
      // has to follow one step before it finds the file.
      WriteIndirect(ie, *entryLb);
      return {kBlock, ie, ref};
    }
    // A stale entry (an empty file) that the indirect entry after it supersedes.
    const uint32_t stale = s.Alloc(2);
    *entryLb = s.Alloc(1);
    // The pointer is taken after the last Alloc of this method, as an earlier one could be left
    // dangling. WriteIndirect allocates nothing.
    uint8_t* d = s.At(stale);
    ByteWriter w(d, kBlock);
    PutIcbTag(w, kFileTypeFile, 0);
    Seal(d, kTagFileEntry, stale, kFileEntryFixed - kTagBytes, Version());
    WriteIndirect(stale + 1, *entryLb);
    // The ICB extent spans two blocks, the stale entry and the indirect one behind it, so a reader
    // must look past the first block to find the current entry.
    return {2 * kBlock, stale, ref};
  }

  void WriteIndirect(uint32_t lb, uint32_t target) {
    uint8_t* d = IcbSpace().At(lb);
    ByteWriter w(d, kBlock);
    PutIcbTag(w, kFileTypeIndirect, 0);
    PutAd16(w, kIndirectIcb, {kBlock, target, static_cast<uint16_t>(icbRef_)});
    Seal(d, kTagIndirectEntry, lb, kIndirectBytes - kTagBytes, Version());
  }

  // Writes a node and everything below it; returns the ICB that names it.
  Ad16 WriteNode(const Node& n, const Ad16* parent, const std::string& path) {
    uint32_t entryLb = 0;
    // The control block is reserved before the children are written, because a child directory's
    // parent identifier names it.
    const Ad16 icb = ReserveIcb(n, &entryLb);
    // Keys are paths from the root without a leading slash, "" being the root itself. Of two
    // siblings with the same name, the later one is kept.
    entries_[path] = {IcbSpaceId(), entryLb, 0};
    Bytes content = n.data;
    std::vector<std::pair<std::string, uint32_t>> fidOffsets;  // child path, offset in content
    if (n.directory) {
      std::vector<Ad16> childIcbs;
      // The children are written first, since the identifiers below carry their ICBs. childIcbs
      // keeps the order of n.children, and the second loop relies on that index.
      for (const Node& c : n.children) {
        std::string childPath = path.empty() ? c.name : path + "/" + c.name;
        childIcbs.push_back(WriteNode(c, &icb, childPath));
      }
      content.clear();
      // A directory's content starts with the identifier of its parent, which has no name. The
      // root has no parent and names itself.
      AppendFid(&content, kFidDirectory | kFidParent, Bytes{}, parent != nullptr ? *parent : icb);
      for (size_t i = 0; i < n.children.size(); ++i) {
        const Node& c = n.children[i];
        const std::string childPath = path.empty() ? c.name : path + "/" + c.name;
        fidOffsets.emplace_back(childPath, static_cast<uint32_t>(content.size()));
        // Raw identifier bytes win over the name, which allows forms that Identifier would not
        // produce. With both empty, the descriptor gets no identifier bytes at all, not even a
        // compression byte.
        const Bytes id = !c.identifier.empty() ? c.identifier : Identifier(c.name);
        const uint8_t characteristics =
            static_cast<uint8_t>((c.directory ? kFidDirectory : 0) | c.characteristics);
        AppendFid(&content, characteristics, c.name.empty() && c.identifier.empty() ? Bytes{} : id,
                  childIcbs[i]);
      }
    }
    WriteEntry(n, entryLb, content, fidOffsets);
    return icb;
  }

  static void AppendFid(Bytes* content, uint8_t characteristics, const Bytes& id, const Ad16& icb) {
    const size_t start = content->size();
    // Lengths are rounded up to a multiple of 4. With 38 fixed bytes and the 11 identifier bytes
    // of "readme.txt", 49 + 3 is 52, which is already a multiple, so 3 bytes of padding follow.
    const size_t length = (kFidFixedBytes + id.size() + 3) & ~size_t{3};
    content->resize(start + length, 0);
    ByteWriter w(content->data() + start, length);
    w.Le16(kFidVersion, 1);
    w.U8(kFidCharacteristics, characteristics);
    // The length field is one byte, so an identifier can have at most 255 bytes.
    w.U8(kFidIdentifierLength, static_cast<uint8_t>(id.size()));
    PutAd16(w, kFidIcb, icb);
    w.Le16(kFidImplementationUseLength, 0);
    w.Bytes(kFidImplementationUse, id.data(), id.size());
    // Sealed once the directory's location is known.
  }

  // Seals the file identifier descriptors of a directory's content.
  void SealFids(uint8_t* content, uint32_t size, uint32_t lb) {
    // Steps from descriptor to descriptor by their own lengths, computed as in AppendFid. The walk
    // starts at the first byte of content, so a directory cut into pieces must be cut between
    // descriptors.
    for (uint32_t at = 0; at + kFidFixedBytes <= size;) {
      uint8_t* d = content + at;
      ByteReader fid(d, kFidFixedBytes);
      const uint32_t length = (kFidFixedBytes + fid.Le16(kFidImplementationUseLength) +
                               fid.U8(kFidIdentifierLength) + 3) &
                              ~3u;
      // A descriptor may cross into the next block; its tag names the block in which it starts.
      // With at = kBlock + 40 that is lb + 1.
      Seal(d, kTagFileIdentifier, lb + at / kBlock, length - kTagBytes, Version());
      at += length;
    }
  }

  // Fills the block reserved for the node. Attribute and data blocks are allocated on the way and
  // the entry is written last, when its descriptors and lengths are known.
  void WriteEntry(const Node& n, uint32_t entryLb, Bytes content,
                  const std::vector<std::pair<std::string, uint32_t>>& fidOffsets) {
    // A negative value follows the volume's setting, 1 asks for an extended entry and 0 for a
    // plain one.
    const bool extended = n.extended < 0 ? v_.extendedEntries : n.extended == 1;
    const EntryLayout& layout = extended ? kExtendedFileEntryLayout : kFileEntryLayout;
    const uint32_t h = layout.extendedAttributes;
    const int fileType = n.fileType >= 0 ? n.fileType
                         : n.directory   ? kFileTypeDirectory
                                         : kFileTypeFile;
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
      ByteWriter w(d, kBlock);
      // Either the block holds the bare attribute space, or it holds a file entry of its own with
      // the space embedded. The node's entry points to it in the same way in both cases.
      if (n.times == TimesAt::kBlock) {
        w.Bytes(0, space.data(), space.size());
      } else {
        PutIcbTag(w, kFileTypeExtendedAttributes, kUdfEmbedded);
        w.Le64(kEntryInformationLength, space.size());
        w.Le32(kFileEntryLayout.allocationDescriptorsLength, static_cast<uint32_t>(space.size()));
        w.Bytes(kFileEntryFixed, space.data(), space.size());
        Seal(d, kTagFileEntry, lb,
             kFileEntryFixed + static_cast<uint32_t>(space.size()) - kTagBytes, Version());
      }
      eaIcb = {kBlock, lb, ref};
    }

    // Allocation descriptors.
    const uint16_t form = n.ad == Ad::kShort      ? kUdfShortAd
                          : n.ad == Ad::kLong     ? kUdfLongAd
                          : n.ad == Ad::kExtended ? kUdfExtendedAd
                                                  : kUdfEmbedded;
    Bytes adArea;
    std::vector<Ad16> ads;
    uint32_t recordedBlocks = 0;
    if (n.ad == Ad::kEmbedded) {
      adArea = content;
      // Content shares the block with the fixed part and the attributes, so adding attributes to a
      // node leaves less room for embedding.
      Check(h + ea.size() + adArea.size() <= kBlock, "embedded content does not fit its entry");
      if (n.directory) {
        SealFids(adArea.data(), static_cast<uint32_t>(adArea.size()), entryLb);
      }
      for (const auto& f : fidOffsets) {
        // Embedded content starts behind the fixed part and the attributes, so both sizes are
        // added to the offset within the directory.
        identifiers_[f.first] = {IcbSpaceId(), entryLb,
                                 h + static_cast<uint32_t>(ea.size()) + f.second};
      }
    } else if (!content.empty()) {
      // Short descriptors name blocks of the entry's own partition; long and extended ones put
      // a file's data in the physical partition.
      const bool inIcbSpace = n.directory || n.ad == Ad::kShort;
      // In a metadata volume, short descriptors keep the data in the metadata partition because
      // they cannot name another one. In a virtual volume both spaces are the same bytes, but long
      // descriptors use map 0 and so bypass the table.
      Space& dataSpace = inIcbSpace ? icbSpace : physical_;
      const uint16_t dataRef = inIcbSpace ? ref : 0;
      const int dataSpaceId = inIcbSpace ? IcbSpaceId() : 0;
      std::vector<Piece> pieces = n.pieces;
      if (pieces.empty()) pieces.push_back({static_cast<uint32_t>(content.size()), 0});
      uint64_t at = 0;
      for (const Piece& p : pieces) {
        Check(at + p.bytes <= content.size(), "pieces exceed the content");
        // Rounds up, so a last piece of 100 bytes takes a whole block. Each piece starts on a
        // block of its own.
        const uint32_t blocks = (p.bytes + kBlock - 1) / kBlock;
        const uint32_t lb = dataSpace.Alloc(blocks);
        uint8_t* dst = dataSpace.At(lb);
        // Type 0 is a recorded extent. For the other types the content bytes are left out and the
        // blocks hold 0xEE, which differs from the zeros that an unrecorded extent reads as.
        if (p.type == 0) {
          std::memcpy(dst, content.data() + at, p.bytes);
          if (n.directory) SealFids(dst, p.bytes, lb);
          for (const auto& f : fidOffsets) {
            // An identifier belongs to the piece in which its first byte lies; its spot is counted
            // from that piece's first block.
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
        // The type sits above the length in the same 32 bits, so a piece's byte count must stay
        // below the type bits.
        ads.push_back({p.bytes | (uint32_t{p.type} << kExtentTypeShift), lb, dataRef});
        at += p.bytes;
      }
      // Together with the check inside the loop, this makes the pieces add up to exactly the
      // content, including the bytes of unrecorded ones.
      Check(at == content.size(), "pieces do not cover the content");

      // Descriptors beyond `inEntry` go to allocation extent descriptors, each area ending in a
      // continuation to the next.
      std::vector<std::pair<size_t, size_t>> ranges;
      // Three descriptors with inEntry 1 and perExtent 1 give the ranges 0-1, 1-2 and 2-3: one in
      // the entry and two allocation extents. An inEntry of 0, or one not below the count, keeps
      // them together in the entry; a perExtent of 0 puts the rest in one extent.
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
      // All extents are allocated before one is written, because each area names the next one's
      // block. Slot 0 holds the entry's own block, which the first extent records as its
      // predecessor.
      for (size_t k = 1; k < ranges.size(); ++k) extentLb[k] = icbSpace.Alloc(1);
      for (size_t k = 0; k < ranges.size(); ++k) {
        Bytes area = EncodeAds(n.ad, ads, ranges[k].first, ranges[k].second);
        if (k + 1 < ranges.size()) {
          const Bytes link = EncodeAds(
              n.ad, {{kBlock | (kExtentNextDescriptors << kExtentTypeShift), extentLb[k + 1], ref}},
              0, 1);
          area.insert(area.end(), link.begin(), link.end());
        }
        // The first range is not written here; it becomes the descriptor area of the entry itself.
        if (k == 0) {
          adArea = area;
          continue;
        }
        uint8_t* d = icbSpace.At(extentLb[k]);
        ByteWriter w(d, kBlock);
        Check(kAedHeaderBytes + area.size() <= kBlock, "allocation extent overflows");
        w.Le32(kAedPreviousLocation, extentLb[k - 1]);
        w.Le32(kAedDescriptorsLength, static_cast<uint32_t>(area.size()));
        w.Bytes(kAedHeaderBytes, area.data(), area.size());
        Seal(d, kTagAllocationExtent, extentLb[k],
             kAedHeaderBytes - kTagBytes + static_cast<uint32_t>(area.size()), Version());
      }
      Check(h + ea.size() + adArea.size() <= kBlock, "descriptors do not fit the entry");
    }

    // Taken only now, since the allocations above may have moved the space's bytes.
    uint8_t* d = icbSpace.At(entryLb);
    ByteWriter w(d, kBlock);
    PutIcbTag(w, fileType, static_cast<uint16_t>(form | n.icbFlags));
    w.Le32(kEntryUid, 0xFFFFFFFF);
    w.Le32(kEntryGid, 0xFFFFFFFF);
    w.Le32(kEntryPermissions, 0x14A5);  // r-x for everybody
    w.Le16(kEntryLinkCount, 1);
    // A declared length replaces the real one in the entry alone; the stored content and its
    // descriptors stay as they are.
    const uint64_t declared = n.declared >= 0 ? static_cast<uint64_t>(n.declared) : content.size();
    w.Le64(kEntryInformationLength, declared);
    if (extended) w.Le64(layout.objectSize, declared);
    // Counts the blocks of recorded pieces, so it is 0 for embedded content and leaves out
    // unrecorded pieces.
    w.Le64(layout.blocksRecorded, recordedBlocks);
    PutTimestamp(w, layout.accessTime, n.modified);
    PutTimestamp(w, layout.modificationTime, n.modified);
    if (extended) PutTimestamp(w, layout.creationTime, n.created);
    PutTimestamp(w, layout.attributeTime, n.modified);
    PutAd16(w, layout.extendedAttributeIcb, eaIcb);
    PutEntity(w, layout.implementationId, "*korvo test");
    // Ids follow the order of writing, children before their directory: the first entry written
    // gets 16 and the root the highest.
    w.Le64(layout.uniqueId, ++uniqueId_);
    w.Le32(layout.extendedAttributesLength, static_cast<uint32_t>(ea.size()));
    w.Le32(layout.allocationDescriptorsLength, static_cast<uint32_t>(adArea.size()));
    if (!ea.empty()) {
      w.Bytes(h, ea.data(), ea.size());
      // The header was sealed for location 0 and is sealed again for the entry's block. This must
      // come before the entry's own Seal, whose CRC covers these bytes.
      Seal(d + h, kTagExtendedAttributeHeader, entryLb, kEahBytes - kTagBytes, Version());
    }
    w.Bytes(h + ea.size(), adArea.data(), adArea.size());
    Seal(d, extended ? kTagExtendedFileEntry : kTagFileEntry, entryLb,
         h + static_cast<uint32_t>(ea.size() + adArea.size()) - kTagBytes, Version());
  }

  // An attribute space: a header descriptor, then one File Times attribute with the creation
  // time.
  Bytes AttributeSpace(const Node& n, uint32_t location) {
    // The header's two locations both point to the end of the space, which says that no
    // implementation or application attributes follow.
    constexpr uint32_t kSpace = kEahBytes + kFileTimesMinBytes;
    Bytes space(kSpace, 0);
    ByteWriter w(space.data(), space.size());
    // Implementation and application attributes would start after the others.
    w.Le32(kEahImplementationLocation, kSpace);
    w.Le32(kEahApplicationLocation, kSpace);
    const uint64_t a = kEahBytes;
    w.Le32(a + kEaType, kEaTypeFileTimes);
    w.U8(a + kEaSubtype, kEaSubtypeFileTimes);
    w.Le32(a + kEaLength, kFileTimesMinBytes);
    w.Le32(a + kFileTimesDataLength, kStampBytes);
    // The existence bits come from the node and are not derived from the time, so a time can be
    // stored without being announced.
    w.Le32(a + kFileTimesExistence, n.timesExistence);
    PutTimestamp(w, a + kFileTimesFirst, n.timesCreated);
    // The CRC covers the rest of the header alone; the attribute behind it can change without a
    // new seal.
    Seal(space.data(), kTagExtendedAttributeHeader, location, kEahBytes - kTagBytes, Version());
    return space;
  }

  // Encodes the descriptors from from up to, but not including, to. The extended form repeats the
  // length as recorded and information length, there without the type bits, since those belong to
  // the extent length.
  static Bytes EncodeAds(Ad form, const std::vector<Ad16>& ads, size_t from, size_t to) {
    Bytes out;
    for (size_t i = from; i < to; ++i) {
      const Ad16& a = ads[i];
      const size_t at = out.size();
      const size_t bytes = form == Ad::kShort  ? kShortAdBytes
                           : form == Ad::kLong ? kLongAdBytes
                                               : kExtAdBytes;
      out.resize(at + bytes, 0);
      ByteWriter w(out.data() + at, bytes);
      if (form == Ad::kShort) {
        w.Le32(kShortAdLength, a.length);
        w.Le32(kShortAdPosition, a.lb);
      } else if (form == Ad::kLong) {
        PutAd16(w, 0, a);
      } else {
        w.Le32(kExtAdLength, a.length);
        w.Le32(kExtAdRecordedLength, a.length & kExtentLengthMask);
        w.Le32(kExtAdInformationLength, a.length & kExtentLengthMask);
        w.Le32(kExtAdBlock, a.lb);
        w.Le16(kExtAdPartition, a.ref);
      }
    }
    return out;
  }

  const Volume& v_;
  bool metadata_ = false;
  uint32_t split_ = 0;  // metadata blocks in the metadata file's first extent
  uint32_t icbRef_ = 0;
  Space physical_;
  Space metaSpace_;
  // Incremented before use, so the ids below 16, which UDF reserves, are not given out.
  uint64_t uniqueId_ = 15;
  // Filled while the tree is written and read at the end of Run. The root has an entry but no
  // identifier, as no directory lists it by name.
  std::map<std::string, Spot> entries_;
  std::map<std::string, Spot> identifiers_;
};

}  // namespace

// Like the other raw setters, it leaves the tag alone: after a change to bytes that a descriptor's
// CRC covers, Reseal has to follow.
void Put16(uint8_t* p, uint16_t value) {
  ByteWriter(p, 2).Le16(0, value);
}

void Put32(uint8_t* p, uint32_t value) {
  ByteWriter(p, 4).Le32(0, value);
}

void Put64(uint8_t* p, uint64_t value) {
  ByteWriter(p, 8).Le64(0, value);
}

uint16_t Get16(const uint8_t* p) {
  return ByteReader(p, 2).Le16(0);
}

uint32_t Get32(const uint8_t* p) {
  return ByteReader(p, 4).Le32(0);
}

// A CRC with polynomial 0x1021, start value 0 and the highest bit first. The single byte 0x01
// starts as 0x0100, reaches 0x8000 after seven shifts, and the eighth leaves 0x1021. No input
// gives 0.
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

// Call this after the body is complete. bodyLength counts the bytes behind the tag, and it is
// stored in 16 bits.
void Seal(uint8_t* descriptor, uint16_t id, uint32_t location, uint32_t bodyLength,
          uint16_t version) {
  ByteWriter tag(descriptor, kTagBytes);
  tag.Le16(kTagIdentifier, id);
  tag.Le16(kTagVersion, version);
  tag.Le16(kTagSerial, 1);
  tag.Le16(kTagCrcLength, static_cast<uint16_t>(bodyLength));
  tag.Le32(kTagLocation, location);
  Reseal(descriptor);
}

// Recomputes the CRC and then the checksum, in that order, because the checksum also sums the CRC
// bytes. The length comes from the tag, so that many bytes must follow it. The checksum leaves
// itself out and keeps the low 8 bits of the sum.
void Reseal(uint8_t* descriptor) {
  ByteWriter tag(descriptor, kTagBytes);
  const uint16_t bodyLength = tag.Reader().Le16(kTagCrcLength);
  tag.Le16(kTagCrc, Crc16(descriptor + kTagBytes, bodyLength));
  unsigned sum = 0;
  for (uint32_t i = 0; i < kTagBytes; ++i) {
    if (i != kTagChecksum) sum += tag.Reader().U8(i);
  }
  tag.U8(kTagChecksum, static_cast<uint8_t>(sum));
}

Timestamp Time(int year, int month, int day, int hour, int minute, int second, int offsetMinutes,
               int centiseconds) {
  Timestamp t;
  // The top four bits hold type 1, local time, and the low twelve the offset in two's complement:
  // 120 minutes give 0x1078, -60 give 0x1FC4.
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

void PutTimestamp(ByteWriter& w, uint64_t at, const Timestamp& t) {
  w.Le16(at + kStampTypeAndZone, t.typeAndZone);
  w.Le16(at + kStampYear, t.year);
  w.U8(at + kStampMonth, t.month);
  w.U8(at + kStampDay, t.day);
  w.U8(at + kStampHour, t.hour);
  w.U8(at + kStampMinute, t.minute);
  w.U8(at + kStampSecond, t.second);
  w.U8(at + kStampCentiseconds, t.centiseconds);
  w.U8(at + kStampHundredsOfMicroseconds, t.hundredsOfMicroseconds);
  w.U8(at + kStampMicroseconds, t.microseconds);
}

void PutTimestamp(uint8_t* p, const Timestamp& t) {
  ByteWriter w(p, kStampBytes);
  PutTimestamp(w, 0, t);
}

Bytes Identifier(const std::string& utf8, bool force16) {
  const std::vector<uint32_t> cps = CodePoints(utf8);
  bool narrow = !force16;
  // A single code point above 0xFF makes the whole identifier 16-bit, since one compression byte
  // applies to all of it.
  for (uint32_t cp : cps) narrow = narrow && cp < 0x100;
  Bytes out;
  out.push_back(narrow ? kCompression8 : kCompression16);
  for (uint32_t cp : cps) {
    if (narrow) {
      out.push_back(static_cast<uint8_t>(cp));
      continue;
    }
    auto unit = [&](uint32_t u) {
      // The units are stored high byte first, unlike the little-endian numbers elsewhere in UDF.
      out.push_back(static_cast<uint8_t>(u >> 8));
      out.push_back(static_cast<uint8_t>(u));
    };
    if (cp >= 0x10000) {
      // Code points beyond 16 bits become a surrogate pair: for 0x1F600 the rest is 0xF600, which
      // gives 0xD83D and 0xDE00.
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

void PutDstring(ByteWriter& w, uint64_t at, size_t fieldLength, const std::string& utf8) {
  w.Fill(at, 0, fieldLength);
  // An empty text leaves the field all zero; Identifier would still give a compression byte and so
  // a length of 1.
  if (utf8.empty()) return;
  const Bytes id = Identifier(utf8);
  // The last byte of the field is kept for the length, which includes the compression byte:
  // "VOLUMESET" is stored with length 10.
  Check(id.size() < fieldLength, "dstring too long for its field");
  w.Bytes(at, id.data(), id.size());
  w.U8(at + fieldLength - 1, static_cast<uint8_t>(id.size()));
}

void PutDstring(uint8_t* field, size_t fieldLength, const std::string& utf8) {
  ByteWriter w(field, fieldLength);
  PutDstring(w, 0, fieldLength, utf8);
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

// Covers the common shapes in one tree: an empty folder, an empty file, a file in three extents,
// embedded content, and a name beyond 8 bits that needs the 16-bit form.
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
  // The later volumes start as copies, so what is not set again, such as the anchor in the last
  // block, carries over from plain.
  Volume meta = plain;
  meta.revision = 0x0250;
  meta.maps = Maps::kMetadata;
  meta.extendedEntries = true;
  Node chained = File("chained.bin", std::string(3 * kBlock, 'c'));
  chained.ad = Ad::kLong;
  chained.pieces = {{kBlock}, {kBlock}, {kBlock}};
  // One descriptor stays in the entry and the other two go to an allocation extent each, so a
  // reader has to follow two continuations.
  chained.inEntry = 1;
  chained.perExtent = 1;
  Node indirect = File("indirect.txt", "through an indirect entry");
  indirect.indirect = Indirect::kAfterStaleEntry;
  Node timed = File("timed.txt", "times");
  // A plain entry has no field for the creation time, so the attribute file is the one place that
  // holds it.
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
  Volume virt150 = plain;
  // Below revision 2.00 the allocation table has no header and ends in a trailer, which is the
  // other branch of WriteVat.
  virt150.revision = 0x0150;
  virt150.maps = Maps::kVirtual;
  virt150.root = Dir("", {Dir("d", {File("v.bin", "through the table")})});
  seeds.emplace_back("udf150_virtual", virt150);
  Volume sparable = plain;
  sparable.revision = 0x0201;
  sparable.maps = Maps::kPhysicalThenSparable;
  seeds.emplace_back("udf201_sparable", sparable);
  // The metadata file in two extents with blocks between, its entry damaged: the mirror is read.
  Volume split = meta;
  split.metadataGap = 2;
  seeds.emplace_back("udf250_metadata_mirror", split);
  // The fuzz entry point supplies blocks 0 to 18 itself.
  constexpr size_t kSkipped = 19 * kBlock;
  for (const auto& s : seeds) {
    Layout l = Build(s.second);
    // Flips a bit in the tag checksum of the metadata file's entry, so the tag no longer verifies.
    // The mirror's entry is untouched and describes the same two extents.
    if (s.first == "udf250_metadata_mirror") l.At(l.metadataEntry)[4] ^= 1;
    std::ofstream out(folder + "/" + s.first, std::ios::binary);
    // A seed starts at block 19, so offsets in the file are kSkipped lower than in the image.
    out.write(reinterpret_cast<const char*>(l.image.data() + kSkipped),
              static_cast<std::streamsize>(l.image.size() - kSkipped));
    // The first file that cannot be written ends the run; seeds written before it stay in the
    // folder.
    if (!out) return false;
  }
  return true;
}

}  // namespace udffix
