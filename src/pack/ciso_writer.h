// The container writer: turns a disc image into a compact image container that CisoReader reads.
//
// The image is cut into blocks of one size; each block is stored compressed (deflate or LZMA) when
// that makes it smaller, as it is when it does not, and not at all when it is all zeros; each may
// be guarded by a CRC-32 or SHA-256. The stored blocks are followed by the block hash table, the
// block size table and the records region (patch records), then by the trailer whose hash covers
// the tables, then by any extension records, the last of them a locator record that points back
// to the trailer. The container can be split into part files of a maximum size, named after the
// first part with ".001", ".002", ... appended, and its first part can sit behind the sections of
// a Windows executable or behind a cabinet-format stub.
//
// Blocks are compressed on all processors (one worker per processor from the base library's
// worker pool), and written in block order. Identifiers come from the system's random source, or,
// in deterministic mode, from the content, so that the same image and settings give the same
// bytes.
//
// Failures are Status values (base/status.h): the Windows error numbers of base/error.h with the
// words that say what failed and where. Nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/status.h"
#include "pack/ciso_host.h"

// The image to pack. Read by one thread, in increasing order of offsets.
class CisoImageSource {
 public:
  virtual ~CisoImageSource() = default;
  // The image's length in bytes.
  virtual uint64_t Size() = 0;
  // Reads exactly `length` bytes at `offset` (within the size); a short read is an error (38).
  virtual Status Read(uint64_t offset, void* buffer, uint32_t length) = 0;
  // The full path of the file the image comes from, if it is one (so that the writer never
  // replaces the image it is reading).
  virtual const char16_t* Path() { return nullptr; }
};

// A file as an image source, opened for reading (others may read but not write meanwhile).
// Released with delete. The error of the open, or 14.
Status OpenCisoFileSource(const char16_t* path, CisoImageSource** out);

// Told how far the writer has got, on the thread that called Write.
class CisoPackProgress {
 public:
  // `done` of `total` image bytes are compressed and written.
  virtual void Advance(uint64_t done, uint64_t total) = 0;
  // True when the pack is to stop: asked before each block and before the parts take their
  // names, it ends the pack with 1223 and, as every failure does, leaves nothing behind.
  virtual bool Stopped() { return false; }

 protected:
  ~CisoPackProgress() = default;
};

// A patch record: `length` bytes (at least 1) that replace the image bytes at `imageOffset` in
// every read. The range must lie within the image.
struct CisoPackPatch {
  uint64_t imageOffset;
  const uint8_t* data;
  uint32_t length;
};

// An extension record after the trailer: a type of 2 to 255 (1 is the locator, written by the
// writer itself) and a payload, padded with zeros so that the record's length is a multiple of 32.
struct CisoPackExtension {
  uint8_t type;
  const uint8_t* payload;
  uint32_t length;
};

struct CisoWriterOptions {
  uint32_t blockSize = 4u << 20;  // a multiple of 32 from 2048 to 4 MiB
  // 0 stored, 1 deflate, 3 LZMA. Zero blocks are left out with every method: a stored container
  // that has any then keeps a block size table and names deflate in its trailer, since readers
  // take that table only with a compression method; none of its blocks is compressed.
  uint8_t method = 3;
  uint8_t level = 6;   // compression level 0-9
  uint8_t lzmaLc = 3;  // LZMA properties; the dictionary is one block
  uint8_t lzmaLp = 0;
  uint8_t lzmaPb = 2;
  bool lzmaEndMarker = false;  // end each LZMA block with an end marker
  uint8_t hashType = 2;        // 0 none, 1 CRC-32, 2 SHA-256
  // The largest size of a part file, host included; 0 writes a single part. An executable that
  // is to be signed afterwards must hold the whole container: readers take the parts of a signed
  // executable only from the executable itself.
  uint64_t splitSize = 0;
  CisoPackHost host = CisoPackHost::kNone;
  const char16_t* hostPath = nullptr;  // the executable, for CisoPackHost::kExecutable
  // Or the executable's bytes in memory (hostPath is then ignored): a launcher made for this pack.
  const uint8_t* hostBytes = nullptr;
  size_t hostLength = 0;
  const CisoPackPatch* patches = nullptr;
  size_t patchCount = 0;
  const CisoPackExtension* extensions = nullptr;
  size_t extensionCount = 0;
  // Write a locator record even without other extension records.
  bool locator = false;
  // Identifiers derived from the content instead of the random source.
  bool deterministic = false;
  // Worker threads; 0 is one per processor (fewer where the coders' memory would not fit a 32-bit
  // address space).
  uint32_t threads = 0;
  CisoPackProgress* progress = nullptr;
};

// What a successful Write made.
struct CisoWriteSummary {
  uint64_t imageSize;
  uint64_t blockCount;
  uint64_t zeroBlocks;  // all-zero blocks, nothing stored
  uint64_t rawBlocks;   // blocks stored as they are
  uint64_t compressedBlocks;
  uint64_t logicalLength;   // stored blocks and tables: the part data of all parts
  uint64_t containerBytes;  // everything written for the container, host prefix excluded
  uint64_t hostBytes;       // the host prefix before the first part header (0 without a host)
  uint32_t partCount;
  uint32_t staleParts;  // part files of an earlier pack of more parts under this name, deleted
  uint32_t threads;     // workers that compressed
  uint8_t imageId[16];
  uint8_t partSetId[16];
};

class CisoWriter {
 public:
  explicit CisoWriter(const CisoWriterOptions& options) : options_(options) {}

  // Packs the image into `outPath` (and, when split, `outPath` + ".001", ...). Existing files of
  // those names are replaced, and once the container is written, parts beyond its last one that
  // an earlier pack left under the name are deleted; on failure the files this call created are
  // deleted again. The
  // output must be neither the image's file nor the host executable (87). Settings out of range and
  // an empty image give 87, a host the readers would not find the container in 11, an image that
  // needs more than 4097 parts 87; file and memory errors are passed on, with the block or the
  // part file after the first where they happened.
  Status Write(CisoImageSource* source, const char16_t* outPath, CisoWriteSummary* summary);

 private:
  CisoWriterOptions options_;
};

// The largest number of parts a container may have (part indexes 0 to 4096): readers refuse more.
constexpr uint32_t kCisoMaxParts = 4097;
