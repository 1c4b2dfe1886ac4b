#include "media/udf_volume.h"

#include <cstring>
#include <new>

#include "base/error.h"
#include "base/format.h"
#include "base/text_codec.h"
#include "media/iso9660_volume.h"
#include "media/media.h"
#include "media/volume.h"

namespace IsoFs {

namespace {

// Descriptor tag identifiers.
constexpr uint16_t kTagPrimary = 1;
constexpr uint16_t kTagAnchor = 2;
constexpr uint16_t kTagPointer = 3;
constexpr uint16_t kTagPartition = 5;
constexpr uint16_t kTagLogicalVolume = 6;
constexpr uint16_t kTagFileSet = 256;
constexpr uint16_t kTagFileIdentifier = 257;
constexpr uint16_t kTagAllocationExtent = 258;
constexpr uint16_t kTagIndirectEntry = 259;
constexpr uint16_t kTagFileEntry = 261;
constexpr uint16_t kTagExtendedAttributeHeader = 262;
constexpr uint16_t kTagExtendedFileEntry = 266;

constexpr uint32_t kAnchorBlock = 256;
// Bytes read of the anchor and the file set descriptor: every field used lies in them.
constexpr uint32_t kDescriptorBytes = 512;
constexpr uint32_t kMapTableOffset = 440;
constexpr size_t kMaxPartitionDescriptors = 20;
constexpr uint32_t kLengthMask = 0x3FFFFFFF;
constexpr uint32_t kFileIdentifierFixedBytes = 38;
constexpr uint32_t kExtendedAttributeHeaderBytes = 24;
constexpr uint32_t kAllocationExtentHeaderBytes = 24;

// File characteristics of a file identifier descriptor.
constexpr uint8_t kCharacteristicDirectory = 0x02;
constexpr uint8_t kCharacteristicParent = 0x08;

// Information control block flags beyond the allocation descriptor form.
constexpr uint16_t kIcbFlagArchive = 0x0020;
constexpr uint16_t kIcbFlagSystem = 0x0400;

// Windows file attributes set from an entry.
constexpr uint8_t kAttributeHidden = 0x02;
constexpr uint8_t kAttributeSystem = 0x04;
constexpr uint8_t kAttributeArchive = 0x20;

// Partition map identifiers, compared over 23 bytes.
constexpr char kVirtualPartition[23] = "*UDF Virtual Partition";  // with its terminating zero
constexpr char kMetadataPartition[24] = "*UDF Metadata Partition";

// Offsets of the fields that differ between a file entry and an extended file entry.
struct EntryLayout {
  uint32_t modificationTime;
  uint32_t creationTime;  // 0: none
  uint32_t extendedAttributeIcb;
  uint32_t extendedAttributesLength;
  uint32_t allocationDescriptorsLength;
  uint32_t extendedAttributes;
};
constexpr EntryLayout kFileEntry = {84, 0, 112, 168, 172, 176};
constexpr EntryLayout kExtendedFileEntry = {92, 104, 136, 208, 212, 216};

uint16_t Le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Reads `length` bytes at image byte `offset` and checks the descriptor tag: the read's error, 11
// for a bad tag, or 0. A raw image reader leaves what lies beyond the file's end as it was, so the
// buffer is cleared first: an earlier descriptor must not be taken for one that is not there.
uint32_t ReadDescriptor(IsoReader* reader, uint64_t offset, uint8_t* buffer, uint32_t length) {
  std::memset(buffer, 0, length);
  uint32_t error = reader->Read(offset, buffer, length);
  if (error != 0) return error;
  return UdfTagValid(buffer) ? 0u : uint32_t{kErrorBadFormat};
}

struct PartitionDescriptor {
  uint16_t number;
  uint32_t start;
};

struct PartitionMap {
  uint16_t number;
  bool metadata;
  uint32_t metadataLocation;
};

// The partition maps of one logical volume descriptor (whose map table lies within its first 512
// bytes). A malformed or unsupported map ends the list.
uint32_t ReadPartitionMaps(const uint8_t* lvd, PartitionMap* maps) {
  const uint32_t tableLength = Le32(lvd + 264);
  uint32_t limit = Le32(lvd + 268);
  if (limit > kUdfMaxPartitions) limit = kUdfMaxPartitions;
  uint32_t count = 0;
  uint32_t offset = 0;
  while (count < limit) {
    if (offset + 6 > tableLength) break;
    const uint8_t* map = lvd + kMapTableOffset + offset;
    const uint8_t type = map[0];
    const uint8_t length = map[1];
    offset += length;
    if ((length & 1) != 0 || offset > tableLength) break;
    PartitionMap accepted{};
    if (type == 1 && length >= 6) {
      accepted.number = Le16(map + 4);
    } else if (type == 2 && length >= 64 &&
               std::memcmp(map + 5, kVirtualPartition, sizeof kVirtualPartition) == 0) {
      accepted.number = Le16(map + 38);
    } else if (type == 2 && length >= 64 && std::memcmp(map + 5, kMetadataPartition, 23) == 0) {
      accepted.number = Le16(map + 38);
      accepted.metadata = true;
      accepted.metadataLocation = Le32(map + 40);
    } else {
      break;
    }
    maps[count++] = accepted;
  }
  return count;
}

// Ends an open that failed after the volume was made. Metadata file nodes name the volume, so
// once they exist it must live as long as the media.
uint32_t Abandon(Media* media, UdfVolume* volume, bool madeNodes, uint32_t error) {
  if (madeNodes) {
    media->KeepVolume(volume);
  } else {
    delete volume;
  }
  return error;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Descriptor fields

bool UdfTagValid(const uint8_t* tag) {
  if (Le16(tag) == 0) return false;
  unsigned sum = 0;
  for (int i = 0; i < 16; ++i) {
    if (i != 4) sum += tag[i];
  }
  return static_cast<uint8_t>(sum) == tag[4];
}

uint64_t UdfTimestampToFileTime(const uint8_t* stamp) {
  const uint16_t typeAndZone = Le16(stamp);
  const int milliseconds = stamp[9] * 10 + stamp[10] / 10;
  uint64_t time = 0;
  if (!CalendarToFileTime(Le16(stamp + 2), stamp[4], stamp[5], stamp[6], stamp[7], stamp[8],
                          milliseconds, &time)) {
    return 0;
  }
  if (time == 0 || time == ~uint64_t{0}) return time;
  if ((typeAndZone >> 12) == 1) {
    int offset = typeAndZone & 0x0FFF;
    if (offset & 0x0800) offset -= 0x1000;
    if (offset != -2047) {
      const int64_t shift = int64_t{offset} * 600000000;
      // A local time too close to either end of the FILETIME range has no UTC value there.
      if (shift > 0 && time < static_cast<uint64_t>(shift)) return 0;
      time -= static_cast<uint64_t>(shift);
    }
  }
  return time;
}

void UdfDecodeDstring(char16_t* label, const uint8_t* field, size_t fieldLength) {
  size_t used = field[fieldLength - 1];
  if (used == 0) return;
  // The used length counts the compression byte and cannot reach into the length byte.
  if (used > fieldLength - 1) used = fieldLength - 1;
  size_t units = 0;
  if (field[0] == 8) {
    for (size_t i = 1; i < used && units < kUdfLabelUnits; ++i) label[units++] = field[i];
  } else if (field[0] == 16) {
    for (size_t i = 0; i < (used - 1) / 2 && units < kUdfLabelUnits; ++i) {
      label[units++] = static_cast<char16_t>((field[1 + 2 * i] << 8) | field[2 + 2 * i]);
    }
  } else {
    size_t length = 0;
    while (length < used && field[length] != 0) ++length;
    ansi_to_utf16(label, kUdfLabelUnits + 1, reinterpret_cast<const char*>(field), length);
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

uint32_t OpenUdfVolume(Media* media, uint8_t* scratch) {
  IsoReader* reader = media->reader;
  const uint32_t blockSize = media->blockSize;

  // The anchor: at block 256, else at the last block, else 256 blocks before it.
  bool anchored =
      ReadDescriptor(reader, uint64_t{kAnchorBlock} * blockSize, scratch, kDescriptorBytes) == 0 &&
      Le16(scratch) == kTagAnchor;
  if (!anchored && media->blockCount != 0) {
    anchored = ReadDescriptor(reader, uint64_t{media->blockCount - 1} * blockSize, scratch,
                              kDescriptorBytes) == 0 &&
               Le16(scratch) == kTagAnchor;
  }
  if (!anchored && media->blockCount >= 257) {
    anchored = ReadDescriptor(reader, uint64_t{media->blockCount - 257} * blockSize, scratch,
                              kDescriptorBytes) == 0 &&
               Le16(scratch) == kTagAnchor;
  }

  // The volume descriptor sequence. Without an anchor there is none: no partitions, and the file
  // set is looked for at block 0.
  char16_t labelBuffer[kUdfLabelUnits + 1] = {};
  PartitionDescriptor partitions[kMaxPartitionDescriptors];
  size_t partitionDescriptors = 0;
  PartitionMap maps[kUdfMaxPartitions];
  uint32_t mapCount = 0;
  uint32_t fileSetRef = 0;
  uint32_t fileSetBlock = 0;
  if (anchored) {
    uint64_t block = Le32(scratch + 20);
    uint64_t end = block * blockSize + Le32(scratch + 16);
    uint32_t pointers = 0;
    while (block * blockSize < end) {
      if (ReadDescriptor(reader, block * blockSize, scratch, blockSize) != 0) break;
      const uint16_t tag = Le16(scratch);
      if (tag == kTagPointer) {
        if (++pointers > kUdfMaxSequencePointers) break;
        block = Le32(scratch + 24);
        end = block * blockSize + Le32(scratch + 20);
        continue;
      }
      if (tag == kTagPrimary) {
        UdfDecodeDstring(labelBuffer, scratch + 24, 32);
      } else if (tag == kTagPartition) {
        if (partitionDescriptors < kMaxPartitionDescriptors) {
          partitions[partitionDescriptors++] = {Le16(scratch + 22), Le32(scratch + 188)};
        }
      } else if (tag == kTagLogicalVolume) {
        UdfDecodeDstring(labelBuffer, scratch + 84, 128);
        if (uint64_t{Le32(scratch + 264)} + kMapTableOffset <= kDescriptorBytes &&
            Le32(scratch + 212) == blockSize) {
          fileSetBlock = Le32(scratch + 252);
          fileSetRef = Le16(scratch + 256);
          mapCount = ReadPartitionMaps(scratch, maps);
        }
      }
      ++block;
    }
  }

  // The volume and its partition table.
  UdfVolume* volume = new (std::nothrow) UdfVolume(media);
  if (volume == nullptr) return kErrorOutOfMemory;
  for (uint32_t j = 0; j < mapCount; ++j) {
    for (size_t i = 0; i < partitionDescriptors; ++i) {
      if (partitions[i].number == maps[j].number) volume->partitionStart[j] = partitions[i].start;
    }
  }
  volume->partitionCount = mapCount;

  // Metadata partitions: each one's metadata file is read now, and the partition is then
  // addressed as one contiguous run from the file's first block.
  uint32_t error = 0;
  bool madeNodes = false;
  MediaNode* metadataFiles[kUdfMaxPartitions] = {};
  for (uint32_t j = 0; j < mapCount && error == 0; ++j) {
    if (!maps[j].metadata) continue;
    const uint32_t block = volume->Translate(j, maps[j].metadataLocation);
    char name[50];
    const size_t length = text_format(name, sizeof name, "udf_metadata_%u", j);
    MediaNode* node = nullptr;
    error = media->AddChild(&node, volume, media->mediaFolder, name, length, length,
                            uint64_t{block} * blockSize + 1, kNodeFile);
    if (error != 0) break;
    madeNodes = true;
    metadataFiles[j] = node;
    UdfExpandWorkState* item = new (std::nothrow) UdfExpandWorkState;
    if (item == nullptr) {
      error = kErrorOutOfMemory;
      break;
    }
    item->node = node;
    item->extentLength = blockSize;
    item->partitionRef = j;
    item->block = block;
    media->QueueWork(item, uint64_t{block} * blockSize);
  }
  media->RunQueuedWork();
  if (error != 0) return Abandon(media, volume, madeNodes, error);
  for (uint32_t j = 0; j < mapCount; ++j) {
    if (metadataFiles[j] != nullptr)
      volume->partitionStart[j] = metadataFiles[j]->firstExtent.block;
  }

  // The file set.
  const uint32_t fileSet = volume->Translate(fileSetRef, fileSetBlock);
  error = ReadDescriptor(reader, uint64_t{fileSet} * blockSize, scratch, kDescriptorBytes);
  if (error == 0 && Le16(scratch) != kTagFileSet) error = kErrorBadFormat;
  if (error != 0) return Abandon(media, volume, madeNodes, error);
  UdfDecodeDstring(labelBuffer, scratch + 112, 128);
  volume->creationTime = UdfTimestampToFileTime(scratch + 16);
  UdfDecodeDstring(labelBuffer, scratch + 304, 32);
  size_t labelUnits = 0;
  while (labelBuffer[labelUnits] != 0) ++labelUnits;
  volume->label = static_cast<char16_t*>(MediaAlloc((labelUnits + 1) * sizeof(char16_t)));
  if (volume->label == nullptr) return Abandon(media, volume, madeNodes, kErrorOutOfMemory);
  std::memcpy(volume->label, labelBuffer, (labelUnits + 1) * sizeof(char16_t));

  const uint8_t* rootIcb = scratch + 400;
  const uint32_t rootRef = Le16(rootIcb + 8);
  const uint32_t rootBlock = volume->Translate(rootRef, Le32(rootIcb + 4));
  const uint32_t rootLength = Le32(rootIcb) & kLengthMask;
  MediaNode* root = nullptr;
  error = media->AddChild(&root, volume, media->mediaFolder, "udf", 3, 3,
                          uint64_t{rootBlock} * blockSize + 1, kNodeDirectory);
  if (error != 0) return Abandon(media, volume, madeNodes, error);
  root->isVolumeRoot = 1;
  root->modificationTime = volume->creationTime;
  media->mainRoot = root;

  // Without the item the root stays empty; the volume itself is sound.
  UdfExpandWorkState* item = new (std::nothrow) UdfExpandWorkState;
  if (item != nullptr) {
    item->node = root;
    item->extentLength = rootLength;
    item->partitionRef = rootRef;
    item->block = rootBlock;
    media->QueueWork(item, uint64_t{rootBlock} * blockSize);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The volume

UdfVolume::UdfVolume(Media* owner) : media(owner), blockSize(owner->blockSize) {}

UdfVolume::~UdfVolume() {
  MediaFree(label);
}

uint32_t UdfVolume::Translate(uint32_t ref, uint32_t block) const {
  if (ref < partitionCount) return block + partitionStart[ref];
  return ref != 0 ? block + partitionStart[0] : block;
}

uint32_t UdfVolume::GetVolumeInfo(uint64_t* created, char16_t** labelCopy) {
  *created = creationTime;
  size_t units = 0;
  while (label != nullptr && label[units] != 0) ++units;
  *labelCopy = static_cast<char16_t*>(MediaAlloc((units + 1) * sizeof(char16_t)));
  if (*labelCopy == nullptr) return kErrorOutOfMemory;
  if (units > 0) std::memcpy(*labelCopy, label, units * sizeof(char16_t));
  (*labelCopy)[units] = 0;
  return 0;
}

uint32_t UdfVolume::ReadDirectory(MediaNode* node, uint8_t* runWork) {
  uint8_t* buffer = static_cast<uint8_t*>(MediaAlloc(blockSize + 2500));
  if (buffer == nullptr) return kErrorOutOfMemory;
  char16_t* wide = reinterpret_cast<char16_t*>(buffer + blockSize);  // 500 units
  char* name = reinterpret_cast<char*>(buffer + blockSize + 1000);   // 1000 bytes
  uint8_t* identifier = buffer + blockSize + 2000;                   // 500 bytes

  DirectoryStream stream;
  media->OpenStream(&stream, node, buffer);
  uint32_t error = 0;
  for (;;) {
    uint8_t fixed[kFileIdentifierFixedBytes];
    uint64_t position = 0;
    error = media->ReadStream(&stream, fixed, sizeof fixed, &position);
    if (error != 0) break;
    if (!UdfTagValid(fixed)) {
      error = kErrorBadFormat;
      break;
    }
    if (Le16(fixed) != kTagFileIdentifier) break;
    const uint8_t characteristics = fixed[18];
    const uint8_t identifierLength = fixed[19];
    error = media->ReadStream(&stream, nullptr, Le16(fixed + 36), nullptr);
    if (error == 0) error = media->ReadStream(&stream, identifier, identifierLength, nullptr);
    if (error != 0) break;
    // Padding that the directory's size leaves out still ends the directory only after this
    // entry.
    const uint32_t paddingError = media->SkipToBoundary(&stream, 4);
    if (paddingError != 0 && paddingError != kErrorHandleEof) {
      error = paddingError;
      break;
    }

    if (identifierLength != 0 && (characteristics & kCharacteristicParent) == 0) {
      const uint32_t units = identifierLength - 1u;
      if (identifier[0] == 8) {
        for (uint32_t i = 0; i < units; ++i) wide[i] = identifier[1 + i];
        utf16_to_utf8(name, 1000, wide, units);
      } else if (identifier[0] == 16) {
        for (uint32_t i = 0; i < units / 2; ++i) {
          wide[i] = static_cast<char16_t>((identifier[1 + 2 * i] << 8) | identifier[2 + 2 * i]);
        }
        utf16_to_utf8(name, 1000, wide, units / 2);
      } else {
        std::memcpy(name, identifier, identifierLength);
        name[identifierLength] = 0;
      }
      const size_t length = std::strlen(name);
      if (length > 0) {
        MediaNode* child = nullptr;
        const uint8_t type =
            (characteristics & kCharacteristicDirectory) != 0 ? kNodeDirectory : kNodeFile;
        error = media->AddChild(&child, this, node, name, length, length, position + 1, type);
        if (error != 0) break;
        const uint8_t* icb = fixed + 20;
        UdfExpandWorkState* item = new (std::nothrow) UdfExpandWorkState;
        if (item != nullptr) {
          item->node = child;
          item->extentLength = Le32(icb) & kLengthMask;
          item->partitionRef = Le16(icb + 8);
          item->block = Translate(item->partitionRef, Le32(icb + 4));
          media->QueueWork(item, uint64_t{item->block} * blockSize);
        }
      }
    }
    if (paddingError != 0) {
      error = paddingError;
      break;
    }
  }
  MediaFree(buffer);
  // The children's entries must be read before anybody sees them.
  *runWork = 1;
  return error == kErrorHandleEof ? 0u : error;
}

void UdfVolume::Requeue(UdfExpandWorkState* item) {
  if (++item->requeues > kUdfMaxRequeues) {
    delete item;
    return;
  }
  media->QueueWork(item, uint64_t{item->block} * blockSize);
}

void UdfVolume::ExpandWork(ExpandWorkState* work, uint8_t* scratch, uint32_t scratchSize) {
  UdfExpandWorkState* item = static_cast<UdfExpandWorkState*>(work);
  if (scratchSize < 2 * blockSize) {
    delete item;
    return;
  }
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
    if (ReadDescriptor(media->reader, offset, block, blockSize) != 0) break;
    const uint16_t tag = Le16(block);
    if (tag == kTagIndirectEntry || tag == kTagFileEntry || tag == kTagExtendedFileEntry) {
      entry = block;
      entryTag = tag;
      entryBlock = static_cast<uint32_t>(offset / blockSize);
      current ^= 1;
      continue;
    }
    if (tag == kTagAllocationExtent) {
      uint32_t length = Le32(block + 20);
      if (length > blockSize - kAllocationExtentHeaderBytes) {
        length = blockSize - kAllocationExtentHeaderBytes;
      }
      // Embedded data has no allocation extents, and those of an attribute file are not the
      // node's.
      if (item->adType != kUdfEmbedded && !item->extendedAttributes) {
        requeue = ReadAllocationDescriptors(item, block, static_cast<uint32_t>(offset / blockSize),
                                            kAllocationExtentHeaderBytes, length);
      }
    } else if (tag == kTagExtendedAttributeHeader) {
      ReadExtendedAttributes(item->node, block, kExtendedAttributeHeaderBytes,
                             blockSize - kExtendedAttributeHeaderBytes);
    }
    break;
  }

  if (entry != nullptr && entryTag != kTagIndirectEntry) {
    if (item->extendedAttributes) {
      requeue = ReadExtendedAttributeFile(item, entry);
    } else {
      bool taken = false;
      requeue = ReadFileEntry(item, entry, entryBlock, requeue, &taken);
      if (taken) return;
    }
  } else if (entry != nullptr) {
    const uint8_t* icb = entry + 36;
    item->extentLength = Le32(icb) & kLengthMask;
    item->partitionRef = Le16(icb + 8);
    item->block = Translate(item->partitionRef, Le32(icb + 4));
    Requeue(item);
    return;
  }
  if (requeue) {
    Requeue(item);
  } else {
    delete item;
  }
}

bool UdfVolume::ReadFileEntry(UdfExpandWorkState* item, const uint8_t* entry, uint32_t entryBlock,
                              bool requeue, bool* itemTaken) {
  MediaNode* node = item->node;
  const EntryLayout& layout =
      Le16(entry) == kTagExtendedFileEntry ? kExtendedFileEntry : kFileEntry;
  const uint16_t flags = Le16(entry + 34);
  item->adType = flags & 7;
  if (flags & kIcbFlagArchive) node->attributes |= kAttributeArchive;
  if (flags & kIcbFlagSystem) node->attributes |= kAttributeSystem;
  node->modificationTime = UdfTimestampToFileTime(entry + layout.modificationTime);
  if (layout.creationTime != 0)
    node->creationTime = UdfTimestampToFileTime(entry + layout.creationTime);
  const uint8_t* eaIcb = entry + layout.extendedAttributeIcb;
  const uint32_t eaLength = Le32(entry + layout.extendedAttributesLength);
  uint32_t adLength = Le32(entry + layout.allocationDescriptorsLength);
  const uint32_t h = layout.extendedAttributes;

  switch (entry[27]) {
    case 4: node->type = kNodeDirectory; break;
    case 0:
    case 5:
    case 249: node->type = kNodeFile; break;
    case 12:
    case 250:
    case 251:
      node->type = kNodeFile;
      node->attributes |= kAttributeHidden | kAttributeSystem;
      break;
    default:
      node->type = kNodeFile;
      node->attributes |= kAttributeHidden | kAttributeSystem;
      adLength = 0;
      break;
  }

  if (eaLength < blockSize && uint64_t{h} + eaLength <= blockSize) {
    if (eaLength > 0 && node->creationTime == 0) {
      uint32_t eaStart = h;
      uint32_t eaBytes = eaLength;
      if (eaLength >= 28 && UdfTagValid(entry + h) &&
          Le16(entry + h) == kTagExtendedAttributeHeader) {
        eaStart += kExtendedAttributeHeaderBytes;
        eaBytes -= kExtendedAttributeHeaderBytes;
      }
      ReadExtendedAttributes(node, entry, eaStart, eaBytes);
    }
    if (adLength > 0 && adLength < blockSize && uint64_t{h} + eaLength + adLength <= blockSize) {
      requeue = ReadAllocationDescriptors(item, entry, entryBlock, h + eaLength, adLength);
    }
  }

  const uint32_t eaIcbLength = Le32(eaIcb) & kLengthMask;
  if (node->creationTime == 0 && eaIcbLength != 0) {
    const uint32_t ref = Le16(eaIcb + 8);
    const uint32_t block = Translate(ref, Le32(eaIcb + 4));
    if (!requeue) {
      item->block = block;
      item->extentLength = eaIcbLength;
      item->partitionRef = ref;
      item->extendedAttributes = 1;
      Requeue(item);
      *itemTaken = true;
      return false;
    }
    UdfExpandWorkState* attributes = new (std::nothrow) UdfExpandWorkState;
    if (attributes != nullptr) {
      attributes->node = node;
      attributes->block = block;
      attributes->extentLength = eaIcbLength;
      attributes->partitionRef = ref;
      attributes->extendedAttributes = 1;
      media->QueueWork(attributes, uint64_t{block} * blockSize);
    }
  }
  return requeue;
}

// The extended attribute ICB describes a file of its own (file type 248) whose data is the
// attribute space. Its entry must not be taken for the node's own: only its data is looked at,
// in place when embedded, else at its first extent, which this item reads next.
bool UdfVolume::ReadExtendedAttributeFile(UdfExpandWorkState* item, const uint8_t* entry) {
  const EntryLayout& layout =
      Le16(entry) == kTagExtendedFileEntry ? kExtendedFileEntry : kFileEntry;
  const uint32_t eaLength = Le32(entry + layout.extendedAttributesLength);
  const uint32_t adLength = Le32(entry + layout.allocationDescriptorsLength);
  const uint32_t start = layout.extendedAttributes + eaLength;
  if (eaLength >= blockSize || adLength == 0 || adLength >= blockSize ||
      uint64_t{start} + adLength > blockSize) {
    return false;
  }
  const uint8_t* data = entry + start;
  switch (Le16(entry + 34) & 7) {
    case kUdfEmbedded: {
      uint32_t from = start;
      uint32_t bytes = adLength;
      if (bytes >= 28 && UdfTagValid(data) && Le16(data) == kTagExtendedAttributeHeader) {
        from += kExtendedAttributeHeaderBytes;
        bytes -= kExtendedAttributeHeaderBytes;
      }
      ReadExtendedAttributes(item->node, entry, from, bytes);
      return false;
    }
    case kUdfShortAd:
      if (adLength < 8) return false;
      item->block = Translate(item->partitionRef, Le32(data + 4));
      break;
    case kUdfLongAd:
      if (adLength < 16) return false;
      item->partitionRef = Le16(data + 8);
      item->block = Translate(item->partitionRef, Le32(data + 4));
      break;
    case kUdfExtendedAd:
      if (adLength < 20) return false;
      item->partitionRef = Le16(data + 16);
      item->block = Translate(item->partitionRef, Le32(data + 12));
      break;
    default: return false;
  }
  item->extentLength = Le32(data) & kLengthMask;
  return item->extentLength != 0 && (Le32(data) >> 30) == 0;
}

bool UdfVolume::ReadAllocationDescriptors(UdfExpandWorkState* item, const uint8_t* block,
                                          uint32_t blockNumber, uint32_t start, uint32_t length) {
  MediaNode* node = item->node;
  if (item->adType == kUdfEmbedded) {
    if (node->size == 0) {
      node->firstExtent.block = blockNumber;
      node->firstExtent.blockCount = 1;
      node->size = length;
      node->firstBlockOffset = static_cast<uint16_t>(start % blockSize);
    }
    return false;
  }
  if (item->adType > kUdfExtendedAd || node->firstBlockOffset != 0) return false;
  const uint32_t descriptorBytes = item->adType == kUdfShortAd  ? 8u
                                   : item->adType == kUdfLongAd ? 16u
                                                                : 20u;
  DirectoryStream stream;
  media->OpenMemoryStream(&stream, const_cast<uint8_t*>(block), start, length);
  for (;;) {
    uint8_t ad[20];
    if (media->ReadStream(&stream, ad, descriptorBytes, nullptr) != 0) return false;
    const uint32_t extentLength = Le32(ad) & kLengthMask;
    const uint32_t extentType = Le32(ad) >> 30;
    if (extentLength == 0) return false;
    uint32_t ref = item->partitionRef;
    uint32_t logical = Le32(ad + 4);
    if (item->adType == kUdfLongAd) {
      ref = Le16(ad + 8);
    } else if (item->adType == kUdfExtendedAd) {
      logical = Le32(ad + 12);
      ref = Le16(ad + 16);
    }
    uint32_t physical = Translate(ref, logical);
    if (extentType == 3) {
      item->block = physical;
      item->extentLength = extentLength;
      item->partitionRef = ref;
      return true;
    }
    // Extents that are not recorded read as zeros, whatever their location says: block 0 of a
    // volume node is such an extent.
    if (extentType != 0) physical = 0;
    if (node->size == 0) {
      node->firstExtent.block = physical;
      node->firstExtent.blockCount = (extentLength + blockSize - 1) / blockSize;
      node->size = extentLength;
    } else if (media->AppendExtent(node, physical, extentLength) != 0) {
      return false;
    }
  }
}

void UdfVolume::ReadExtendedAttributes(MediaNode* node, const uint8_t* block, uint32_t start,
                                       uint32_t length) {
  DirectoryStream stream;
  media->OpenMemoryStream(&stream, const_cast<uint8_t*>(block), start, length);
  for (;;) {
    uint8_t header[12];
    if (media->ReadStream(&stream, header, sizeof header, nullptr) != 0) return;
    const uint32_t type = Le32(header);
    const uint8_t subtype = header[4];
    const uint32_t attributeLength = Le32(header + 8);
    if (attributeLength < 12) continue;
    uint32_t rest = attributeLength - 12;
    if (type == 5 && subtype == 1 && attributeLength >= 32) {
      // File Times: data length, existence bits, then the times; bit 0 is the creation time.
      uint8_t times[20];
      if (media->ReadStream(&stream, times, sizeof times, nullptr) == 0 && Le32(times) >= 12 &&
          (Le32(times + 4) & 1) != 0) {
        node->creationTime = UdfTimestampToFileTime(times + 8);
      }
      rest = attributeLength - 32;
    }
    if (media->ReadStream(&stream, nullptr, rest, nullptr) != 0) return;
  }
}

}  // namespace IsoFs
