// CisoReader: the IsoReader of the compact image container (layout in image/ciso_format.h).
//
// The probe recognises a container at the start of a host region (after the sections of a Windows
// executable, behind a cabinet stub, or at the start of a plain file). Open gathers every part
// (part files beside the first are named like it plus a dot and any suffix), checks the trailer,
// the tables and their hash; Read then serves the uncompressed image through a cache of decoded
// blocks (six at first, growing as reads need up to 64 MiB of blocks), checking each block's
// hash as it is loaded. A read without destination only
// checks the blocks (a hashed compressed block is then hashed but not decoded).
//
// Errors (Status values with these Windows error numbers, and words that say what and where):
//   11  a magic or checksum wrong where required, a locator or cabinet stub inconsistent, geometry
//       out of range, block sizes that are malformed or do not add up, a table or block hash that
//       differs, a malformed extension chain or records region, a part out of place, a part index
//       above kCisoMaxPartIndex, a signed executable without the trailer in its own region or with
//       parts missing and a hash type other than SHA-256, and data that does not decode;
//   14  out of memory;
//   38  no header where one is needed, a stand-alone part file that is not the first, no trailer
//       among the parts, a read that reaches into missing part data or past the last part, a part
//       file shorter than its place claims;
//   87  the full path of the file cannot be formed;
//   1305 unknown format version, level or content type in the probed header; unknown hash,
//       cipher or compression method; a block count of 2^32 - 1 or more; a table too large to be
//       represented.
// A block whose load failed keeps its error while it stays in the cache: every read touching it
// fails the same way. Nothing is ever written to a file.
//
// Read-ahead: once reads run forward through the blocks (a first read of block 0, or two blocks
// loaded one after the other, as extraction and verification do), that block and the next ones go
// to workers of the base library's pool, which read their stored bytes themselves (positional
// reads, several at once on one part handle), check and decode them into a ring of block buffers,
// two per worker; each worker takes the next block waiting as soon as it is free, and a slot a read
// takes over is given the next block at once, so one slow block holds up no other worker. A read
// that needs a block of the ring waits for it and takes it over into the cache. A block
// the cache holds already is not read ahead again, and the blocks a read passes over or that a
// new window leaves behind go to the cache instead of being dropped, so that a read coming back
// to them does not decode them again. What a
// read returns, errors included, is what it would return without read-ahead: a block's error is
// reported by the first read that needs the block (with its words), a block that is never
// read fails nothing. Any other read is served by the cache as described above. The workers run
// only while the reader exists: destroying it waits for them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/owned.h"
#include "base/status.h"
#include "base/sync_sem.h"
#include "image/ciso_codecs.h"
#include "image/iso_reader.h"
#include "image/media_heap.h"

// Leading bytes CisoReader asks the registry for.
constexpr size_t kCisoReaderHeaderBytes = 0x10000;

// What LocateHostRegion found.
enum CisoHostKind : uint32_t {
  kCisoHostNone = 0,        // a plain file: the whole file is the region
  kCisoHostExecutable = 1,  // after the sections of a Windows executable
  kCisoHostCabinet = 2,     // behind a cabinet-format stub
};

struct CisoHostRegion {
  CisoHostKind kind;
  uint64_t start;      // where the host's own content ends
  uint64_t end;        // 0: none (the region runs to the end of the file)
  uint64_t secondary;  // 0: none; else where a further container region begins
};

// Finds the container region of a host file from its leading bytes: `bytes` (count of them, may be
// 0) and, when they are too few, re-reads of the file's start through `file` (kInvalidFile: none).
// An executable host: the region starts where the sections end and, when the certificate table
// holds entries, ends at the first of them; the secondary start is the data of an entry that
// follows an entry with revision and type. A cabinet stub: fields of the stub. Fails with 11 for
// any other file or an inconsistent stub, 38 when the bytes needed are not there, 14 without
// memory, or the file's read error.
Status LocateHostRegion(FileHandle file, const uint8_t* bytes, size_t count,
                        CisoHostRegion* region);

// Read-ahead workers of a reader by default: one per processor, at most this many (beyond them
// the reading thread and the disk are the limit).
constexpr uint32_t kCisoMaxDefaultThreads = 16;
// The most workers a reader takes when asked for a number.
constexpr uint32_t kCisoMaxThreads = 64;
// Ring slots (decoded blocks read ahead) per read-ahead worker. The memory of read-ahead is
// bounded by (kCisoAheadSlotsPerWorker + 1) x workers x block size: a decoded block per slot and
// one buffer of stored bytes per worker (none for containers stored without a codec), besides the
// block cache (at most 64 MiB). With 16 workers and 4 MiB blocks: 192 MiB. A forward read that
// stops before the end wastes at most kCisoAheadSlotsPerWorker x workers decodes.
constexpr uint32_t kCisoAheadSlotsPerWorker = 2;

// The probe for the registry (priority 0, kCisoReaderHeaderBytes).
Status CisoReaderProbe(IsoReader** reader, const char16_t* path, FileHandle file,
                       const uint8_t* header, size_t headerLength);

// A summary of what a reader found, for tools. Valid after Open, also after a failed one for the
// parts gathered so far; the texts belong to the reader.
struct CisoPartInfo {
  const char16_t* path;  // null while the part is missing
  uint64_t dataStart;    // file offsets of the part data
  uint64_t dataEnd;
  uint64_t logicalOffset;
};

struct CisoPatchInfo {
  uint64_t imageOffset;
  uint32_t length;
};

struct CisoInfo {
  CisoHostRegion host;  // of the opened file
  bool isSigned;        // the host region ends at a certificate table
  bool trailerFound;
  uint32_t partCount;
  uint32_t missingParts;
  uint64_t logicalLength;
  uint64_t imageSize;
  uint64_t blockCount;
  uint32_t blockSize;
  uint32_t lastBlockSize;
  uint32_t recordsSize;
  uint8_t method;
  uint8_t lzmaProperties;
  uint8_t hashType;
  uint8_t cipherType;
  uint32_t patchCount;
  // Blocks decoded so far (stored bytes read and made into image bytes, by a read or by
  // read-ahead, once each time), for tools and tests that watch how often a block is decoded
  // again; 0 for a container that stores its blocks without a codec or hash.
  uint64_t blocksDecoded;
};

// A container as IsoReader::DescribeContainer tells it: the summary, every part by index and
// every patch in order.
struct ImageContainerInfo {
  CisoInfo info = {};
  std::vector<CisoPartInfo> parts;
  std::vector<CisoPatchInfo> patches;
};

class CisoReader : public IsoReader, public MediaHeapObject {
 public:
  CisoReader();
  // Closes every part handle; the owners free the rest.
  ~CisoReader() override;
  CisoReader(const CisoReader&) = delete;
  CisoReader& operator=(const CisoReader&) = delete;

  // Gathers the parts and loads and checks the tables. The password iterator is never consulted.
  Status Open(IsoPasswordIterator* passwords) override;
  uint32_t BlockSize() override { return 2048; }
  uint64_t Size() override { return imageSize_; }
  uint32_t SessionCount() override { return 0; }
  uint64_t SessionStart(uint32_t) override { return 0; }
  // Bytes past the image size read as zeros. Patch records apply to reads with a destination.
  Status Read(uint64_t offset, void* buffer, uint32_t length) override;
  void CloseFiles() override;
  // GetInfo, GetPartInfo and GetPatchInfo together; true.
  bool DescribeContainer(ImageContainerInfo* info) const override;

  // Workers for read-ahead: 0 is the default (one per processor, at most
  // kCisoMaxDefaultThreads), 1 none (every block is loaded on the reading thread), more are capped
  // at kCisoMaxThreads. Read-ahead under way stops; the new number counts from the next start.
  void SetReadAheadThreads(uint32_t threads) override;
  // The read-ahead ring as it is: its slots and the workers that take them (0 and 0: none).
  uint32_t AheadSlotCount() const { return aheadSlots_; }
  uint32_t AheadWorkerCount() const { return helpersRunning_; }
  // Blocks that reads took from the read-ahead ring so far.
  uint64_t BlocksReadAhead() const { return blocksReadAhead_; }
  // Block decodes so far, read-ahead included, wasted or not (CisoInfo::blocksDecoded).
  uint64_t BlocksDecoded() const { return blocksDecoded_.load(std::memory_order_relaxed); }

  void GetInfo(CisoInfo* info) const;
  // False for an index at or beyond the part count / patch count.
  bool GetPartInfo(uint32_t index, CisoPartInfo* info) const;
  bool GetPatchInfo(uint32_t index, CisoPatchInfo* info) const;

 private:
  struct Part;
  struct Patch;
  struct CacheEntry {
    CacheEntry* next = nullptr;
    uint64_t start = 0;
    uint64_t end = 0;
    Status result;         // of the load, given again to every read of the block
    bool pending = false;  // read and hash-checked, not decoded
    HeapPtr<uint8_t[]> data;
  };
  // Decoded blocks kept: six made at Open, and more made as reads need them, up to
  // kCacheBytes of blocks (at most kMaxCacheEntries). The directories and file entries of a
  // disc are read in the order of the names, not of the image, and they may span many blocks:
  // the cache holds them all up to that bound, so that each is decoded once.
  static constexpr uint32_t kCacheEntries = 6;
  static constexpr uint64_t kCacheBytes = uint64_t{64} << 20;
  static constexpr uint32_t kMaxCacheEntries = 1024;

  // One block of the read-ahead ring. The reading thread names the block and queues the slot;
  // a free worker takes it from the queue, reads the stored bytes, checks and decodes them and
  // posts `done`; until then only that worker touches the slot's buffer and result.
  struct AheadSlot {
    uint64_t block = 0;
    uint64_t from = 0;  // where the stored bytes lie in the logical stream
    uint64_t storedSize = 0;
    HeapPtr<uint8_t[]> data;  // the decoded block
    Status result;            // the block's failure, whole, for the read that needs the block
    bool decode = false;   // asked to decode, not only to check
    bool pending = false;  // checked, not decoded
    bool busy = false;     // with a worker (reading thread's view)
    bool cached = false;   // the cache held the block when its turn came: nothing was done
    zrsync_sem_t done;
  };

  // A read-ahead worker's own buffer of stored bytes and codecs; it lives on the worker's thread
  // from its start to the ring's end.
  struct AheadHelper {
    CisoReader* owner = nullptr;
    HeapPtr<uint8_t[]> stored;  // stored bytes to decode (compressed containers)
    std::unique_ptr<CisoDecompressor> decompressor;
    std::unique_ptr<CisoHasher> hasher;
  };

  friend Status CisoReaderProbe(IsoReader**, const char16_t*, FileHandle, const uint8_t*, size_t);

  Status Attach(const char16_t* path, FileHandle file, const uint8_t* header, size_t headerLength);
  // Takes over `file` (kInvalidFile: opens `path` itself).
  Status AddPart(const char16_t* path, FileHandle file, uint64_t start, uint64_t end,
                 int64_t expected, int64_t* taken);
  void FindTrailer(const char16_t* path, FileHandle file, uint64_t dataStart, uint64_t* end);
  void NoteTrailerProblem(const uint8_t* trailer, uint64_t at, const char16_t* path);
  Status PartReadFailure(uint32_t index, uint64_t needed, Status failure) const;
  Status CheckBlockHash(uint64_t k, const uint8_t* stored, uint64_t size, CisoHasher* hasher) const;
  // "block k at image offset o", the place of a failure in block k.
  std::string BlockPlace(uint64_t k) const;
  bool CheckTrailer(const uint8_t* trailer) const;
  Status OpenParts();
  Status SearchSiblings();
  Status LayOutParts();
  Status CheckExtensionChain();
  Status LoadTables();
  Status ReadGeometry();
  Status ReadTables(uint64_t hashTableSize, uint64_t sizeTableSize, HeapPtr<uint8_t[]>* sizes);
  Status BuildBlockStarts(const uint8_t* sizes, uint64_t sizeTableSize, uint64_t tablesSize);
  Status ReadPatches();
  Status MakeCache();
  Status ReadLogical(uint64_t position, uint8_t* dst, uint64_t length);
  // Opens the parts that hold `length` bytes of the logical stream from `position` (reading
  // thread); a part that is missing or does not open is left for the read to report.
  void OpenPartsFor(uint64_t position, uint64_t length);
  // ReadLogical on parts already open, with positional reads: safe on workers.
  Status ReadOpenParts(uint64_t position, uint8_t* dst, uint64_t length) const;
  Status ReadDirect(uint64_t offset, uint8_t* dst, uint32_t length);
  Status ReadBlocks(uint64_t offset, uint8_t* dst, uint32_t length);
  Status LoadBlock(CacheEntry* entry, uint64_t block, bool withDestination);
  // A cache entry not yet in use, given a block buffer; null when there is none or no memory.
  CacheEntry* GrowCache();
  // The listed cache entry holding block k, decoded when `decoded`; null when none does.
  CacheEntry* CachedBlock(uint64_t k, bool decoded);
  // Lists a block that read-ahead made but no read took yet, in place of the least recently
  // used entry, so that a read that comes back to it finds it decoded.
  void KeepAheadBlock(AheadSlot* slot);
  // Where block k's stored bytes lie in the logical stream, and how many there are.
  void StoredRange(uint64_t k, uint64_t* from, uint64_t* size) const;
  // The step every loaded block goes through, on whichever thread loads it: checks block k's
  // `size` stored bytes against the block hash table and, when they are encoded (`stored` is not
  // `out`) and `decode` is set, decodes them into `out` (a whole block). *pending: checked, not
  // decoded. Touches nothing of the reader but its tables.
  Status CheckAndDecode(uint64_t k, const uint8_t* stored, uint64_t size, uint8_t* out, bool decode,
                        CisoHasher* hasher, CisoDecompressor* decompressor, bool* pending) const;
  // Loads block k into the entry: from the read-ahead ring when it holds the block, otherwise on
  // this thread; starts read-ahead when the loads run forward.
  Status FetchBlock(CacheEntry* entry, uint64_t block, bool withDestination);
  // Read-ahead (ciso_read_ahead.cpp).
  bool InAheadWindow(uint64_t k) const;
  Status TakeAhead(CacheEntry* entry, uint64_t block, bool withDestination);
  void StartAhead(uint64_t first, bool withDestination);
  void FillAhead(bool withDestination);
  void DispatchAhead(AheadSlot* slot, uint64_t block, bool withDestination);
  // Waits until the slot is back from its worker; a slot still queued is taken back and, when
  // `wanted`, done on this thread.
  void CollectAhead(AheadSlot* slot, bool wanted = true);
  void CollectAllAhead(bool wanted = true);
  bool MakeAheadRing();
  void StopAhead();
  // A worker's loop: the next queued slot, until the ring ends.
  static void AheadLoop(void* helper);
  // Reads, checks and decodes the slot's block with the given buffer for stored bytes and codecs.
  void RunAhead(AheadSlot* slot, uint8_t* storedBuffer, CisoHasher* hasher,
                CisoDecompressor* decompressor);
  void ApplyPatches(uint64_t offset, uint8_t* dst, uint32_t length) const;

  HeapPtr<char16_t[]> path_;
  MediaArray<Part> parts_;  // by part index; a missing part has no path
  uint32_t missingParts_ = 0;

  uint8_t trailer_[192] = {};
  bool trailerFound_ = false;
  uint64_t trailerEnd_ = 0;
  uint64_t trailerRegionEnd_ = 0;
  // Why the last trailer candidate that looked like one was none: the words of a later "no
  // trailer".
  std::string trailerProblem_;

  uint8_t imageId_[16] = {};
  uint8_t partSetId_[16] = {};
  CisoHostRegion host_ = {};
  bool signed_ = false;

  uint64_t totalLength_ = 0;
  uint64_t imageSize_ = 0;
  uint64_t blockCount_ = 0;
  uint32_t blockSize_ = 0;
  uint32_t lastBlockSize_ = 0;
  uint32_t hashSize_ = 0;
  uint32_t recordsSize_ = 0;

  std::unique_ptr<CisoDecompressor> decompressor_;
  std::unique_ptr<CisoHasher> hasher_;

  HeapPtr<uint64_t[]> blockStarts_;
  HeapPtr<uint8_t[]> hashTable_;
  HeapPtr<uint8_t[]> records_;
  MediaArray<Patch> patches_;  // their data lies in records_

  HeapPtr<uint8_t[]> scratch_;
  size_t scratchCapacity_ = 0;

  MediaArray<CacheEntry> cache_;  // the first cacheUsed_ have a block buffer and are listed
  uint32_t cacheUsed_ = 0;
  CacheEntry* cacheHead_ = nullptr;

  uint32_t threads_ = 0;  // as asked; 0 the default
  static constexpr uint64_t kNoBlock = ~uint64_t{0};
  uint64_t lastLoaded_ = kNoBlock;  // the block loaded last
  // The ring: slot (aheadHead_ + j) % aheadSlots_ holds block aheadFirst_ + j for j below
  // aheadCount_ (the window); the rest are free, perhaps still with a worker.
  AheadSlot* ahead_ = nullptr;
  uint32_t aheadSlots_ = 0;
  AheadHelper* helpers_ = nullptr;
  uint32_t helperCount_ = 0;    // made
  uint32_t helpersRunning_ = 0;  // started on a thread
  // The queue of slots for the workers: a ring of aheadSlots_ entries (a slot is queued at most
  // once), under aheadLock_; aheadWork_ holds a unit per queued slot and per worker to stop.
  AheadSlot** aheadQueue_ = nullptr;
  uint32_t aheadQueueHead_ = 0;
  uint32_t aheadQueueCount_ = 0;
  bool aheadStopping_ = false;
  zrsync_lock_t aheadLock_;
  zrsync_sem_t aheadWork_;
  zrsync_sem_t aheadExited_;
  uint32_t aheadHead_ = 0;
  uint32_t aheadCount_ = 0;
  uint64_t aheadFirst_ = 0;
  bool aheadFailed_ = false;  // the ring could not be made: no read-ahead
  uint64_t blocksReadAhead_ = 0;
  std::atomic<uint64_t> blocksDecoded_{0};  // counted where each decode is done
  bool ready_ = false;          // Open succeeded
};
