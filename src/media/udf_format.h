// The on-disc records of a UDF volume, as UdfVolume reads them and the test image builder writes
// them. All integers are little-endian; offsets are from the start of the record.
#pragma once

#include <cstdint>

namespace IsoFs {

// ---- Descriptor tag (16 bytes, at the start of every descriptor) ------------------------------
enum : uint32_t {
  kTagIdentifier = 0,  // 2
  kTagVersion = 2,     // 2
  kTagChecksum = 4,    // 1: the sum of the other fifteen bytes, modulo 256
  kTagSerial = 6,      // 2
  kTagCrc = 8,         // 2
  kTagCrcLength = 10,  // 2
  kTagLocation = 12,   // 4: the block the descriptor says it is at
};
constexpr uint32_t kTagBytes = 16;

// Tag identifiers.
enum : uint16_t {
  kTagPrimary = 1,
  kTagAnchor = 2,
  kTagPointer = 3,
  kTagImplementationUse = 4,
  kTagPartition = 5,
  kTagLogicalVolume = 6,
  kTagUnallocatedSpace = 7,
  kTagTerminating = 8,
  kTagIntegrity = 9,
  kTagFileSet = 256,
  kTagFileIdentifier = 257,
  kTagAllocationExtent = 258,
  kTagIndirectEntry = 259,
  kTagTerminalEntry = 260,
  kTagFileEntry = 261,
  kTagExtendedAttributeHeader = 262,
  kTagExtendedFileEntry = 266,
};

// ---- Extents and allocation descriptors -------------------------------------------------------
// The length word of every extent: the length in the low 30 bits, the extent type in the top two.
constexpr uint32_t kExtentLengthMask = 0x3FFFFFFF;
constexpr uint32_t kExtentTypeShift = 30;
enum : uint32_t {
  kExtentRecorded = 0,
  kExtentAllocated = 1,
  kExtentUnallocated = 2,
  kExtentNextDescriptors = 3,  // the continuation of the allocation descriptors
};

// A plain extent (8 bytes): bytes and first block.
enum : uint32_t {
  kExtentAdLength = 0,    // 4
  kExtentAdLocation = 4,  // 4
};
constexpr uint32_t kExtentAdBytes = 8;

// Short allocation descriptor (8 bytes), in the partition of the entry.
enum : uint32_t {
  kShortAdLength = 0,    // 4: length word
  kShortAdPosition = 4,  // 4: logical block
};
constexpr uint32_t kShortAdBytes = 8;

// Long allocation descriptor (16 bytes), with its own partition.
enum : uint32_t {
  kLongAdLength = 0,           // 4: length word
  kLongAdBlock = 4,            // 4: logical block
  kLongAdPartition = 8,        // 2: partition reference number
  kLongAdImplementation = 10,  // 6
};
constexpr uint32_t kLongAdBytes = 16;

// Extended allocation descriptor (20 bytes).
enum : uint32_t {
  kExtAdLength = 0,             // 4: length word
  kExtAdRecordedLength = 4,     // 4
  kExtAdInformationLength = 8,  // 4
  kExtAdBlock = 12,             // 4: logical block
  kExtAdPartition = 16,         // 2: partition reference number
};
constexpr uint32_t kExtAdBytes = 20;

// ---- Timestamp (12 bytes) ---------------------------------------------------------------------
enum : uint32_t {
  kStampTypeAndZone = 0,   // 2: type in the top four bits, minutes from UTC (12-bit signed) below
  kStampYear = 2,          // 2
  kStampMonth = 4,         // 1
  kStampDay = 5,           // 1
  kStampHour = 6,          // 1
  kStampMinute = 7,        // 1
  kStampSecond = 8,        // 1
  kStampCentiseconds = 9,  // 1
  kStampHundredsOfMicroseconds = 10,  // 1
  kStampMicroseconds = 11,            // 1
};
constexpr uint32_t kStampBytes = 12;
constexpr uint16_t kStampTypeLocal = 1;
constexpr int kStampNoZone = -2047;

// ---- Entity identifier (32 bytes) -------------------------------------------------------------
enum : uint32_t {
  kEntityFlags = 0,       // 1
  kEntityIdentifier = 1,  // 23
  kEntitySuffix = 24,     // 8: for UDF identifiers the revision first (2)
};
constexpr uint32_t kEntityBytes = 32;

// A character set specification (64 bytes): a type byte and its information.
enum : uint32_t {
  kCharsetType = 0,         // 1: 0 for the one UDF uses
  kCharsetInformation = 1,  // 63: "OSTA Compressed Unicode"
};
constexpr char kOstaCompressedUnicode[] = "OSTA Compressed Unicode";

// ---- Volume descriptors -----------------------------------------------------------------------
// Every descriptor of the sequence carries its number in it.
constexpr uint32_t kVdsSequenceNumber = 16;  // 4
// Bytes of the descriptors the sequence holds, as their tags' CRCs cover them.
constexpr uint32_t kVdsDescriptorBytes = 512;
// The anchor is looked for at this block, then at the last block and 256 blocks before it.
constexpr uint32_t kAnchorBlock = 256;

// Anchor volume descriptor pointer.
enum : uint32_t {
  kAnchorMainSequence = 16,     // 8: extent of the main volume descriptor sequence
  kAnchorReserveSequence = 24,  // 8: extent of the reserve sequence
};

// Volume descriptor pointer.
enum : uint32_t {
  kPointerSequenceNumber = 16,  // 4
  kPointerNextSequence = 20,    // 8: extent where the sequence goes on
};

// Primary volume descriptor.
enum : uint32_t {
  kPvdNumber = 20,                   // 4
  kPvdVolumeId = 24,                 // 32: dstring
  kPvdVolumeSequenceNumber = 56,     // 2
  kPvdMaxVolumeSequenceNumber = 58,  // 2
  kPvdInterchangeLevel = 60,         // 2
  kPvdMaxInterchangeLevel = 62,      // 2
  kPvdCharsetList = 64,              // 4
  kPvdMaxCharsetList = 68,           // 4
  kPvdVolumeSetId = 72,              // 128: dstring
  kPvdRecordingTime = 376,           // 12: timestamp
  kPvdImplementationId = 388,        // 32: entity
};
constexpr uint32_t kPvdVolumeSetIdBytes = 128;
constexpr uint32_t kPvdVolumeIdBytes = 32;

// Partition descriptor.
enum : uint32_t {
  kPdFlags = 20,              // 2: bit 0 allocated
  kPdPartitionNumber = 22,    // 2
  kPdContents = 24,           // 32: entity, "+NSR02" or "+NSR03"
  kPdAccessType = 184,        // 4: 1 read-only
  kPdStart = 188,             // 4: first block of the partition
  kPdLength = 192,            // 4: blocks
  kPdImplementationId = 196,  // 32: entity
};
constexpr uint32_t kPdBytes = 356;

// Logical volume descriptor.
enum : uint32_t {
  kLvdCharset = 20,            // 64: character set specification
  kLvdVolumeId = 84,           // 128: dstring
  kLvdBlockSize = 212,         // 4: logical block size
  kLvdDomainId = 216,          // 32: entity, "*OSTA UDF Compliant" and the revision
  kLvdFileSetLocation = 248,   // 16: long allocation descriptor of the file set descriptor
  kLvdMapTableLength = 264,    // 4: bytes of the partition maps
  kLvdMapCount = 268,          // 4
  kLvdImplementationId = 272,  // 32: entity
  kLvdIntegritySequence = 432,  // 8: extent of the logical volume integrity sequence
  kLvdMapTable = 440,          // the partition maps
};
constexpr uint32_t kLvdVolumeIdBytes = 128;

// Implementation use volume descriptor: its identifier, then the logical volume's information.
enum : uint32_t {
  kIuvdImplementationId = 20,      // 32: entity, "*UDF LV Info"
  kIuvdCharset = 52,               // 64: character set specification
  kIuvdVolumeId = 116,             // 128: dstring, the logical volume identifier
  kIuvdInfo1 = 244,                // 36 each: three dstrings of information
  kIuvdImplementation = 352,       // 32: entity, the implementation that wrote it
};
// Unallocated space descriptor: the count of the extents that follow (none on a written disc).
constexpr uint32_t kUsdCount = 20;  // 4
constexpr uint32_t kUsdBytes = 24;

// Logical volume integrity descriptor.
enum : uint32_t {
  kLvidRecordingTime = 16,       // 12: timestamp
  kLvidType = 28,                // 4: 1 closed
  kLvidNextExtent = 32,          // 8
  kLvidNextUniqueId = 40,        // 8: the contents use starts with it (32 bytes)
  kLvidPartitionCount = 72,      // 4
  kLvidImplementationUseLength = 76,  // 4
  kLvidFreeSpace = 80,           // 4 a partition, then the sizes, 4 a partition
};
// What follows the tables (one partition): the implementation's entity, the counts of files and
// of directories, and the UDF revisions needed to read, at least and at most to write.
enum : uint32_t {
  kLvidUseImplementation = 0,  // 32
  kLvidUseFiles = 32,          // 4
  kLvidUseDirectories = 36,    // 4
  kLvidUseMinRead = 40,        // 2
  kLvidUseMinWrite = 42,       // 2
  kLvidUseMaxWrite = 44,       // 2
};
constexpr uint32_t kLvidUseBytes = 46;

// Partition maps: a type and a length byte, then the body of the type.
enum : uint32_t {
  kMapType = 0,    // 1: 1 physical, 2 by identifier
  kMapLength = 1,  // 1: bytes of the map, even
  // Type 1.
  kMap1VolumeSequenceNumber = 2,  // 2
  kMap1PartitionNumber = 4,       // 2
  // Type 2: an entity identifier names the kind.
  kMap2Entity = 4,                 // 32
  kMap2IdFlags = 4,                // 1
  kMap2Identifier = 5,             // 23
  kMap2VolumeSequenceNumber = 36,  // 2
  kMap2PartitionNumber = 38,       // 2: the physical partition it lies in
  // A metadata partition's map.
  kMap2MetadataLocation = 40,  // 4: the metadata file's block
  kMap2MirrorLocation = 44,    // 4: the mirror file's block
  kMap2BitmapLocation = 48,    // 4: the bitmap file's block, all bits set for none
  kMap2AllocationUnit = 52,    // 4: blocks
  kMap2AlignmentUnit = 56,     // 2: blocks
  // A sparable partition's map.
  kMap2PacketLength = 40,      // 2: blocks
  kMap2SparingTables = 42,     // 1
  kMap2SparingTableSize = 44,  // 4: bytes
  kMap2SparingLocations = 48,  // 4 each
};
constexpr uint8_t kMapTypePhysical = 1;
constexpr uint8_t kMapTypeIdentified = 2;
constexpr uint32_t kMap1MinBytes = 6;
constexpr uint32_t kMap2MinBytes = 64;
// Bytes compared of the identifier of a type 2 map.
constexpr uint32_t kMap2IdentifierBytes = 23;
constexpr char kMapVirtualPartition[kMap2IdentifierBytes] = "*UDF Virtual Partition";
constexpr char kMapSparablePartition[kMap2IdentifierBytes + 1] = "*UDF Sparable Partition";

// ---- Sparing table (a tag of identifier 0, then the table) --------------------------------------
enum : uint32_t {
  kSparingIdentifier = 16,      // 32: entity "*UDF Sparing Table"
  kSparingEntryCount = 48,      // 2: map entries
  kSparingSequenceNumber = 52,  // 4
  kSparingEntries = 56,         // 8 each: original packet's first block, its new physical block
};
constexpr uint32_t kSparingEntryBytes = 8;
// Original locations from this on name no remapped packet (available or defective entries).
constexpr uint32_t kSparingUnused = 0xFFFFFFF0u;
constexpr char kSparingTableId[] = "*UDF Sparing Table";
constexpr char kMapMetadataPartition[kMap2IdentifierBytes + 1] = "*UDF Metadata Partition";

// ---- File set descriptor ----------------------------------------------------------------------
enum : uint32_t {
  kFsdRecordingTime = 16,        // 12: timestamp
  kFsdInterchangeLevel = 28,     // 2
  kFsdMaxInterchangeLevel = 30,  // 2
  kFsdCharsetList = 32,          // 4
  kFsdMaxCharsetList = 36,       // 4
  kFsdVolumeIdCharset = 48,      // 64: character set specification
  kFsdVolumeId = 112,            // 128: dstring, the logical volume identifier
  kFsdFileSetCharset = 240,      // 64: character set specification
  kFsdFileSetId = 304,           // 32: dstring
  kFsdRootIcb = 400,             // 16: long allocation descriptor of the root directory's ICB
  kFsdDomainId = 416,            // 32: entity
};
constexpr uint32_t kFsdBytes = 512;
constexpr uint32_t kFsdVolumeIdBytes = 128;
constexpr uint32_t kFsdFileSetIdBytes = 32;

// ---- ICB tag (20 bytes, after the descriptor tag of every entry) ------------------------------
constexpr uint32_t kIcbTag = 16;
enum : uint32_t {
  kIcbStrategy = kIcbTag + 4,    // 2: 4 for a single entry
  kIcbMaxEntries = kIcbTag + 8,  // 2
  kIcbFileType = kIcbTag + 11,   // 1
  kIcbFlags = kIcbTag + 18,      // 2: allocation descriptor form in the low three bits
};
constexpr uint16_t kIcbFlagAdMask = 0x0007;
// Allocation descriptor forms, in those three bits.
enum : int32_t {
  kUdfShortAd = 0,
  kUdfLongAd = 1,
  kUdfExtendedAd = 2,
  kUdfEmbedded = 3,
};
constexpr uint16_t kIcbFlagArchive = 0x0020;
constexpr uint16_t kIcbFlagSystem = 0x0400;

// File types.
enum : uint8_t {
  kFileTypeUnspecified = 0,
  kFileTypeIndirect = 3,
  kFileTypeDirectory = 4,
  kFileTypeFile = 5,
  kFileTypeStreamDirectory = 12,
  kFileTypeExtendedAttributes = 248,
  kFileTypeRealTime = 249,
  kFileTypeMetadata = 250,
  kFileTypeMetadataMirror = 251,
};
// The virtual allocation table's file type from revision 2.00 on (the value the extended
// attribute file above is recorded with too).
constexpr uint8_t kFileTypeVirtualAllocationTable = 248;

// The virtual allocation table: the data of the file whose entry lies at the last recorded block
// of a sequentially written volume. Its 32-bit entries give, for each block of the virtual
// partition, the block of the physical partition that holds it (kVatUnused: none).
// From revision 2.00 on (file type 248) the data begins with a header and the entries follow it.
enum : uint32_t {
  kVatHeaderLength = 0,             // 2: bytes of the header, the implementation use included
  kVatImplementationUseLength = 2,  // 2
  kVatPreviousIcb = 132,            // 4: block of the previous table's entry
  kVatHeaderFixed = 152,            // bytes of the header before its implementation use
};
// Revision 1.50 (file type 0): the entries come first, and the data ends with an entity
// "*UDF Virtual Alloc Tbl" and the previous table's entry block.
constexpr uint32_t kVat150TrailerBytes = 36;  // 32 entity, 4 previous entry block
constexpr uint32_t kVatEntryBytes = 4;
constexpr uint32_t kVatUnused = 0xFFFFFFFFu;
constexpr char kVat150Identifier[] = "*UDF Virtual Alloc Tbl";

// Indirect entry: the ICB it points at.
enum : uint32_t {
  kIndirectIcb = 36,  // 16: long allocation descriptor
};
constexpr uint32_t kIndirectBytes = 52;

// ---- File entry and extended file entry -------------------------------------------------------
// The fields the two share.
enum : uint32_t {
  kEntryUid = 36,                // 4
  kEntryGid = 40,                // 4
  kEntryPermissions = 44,        // 4
  kEntryLinkCount = 48,          // 2
  kEntryInformationLength = 56,  // 8: bytes of the data
};
// The fields where the two differ; offsets of each are in kFileEntryLayout and
// kExtendedFileEntryLayout.
struct EntryLayout {
  uint32_t modificationTime;             // 12: timestamp
  uint32_t creationTime;                 // 12: timestamp; 0: the entry has none
  uint32_t extendedAttributeIcb;         // 16: long allocation descriptor
  uint32_t extendedAttributesLength;     // 4
  uint32_t allocationDescriptorsLength;  // 4
  uint32_t extendedAttributes;           // the attributes, then the allocation descriptors
  uint32_t objectSize;                   // 8; 0: the entry has none
  uint32_t blocksRecorded;               // 8
  uint32_t accessTime;                   // 12: timestamp
  uint32_t attributeTime;                // 12: timestamp
  uint32_t implementationId;             // 32: entity
  uint32_t uniqueId;                     // 8
};
constexpr EntryLayout kFileEntryLayout = {84, 0, 112, 168, 172, 176, 0, 64, 72, 96, 128, 160};
constexpr EntryLayout kExtendedFileEntryLayout = {92, 104, 136, 208, 212, 216,
                                                  64, 72,  80,  116, 168, 200};

// ---- Allocation extent descriptor ---------------------------------------------------------------
enum : uint32_t {
  kAedPreviousLocation = 16,   // 4
  kAedDescriptorsLength = 20,  // 4: bytes of allocation descriptors after the header
};
constexpr uint32_t kAedHeaderBytes = 24;

// ---- Extended attributes ----------------------------------------------------------------------
// Extended attribute header descriptor.
enum : uint32_t {
  kEahImplementationLocation = 16,  // 4
  kEahApplicationLocation = 20,     // 4
};
constexpr uint32_t kEahBytes = 24;
// A header followed by at least the shortest attribute.
constexpr uint32_t kEahMinSpace = 28;

// One attribute: its type, subtype and length, then its body.
enum : uint32_t {
  kEaType = 0,     // 4
  kEaSubtype = 4,  // 1
  kEaLength = 8,   // 4: bytes of the whole attribute
};
constexpr uint32_t kEaHeaderBytes = 12;
// File Times attribute: data length, existence bits, then the times (bit 0: the creation time).
constexpr uint32_t kEaTypeFileTimes = 5;
constexpr uint8_t kEaSubtypeFileTimes = 1;
enum : uint32_t {
  kFileTimesDataLength = 12,  // 4
  kFileTimesExistence = 16,   // 4
  kFileTimesFirst = 20,       // 12: the first time present
};
constexpr uint32_t kFileTimesMinBytes = 32;
constexpr uint32_t kFileTimesCreation = 0x1;

// ---- File identifier descriptor ---------------------------------------------------------------
enum : uint32_t {
  kFidVersion = 16,                  // 2
  kFidCharacteristics = 18,          // 1
  kFidIdentifierLength = 19,         // 1
  kFidIcb = 20,                      // 16: long allocation descriptor of the entry
  kFidImplementationUseLength = 36,  // 2
  kFidImplementationUse = 38,        // then the identifier, then padding to four bytes
};
constexpr uint32_t kFidFixedBytes = 38;
// File characteristics.
constexpr uint8_t kFidHidden = 0x01;
constexpr uint8_t kFidDirectory = 0x02;
constexpr uint8_t kFidDeleted = 0x04;
constexpr uint8_t kFidParent = 0x08;

// ---- Strings ------------------------------------------------------------------------------------
// A dstring's last byte holds the bytes used (the compression id included); its first byte is the
// compression id.
constexpr uint8_t kCompression8 = 8;
constexpr uint8_t kCompression16 = 16;

}  // namespace IsoFs
