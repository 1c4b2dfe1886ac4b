// The UDF volume: the file set of a UDF image (logical blocks of 512, 1024, 2048 or 4096 bytes,
// the size its anchor is found at), read into the media's tree as the volume root "udf" in the
// hidden folder, which becomes the main root.
//
// The open (OpenUdfVolume, media/volume.h) finds the anchor, walks the volume descriptor
// sequence, builds the partition table from the logical volume's partition maps (physical,
// virtual and metadata maps; a virtual partition's blocks are translated through the virtual
// allocation table found at the last recorded block, shown as "udf_vat_N"), maps each metadata
// partition through its metadata file's extents (shown as "udf_metadata_N" in the hidden folder;
// its mirror, "udf_metadata_mirror_N", when the file cannot be read whole) and reads the file set
// descriptor.
//
// Directories are read in two stages. Reading a directory yields the names and the location of
// each entry's information control block; reading that block (file entry or extended file entry,
// indirect entries, allocation extent descriptors, extended attributes with the File Times
// attribute) is deferred work, run in ascending image order through the media's queue, one
// `UdfExpandWorkState` per control block, re-queued while it follows indirections.
//
// Names are delivered as the image spells them (decoded to UTF-8); deciding whether a name is safe
// to write to disk is the extraction's business. Descriptor CRCs are not checked, only the tag
// checksums.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/byte_reader.h"
#include "media/udf_format.h"
#include "media/volume.h"

namespace IsoFs {

// Partition reference numbers that the volume maps.
constexpr uint32_t kUdfMaxPartitions = 10;
// Labels keep at most this many UTF-16 units.
constexpr size_t kUdfLabelUnits = 49;
// A work item is queued again at most this many times: indirect entries and allocation extent
// descriptors that point back at themselves must not keep the queue running for ever.
constexpr uint32_t kUdfMaxRequeues = 1024;
// The last block number an extent of the media can name.
constexpr uint64_t kUdfLastBlock = 0xFFFFFFFFu;
// Blank blocks and anchors passed over at most at the end of the image, looking for the last
// recorded block (which holds the virtual allocation table's entry).
constexpr uint32_t kUdfVatSearchBlocks = 65536;
// Volume descriptor pointers followed at most, for the same reason.
constexpr uint32_t kUdfMaxSequencePointers = 64;

// One information control block extent to read for a node.
class UdfExpandWorkState final : public ExpandWorkState {
 public:
  int32_t adType = kUdfShortAd;    // the file's allocation descriptor form; set by its file entry
  uint32_t extentLength = 0;       // bytes to read (the upper two bits of the on-disc length off)
  uint64_t block = 0;              // physical block of the extent, in the volume's blocks
  uint32_t partitionRef = 0;       // partition reference number of the extent
  uint32_t requeues = 0;           // times queued again so far
  uint8_t extendedAttributes = 0;  // 1 while the item reads the node's extended attribute ICB
  // The entry's information length, which is the node's size, and the bytes of it that the
  // extents mapped so far cover; extents past it are not the file's.
  uint64_t informationLength = 0;
  uint64_t mapped = 0;
};

class UdfVolume final : public Volume {
 public:
  // A volume of `logicalBlockSize`-byte blocks (512 to 4096), which its nodes' extents count.
  UdfVolume(Media* owner, uint32_t logicalBlockSize);
  ~UdfVolume() override;
  UdfVolume(const UdfVolume&) = delete;
  UdfVolume& operator=(const UdfVolume&) = delete;

  void ExpandWork(WorkPtr item, uint8_t* scratch, uint32_t scratchSize) override;
  Status ReadDirectory(MediaNode* node, uint8_t* runWork) override;
  Status GetVolumeInfo(uint64_t* creationTime, char16_t** label) override;
  void DescribeVolume(VolumeKind* kind) override;

  // The physical block of logical block `block` of partition reference `ref`, summed in 64 bits:
  // a result past kUdfLastBlock is outside every image. A reference beyond the table is taken as
  // partition 0 (nothing is added for reference 0 itself).
  uint64_t Translate(uint32_t ref, uint32_t block) const;
  // Translate, and in *run the bytes from there on that lie contiguous on the image (a metadata
  // partition's blocks are its metadata file's extents; other partitions are one run).
  uint64_t TranslateRun(uint32_t ref, uint32_t block, uint64_t* run) const;
  // A recorded extent of `bytes` at logical `block` of reference `ref` reaches past the end of
  // its partition (false when the partition's length is not known).
  bool OutsidePartition(uint32_t ref, uint32_t block, uint64_t bytes) const;

  Media* media;
  uint32_t blockSize;
  uint32_t partitionCount = 0;
  uint32_t partitionStart[kUdfMaxPartitions] = {};
  // Blocks of each partition as its descriptor tells; 0 when not known (metadata partitions).
  uint32_t partitionLength[kUdfMaxPartitions] = {};
  // Of each sparable partition: its packet length in blocks and its sparing table's remapped
  // packets (original first block, new physical block; a MediaAlloc block), or 1 in
  // sparingDamaged when no sound table was found, so that nothing in it is read.
  uint32_t packetLength[kUdfMaxPartitions] = {};
  uint32_t* sparing[kUdfMaxPartitions] = {};
  uint32_t sparingCount[kUdfMaxPartitions] = {};
  uint8_t sparingDamaged[kUdfMaxPartitions] = {};
  // Of each virtual partition: its allocation table's entries (a MediaAlloc block; kVatUnused for
  // a block that holds nothing) and the length of the physical partition they count in (0: not
  // known).
  uint32_t* vat[kUdfMaxPartitions] = {};
  uint32_t vatCount[kUdfMaxPartitions] = {};
  uint32_t vatPhysicalLength[kUdfMaxPartitions] = {};
  // The metadata file (or its mirror) whose extents hold each metadata partition; null for the
  // other partitions.
  MediaNode* metadataFile[kUdfMaxPartitions] = {};
  uint64_t creationTime = 0;  // FILETIME of the file set descriptor's recording time
  char16_t* label = nullptr;  // MediaAlloc; null until the file set is read
  // The revision the domain identifier names (file set, else logical volume); 0 when none.
  uint16_t revision = 0;

 private:
  // Reads the node's file entry; true when the item must be queued again. Takes the item over
  // (leaving *item null) when it goes on with the node's extended attribute file.
  bool ReadFileEntry(std::unique_ptr<UdfExpandWorkState>* item, const uint8_t* entry,
                     uint32_t entryBlock, bool requeue);
  bool ReadExtendedAttributeFile(UdfExpandWorkState* item, const uint8_t* entry);
  bool ReadAllocationDescriptors(UdfExpandWorkState* item, const uint8_t* block,
                                 uint32_t blockNumber, uint32_t start, uint32_t length);
  void ReadExtendedAttributes(MediaNode* node, const uint8_t* block, uint32_t start,
                              uint32_t length);
  // Queues the item again at its block, unless it has been queued too often already.
  void Requeue(std::unique_ptr<UdfExpandWorkState> item);
  // Reads the file identifiers of the directory `node` into children, with `buffer` (a block
  // and 2500 bytes); 38 where its data ends.
  // *ended: the failure returned, if any, is the directory's data ending (ReadStream's 38).
  Status ReadIdentifiers(MediaNode* node, uint8_t* buffer, bool* ended);
  // Adds the child that file identifier `fid` names and queues the reading of its entry.
  Status AddEntryChild(MediaNode* node, ByteReader fid, uint64_t position, const char* name,
                       size_t length);
};

// True when the 16-byte descriptor tag at `tag` has a non-zero identifier and a checksum that
// holds (the byte at 4 is the sum of the other fifteen, modulo 256).
bool UdfTagValid(const uint8_t* tag);

// A 12-byte timestamp as FILETIME in UTC: 0 when its fields make no valid date. A timestamp of
// type 1 carries its offset from UTC in minutes (-2047: none given).
uint64_t UdfTimestampToFileTime(const uint8_t* stamp);

// Decodes the dstring of `fieldLength` bytes at `field` into `label` (kUdfLabelUnits + 1 units,
// terminated), without its trailing blanks. A dstring of length 0 leaves `label` as it was.
void UdfDecodeDstring(char16_t* label, const uint8_t* field, size_t fieldLength);

}  // namespace IsoFs
