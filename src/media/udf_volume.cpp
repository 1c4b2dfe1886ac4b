#include "media/udf_volume.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "base/byte_reader.h"
#include "base/error.h"
#include "base/format.h"
#include "base/text_codec.h"
#include "media/iso9660_volume.h"
#include "media/media.h"
#include "media/udf_format.h"
#include "media/volume.h"

namespace IsoFs {

namespace {

// Bytes read of the anchor and the file set descriptor: every field used lies in them.
constexpr uint32_t kDescriptorBytes = 512;
constexpr size_t kMaxPartitionDescriptors = 20;

// Windows file attributes set from an entry.
constexpr uint8_t kAttributeHidden = 0x02;
constexpr uint8_t kAttributeSystem = 0x04;
constexpr uint8_t kAttributeArchive = 0x20;

using WorkItem = std::unique_ptr<UdfExpandWorkState>;

// The identifier in the tag of the descriptor at `descriptor`.
uint16_t TagOf(const uint8_t* descriptor) {
  return ByteReader(descriptor, kTagBytes).Le16(kTagIdentifier);
}

// 11 when the tag of the descriptor read from image byte `offset` into `buffer` is damaged.
Status CheckTag(uint64_t offset, const uint8_t* buffer) {
  if (UdfTagValid(buffer)) return Status::Ok();
  return Status(kErrorBadFormat, "the UDF descriptor at image offset " + std::to_string(offset) +
                                     " has a damaged tag (identifier " +
                                     std::to_string(TagOf(buffer)) + ")");
}

// Reads `length` bytes at image byte `offset` and checks the descriptor tag: the read's failure,
// or 11 for a bad tag.
Status ReadDescriptor(IsoReader* reader, uint64_t offset, uint8_t* buffer, uint32_t length) {
  if (Status s = reader->Read(offset, buffer, length)) return s;
  return CheckTag(offset, buffer);
}

// Whether a descriptor at image byte `offset` reads, holds a valid tag and is of kind `tag`.
bool ReadsAs(IsoReader* reader, uint64_t offset, uint8_t* buffer, uint32_t length, uint16_t tag) {
  // A descriptor that cannot be read is looked for elsewhere: its failure tells nothing more.
  if (Status s = ReadDescriptor(reader, offset, buffer, length)) return false;
  return TagOf(buffer) == tag;
}

// Decodes `used` bytes of compressed Unicode (the compression byte first) into at most `capacity`
// units of `out`; the units decoded. Compression ids other than 8 and 16 give kNotCs0.
constexpr size_t kNotCs0 = ~size_t{0};
size_t DecodeCs0(ByteReader text, size_t used, char16_t* out, size_t capacity) {
  size_t units = 0;
  const uint8_t compression = text.U8(0);
  if (compression == kCompression8) {
    for (size_t i = 1; i < used && units < capacity; ++i) out[units++] = text.U8(i);
  } else if (compression == kCompression16) {
    for (size_t i = 0; i < (used - 1) / 2 && units < capacity; ++i) {
      out[units++] = text.Be16(1 + 2 * i);
    }
  } else {
    return kNotCs0;
  }
  return units;
}

struct PartitionDescriptor {
  uint16_t number;
  uint32_t start;
  uint32_t length;  // blocks
};

struct PartitionMap {
  uint16_t number;
  bool metadata;
  bool isVirtual;  // written on a sequential medium, whose partition length is its capacity
  uint32_t metadataLocation;
  uint32_t mirrorLocation;
  bool sparable;
  uint16_t packetLength;      // blocks
  uint8_t tableCount;         // sparing tables recorded (at most 4 are named)
  uint32_t tableSize;         // bytes of each
  uint32_t tableLocation[4];  // physical blocks
};

// The partition maps of one logical volume descriptor (whose map table lies within its first 512
// bytes). A malformed or unsupported map ends the list.
uint32_t ReadPartitionMaps(ByteReader lvd, PartitionMap* maps) {
  const uint32_t tableLength = lvd.Le32(kLvdMapTableLength);
  uint32_t limit = lvd.Le32(kLvdMapCount);
  if (limit > kUdfMaxPartitions) limit = kUdfMaxPartitions;
  uint32_t count = 0;
  uint32_t offset = 0;
  while (count < limit) {
    if (offset + kMap1MinBytes > tableLength) break;
    ByteReader map = lvd.From(kLvdMapTable + offset);
    const uint8_t type = map.U8(kMapType);
    const uint8_t length = map.U8(kMapLength);
    offset += length;
    if ((length & 1) != 0 || offset > tableLength) break;
    PartitionMap accepted{};
    if (type == kMapTypePhysical && length >= kMap1MinBytes) {
      accepted.number = map.Le16(kMap1PartitionNumber);
    } else if (type == kMapTypeIdentified && length >= kMap2MinBytes &&
               map.Equals(kMap2Identifier, kMapVirtualPartition, kMap2IdentifierBytes)) {
      accepted.number = map.Le16(kMap2PartitionNumber);
      accepted.isVirtual = true;
    } else if (type == kMapTypeIdentified && length >= kMap2MinBytes &&
               map.Equals(kMap2Identifier, kMapMetadataPartition, kMap2IdentifierBytes)) {
      accepted.number = map.Le16(kMap2PartitionNumber);
      accepted.metadata = true;
      accepted.metadataLocation = map.Le32(kMap2MetadataLocation);
      accepted.mirrorLocation = map.Le32(kMap2MirrorLocation);
    } else if (type == kMapTypeIdentified && length >= kMap2MinBytes &&
               map.Equals(kMap2Identifier, kMapSparablePartition, kMap2IdentifierBytes)) {
      accepted.number = map.Le16(kMap2PartitionNumber);
      accepted.sparable = true;
      accepted.packetLength = map.Le16(kMap2PacketLength);
      const uint8_t tables = map.U8(kMap2SparingTables);
      const uint32_t room = (length - kMap2SparingLocations) / 4;
      accepted.tableCount = static_cast<uint8_t>(tables < room ? tables : room);
      if (accepted.tableCount > 4) accepted.tableCount = 4;
      accepted.tableSize = map.Le32(kMap2SparingTableSize);
      for (uint32_t t = 0; t < accepted.tableCount; ++t) {
        accepted.tableLocation[t] = map.Le32(kMap2SparingLocations + 4 * t);
      }
    } else {
      break;
    }
    maps[count++] = accepted;
  }
  return count;
}

// What the volume descriptor sequence tells: the label so far, the partitions and the maps, and
// where the file set descriptor lies. Of descriptors of one kind (partition descriptors: of one
// partition number) the one of the highest volume descriptor sequence number prevails.
struct SequenceInfo {
  char16_t label[kUdfLabelUnits + 1] = {};
  PartitionDescriptor partitions[kMaxPartitionDescriptors];
  uint32_t partitionNumbers[kMaxPartitionDescriptors] = {};  // their sequence numbers
  size_t partitionCount = 0;
  PartitionMap maps[kUdfMaxPartitions];
  uint32_t mapCount = 0;
  uint32_t fileSetRef = 0;
  uint32_t fileSetBlock = 0;
  uint16_t revision = 0;      // from the accepted logical volume descriptor's domain identifier
  bool fileSetNamed = false;  // a logical volume descriptor of the media's block size was taken
  bool primaryTaken = false;
  uint32_t primaryNumber = 0;   // the sequence number of the primary volume descriptor taken
  uint32_t logicalNumber = 0;   // and of the logical volume descriptor taken
  uint32_t otherBlockSize = 0;  // a logical volume descriptor's block size other than the sector's
};

// Whether the descriptor read from block `block` into `buffer` says it is at that block.
bool AtItsLocation(const uint8_t* buffer, uint64_t block) {
  return ByteReader(buffer, kTagBytes).Le32(kTagLocation) == block;
}

// Whether a descriptor of kind `tag` that says it is at `block` is there, in `buffer`.
bool ReadsAt(IsoReader* reader, uint64_t block, uint32_t blockSize, uint8_t* buffer,
             uint32_t length, uint16_t tag) {
  return ReadsAs(reader, block * blockSize, buffer, length, tag) && AtItsLocation(buffer, block);
}

// The logical block sizes read, in the order they are tried: the discs' own first, then from the
// largest down (a volume reformatted with larger blocks may keep the anchors of the smaller
// ones in its system area).
constexpr uint32_t kBlockSizes[] = {2048, 4096, 1024, 512};
constexpr uint32_t kLargestBlock = 4096;

// Finds the anchor of `blockSize`-byte blocks (at block 256, else at the last block, else 256
// blocks before it) and leaves it in `scratch`.
bool FindAnchorOf(Media* media, uint32_t blockSize, uint8_t* scratch) {
  const uint64_t blocks = media->reader->Size() / blockSize;
  if (ReadsAt(media->reader, kAnchorBlock, blockSize, scratch, kDescriptorBytes, kTagAnchor)) {
    return true;
  }
  if (blocks != 0 &&
      ReadsAt(media->reader, blocks - 1, blockSize, scratch, kDescriptorBytes, kTagAnchor)) {
    return true;
  }
  return blocks >= 257 &&
         ReadsAt(media->reader, blocks - 257, blockSize, scratch, kDescriptorBytes, kTagAnchor);
}

// Takes in one descriptor of the sequence (a block in `d`).
void TakeDescriptor(ByteReader d, uint32_t blockSize, SequenceInfo* info) {
  const uint16_t tag = d.Le16(kTagIdentifier);
  const uint32_t number = d.Le32(kVdsSequenceNumber);
  if (tag == kTagPrimary) {
    if (info->primaryTaken && number < info->primaryNumber) return;
    info->primaryTaken = true;
    info->primaryNumber = number;
    // The logical volume's identifier, once taken, is the better label.
    if (!info->fileSetNamed) {
      UdfDecodeDstring(info->label, d.Bytes(kPvdVolumeId, kPvdVolumeIdBytes), kPvdVolumeIdBytes);
    }
  } else if (tag == kTagPartition) {
    const PartitionDescriptor taken = {d.Le16(kPdPartitionNumber), d.Le32(kPdStart),
                                       d.Le32(kPdLength)};
    for (size_t i = 0; i < info->partitionCount; ++i) {
      if (info->partitions[i].number != taken.number) continue;
      if (number >= info->partitionNumbers[i]) {
        info->partitions[i] = taken;
        info->partitionNumbers[i] = number;
      }
      return;
    }
    if (info->partitionCount < kMaxPartitionDescriptors) {
      info->partitionNumbers[info->partitionCount] = number;
      info->partitions[info->partitionCount++] = taken;
    }
  } else if (tag == kTagLogicalVolume) {
    if (info->fileSetNamed && number < info->logicalNumber) return;
    if (uint64_t{d.Le32(kLvdMapTableLength)} + kLvdMapTable <= kDescriptorBytes &&
        d.Le32(kLvdBlockSize) == blockSize) {
      UdfDecodeDstring(info->label, d.Bytes(kLvdVolumeId, kLvdVolumeIdBytes), kLvdVolumeIdBytes);
      ByteReader fileSet = d.Sub(kLvdFileSetLocation, kLongAdBytes);
      info->fileSetBlock = fileSet.Le32(kLongAdBlock);
      info->fileSetRef = fileSet.Le16(kLongAdPartition);
      info->fileSetNamed = true;
      info->logicalNumber = number;
      info->mapCount = ReadPartitionMaps(d.Sub(0, kDescriptorBytes), info->maps);
      info->revision = d.Le16(kLvdDomainId + kEntitySuffix);
    } else if (!info->fileSetNamed) {
      UdfDecodeDstring(info->label, d.Bytes(kLvdVolumeId, kLvdVolumeIdBytes), kLvdVolumeIdBytes);
      if (d.Le32(kLvdBlockSize) != blockSize) info->otherBlockSize = d.Le32(kLvdBlockSize);
    }
  }
}

// Walks the volume descriptor sequence in the extent `sequence` (of the anchor), following
// descriptor pointers, up to its terminating descriptor, an unrecorded block or the extent's end.
// The walk's failure when the sequence is damaged (a block that cannot be read, a damaged tag, a
// descriptor not at the block it names, pointers without end); what was read before stands.
Status ReadSequence(Media* media, uint32_t blockSize, uint8_t* scratch, ByteReader sequence,
                    SequenceInfo* info) {
  uint64_t block = sequence.Le32(kExtentAdLocation);
  uint64_t end = block + sequence.Le32(kExtentAdLength) / blockSize;
  uint32_t pointers = 0;
  while (block < end) {
    const uint64_t offset = block * blockSize;
    if (Status s = media->reader->Read(offset, scratch, blockSize)) return s;
    ByteReader d(scratch, blockSize);
    if (d.Le16(kTagIdentifier) == 0 && d.U8(kTagChecksum) == 0) return Status::Ok();  // unrecorded
    if (Status s = CheckTag(offset, scratch)) return s;
    if (!AtItsLocation(scratch, block)) {
      return Status(kErrorBadFormat, "the UDF descriptor at block " + std::to_string(block) +
                                         " says it is at block " +
                                         std::to_string(d.Le32(kTagLocation)));
    }
    const uint16_t tag = d.Le16(kTagIdentifier);
    if (tag == kTagTerminating) return Status::Ok();
    if (tag == kTagPointer) {
      if (++pointers > kUdfMaxSequencePointers) {
        return Status(kErrorBadFormat, "it goes through more than " +
                                           std::to_string(kUdfMaxSequencePointers) +
                                           " descriptor pointers");
      }
      ByteReader next = d.Sub(kPointerNextSequence, kExtentAdBytes);
      block = next.Le32(kExtentAdLocation);
      end = block + next.Le32(kExtentAdLength) / blockSize;
      continue;
    }
    TakeDescriptor(d, blockSize, info);
    ++block;
  }
  return Status::Ok();
}

// Reads the main descriptor sequence of the anchor in `scratch`, and the reserve sequence when
// the main one is damaged or names no file set: a sound reserve that names one stands in for it.
// The main sequence's damage when neither names a file set.
Status ReadSequences(Media* media, uint32_t blockSize, uint8_t* scratch, SequenceInfo* info) {
  uint8_t anchor[kExtentAdBytes * 2];
  std::memcpy(anchor, scratch + kAnchorMainSequence, sizeof anchor);
  static_assert(kAnchorReserveSequence == kAnchorMainSequence + kExtentAdBytes,
                "the reserve extent follows the main one");
  Status main = ReadSequence(media, blockSize, scratch, ByteReader(anchor, kExtentAdBytes), info);
  if (!main && info->fileSetNamed) return Status::Ok();
  SequenceInfo reserve;
  const Status reserved = ReadSequence(
      media, blockSize, scratch, ByteReader(anchor + kExtentAdBytes, kExtentAdBytes), &reserve);
  if (reserve.fileSetNamed && (!reserved || !info->fileSetNamed)) *info = reserve;
  if (info->fileSetNamed) return Status::Ok();
  return main;
}

// Hands the volume to the media before the first node names it; returns it.
UdfVolume* Adopt(Media* media, std::unique_ptr<UdfVolume>* owned, UdfVolume* volume) {
  if (*owned != nullptr) media->AdoptVolume(std::move(*owned));
  return volume;
}

// The extent an information control block occupies, as a long allocation descriptor gives it.
struct IcbExtent {
  uint32_t length;
  uint32_t ref;
  uint64_t block;  // physical; past 32 bits where the translation leaves the image
};

IcbExtent LongAdExtent(const UdfVolume& volume, ByteReader ad) {
  const uint32_t ref = ad.Le16(kLongAdPartition);
  return {ad.Le32(kLongAdLength) & kExtentLengthMask, ref,
          volume.Translate(ref, ad.Le32(kLongAdBlock))};
}

// Points `item` at `at`.
void Aim(UdfExpandWorkState* item, const IcbExtent& at) {
  item->extentLength = at.length;
  item->partitionRef = at.ref;
  item->block = at.block;
}

// Queues the reading of the control block at `at` for `node`; without memory the node stays as
// it is.
void QueueIcb(const UdfVolume& volume, MediaNode* node, const IcbExtent& at,
              bool extendedAttributes) {
  // A location that block numbers cannot reach lies outside every image.
  if (at.block > kUdfLastBlock) {
    node->outsidePartition = 1;
    return;
  }
  WorkItem item(new (std::nothrow) UdfExpandWorkState);
  if (item == nullptr) return;
  item->node = node;
  item->extendedAttributes = extendedAttributes ? 1 : 0;
  Aim(item.get(), at);
  volume.media->QueueWork(std::move(item), at.block * volume.blockSize);
}

// Partition reference numbers map to the partitions the descriptors name.
void BuildPartitionTable(UdfVolume* volume, const SequenceInfo& info) {
  for (uint32_t j = 0; j < info.mapCount; ++j) {
    for (size_t i = 0; i < info.partitionCount; ++i) {
      if (info.partitions[i].number == info.maps[j].number) {
        volume->partitionStart[j] = info.partitions[i].start;
        if (!info.maps[j].metadata) volume->partitionLength[j] = info.partitions[i].length;
      }
    }
  }
  volume->partitionCount = info.mapCount;
}

// The image must reach to the end of every partition, unless one is virtual: the partition of a
// sequentially written medium spans its capacity, not what was written.
void DeclarePartitionEnds(Media* media, uint32_t blockSize, const SequenceInfo& info) {
  for (uint32_t j = 0; j < info.mapCount; ++j) {
    if (info.maps[j].isVirtual) return;
  }
  for (size_t i = 0; i < info.partitionCount; ++i) {
    const PartitionDescriptor& p = info.partitions[i];
    media->DeclareSize((uint64_t{p.start} + p.length) * blockSize);
  }
}

// Whether a metadata file was read whole: its entry, and extents that cover its size inside the
// image's block numbers.
bool MetadataFileRead(const MediaNode* node) {
  return node->size != 0 && node->extentsShort == 0 && node->outsidePartition == 0 &&
         node->firstExtent.blockCount != 0;
}

// Adds the metadata file (or its mirror) of partition reference `j` at `location` to the hidden
// folder as `name` and queues the reading of its entry.
Status AddMetadataFile(Media* media, std::unique_ptr<UdfVolume>* owned, UdfVolume* volume,
                       uint32_t j, uint32_t location, const char* name, MediaNode** node) {
  const uint32_t blockSize = volume->blockSize;
  const uint64_t block = volume->Translate(j, location);
  const size_t length = std::strlen(name);
  if (Status s = media->AddChild(node, Adopt(media, owned, volume), media->mediaFolder, name,
                                 length, length, block * blockSize + 1, kNodeFile)) {
    return s;
  }
  if (block > kUdfLastBlock) {
    (*node)->outsidePartition = 1;
    return Status::Ok();
  }
  WorkItem item(new (std::nothrow) UdfExpandWorkState);
  if (item == nullptr) return kErrorOutOfMemory;
  item->node = *node;
  Aim(item.get(), {blockSize, j, block});
  media->QueueWork(std::move(item), block * blockSize);
  return Status::Ok();
}

// Reads each metadata partition's metadata file, shown in the hidden folder as
// "udf_metadata_N"; when it cannot be read whole, its mirror ("udf_metadata_mirror_N") stands in
// for it. The partition's blocks are then those of the file's extents, in turn.
Status MapMetadataPartitions(Media* media, std::unique_ptr<UdfVolume>* owned, UdfVolume* volume,
                             const SequenceInfo& info) {
  Status error;
  MediaNode* metadataFiles[kUdfMaxPartitions] = {};
  for (uint32_t j = 0; j < info.mapCount && !error; ++j) {
    if (!info.maps[j].metadata) continue;
    char name[50];
    text_format(name, sizeof name, "udf_metadata_%u", j);
    error = AddMetadataFile(media, owned, volume, j, info.maps[j].metadataLocation, name,
                            &metadataFiles[j]);
  }
  media->RunQueuedWork();
  for (uint32_t j = 0; j < info.mapCount && !error; ++j) {
    if (metadataFiles[j] == nullptr || MetadataFileRead(metadataFiles[j])) continue;
    char name[50];
    text_format(name, sizeof name, "udf_metadata_mirror_%u", j);
    MediaNode* mirror = nullptr;
    error = AddMetadataFile(media, owned, volume, j, info.maps[j].mirrorLocation, name, &mirror);
    media->RunQueuedWork();
    if (error) break;
    if (!MetadataFileRead(mirror)) {
      return Status(kErrorBadFormat, "the metadata file of UDF partition reference " +
                                         std::to_string(j) + " cannot be read, nor its mirror");
    }
    metadataFiles[j] = mirror;
  }
  if (error) return error;
  for (uint32_t j = 0; j < info.mapCount; ++j) {
    if (metadataFiles[j] != nullptr) {
      volume->partitionStart[j] = metadataFiles[j]->firstExtent.block;
      volume->partitionLength[j] = 0;
      volume->metadataFile[j] = metadataFiles[j];
    }
  }
  return Status::Ok();
}

// The virtual allocation table of the virtual partition of reference `j`, whose entry lies at
// physical block `block` and whose data the partition of reference `physical` holds: read into
// the volume, or what is wrong with it.
Status LoadVirtualTable(Media* media, std::unique_ptr<UdfVolume>* owned, UdfVolume* volume,
                        uint32_t j, uint32_t physical, uint64_t block, uint8_t* scratch) {
  const uint32_t blockSize = volume->blockSize;
  const std::string where = "the UDF virtual allocation table of partition reference " +
                            std::to_string(j) + " (entry at block " + std::to_string(block) + ")";
  if (Status s = media->ReadImage(block * blockSize, scratch, blockSize)) return s.Context(where);
  const uint16_t tag = TagOf(scratch);
  if (!UdfTagValid(scratch) || (tag != kTagFileEntry && tag != kTagExtendedFileEntry)) {
    return Status(kErrorBadFormat,
                  "no " + where.substr(4) + ": the last recorded block holds " + "no file entry");
  }
  const uint8_t fileType = scratch[kIcbFileType];
  if (fileType != kFileTypeUnspecified && fileType != kFileTypeVirtualAllocationTable) {
    return Status(kErrorBadFormat, "no " + where.substr(4) + ": the entry at the last recorded " +
                                       "block is of file type " + std::to_string(fileType));
  }
  char name[50];
  text_format(name, sizeof name, "udf_vat_%u", j);
  const size_t nameLength = std::strlen(name);
  MediaNode* node = nullptr;
  if (Status s = media->AddChild(&node, Adopt(media, owned, volume), media->mediaFolder, name,
                                 nameLength, nameLength, block * blockSize + 1, kNodeFile)) {
    return s;
  }
  WorkItem item(new (std::nothrow) UdfExpandWorkState);
  if (item == nullptr) return kErrorOutOfMemory;
  item->node = node;
  Aim(item.get(), {blockSize, physical, block});
  media->QueueWork(std::move(item), block * blockSize);
  media->RunQueuedWork();
  // The table is the volume's, not a file of the tree (of revision 1.50 it has no type of its
  // own).
  node->attributes |= kAttributeHidden | kAttributeSystem;
  // Entries for every block numbers can name, and a header, at most.
  constexpr uint64_t kLargest = (uint64_t{1} << 32) * kVatEntryBytes / 64 + 65536;
  const uint64_t size = node->size;
  if (size > kLargest || node->extentsShort != 0 || node->outsidePartition != 0) {
    return Status(kErrorBadFormat, where + " cannot be read: " + std::to_string(size) + " bytes" +
                                       (size > kLargest ? ", too large" : ""));
  }
  MediaBlock<uint8_t> data(static_cast<uint8_t*>(MediaAlloc(static_cast<size_t>(size) + 1)));
  if (data == nullptr) return kErrorOutOfMemory;
  if (size != 0) {
    DirectoryStream stream;
    media->OpenStream(&stream, node, scratch);
    if (Status s = media->ReadStream(&stream, data.get(), static_cast<uint32_t>(size), nullptr)) {
      return s.hasWords() ? s.Context(where) : Status(s.code(), "cannot read " + where);
    }
  }
  ByteReader d(data.get(), static_cast<size_t>(size));
  uint64_t first = 0;
  uint64_t end = size;
  if (fileType == kFileTypeVirtualAllocationTable) {
    if (size < kVatHeaderFixed) {
      return Status(kErrorBadFormat,
                    where + " holds " + std::to_string(size) + " bytes, less than its header");
    }
    first = d.Le16(kVatHeaderLength);
    if (first < kVatHeaderFixed || first > size) {
      return Status(kErrorBadFormat, where + " declares a header of " + std::to_string(first) +
                                         " bytes in " + std::to_string(size) + " bytes of data");
    }
  } else {
    if (size < kVat150TrailerBytes ||
        !d.Equals(static_cast<size_t>(size - kVat150TrailerBytes) + kEntityIdentifier,
                  kVat150Identifier, sizeof kVat150Identifier - 1)) {
      return Status(kErrorBadFormat, where + " does not end with the identifier \"" +
                                         std::string(kVat150Identifier) + "\"");
    }
    end = size - kVat150TrailerBytes;
  }
  const uint64_t count = (end - first) / kVatEntryBytes;
  uint32_t* entries =
      static_cast<uint32_t*>(MediaAlloc(static_cast<size_t>(count + 1) * sizeof(uint32_t)));
  if (entries == nullptr) return kErrorOutOfMemory;
  for (uint64_t k = 0; k < count; ++k) {
    entries[k] = d.Le32(static_cast<size_t>(first + k * kVatEntryBytes));
  }
  MediaFree(volume->vat[j]);
  volume->vat[j] = entries;
  volume->vatCount[j] = static_cast<uint32_t>(count);
  volume->vatPhysicalLength[j] = volume->partitionLength[physical];
  return Status::Ok();
}

// Reads the virtual allocation table of each virtual partition, from the file entry at the last
// recorded block of the image: its last block that is neither an anchor nor blank (an image of a
// medium's whole capacity ends in blocks never written).
Status LoadVirtualTables(Media* media, std::unique_ptr<UdfVolume>* owned, UdfVolume* volume,
                         const SequenceInfo& info, uint8_t* scratch) {
  const uint32_t blockSize = volume->blockSize;
  const uint64_t blocks = media->reader->Size() / blockSize;
  for (uint32_t j = 0; j < info.mapCount; ++j) {
    if (!info.maps[j].isVirtual) continue;
    // The table's data lies in the physical partition the virtual one sits on.
    uint32_t physical = j;
    for (uint32_t k = 0; k < info.mapCount; ++k) {
      if (k != j && !info.maps[k].isVirtual && !info.maps[k].metadata &&
          info.maps[k].number == info.maps[j].number) {
        physical = k;
        break;
      }
    }
    if (blocks == 0) return Status(kErrorBadFormat, "a UDF virtual partition on an empty image");
    uint64_t last = blocks - 1;
    for (uint32_t passed = 0; last > 0 && passed < kUdfVatSearchBlocks; ++passed, --last) {
      if (media->reader->Read(last * blockSize, scratch, blockSize)) break;
      if (UdfTagValid(scratch) && TagOf(scratch) == kTagAnchor) continue;
      bool blank = true;
      for (uint32_t k = 0; k < blockSize && blank; ++k) blank = scratch[k] == 0;
      if (!blank) break;
    }
    if (Status s = LoadVirtualTable(media, owned, volume, j, physical, last, scratch)) return s;
  }
  return Status::Ok();
}

// Reads the first sound sparing table of each sparable partition: its remapped packets are then
// read where the table puts them. A partition without a sound table is marked so: what lies in
// it is not read.
Status LoadSparingTables(Media* media, UdfVolume* volume, const SequenceInfo& info) {
  const uint32_t blockSize = volume->blockSize;
  for (uint32_t j = 0; j < info.mapCount; ++j) {
    const PartitionMap& map = info.maps[j];
    if (!map.sparable) continue;
    volume->packetLength[j] = map.packetLength != 0 ? map.packetLength : 1;
    volume->sparingDamaged[j] = 1;
    // Tables larger than this hold more entries than any medium has spare packets.
    constexpr uint32_t kMaxTable = 65536;
    const uint32_t bytes = map.tableSize < kMaxTable ? map.tableSize : kMaxTable;
    if (bytes < kSparingEntries) continue;
    MediaBlock<uint8_t> table(static_cast<uint8_t*>(MediaAlloc(bytes)));
    if (table == nullptr) return kErrorOutOfMemory;
    for (uint32_t t = 0; t < map.tableCount && volume->sparingDamaged[j] != 0; ++t) {
      const uint64_t location = map.tableLocation[t];
      if (media->reader->Read(location * blockSize, table.get(), bytes)) continue;
      ByteReader d(table.get(), bytes);
      unsigned sum = 0;
      for (uint32_t i = 0; i < kTagBytes; ++i) {
        if (i != kTagChecksum) sum += d.U8(i);
      }
      if (static_cast<uint8_t>(sum) != d.U8(kTagChecksum) || d.Le16(kTagIdentifier) != 0 ||
          d.Le32(kTagLocation) != location ||
          !d.Equals(kSparingIdentifier + 1, kSparingTableId, sizeof kSparingTableId - 1)) {
        continue;
      }
      uint32_t entries = d.Le16(kSparingEntryCount);
      const uint32_t room = (bytes - kSparingEntries) / kSparingEntryBytes;
      if (entries > room) entries = room;
      uint32_t* pairs = static_cast<uint32_t*>(MediaAlloc(size_t{entries} * 2 * 4 + 8));
      if (pairs == nullptr) return kErrorOutOfMemory;
      uint32_t kept = 0;
      for (uint32_t e = 0; e < entries; ++e) {
        const uint32_t original = d.Le32(kSparingEntries + e * kSparingEntryBytes);
        if (original >= kSparingUnused) continue;
        pairs[2 * kept] = original;
        pairs[2 * kept + 1] = d.Le32(kSparingEntries + e * kSparingEntryBytes + 4);
        ++kept;
      }
      MediaFree(volume->sparing[j]);
      volume->sparing[j] = pairs;
      volume->sparingCount[j] = kept;
      volume->sparingDamaged[j] = 0;
    }
  }
  return Status::Ok();
}

// Reads the file set descriptor: the volume's label and time, and where the root lies.
Status ReadFileSet(Media* media, UdfVolume* volume, uint8_t* scratch, SequenceInfo* info,
                   IcbExtent* root) {
  const uint64_t fileSet = volume->Translate(info->fileSetRef, info->fileSetBlock);
  const uint32_t index = info->fileSetRef < volume->partitionCount ? info->fileSetRef : 0;
  if (fileSet > kUdfLastBlock && index < volume->partitionCount && volume->vat[index] != nullptr) {
    return Status(kErrorBadFormat, "the UDF file set descriptor lies at virtual block " +
                                       std::to_string(info->fileSetBlock) +
                                       ", which the virtual allocation " +
                                       "table of partition reference " + std::to_string(index) +
                                       " maps to no block inside its partition");
  }
  const uint64_t offset = fileSet * volume->blockSize;
  if (Status s = media->reader->Read(offset, scratch, kDescriptorBytes)) {
    const std::string where =
        "the UDF file set descriptor at image offset " + std::to_string(offset);
    if (!s.hasWords()) return Status(s.code(), "cannot read " + where);
    return s.Context(where);
  }
  if (Status s = CheckTag(offset, scratch)) return s;
  if (TagOf(scratch) != kTagFileSet) {
    return Status(kErrorBadFormat, "no UDF file set descriptor at image offset " +
                                       std::to_string(offset) +
                                       " (a descriptor with tag identifier " +
                                       std::to_string(TagOf(scratch)) + " is there)");
  }
  ByteReader f(scratch, kDescriptorBytes);
  UdfDecodeDstring(info->label, f.Bytes(kFsdVolumeId, kFsdVolumeIdBytes), kFsdVolumeIdBytes);
  volume->creationTime = UdfTimestampToFileTime(f.Bytes(kFsdRecordingTime, kStampBytes));
  UdfDecodeDstring(info->label, f.Bytes(kFsdFileSetId, kFsdFileSetIdBytes), kFsdFileSetIdBytes);
  size_t labelUnits = 0;
  while (info->label[labelUnits] != 0) ++labelUnits;
  volume->label = static_cast<char16_t*>(MediaAlloc((labelUnits + 1) * sizeof(char16_t)));
  if (volume->label == nullptr) return kErrorOutOfMemory;
  std::memcpy(volume->label, info->label, (labelUnits + 1) * sizeof(char16_t));
  *root = LongAdExtent(*volume, f.Sub(kFsdRootIcb, kLongAdBytes));
  const uint16_t revision = f.Le16(kFsdDomainId + kEntitySuffix);
  volume->revision = revision != 0 ? revision : info->revision;
  return Status::Ok();
}

// Adds the volume root "udf", which becomes the main root, and queues the reading of its entry.
Status AddRoot(Media* media, std::unique_ptr<UdfVolume>* owned, UdfVolume* volume,
               const IcbExtent& at) {
  MediaNode* root = nullptr;
  if (Status s = media->AddChild(&root, Adopt(media, owned, volume), media->mediaFolder, "udf", 3,
                                 3, at.block * volume->blockSize + 1, kNodeDirectory)) {
    return s;
  }
  root->isVolumeRoot = 1;
  root->modificationTime = volume->creationTime;
  media->mainRoot = root;
  // Without the item the root stays empty; the volume itself is sound.
  QueueIcb(*volume, root, at, false);
  return Status::Ok();
}

// The fields of one allocation descriptor of any form.
struct AllocationDescriptor {
  uint32_t lengthWord;  // length and extent type
  uint32_t ref;
  uint32_t logical;
};

uint32_t AllocationDescriptorBytes(int32_t adType) {
  return adType == kUdfShortAd ? kShortAdBytes : adType == kUdfLongAd ? kLongAdBytes : kExtAdBytes;
}

// Reads a descriptor of form `adType` (short, long or extended); a short one lies in `ref`.
AllocationDescriptor ReadAd(ByteReader ad, int32_t adType, uint32_t ref) {
  if (adType == kUdfLongAd) {
    return {ad.Le32(kLongAdLength), ad.Le16(kLongAdPartition), ad.Le32(kLongAdBlock)};
  }
  if (adType == kUdfExtendedAd) {
    return {ad.Le32(kExtAdLength), ad.Le16(kExtAdPartition), ad.Le32(kExtAdBlock)};
  }
  return {ad.Le32(kShortAdLength), ref, ad.Le32(kShortAdPosition)};
}

// The attribute space of `length` bytes at `start` in `e`, without an extended attribute header
// descriptor in front: its start and length in *start and *length.
void SkipAttributeHeader(ByteReader e, uint32_t* start, uint32_t* length) {
  if (*length >= kEahMinSpace && UdfTagValid(e.Bytes(*start, kTagBytes)) &&
      e.Le16(*start + kTagIdentifier) == kTagExtendedAttributeHeader) {
    *start += kEahBytes;
    *length -= kEahBytes;
  }
}

// A file identifier as UTF-8 in `name` (1000 bytes), through `wide` (500 units); its length.
size_t DecodeFileIdentifier(const uint8_t* identifier, uint32_t identifierLength, char16_t* wide,
                            char* name) {
  const size_t units =
      DecodeCs0(ByteReader(identifier, identifierLength), identifierLength, wide, 500);
  if (units != kNotCs0) {
    utf16_to_utf8(name, 1000, wide, units);
  } else {
    std::memcpy(name, identifier, identifierLength);
    name[identifierLength] = 0;
  }
  return std::strlen(name);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Descriptor fields

bool UdfTagValid(const uint8_t* tag) {
  ByteReader t(tag, kTagBytes);
  if (t.Le16(kTagIdentifier) == 0) return false;
  unsigned sum = 0;
  for (uint32_t i = 0; i < kTagBytes; ++i) {
    if (i != kTagChecksum) sum += t.U8(i);
  }
  return static_cast<uint8_t>(sum) == t.U8(kTagChecksum);
}

uint64_t UdfTimestampToFileTime(const uint8_t* stamp) {
  ByteReader s(stamp, kStampBytes);
  const uint16_t typeAndZone = s.Le16(kStampTypeAndZone);
  const int milliseconds = s.U8(kStampCentiseconds) * 10 + s.U8(kStampHundredsOfMicroseconds) / 10;
  uint64_t time = 0;
  if (!CalendarToFileTime(s.Le16(kStampYear), s.U8(kStampMonth), s.U8(kStampDay), s.U8(kStampHour),
                          s.U8(kStampMinute), s.U8(kStampSecond), milliseconds, &time)) {
    return 0;
  }
  if (time == 0 || time == ~uint64_t{0}) return time;
  if ((typeAndZone >> 12) == kStampTypeLocal) {
    int offset = typeAndZone & 0x0FFF;
    if (offset & 0x0800) offset -= 0x1000;
    if (offset != kStampNoZone) {
      const int64_t shift = int64_t{offset} * 600000000;
      // A local time too close to either end of the FILETIME range has no UTC value there.
      if (shift > 0 && time < static_cast<uint64_t>(shift)) return 0;
      time -= static_cast<uint64_t>(shift);
    }
  }
  return time;
}

void UdfDecodeDstring(char16_t* label, const uint8_t* field, size_t fieldLength) {
  ByteReader f(field, fieldLength);
  size_t used = f.U8(fieldLength - 1);
  if (used == 0) return;
  // The used length counts the compression byte and cannot reach into the length byte.
  if (used > fieldLength - 1) used = fieldLength - 1;
  size_t units = DecodeCs0(f, used, label, kUdfLabelUnits);
  if (units == kNotCs0) {
    size_t length = 0;
    while (length < used && f.U8(length) != 0) ++length;
    ansi_to_utf16(label, kUdfLabelUnits + 1, reinterpret_cast<const char*>(field), length);
    units = 0;
    while (units < kUdfLabelUnits && label[units] != 0) ++units;
  }
  label[units] = 0;
  // A unit 0 inside the text ends it.
  size_t end = 0;
  while (end < units && label[end] != 0) ++end;
  while (end > 0 && label[end - 1] == u' ') --end;
  label[end] = 0;
}

// ---------------------------------------------------------------------------------------------
// The open

bool UdfRecognizedInLargeBlocks(Media* media, uint8_t* scratch) {
  constexpr uint64_t kExtendedArea = 32768;
  constexpr uint32_t kLengths = 7;
  static const uint8_t kBeginning[kLengths] = {0x00, 'B', 'E', 'A', '0', '1', 0x01};
  static const uint8_t kNsr[2][kLengths] = {{0x00, 'N', 'S', 'R', '0', '2', 0x01},
                                            {0x00, 'N', 'S', 'R', '0', '3', 0x01}};
  for (uint32_t size = 4096; size <= kLargestBlock; size *= 2) {
    if (media->reader->Read(kExtendedArea, scratch, kLengths) ||
        std::memcmp(scratch, kBeginning, kLengths) != 0) {
      return false;
    }
    // The descriptors of the area follow one a block, up to its terminating one.
    for (uint32_t k = 1; k < 8; ++k) {
      if (media->reader->Read(kExtendedArea + uint64_t{k} * size, scratch, kLengths)) break;
      if (std::memcmp(scratch, kNsr[0], kLengths) == 0 ||
          std::memcmp(scratch, kNsr[1], kLengths) == 0) {
        return true;
      }
    }
  }
  return false;
}

Status OpenUdfVolume(Media* media, uint8_t*) {
  // A block of the largest size read.
  MediaBlock<uint8_t> buffer(static_cast<uint8_t*>(MediaAlloc(kLargestBlock)));
  if (buffer == nullptr) return kErrorOutOfMemory;
  uint8_t* const scratch = buffer.get();
  // Without an anchor there is no descriptor sequence: no partitions, and the file set is looked
  // for at block 0 (of 2048 bytes).
  // The first block size whose anchor leads to a file set is the volume's; without one, the
  // first whose anchor is there tells what is wrong.
  SequenceInfo info;
  bool anchored = false;
  uint32_t blockSize = media->blockSize;
  Status damage;
  for (uint32_t size : kBlockSizes) {
    if (!FindAnchorOf(media, size, scratch)) continue;
    SequenceInfo found;
    Status walked = ReadSequences(media, size, scratch, &found);
    if (!anchored || found.fileSetNamed) {
      info = found;
      damage = std::move(walked);
      blockSize = size;
    }
    anchored = true;
    if (info.fileSetNamed) break;
  }

  std::unique_ptr<UdfVolume> owned(new (std::nothrow) UdfVolume(media, blockSize));
  if (owned == nullptr) return kErrorOutOfMemory;
  UdfVolume* volume = owned.get();
  BuildPartitionTable(volume, info);
  DeclarePartitionEnds(media, blockSize, info);
  if (Status s = LoadSparingTables(media, volume, info)) return s;
  if (Status s = MapMetadataPartitions(media, &owned, volume, info)) return s;
  if (Status s = LoadVirtualTables(media, &owned, volume, info, scratch)) return s;
  IcbExtent root{};
  if (Status s = ReadFileSet(media, volume, scratch, &info, &root)) {
    // A file set looked for where nothing named it: what is missing is what named it.
    if (s.code() == kErrorOutOfMemory) return s;
    const uint32_t fileSetIndex = info.fileSetRef < volume->partitionCount ? info.fileSetRef : 0;
    if (fileSetIndex < volume->partitionCount && volume->sparingDamaged[fileSetIndex] != 0) {
      return Status(kErrorBadFormat,
                    "the UDF file set lies in a sparable partition whose table "
                    "is damaged (partition reference " +
                        std::to_string(fileSetIndex) + ")");
    }
    if (!anchored) {
      return Status(s.code(),
                    "no UDF anchor descriptor at block 256, at the last block or 256 blocks "
                    "before it, and no file set descriptor at block 0");
    }
    if (!info.fileSetNamed && damage) {
      return Status(kErrorBadFormat,
                    "the UDF descriptor sequence names no file set: " + damage.WordsOr("damaged"));
    }
    if (!info.fileSetNamed && info.otherBlockSize != 0) {
      return Status(kErrorNotSupported,
                    "UDF with " + std::to_string(info.otherBlockSize) +
                        "-byte logical blocks (on " + std::to_string(blockSize) +
                        "-byte sectors) is not supported: the logical block must be the sector");
    }
    if (!info.fileSetNamed) {
      return Status(s.code(),
                    "the UDF descriptor sequence names no file set: it holds no logical volume "
                    "descriptor of " +
                        std::to_string(blockSize) + "-byte blocks");
    }
    return s;
  }
  return AddRoot(media, &owned, volume, root);
}

// ---------------------------------------------------------------------------------------------
// The volume

UdfVolume::UdfVolume(Media* owner, uint32_t logicalBlockSize)
    : media(owner), blockSize(logicalBlockSize) {
  blockBytes = logicalBlockSize;
}

UdfVolume::~UdfVolume() {
  MediaFree(label);
  for (uint32_t* table : sparing) MediaFree(table);
  for (uint32_t* table : vat) MediaFree(table);
}

uint64_t UdfVolume::Translate(uint32_t ref, uint32_t block) const {
  uint64_t run = 0;
  return TranslateRun(ref, block, &run);
}

uint64_t UdfVolume::TranslateRun(uint32_t ref, uint32_t block, uint64_t* run) const {
  *run = ~uint64_t{0};
  const uint32_t index = ref < partitionCount ? ref : 0;
  if (index < partitionCount && metadataFile[index] != nullptr) {
    // The metadata partition's blocks are the metadata file's, extent after extent.
    const uint64_t at = uint64_t{block} * blockSize;
    uint64_t u = 0;
    for (const Extent* e = &metadataFile[index]->firstExtent; e != nullptr; e = e->next) {
      const uint64_t bytes = uint64_t{e->blockCount} * blockSize;
      if (at < u + bytes) {
        if (e->block == 0) break;  // not recorded: no metadata there
        *run = u + bytes - at;
        return e->block + (at - u) / blockSize;
      }
      u += bytes;
    }
    return kUdfLastBlock + 1;
  }
  if (index < partitionCount && vat[index] != nullptr) {
    // One block at a time: the next virtual block may lie anywhere.
    if (block >= vatCount[index]) return kUdfLastBlock + 1;
    const uint32_t entry = vat[index][block];
    if (entry == kVatUnused) return kUdfLastBlock + 1;
    if (vatPhysicalLength[index] != 0 && entry >= vatPhysicalLength[index]) {
      return kUdfLastBlock + 1;
    }
    *run = blockSize;
    return uint64_t{entry} + partitionStart[index];
  }
  if (index < partitionCount && sparingDamaged[index] != 0) return kUdfLastBlock + 1;
  if (index < partitionCount && sparing[index] != nullptr) {
    // A packet the table remaps is read where it went; either way the run ends with the packet.
    const uint32_t packet = block - block % packetLength[index];
    *run = uint64_t{packet + packetLength[index] - block} * blockSize;
    for (uint32_t e = 0; e < sparingCount[index]; ++e) {
      if (sparing[index][2 * e] == packet) {
        return uint64_t{sparing[index][2 * e + 1]} + (block - packet);
      }
    }
  }
  if (ref < partitionCount) return uint64_t{block} + partitionStart[ref];
  return ref != 0 ? uint64_t{block} + partitionStart[0] : block;
}

bool UdfVolume::OutsidePartition(uint32_t ref, uint32_t block, uint64_t bytes) const {
  const uint32_t index = ref < partitionCount ? ref : 0;
  if (index >= partitionCount || partitionLength[index] == 0) return false;
  const uint64_t blocks = (bytes + blockSize - 1) / blockSize;
  return uint64_t{block} + blocks > partitionLength[index];
}

Status UdfVolume::GetVolumeInfo(uint64_t* created, char16_t** labelCopy) {
  *created = creationTime;
  size_t units = 0;
  while (label != nullptr && label[units] != 0) ++units;
  *labelCopy = static_cast<char16_t*>(MediaAlloc((units + 1) * sizeof(char16_t)));
  if (*labelCopy == nullptr) return kErrorOutOfMemory;
  if (units > 0) std::memcpy(*labelCopy, label, units * sizeof(char16_t));
  (*labelCopy)[units] = 0;
  return Status::Ok();
}

void UdfVolume::DescribeVolume(VolumeKind* kind) {
  kind->format = kVolumeUdf;
  kind->udfRevision = revision;
  kind->blockSize = blockSize;
}

Status UdfVolume::AddEntryChild(MediaNode* node, ByteReader fid, uint64_t position,
                                const char* name, size_t length) {
  MediaNode* child = nullptr;
  const uint8_t characteristics = fid.U8(kFidCharacteristics);
  const uint8_t type = (characteristics & kFidDirectory) != 0 ? kNodeDirectory : kNodeFile;
  if (Status s = media->AddChild(&child, this, node, name, length, length, position + 1, type)) {
    return s;
  }
  if ((characteristics & kFidHidden) != 0) child->attributes |= kAttributeHidden;
  QueueIcb(*this, child, LongAdExtent(*this, fid.Sub(kFidIcb, kLongAdBytes)), false);
  return Status::Ok();
}

Status UdfVolume::ReadDirectory(MediaNode* node, uint8_t* runWork) {
  MediaBlock<uint8_t> buffer(static_cast<uint8_t*>(MediaAlloc(blockSize + 2500)));
  if (buffer == nullptr) return kErrorOutOfMemory;
  // The children's entries must be read before anybody sees them, those of a directory that
  // failed part way too.
  *runWork = 1;
  bool ended = false;
  Status s = ReadIdentifiers(node, buffer.get(), &ended);
  // The directory's data ends there; an image that ends before it does not.
  if (s.code() == kErrorHandleEof && ended) return Status::Ok();
  return s;
}

Status UdfVolume::ReadIdentifiers(MediaNode* node, uint8_t* buffer, bool* ended) {
  char16_t* wide = reinterpret_cast<char16_t*>(buffer + blockSize);  // 500 units
  char* name = reinterpret_cast<char*>(buffer + blockSize + 1000);   // 1000 bytes
  uint8_t* identifier = buffer + blockSize + 2000;                   // 500 bytes

  DirectoryStream stream;
  media->OpenStream(&stream, node, buffer);
  // Told on every way out.
  struct TellEnded {
    const DirectoryStream& stream;
    bool* ended;
    ~TellEnded() { *ended = stream.ended; }
  } tell{stream, ended};
  for (;;) {
    uint8_t fixed[kFidFixedBytes];
    uint64_t position = 0;
    if (Status s = media->ReadStream(&stream, fixed, sizeof fixed, &position)) return s;
    if (Status s = CheckTag(position, fixed)) return s;
    ByteReader fid(fixed, sizeof fixed);
    if (fid.Le16(kTagIdentifier) != kTagFileIdentifier) return Status::Ok();
    const uint8_t characteristics = fid.U8(kFidCharacteristics);
    const uint8_t identifierLength = fid.U8(kFidIdentifierLength);
    if (Status s =
            media->ReadStream(&stream, nullptr, fid.Le16(kFidImplementationUseLength), nullptr)) {
      return s;
    }
    if (Status s = media->ReadStream(&stream, identifier, identifierLength, nullptr)) return s;
    // Padding that the directory's size leaves out still ends the directory only after this
    // entry.
    Status padding = media->SkipToBoundary(&stream, 4);
    if (padding && padding.code() != kErrorHandleEof) return padding;
    // A deleted entry is a name the directory still holds for nothing: its entry may be gone or
    // reused.
    if (identifierLength != 0 && (characteristics & (kFidParent | kFidDeleted)) == 0) {
      const size_t length = DecodeFileIdentifier(identifier, identifierLength, wide, name);
      if (length > 0) {
        if (Status s = AddEntryChild(node, fid, position, name, length)) return s;
      }
    }
    if (padding) return padding;
  }
}

void UdfVolume::Requeue(std::unique_ptr<UdfExpandWorkState> item) {
  if (++item->requeues > kUdfMaxRequeues) return;
  const uint64_t offset = uint64_t{item->block} * blockSize;
  media->QueueWork(std::move(item), offset);
}

void UdfVolume::ExpandWork(WorkPtr work, uint8_t* scratch, uint32_t scratchSize) {
  WorkItem item(static_cast<UdfExpandWorkState*>(work.release()));
  if (scratchSize < 2 * blockSize) return;
  // Two block buffers in turn, so that an entry stays in memory while the next block is read.
  uint8_t* buffers[2] = {scratch, scratch + blockSize};
  unsigned current = 0;
  const uint8_t* entry = nullptr;
  uint16_t entryTag = 0;
  uint32_t entryBlock = 0;
  bool requeue = false;
  const uint64_t start = uint64_t{item->block} * blockSize;
  const uint64_t end = start + item->extentLength;
  for (uint64_t offset = start; offset < end; offset += blockSize) {
    uint8_t* block = buffers[current];
    // An entry that cannot be read leaves the node as the directory made it.
    if (Status s = ReadDescriptor(media->reader, offset, block, blockSize)) break;
    ByteReader b(block, blockSize);
    const uint16_t tag = b.Le16(kTagIdentifier);
    if (tag == kTagIndirectEntry || tag == kTagFileEntry || tag == kTagExtendedFileEntry) {
      entry = block;
      entryTag = tag;
      entryBlock = static_cast<uint32_t>(offset / blockSize);
      current ^= 1;
      continue;
    }
    if (tag == kTagAllocationExtent) {
      uint32_t length = b.Le32(kAedDescriptorsLength);
      if (length > blockSize - kAedHeaderBytes) length = blockSize - kAedHeaderBytes;
      // Embedded data has no allocation extents, and those of an attribute file are not the
      // node's.
      if (item->adType != kUdfEmbedded && !item->extendedAttributes) {
        requeue = ReadAllocationDescriptors(
            item.get(), block, static_cast<uint32_t>(offset / blockSize), kAedHeaderBytes, length);
      }
    } else if (tag == kTagExtendedAttributeHeader) {
      ReadExtendedAttributes(item->node, block, kEahBytes, blockSize - kEahBytes);
    }
    break;
  }

  if (entry != nullptr && entryTag == kTagIndirectEntry) {
    Aim(item.get(),
        LongAdExtent(*this, ByteReader(entry, blockSize).Sub(kIndirectIcb, kLongAdBytes)));
    Requeue(std::move(item));
    return;
  }
  if (entry != nullptr) {
    if (item->extendedAttributes) {
      requeue = ReadExtendedAttributeFile(item.get(), entry);
    } else {
      requeue = ReadFileEntry(&item, entry, entryBlock, requeue);
      if (item == nullptr) return;
    }
  }
  if (requeue) Requeue(std::move(item));
}

bool UdfVolume::ReadFileEntry(std::unique_ptr<UdfExpandWorkState>* owned, const uint8_t* entry,
                              uint32_t entryBlock, bool requeue) {
  UdfExpandWorkState* item = owned->get();
  MediaNode* node = item->node;
  ByteReader e(entry, blockSize);
  const EntryLayout& layout =
      e.Le16(kTagIdentifier) == kTagExtendedFileEntry ? kExtendedFileEntryLayout : kFileEntryLayout;
  const uint16_t flags = e.Le16(kIcbFlags);
  item->adType = flags & kIcbFlagAdMask;
  if (flags & kIcbFlagArchive) node->attributes |= kAttributeArchive;
  if (flags & kIcbFlagSystem) node->attributes |= kAttributeSystem;
  node->modificationTime = UdfTimestampToFileTime(e.Bytes(layout.modificationTime, kStampBytes));
  if (layout.creationTime != 0) {
    node->creationTime = UdfTimestampToFileTime(e.Bytes(layout.creationTime, kStampBytes));
  }
  ByteReader eaIcb = e.Sub(layout.extendedAttributeIcb, kLongAdBytes);
  const uint32_t eaLength = e.Le32(layout.extendedAttributesLength);
  uint32_t adLength = e.Le32(layout.allocationDescriptorsLength);
  const uint32_t h = layout.extendedAttributes;

  node->type = kNodeFile;
  bool withoutData = false;
  switch (e.U8(kIcbFileType)) {
    case kFileTypeDirectory: node->type = kNodeDirectory; break;
    case kFileTypeUnspecified:
    case kFileTypeFile:
    case kFileTypeRealTime: break;
    case kFileTypeStreamDirectory:
    case kFileTypeMetadata:
    case kFileTypeVirtualAllocationTable:
    case kFileTypeMetadataMirror: node->attributes |= kAttributeHidden | kAttributeSystem; break;
    default:
      // Links, devices and the like: shown, but without data.
      node->attributes |= kAttributeHidden | kAttributeSystem;
      adLength = 0;
      withoutData = true;
      break;
  }
  // The size is what the entry declares, whatever its extents add up to: an extent may be
  // allocated past the data, and extents short of it leave the data incomplete, which reading
  // it and the plan see.
  item->informationLength = withoutData ? 0 : e.Le64(kEntryInformationLength);
  item->mapped = 0;
  node->size = item->informationLength;
  // Until the extents are seen to cover it, whatever way their walk ends.
  node->extentsShort = node->size != 0 ? 1 : 0;

  if (eaLength < blockSize && uint64_t{h} + eaLength <= blockSize) {
    if (eaLength > 0 && node->creationTime == 0) {
      uint32_t eaStart = h;
      uint32_t eaBytes = eaLength;
      SkipAttributeHeader(e, &eaStart, &eaBytes);
      ReadExtendedAttributes(node, entry, eaStart, eaBytes);
    }
    if (adLength > 0 && adLength < blockSize && uint64_t{h} + eaLength + adLength <= blockSize) {
      requeue = ReadAllocationDescriptors(item, entry, entryBlock, h + eaLength, adLength);
    }
  }

  const IcbExtent attributes = LongAdExtent(*this, eaIcb);
  if (node->creationTime == 0 && attributes.length != 0) {
    if (!requeue) {
      // This item goes on with the attribute file.
      Aim(item, attributes);
      item->extendedAttributes = 1;
      Requeue(std::move(*owned));
      return false;
    }
    QueueIcb(*this, node, attributes, true);
  }
  return requeue;
}

// The extended attribute ICB describes a file of its own (file type 248) whose data is the
// attribute space. Its entry must not be taken for the node's own: only its data is looked at,
// in place when embedded, else at its first extent, which this item reads next.
bool UdfVolume::ReadExtendedAttributeFile(UdfExpandWorkState* item, const uint8_t* entry) {
  ByteReader e(entry, blockSize);
  const EntryLayout& layout =
      e.Le16(kTagIdentifier) == kTagExtendedFileEntry ? kExtendedFileEntryLayout : kFileEntryLayout;
  const uint32_t eaLength = e.Le32(layout.extendedAttributesLength);
  const uint32_t adLength = e.Le32(layout.allocationDescriptorsLength);
  const uint32_t start = layout.extendedAttributes + eaLength;
  if (eaLength >= blockSize || adLength == 0 || adLength >= blockSize ||
      uint64_t{start} + adLength > blockSize) {
    return false;
  }
  const int32_t adType = e.Le16(kIcbFlags) & kIcbFlagAdMask;
  if (adType == kUdfEmbedded) {
    uint32_t from = start;
    uint32_t bytes = adLength;
    SkipAttributeHeader(e, &from, &bytes);
    ReadExtendedAttributes(item->node, entry, from, bytes);
    return false;
  }
  if (adType > kUdfExtendedAd || adLength < AllocationDescriptorBytes(adType)) return false;
  const AllocationDescriptor ad = ReadAd(e.Sub(start, adLength), adType, item->partitionRef);
  item->partitionRef = ad.ref;
  item->block = Translate(ad.ref, ad.logical);
  item->extentLength = ad.lengthWord & kExtentLengthMask;
  return item->extentLength != 0 && (ad.lengthWord >> kExtentTypeShift) == kExtentRecorded;
}

bool UdfVolume::ReadAllocationDescriptors(UdfExpandWorkState* item, const uint8_t* block,
                                          uint32_t blockNumber, uint32_t start, uint32_t length) {
  MediaNode* node = item->node;
  if (item->adType == kUdfEmbedded) {
    if (item->mapped == 0 && item->informationLength != 0) {
      node->firstExtent.block = blockNumber;
      node->firstExtent.blockCount = 1;
      node->firstBlockOffset = static_cast<uint16_t>(start % blockSize);
      item->mapped = item->informationLength < length ? item->informationLength : length;
      if (item->mapped == item->informationLength) node->extentsShort = 0;
    }
    return false;
  }
  if (item->adType > kUdfExtendedAd || node->firstBlockOffset != 0) return false;
  const uint32_t descriptorBytes = AllocationDescriptorBytes(item->adType);
  DirectoryStream stream;
  media->OpenMemoryStream(&stream, const_cast<uint8_t*>(block), start, length, blockSize);
  for (;;) {
    uint8_t bytes[kExtAdBytes];
    if (media->ReadStream(&stream, bytes, descriptorBytes, nullptr)) return false;
    const AllocationDescriptor ad =
        ReadAd(ByteReader(bytes, descriptorBytes), item->adType, item->partitionRef);
    const uint32_t extentLength = ad.lengthWord & kExtentLengthMask;
    const uint32_t extentType = ad.lengthWord >> kExtentTypeShift;
    if (extentLength == 0) return false;
    // The data ends at the information length: what is allocated past it is not read.
    if (item->mapped >= item->informationLength) return false;
    const uint64_t left = item->informationLength - item->mapped;
    const uint32_t take = left < extentLength ? static_cast<uint32_t>(left) : extentLength;
    if (extentType == kExtentRecorded && OutsidePartition(ad.ref, ad.logical, take)) {
      node->outsidePartition = 1;
    }
    if (extentType == kExtentNextDescriptors) {
      item->block = Translate(ad.ref, ad.logical);
      item->extentLength = extentLength;
      item->partitionRef = ad.ref;
      return true;
    }
    // A recorded extent is mapped in the runs its partition keeps contiguous (a metadata
    // partition's extents); extents that are not recorded read as zeros, whatever their location
    // says: block 0 of a volume node is such an extent.
    uint32_t logical = ad.logical;
    uint32_t rest = take;
    while (rest > 0) {
      uint64_t run = rest;
      uint64_t physical = 0;
      if (extentType == kExtentRecorded) {
        physical = TranslateRun(ad.ref, logical, &run);
        if (run > rest) run = rest;
        // An end that block numbers cannot reach lies outside every image: it is read from the
        // last block number on, where no image has data.
        if (physical + (run + blockSize - 1) / blockSize > kUdfLastBlock + 1) {
          node->outsidePartition = 1;
          physical = kUdfLastBlock;
        }
      }
      const uint32_t piece = static_cast<uint32_t>(run);
      const uint32_t first = static_cast<uint32_t>(physical);
      if (item->mapped == 0) {
        node->firstExtent.block = first;
        node->firstExtent.blockCount = (piece + blockSize - 1) / blockSize;
      } else {
        // AppendExtent counts the extent into the size, which here is the entry's own.
        const uint64_t size = node->size;
        const Status appended = media->AppendExtent(node, first, piece);
        node->size = size;
        if (appended) return false;
      }
      item->mapped += piece;
      rest -= piece;
      logical += piece / blockSize;
    }
    if (item->mapped == item->informationLength) node->extentsShort = 0;
  }
}

void UdfVolume::ReadExtendedAttributes(MediaNode* node, const uint8_t* block, uint32_t start,
                                       uint32_t length) {
  DirectoryStream stream;
  media->OpenMemoryStream(&stream, const_cast<uint8_t*>(block), start, length, blockSize);
  for (;;) {
    uint8_t bytes[kEaHeaderBytes];
    if (media->ReadStream(&stream, bytes, sizeof bytes, nullptr)) return;
    ByteReader header(bytes, sizeof bytes);
    const uint32_t type = header.Le32(kEaType);
    const uint8_t subtype = header.U8(kEaSubtype);
    const uint32_t attributeLength = header.Le32(kEaLength);
    if (attributeLength < kEaHeaderBytes) continue;
    uint32_t rest = attributeLength - kEaHeaderBytes;
    if (type == kEaTypeFileTimes && subtype == kEaSubtypeFileTimes &&
        attributeLength >= kFileTimesMinBytes) {
      // The body follows the header just read: its offsets count from the attribute's start.
      uint8_t body[kFileTimesMinBytes - kEaHeaderBytes];
      ByteReader times(body, sizeof body);
      if (!media->ReadStream(&stream, body, sizeof body, nullptr) &&
          times.Le32(kFileTimesDataLength - kEaHeaderBytes) >= kStampBytes &&
          (times.Le32(kFileTimesExistence - kEaHeaderBytes) & kFileTimesCreation) != 0) {
        node->creationTime =
            UdfTimestampToFileTime(times.Bytes(kFileTimesFirst - kEaHeaderBytes, kStampBytes));
      }
      rest = attributeLength - kFileTimesMinBytes;
    }
    if (media->ReadStream(&stream, nullptr, rest, nullptr)) return;
  }
}

}  // namespace IsoFs
