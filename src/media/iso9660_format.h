// The on-disc records of an ISO 9660 (and Joliet) volume, as TslVolume reads them and the test
// image builder writes them.
//
// Both-byte-order fields hold the same number little-endian and then big-endian; the reader takes
// the big-endian half, which is what the offsets named "...Be" point at. Offsets are from the
// start of the record.
#pragma once

#include <cstdint>

namespace IsoFs {

// ---- Volume descriptors (2048 bytes) ----------------------------------------------------------
constexpr uint32_t kIsoDescriptorBytes = 2048;
// Descriptors start at this block of a session and are looked for up to (not including) the last.
constexpr uint32_t kIsoFirstDescriptorBlock = 16;
constexpr uint32_t kIsoEndDescriptorBlock = 66;
enum : uint32_t {
  kVdType = 0,                    // 1: 0 boot/extended area, 1 primary, 2 supplementary, 255 end
  kVdStandardId = 1,              // 5: "CD001", or a UDF extended area identifier
  kVdVersion = 6,                 // 1
  kVdSystemId = 8,                // 32
  kVdVolumeId = 40,               // 32: d-characters, or 16 UCS-2 big-endian units
  kVdSpaceSizeLe = 80,            // 8: both-byte-order blocks of the volume
  kVdEscapeSequences = 88,        // 32: the character set of a supplementary descriptor
  kVdSetSizeLe = 120,             // 4: both-byte-order
  kVdSequenceNumberLe = 124,      // 4: both-byte-order
  kVdBlockSizeLe = 128,           // 4: both-byte-order logical block size
  kVdPathTableSizeLe = 132,       // 8: both-byte-order bytes of the path table
  kVdLPathTable = 140,            // 4: little-endian block of the path table of that order
  kVdMPathTable = 148,            // 4: big-endian block of the path table of that order
  kVdRootRecord = 156,            // 34: the root's directory record
  kVdVolumeSetId = 190,           // 128: then publisher, preparer and application, 128 each
  kVdPublisherId = 318,
  kVdPreparerId = 446,
  kVdApplicationId = 574,
  kVdCopyrightFileId = 702,  // 37: then the abstract and bibliographic file identifiers, 37 each
  kVdCreationDate = 813,          // 17: 17-byte date
  kVdModificationDate = 830,      // 17: 17-byte date
  kVdExpirationDate = 847,        // 17: 17-byte date
  kVdEffectiveDate = 864,         // 17: 17-byte date
  kVdFileStructureVersion = 881,  // 1
};
constexpr uint32_t kVdSystemIdBytes = 32;
constexpr uint32_t kVdStandardIdBytes = 5;
constexpr uint32_t kVdVolumeIdBytes = 32;
constexpr uint32_t kVdEscapeSequencesBytes = 32;

// Descriptor types.
enum : uint8_t {
  kVdTypeBootOrExtended = 0,
  kVdTypePrimary = 1,
  kVdTypeSupplementary = 2,
  kVdTypePartition = 3,
  kVdTypeTerminator = 255,
};

// ---- Directory records ------------------------------------------------------------------------
enum : uint32_t {
  kDrLength = 0,             // 1: bytes of the record; 0 leaves the rest of the block unused
  kDrEarLength = 1,          // 1: blocks of the extended attribute record before the data
  kDrLocationLe = 2,         // 8: both-byte-order block of the extent
  kDrLocationBe = 6,         //    its big-endian half
  kDrDataLengthLe = 10,      // 8: both-byte-order bytes of the data
  kDrDataLengthBe = 14,      //    its big-endian half
  kDrRecordingDate = 18,     // 7: 7-byte date
  kDrFlags = 25,             // 1: kDrFlagDirectory, ...
  kDrFileUnitSize = 26,      // 1: non-zero for an interleaved file
  kDrInterleaveGap = 27,     // 1: non-zero for an interleaved file
  kDrVolumeSequence = 28,    // 4: both-byte-order
  kDrIdentifierLength = 32,  // 1
  kDrIdentifier = 33,        // the identifier, then padding and system use
};
// Records shorter than this cannot hold an identifier.
constexpr uint32_t kDrMinLength = 34;
constexpr uint8_t kDrFlagHidden = 0x01;  // the existence bit: not to be shown to the user
constexpr uint8_t kDrFlagDirectory = 0x02;
constexpr uint8_t kDrFlagAssociated = 0x04;   // an associated file of the file of its name
constexpr uint8_t kDrFlagMultiExtent = 0x80;  // further extents of the file follow
// Identifiers of one byte that name the directory itself (0) and its parent (1).
constexpr uint8_t kDrIdSelf = 0;
constexpr uint8_t kDrIdParent = 1;

// ---- Path table records -----------------------------------------------------------------------
// One record a directory, in the order of their levels, then of their parents' numbers, then of
// their identifiers; directories are numbered from 1 (the root) in that order.
enum : uint32_t {
  kPtIdentifierLength = 0,  // 1
  kPtEarLength = 1,         // 1
  kPtLocation = 2,          // 4: in the table's byte order
  kPtParent = 6,            // 2: the parent's number, in the table's byte order
  kPtIdentifier = 8,        // then one byte of padding to an even length
};
// ---- System use entries (after a record's identifier and its padding byte) ------------------
// Each entry: a two-letter signature, its length (header included) and a version, then its data.
enum : uint32_t {
  kSuSignature = 0,  // 2
  kSuLength = 2,     // 1
  kSuVersion = 3,    // 1
  kSuData = 4,
};
constexpr uint32_t kSuHeaderBytes = 4;
// SP (in the root's "." record): check bytes BE EF, then the bytes to skip before each record's
// entries.
constexpr uint32_t kSpCheck = 4;
constexpr uint32_t kSpSkip = 6;
constexpr uint32_t kSpBytes = 7;
// CE: the continuation area's block, offset in the block and length (both-byte-order).
constexpr uint32_t kCeBlockBe = 8;
constexpr uint32_t kCeOffsetBe = 16;
constexpr uint32_t kCeLengthBe = 24;
constexpr uint32_t kCeBytes = 28;
// ER: identifier length, descriptor length, source length, version, then the identifier.
constexpr uint32_t kErIdLength = 4;
constexpr uint32_t kErId = 8;
// PX: the POSIX mode (both-byte-order).
constexpr uint32_t kPxModeBe = 8;
constexpr uint32_t kPxBytes = 36;
constexpr uint32_t kPosixTypeMask = 0170000;
constexpr uint32_t kPosixLink = 0120000;
constexpr uint32_t kPosixDirectory = 0040000;
// NM and SL: flags, then the name or the components.
constexpr uint32_t kNmFlags = 4;
constexpr uint32_t kNmName = 5;
constexpr uint8_t kNmContinue = 0x01;
constexpr uint8_t kNmCurrent = 0x02;
constexpr uint8_t kNmParent = 0x04;
constexpr uint32_t kSlFlags = 4;
constexpr uint32_t kSlComponents = 5;
constexpr uint8_t kSlContinue = 0x01;  // on the entry: the next SL entry goes on with the target
// SL component flags.
constexpr uint8_t kSlComponentContinue = 0x01;  // the next component goes on with this name
constexpr uint8_t kSlComponentCurrent = 0x02;   // "."
constexpr uint8_t kSlComponentParent = 0x04;    // ".."
constexpr uint8_t kSlComponentRoot = 0x08;      // "/"
// TF: which times follow (bit 0 creation, 1 modification, 2 access, 3 attributes, 4 backup,
// 5 expiration, 6 effective) and bit 7 for the 17-byte form instead of the 7-byte one.
constexpr uint32_t kTfFlags = 4;
constexpr uint32_t kTfTimes = 5;
constexpr uint8_t kTfCreation = 0x01;
constexpr uint8_t kTfModification = 0x02;
constexpr uint8_t kTfLongForm = 0x80;
// CL: the block of the relocated directory (both-byte-order).
constexpr uint32_t kClBlockBe = 8;
constexpr uint32_t kClBytes = 12;
// ZF: "pz", header words, log2 block size, then the uncompressed size (both-byte-order).
constexpr uint32_t kZfAlgorithm = 4;
constexpr uint32_t kZfHeaderWords = 6;
constexpr uint32_t kZfBlockShift = 7;
constexpr uint32_t kZfSizeBe = 12;
constexpr uint32_t kZfBytes = 16;

// ---- Extended attribute records ---------------------------------------------------------------
enum : uint32_t {
  kEarCreationDate = 10,      // 17: 17-byte date
  kEarModificationDate = 27,  // 17: 17-byte date
  kEarRecordVersion = 180,    // 1
};
// Bytes of the record that the times come from.
constexpr uint32_t kEarTimesBytes = 250;

// ---- Dates ------------------------------------------------------------------------------------
// The 17-byte form: ASCII digits and a signed offset from UTC in 15-minute units.
enum : uint32_t {
  kDate17Year = 0,         // 4 digits
  kDate17Month = 4,        // 2 digits
  kDate17Day = 6,          // 2 digits
  kDate17Hour = 8,         // 2 digits
  kDate17Minute = 10,      // 2 digits
  kDate17Second = 12,      // 2 digits
  kDate17Hundredths = 14,  // 2 digits
  kDate17Offset = 16,      // 1: signed
};
constexpr uint32_t kDate17Bytes = 17;
// The 7-byte form: binary fields and the same offset.
enum : uint32_t {
  kDate7Year = 0,  // 1: years since 1900
  kDate7Month = 1,
  kDate7Day = 2,
  kDate7Hour = 3,
  kDate7Minute = 4,
  kDate7Second = 5,
  kDate7Offset = 6,  // 1: signed
};
constexpr uint32_t kDate7Bytes = 7;

}  // namespace IsoFs
