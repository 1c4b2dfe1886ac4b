#include "pack/ciso_writer.h"

#include <zlib.h>

#include <cstring>
#include <new>

#include "base/error.h"
#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/pool.h"
#include "base/sync.h"
#include "image/ciso_codecs.h"
#include "pack/ciso_block_encoder.h"
#include "pack/pack_platform.h"

// The container's layout, as this writer lays it out. All integers little-endian; every structure
// starts on a multiple of 32 in its file and in the logical data stream.
//
//   part header (96)   "ci%p", CRC-32 of 8-95, version 1, level 0, 1, "iso", image id (16),
//                      part-set id (16), logical offset (8), part index (4), zeros
//   part data          the part's share of the logical data stream
//   trailer (192)      last part only: "ci%m", CRC-32 of 8-191, version/level/1/"iso", image id,
//                      hash type, cipher 0, zeros to 64, block count (8), block size, last block
//                      size, records size, method, LZMA properties, zeros to 128, table hash (64)
//   extension records  "ci%x", CRC-32 of 8-end, length, type, payload; the last one a locator
//                      (type 1, 64 bytes: image id, distance from the region end to the trailer
//                      end) whenever anything follows the trailer
//
// The logical data stream: stored blocks, block hash table, block size table, records region.
namespace {

constexpr uint32_t kPartHeaderSize = 96;
constexpr uint32_t kTrailerSize = 192;
constexpr uint32_t kLocatorSize = 64;
constexpr uint32_t kExtensionHeaderSize = 16;
constexpr uint32_t kRecordHeaderSize = 16;
constexpr uint8_t kLocatorType = 1;
constexpr size_t kOutputBufferSize = 1u << 20;

// Opening flags of the files this writer makes: write data and attributes, created or truncated.
constexpr uint32_t kOpenNewFile =
    kOpenWriteData | kOpenWriteAttributes | kOpenCreate | kOpenTruncate;

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t RoundUp32(uint64_t n) {
  return (n + 31) & ~uint64_t{31};
}

// The CRC-32 of a structure's bytes from offset 8 to its end, stored at offset 4.
void SealStructure(uint8_t* s, size_t size) {
  Put32(s + 4, static_cast<uint32_t>(crc32(0L, s + 8, static_cast<uInt>(size - 8))));
}

// The version, level, the byte readers leave alone, and the content type, shared by the part
// header and the trailer.
void PutFormatFields(uint8_t* p) {
  p[0] = 1;  // format version
  p[1] = 0;  // format level
  p[2] = 1;
  std::memcpy(p + 3, "iso", 3);  // content type, NUL-padded to 5 bytes
}

// The running hash of the tables for the trailer: CRC-32 or SHA-256, as the block hashes.
class TableHash {
 public:
  ~TableHash() { delete sha_; }
  uint32_t Init(uint8_t type) {
    type_ = type;
    if (type == kCisoHashSha256) return CreateSha256Hasher(&sha_);
    return kErrorSuccess;
  }
  void Update(const void* data, size_t length) {
    if (type_ == kCisoHashCrc32) {
      const auto* p = static_cast<const uint8_t*>(data);
      while (length > 0) {
        uInt piece = length > 0x40000000u ? 0x40000000u : static_cast<uInt>(length);
        crc_ = static_cast<uint32_t>(crc32(crc_, p, piece));
        p += piece;
        length -= piece;
      }
    } else if (sha_ != nullptr) {
      sha_->Update(data, length);
    }
  }
  // Writes the hash's own size (4 or 32 bytes) to `out`; nothing for no hash.
  void Final(uint8_t* out) {
    if (type_ == kCisoHashCrc32) Put32(out, crc_);
    if (sha_ != nullptr) sha_->Final(out);
  }

 private:
  uint8_t type_ = 0;
  uint32_t crc_ = 0;
  CisoHasher* sha_ = nullptr;
};

// ---- Image source over a file -----------------------------------------------------------------

class FileSource : public CisoImageSource {
 public:
  ~FileSource() override { CloseFileHandle(file_); }
  uint64_t Size() override { return size_; }
  const char16_t* Path() override { return path_; }
  uint32_t Read(uint64_t offset, void* buffer, uint32_t length) override {
    if (offset != position_) {
      uint32_t err = SetFilePosition(file_, offset, nullptr);
      if (err != kErrorSuccess) return err;
      position_ = offset;
    }
    size_t got = 0;
    uint32_t err = ReadFileBytes(file_, buffer, length, &got);
    position_ += got;
    if (err != kErrorSuccess) return err;
    return got == length ? kErrorSuccess : kErrorHandleEof;
  }

  zr_mp_c pool_;
  const char16_t* path_ = nullptr;  // full path
  FileHandle file_ = kInvalidFile;
  uint64_t size_ = 0;
  uint64_t position_ = 0;
};

// ---- The part files ---------------------------------------------------------------------------

struct PartRecord {
  uint64_t logicalOffset;
  uint64_t dataLength;
};

// Writes the logical data stream into part files, starting a new part whenever the current one
// is full, and finally the trailer and what follows it into the last part. Part headers are
// written as zeros first and filled in by WriteHeaders once the identifiers are known.
class PartSink {
 public:
  PartSink(zr_mp_c* pool, const char16_t* outPath, uint64_t splitSize, const uint8_t* prefix,
           size_t prefixLength)
      : pool_(pool),
        outPath_(outPath),
        split_(splitSize),
        prefix_(prefix),
        prefixLength_(prefixLength) {}
  ~PartSink() { CloseFileHandle(file_); }

  uint32_t Begin() {
    parts_ = static_cast<PartRecord*>(pool_->alloc(kCisoMaxParts * sizeof(PartRecord)));
    buffer_ = static_cast<uint8_t*>(pool_->alloc(kOutputBufferSize));
    if (parts_ == nullptr || buffer_ == nullptr) return kErrorOutOfMemory;
    return OpenPart();
  }

  // Appends logical stream bytes.
  uint32_t Write(const void* data, uint64_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (length > 0) {
      if (split_ != 0 && partData_ == capacity_) {
        uint32_t err = NextPart();
        if (err != kErrorSuccess) return err;
      }
      uint64_t room = split_ != 0 ? capacity_ - partData_ : length;
      size_t n = static_cast<size_t>(length < room ? length : room);
      uint32_t err = Put(p, n);
      if (err != kErrorSuccess) return err;
      partData_ += n;
      parts_[count_ - 1].dataLength = partData_;
      logical_ += n;
      p += n;
      length -= n;
    }
    return kErrorSuccess;
  }

  // Ends the stream with the trailer and the records behind it (`tail`), in the current part
  // when they fit there, else in a part of their own.
  uint32_t Finish(const uint8_t* tail, size_t tailLength) {
    if (split_ != 0 && partData_ + tailLength > capacity_) {
      uint32_t err = NextPart();
      if (err != kErrorSuccess) return err;
    }
    uint32_t err = Put(tail, tailLength);
    if (err == kErrorSuccess) err = Flush();
    uint32_t closeErr = CloseFileHandle(file_);
    file_ = kInvalidFile;
    return err != kErrorSuccess ? err : closeErr;
  }

  uint32_t WriteHeaders(const uint8_t imageId[16], const uint8_t partSetId[16]) {
    for (uint32_t i = 0; i < count_; ++i) {
      uint8_t h[kPartHeaderSize] = {};
      std::memcpy(h, "ci%p", 4);
      PutFormatFields(h + 8);
      std::memcpy(h + 16, imageId, 16);
      std::memcpy(h + 32, partSetId, 16);
      Put64(h + 48, parts_[i].logicalOffset);
      Put32(h + 56, i);
      SealStructure(h, sizeof(h));

      const char16_t* path = PartPath(i);
      if (path == nullptr) return kErrorOutOfMemory;
      FileHandle f = kInvalidFile;
      uint32_t err = OpenFileByPath(path, kOpenWriteData, &f);
      if (err == kErrorSuccess) err = SetFilePosition(f, i == 0 ? prefixLength_ : 0, nullptr);
      size_t written = 0;
      if (err == kErrorSuccess) err = WriteFileBytes(f, h, sizeof(h), &written);
      if (err == kErrorSuccess && written != sizeof(h)) err = kErrorDiskFull;
      uint32_t closeErr = CloseFileHandle(f);
      if (err == kErrorSuccess) err = closeErr;
      if (err != kErrorSuccess) return err;
    }
    return kErrorSuccess;
  }

  // Deletes every part file this sink created (after a failure).
  void DeleteAll() {
    CloseFileHandle(file_);
    file_ = kInvalidFile;
    for (uint32_t i = 0; i < count_; ++i) {
      const char16_t* path = PartPath(i);
      if (path != nullptr) DeleteFileByPath(path);
    }
  }

  uint32_t count() const { return count_; }
  const PartRecord* parts() const { return parts_; }
  uint64_t logicalLength() const { return logical_; }

  // The name of part `index`: the output path itself, then the path with ".001", ".002", ...
  const char16_t* PartPath(uint32_t index) {
    if (index == 0) return outPath_;
    return wtext_format_alloc(pool_, u"%s.%03u", outPath_, index);
  }

 private:
  uint32_t OpenPart() {
    const uint32_t index = count_;
    const char16_t* path = PartPath(index);
    if (path == nullptr) return kErrorOutOfMemory;
    uint32_t err = OpenFileByPath(path, kOpenNewFile, &file_);
    if (err != kErrorSuccess) return err;
    parts_[index].logicalOffset = logical_;
    parts_[index].dataLength = 0;
    count_ = index + 1;
    partData_ = 0;
    const uint64_t before = (index == 0 ? prefixLength_ : 0) + kPartHeaderSize;
    // Part data lengths stay multiples of 32, so that every part's data starts on one.
    capacity_ = split_ > before ? (split_ - before) & ~uint64_t{31} : 0;
    if (index == 0 && prefixLength_ != 0) {
      err = Put(prefix_, prefixLength_);
      if (err != kErrorSuccess) return err;
    }
    static const uint8_t kZeroHeader[kPartHeaderSize] = {};
    return Put(kZeroHeader, sizeof(kZeroHeader));
  }

  uint32_t NextPart() {
    if (count_ == kCisoMaxParts) return kErrorInvalidParameter;
    uint32_t err = Flush();
    uint32_t closeErr = CloseFileHandle(file_);
    file_ = kInvalidFile;
    if (err == kErrorSuccess) err = closeErr;
    if (err != kErrorSuccess) return err;
    return OpenPart();
  }

  uint32_t Put(const uint8_t* p, size_t n) {
    while (n > 0) {
      size_t room = kOutputBufferSize - used_;
      size_t k = n < room ? n : room;
      std::memcpy(buffer_ + used_, p, k);
      used_ += k;
      p += k;
      n -= k;
      if (used_ == kOutputBufferSize) {
        uint32_t err = Flush();
        if (err != kErrorSuccess) return err;
      }
    }
    return kErrorSuccess;
  }

  uint32_t Flush() {
    if (used_ == 0) return kErrorSuccess;
    size_t written = 0;
    uint32_t err = WriteFileBytes(file_, buffer_, used_, &written);
    if (err == kErrorSuccess && written != used_) err = kErrorDiskFull;
    used_ = 0;
    return err;
  }

  zr_mp_c* pool_;
  const char16_t* outPath_;
  uint64_t split_;
  const uint8_t* prefix_;
  size_t prefixLength_;
  PartRecord* parts_ = nullptr;
  uint32_t count_ = 0;
  FileHandle file_ = kInvalidFile;
  uint8_t* buffer_ = nullptr;
  size_t used_ = 0;
  uint64_t capacity_ = 0;  // data and tail bytes the current part may hold (split only)
  uint64_t partData_ = 0;
  uint64_t logical_ = 0;
};

// ---- Block coding on the worker pool ----------------------------------------------------------

struct Slot {
  uint8_t* input;   // the image block, zero-padded to a whole block
  uint8_t* output;  // the compressed stream
  CisoEncodedBlock result;
  uint32_t error;
  zrsync_sem_t done;  // posted when the block is encoded
};

struct Pipeline {
  zrsync_lock_t lock;
  zrsync_sem_t work;    // a unit per block handed in, and one per worker when the work ends
  zrsync_sem_t exited;  // a unit per worker that has finished
  uint64_t submitted = 0;
  uint64_t taken = 0;
  Slot* slots = nullptr;
  uint32_t slotCount = 0;
};

struct WorkerContext {
  Pipeline* pipeline;
  CisoBlockEncoder* encoder;
};

// A worker takes the blocks in the order they were handed in. A unit of work that finds no block
// waiting is the end of the work.
void WorkerMain(void* arg) {
  auto* ctx = static_cast<WorkerContext*>(arg);
  Pipeline* p = ctx->pipeline;
  for (;;) {
    zrsync_sem_wait(&p->work, nullptr, kZrsyncInfinite);
    zrsync_lock(&p->lock);
    if (p->taken == p->submitted) {
      zrsync_unlock(&p->lock);
      break;
    }
    const uint64_t index = p->taken++;
    zrsync_unlock(&p->lock);
    Slot& s = p->slots[index % p->slotCount];
    s.error = ctx->encoder->Encode(s.input, s.output, &s.result);
    zrsync_sem_post(&s.done);
  }
  zrsync_sem_post(&p->exited);
}

// Keeps the coders' memory within what a 32-bit process can address.
uint32_t ChooseWorkers(uint32_t requested, const CisoBlockCoding& coding, uint64_t blocks) {
  uint64_t n = requested != 0 ? requested : PackProcessorCount();
  const uint64_t perWorker = CisoBlockEncoderMemory(coding) + 4 * uint64_t{coding.blockSize};
  const uint64_t budget = sizeof(void*) == 4 ? (512ull << 20) : (16ull << 30);
  uint64_t fit = budget / perWorker;
  if (fit < 1) fit = 1;
  if (requested == 0 && n > fit) n = fit;
  if (n > blocks) n = blocks;
  if (n > 256) n = 256;
  return n < 1 ? 1 : static_cast<uint32_t>(n);
}

// ---- Deterministic identifiers ----------------------------------------------------------------

// The first 16 bytes of a SHA-256 over a domain tag and the given pieces.
uint32_t DeriveId(const char* tag, const uint8_t* const* pieces, const size_t* lengths,
                  size_t count, uint8_t id[16]) {
  CisoHasher* sha = nullptr;
  uint32_t err = CreateSha256Hasher(&sha);
  if (err != kErrorSuccess) return err;
  sha->Reset();
  sha->Update(tag, std::strlen(tag));
  for (size_t i = 0; i < count; ++i) sha->Update(pieces[i], lengths[i]);
  uint8_t digest[32];
  sha->Final(digest);
  delete sha;
  std::memcpy(id, digest, 16);
  return kErrorSuccess;
}

// ---- The whole write --------------------------------------------------------------------------

class WriteJob {
 public:
  WriteJob(const CisoWriterOptions& o, CisoImageSource* source, const char16_t* outPath)
      : o_(o), source_(source), outPath_(outPath) {}
  ~WriteJob() {
    StopWorkers();
    for (uint32_t i = 0; i < encoderCount_; ++i) delete encoders_[i];
    delete streamDigest_;
    delete sink_;
  }

  uint32_t Run(CisoWriteSummary* summary);

 private:
  uint32_t Check();
  uint32_t BuildRecords();
  uint32_t BuildExtensions();
  uint32_t PrepareHost();
  uint32_t StartCoders();
  uint32_t CodeBlocks();
  uint32_t EmitBlock(uint64_t index);
  uint32_t Finish(CisoWriteSummary* summary);
  void StopWorkers();

  const CisoWriterOptions& o_;
  CisoImageSource* source_;
  const char16_t* outPath_;
  zr_mp_c pool_;

  CisoBlockCoding coding_{};
  uint64_t imageSize_ = 0;
  uint64_t blocks_ = 0;
  uint32_t lastBlockSize_ = 0;
  uint32_t hashSize_ = 0;

  uint8_t* records_ = nullptr;  // the records region
  uint32_t recordsSize_ = 0;
  uint8_t* extensions_ = nullptr;  // the extension records, locator included
  size_t extensionsSize_ = 0;
  const uint8_t* prefix_ = nullptr;
  size_t prefixLength_ = 0;

  uint8_t* hashTable_ = nullptr;
  uint64_t hashTableSize_ = 0;
  uint8_t* sizeTable_ = nullptr;
  uint64_t sizeTableSize_ = 0;

  CisoBlockEncoder* encoders_[256] = {};
  WorkerContext contexts_[256] = {};
  uint32_t encoderCount_ = 0;
  uint32_t workers_ = 0;  // started on the pool; 0 codes on this thread
  uint32_t workersUsed_ = 0;
  Pipeline pipeline_;
  Slot* slots_ = nullptr;

  CisoHasher* streamDigest_ = nullptr;  // deterministic mode: what the identifiers come from
  PartSink* sink_ = nullptr;
  uint64_t zeroBlocks_ = 0, rawBlocks_ = 0, compressedBlocks_ = 0;
};

uint32_t WriteJob::Check() {
  const CisoWriterOptions& o = o_;
  coding_.blockSize = o.blockSize;
  coding_.method = o.method;
  coding_.level = o.level;
  coding_.lzmaLc = o.lzmaLc;
  coding_.lzmaLp = o.lzmaLp;
  coding_.lzmaPb = o.lzmaPb;
  coding_.lzmaEndMarker = o.lzmaEndMarker;
  coding_.hashType = o.hashType;
  coding_.contentDigest = o.deterministic;
  if (o.blockSize < 2048 || o.blockSize > (4u << 20) || o.blockSize % 32 != 0) {
    return kErrorInvalidParameter;
  }
  if (o.method != kCisoMethodStore && o.method != kCisoMethodDeflate &&
      o.method != kCisoMethodLzma) {
    return kErrorInvalidParameter;
  }
  if (o.level > 9 || o.hashType > kCisoHashSha256 || o.lzmaLc > 8 || o.lzmaLp > 4 || o.lzmaPb > 4) {
    return kErrorInvalidParameter;
  }
  if (o.host == CisoPackHost::kExecutable && o.hostPath == nullptr) return kErrorInvalidParameter;
  if (outPath_ == nullptr || *outPath_ == 0) return kErrorInvalidParameter;

  imageSize_ = source_->Size();
  if (imageSize_ == 0) return kErrorInvalidParameter;
  blocks_ = (imageSize_ + o.blockSize - 1) / o.blockSize;
  // Readers take block counts below 2^32 - 1 only.
  if (blocks_ >= 0xFFFFFFFFull) return kErrorInvalidParameter;
  lastBlockSize_ = static_cast<uint32_t>(imageSize_ - (blocks_ - 1) * o.blockSize);
  hashSize_ = o.hashType == kCisoHashCrc32 ? 4 : o.hashType == kCisoHashSha256 ? 32 : 0;
  hashTableSize_ = RoundUp32(blocks_ * hashSize_);
  sizeTableSize_ = o.method != kCisoMethodStore ? RoundUp32(blocks_ * 4) : 0;
  return kErrorSuccess;
}

// Patch records, each on a multiple of 32: tag "zrch", data length, image offset, data.
uint32_t WriteJob::BuildRecords() {
  uint64_t total = 0;
  for (size_t i = 0; i < o_.patchCount; ++i) {
    const CisoPackPatch& p = o_.patches[i];
    // A record of length 0 would end the list for readers; a patch outside the image would
    // never show.
    if (p.length == 0 || p.data == nullptr || p.imageOffset > imageSize_ ||
        p.length > imageSize_ - p.imageOffset) {
      return kErrorInvalidParameter;
    }
    total += RoundUp32(kRecordHeaderSize + uint64_t{p.length});
    if (total > 0xFFFFFFE0ull) return kErrorInvalidParameter;
  }
  recordsSize_ = static_cast<uint32_t>(total);
  if (total == 0) return kErrorSuccess;
  records_ = static_cast<uint8_t*>(pool_.alloc(recordsSize_));
  if (records_ == nullptr) return kErrorOutOfMemory;
  uint64_t at = 0;
  for (size_t i = 0; i < o_.patchCount; ++i) {
    const CisoPackPatch& p = o_.patches[i];
    std::memcpy(records_ + at, "zrch", 4);
    Put32(records_ + at + 4, p.length);
    Put64(records_ + at + 8, p.imageOffset);
    std::memcpy(records_ + at + kRecordHeaderSize, p.data, p.length);
    at += RoundUp32(kRecordHeaderSize + uint64_t{p.length});
  }
  return kErrorSuccess;
}

// A record is longer than its header: an empty payload still takes 16 bytes of padding.
uint64_t ExtensionLength(const CisoPackExtension& e) {
  return RoundUp32(kExtensionHeaderSize + (e.length != 0 ? uint64_t{e.length} : 1));
}

// The extension records; the locator's distance and identifier are filled in at the end.
uint32_t WriteJob::BuildExtensions() {
  uint64_t total = 0;
  for (size_t i = 0; i < o_.extensionCount; ++i) {
    const CisoPackExtension& e = o_.extensions[i];
    if (e.type == kLocatorType || (e.length != 0 && e.payload == nullptr)) {
      return kErrorInvalidParameter;
    }
    const uint64_t length = ExtensionLength(e);
    if (length > 0xFFFFFFE0ull) return kErrorInvalidParameter;
    total += length;
  }
  if (total == 0 && !o_.locator) return kErrorSuccess;
  total += kLocatorSize;
  if (total > 0x7FFFFFFFull) return kErrorInvalidParameter;
  extensionsSize_ = static_cast<size_t>(total);
  extensions_ = static_cast<uint8_t*>(pool_.alloc(static_cast<uint32_t>(total)));
  if (extensions_ == nullptr) return kErrorOutOfMemory;
  size_t at = 0;
  for (size_t i = 0; i < o_.extensionCount; ++i) {
    const CisoPackExtension& e = o_.extensions[i];
    const uint32_t length = static_cast<uint32_t>(ExtensionLength(e));
    uint8_t* r = extensions_ + at;
    std::memcpy(r, "ci%x", 4);
    Put32(r + 8, length);
    r[12] = e.type;
    if (e.length != 0) std::memcpy(r + kExtensionHeaderSize, e.payload, e.length);
    SealStructure(r, length);
    at += length;
  }
  return kErrorSuccess;
}

uint32_t WriteJob::PrepareHost() {
  if (o_.host == CisoPackHost::kCabinetStub) {
    uint8_t* stub = static_cast<uint8_t*>(pool_.alloc(kCisoCabinetStubSize));
    if (stub == nullptr) return kErrorOutOfMemory;
    BuildCisoCabinetStub(stub);
    prefix_ = stub;
    prefixLength_ = kCisoCabinetStubSize;
    return kErrorSuccess;
  }
  if (o_.host != CisoPackHost::kExecutable) return kErrorSuccess;

  FileHandle f = kInvalidFile;
  uint32_t err = OpenFileByPath(o_.hostPath, kOpenProbe, &f);
  if (err != kErrorSuccess) return err;
  uint64_t length = 0;
  err = GetFileLength(f, &length);
  uint8_t* exe = nullptr;
  if (err == kErrorSuccess) err = SetFilePosition(f, 0, nullptr);
  if (err == kErrorSuccess && length > 0x7FFFFFFFull) err = kErrorBadFormat;
  if (err == kErrorSuccess) {
    exe = static_cast<uint8_t*>(pool_.alloc(static_cast<uint32_t>(length)));
    if (exe == nullptr) err = kErrorOutOfMemory;
  }
  size_t got = 0;
  if (err == kErrorSuccess) err = ReadFileBytes(f, exe, static_cast<size_t>(length), &got);
  if (err == kErrorSuccess && got != length) err = kErrorHandleEof;
  CloseFileHandle(f);
  if (err != kErrorSuccess) return err;
  uint8_t* prefix = nullptr;
  err =
      PrepareCisoExecutableHost(exe, static_cast<size_t>(length), &pool_, &prefix, &prefixLength_);
  prefix_ = prefix;
  return err;
}

uint32_t WriteJob::StartCoders() {
  const uint32_t wanted = ChooseWorkers(o_.threads, coding_, blocks_);
  for (uint32_t i = 0; i < wanted; ++i) {
    uint32_t err = CisoBlockEncoder::Create(coding_, &encoders_[i]);
    if (err != kErrorSuccess) {
      // Fewer coders still do the work; none is a failure.
      if (i == 0) return err;
      break;
    }
    encoderCount_ = i + 1;
  }
  const uint32_t slotCount = encoderCount_ > 1 ? 2 * encoderCount_ : 1;
  slots_ = static_cast<Slot*>(pool_.alloc(slotCount * sizeof(Slot)));
  if (slots_ == nullptr) return kErrorOutOfMemory;
  for (uint32_t i = 0; i < slotCount; ++i) {
    new (&slots_[i]) Slot{};
    slots_[i].input = static_cast<uint8_t*>(pool_.alloc(o_.blockSize));
    slots_[i].output = static_cast<uint8_t*>(pool_.alloc(o_.blockSize));
    if (slots_[i].input == nullptr || slots_[i].output == nullptr) return kErrorOutOfMemory;
  }
  pipeline_.slots = slots_;
  pipeline_.slotCount = slotCount;
  if (encoderCount_ > 1) {
    for (uint32_t i = 0; i < encoderCount_; ++i) {
      contexts_[i] = WorkerContext{&pipeline_, encoders_[i]};
      if (!zr_worker_run(WorkerMain, &contexts_[i])) break;
      workers_ = i + 1;
      workersUsed_ = workers_;
    }
  }
  return kErrorSuccess;
}

void WriteJob::StopWorkers() {
  if (workers_ == 0) return;
  for (uint32_t i = 0; i < workers_; ++i) zrsync_sem_post(&pipeline_.work);
  for (uint32_t i = 0; i < workers_; ++i)
    zrsync_sem_wait(&pipeline_.exited, nullptr, kZrsyncInfinite);
  workers_ = 0;
}

uint32_t WriteJob::EmitBlock(uint64_t index) {
  Slot& s = slots_[index % pipeline_.slotCount];
  if (workers_ != 0) {
    zrsync_sem_wait(&s.done, nullptr, kZrsyncInfinite);
  } else {
    s.error = encoders_[0]->Encode(s.input, s.output, &s.result);
  }
  if (s.error != kErrorSuccess) return s.error;
  const CisoEncodedBlock& r = s.result;
  const uint8_t* stored = nullptr;
  if (r.storedSize == 0) {
    ++zeroBlocks_;
  } else if (r.storedSize == o_.blockSize) {
    stored = s.input;
    ++rawBlocks_;
  } else {
    stored = s.output;
    ++compressedBlocks_;
  }
  if (stored != nullptr) {
    uint32_t err = sink_->Write(stored, r.storedSize);
    if (err != kErrorSuccess) return err;
    if (hashSize_ != 0) std::memcpy(hashTable_ + index * hashSize_, r.hash, hashSize_);
  }
  if (sizeTable_ != nullptr) Put32(sizeTable_ + index * 4, r.storedSize);
  if (streamDigest_ != nullptr) {
    uint8_t size[4];
    Put32(size, r.storedSize);
    streamDigest_->Update(size, sizeof(size));
    if (stored != nullptr) streamDigest_->Update(r.digest, sizeof(r.digest));
  }
  if (o_.progress != nullptr) {
    uint64_t done = (index + 1) * o_.blockSize;
    o_.progress->Advance(done < imageSize_ ? done : imageSize_, imageSize_);
  }
  return kErrorSuccess;
}

uint32_t WriteJob::CodeBlocks() {
  const uint32_t k = pipeline_.slotCount;
  uint64_t emitted = 0;
  uint32_t err = kErrorSuccess;
  for (uint64_t i = 0; i < blocks_ && err == kErrorSuccess; ++i) {
    if (i >= k) {
      err = EmitBlock(emitted++);
      if (err != kErrorSuccess) break;
    }
    Slot& s = slots_[i % k];
    const uint64_t offset = i * o_.blockSize;
    const uint32_t length = i + 1 == blocks_ ? lastBlockSize_ : o_.blockSize;
    err = source_->Read(offset, s.input, length);
    if (err != kErrorSuccess) break;
    if (length < o_.blockSize) std::memset(s.input + length, 0, o_.blockSize - length);
    if (workers_ != 0) {
      zrsync_lock(&pipeline_.lock);
      ++pipeline_.submitted;
      zrsync_unlock(&pipeline_.lock);
      zrsync_sem_post(&pipeline_.work);
    }
  }
  if (err != kErrorSuccess) {
    // Let the workers finish what they were given before their slots go away.
    for (; emitted < pipeline_.submitted; ++emitted) {
      zrsync_sem_wait(&slots_[emitted % k].done, nullptr, kZrsyncInfinite);
    }
    return err;
  }
  for (; emitted < blocks_; ++emitted) {
    err = EmitBlock(emitted);
    if (err != kErrorSuccess) {
      for (++emitted; emitted < pipeline_.submitted; ++emitted) {
        zrsync_sem_wait(&slots_[emitted % k].done, nullptr, kZrsyncInfinite);
      }
      return err;
    }
  }
  return kErrorSuccess;
}

uint32_t WriteJob::Finish(CisoWriteSummary* summary) {
  // The tables follow the blocks in the stream; the trailer's hash covers them.
  TableHash tableHash;
  uint32_t err = tableHash.Init(o_.hashType);
  if (err != kErrorSuccess) return err;
  const uint8_t* tables[3] = {hashTable_, sizeTable_, records_};
  const uint64_t sizes[3] = {hashTableSize_, sizeTableSize_, recordsSize_};
  for (int t = 0; t < 3; ++t) {
    if (sizes[t] == 0) continue;
    err = sink_->Write(tables[t], sizes[t]);
    if (err != kErrorSuccess) return err;
    tableHash.Update(tables[t], static_cast<size_t>(sizes[t]));
    if (streamDigest_ != nullptr) streamDigest_->Update(tables[t], static_cast<size_t>(sizes[t]));
  }

  uint8_t trailer[kTrailerSize] = {};
  std::memcpy(trailer, "ci%m", 4);
  PutFormatFields(trailer + 8);
  trailer[32] = o_.hashType;
  trailer[33] = 0;  // not enciphered
  Put64(trailer + 64, blocks_);
  Put32(trailer + 72, o_.blockSize);
  Put32(trailer + 76, lastBlockSize_);
  Put32(trailer + 80, recordsSize_);
  trailer[84] = o_.method;
  trailer[85] = o_.method == kCisoMethodLzma ? CisoLzmaPropertiesByte(coding_) : 0;

  uint8_t imageId[16];
  uint8_t partSetId[16];
  if (o_.deterministic) {
    uint8_t stream[32];
    streamDigest_->Final(stream);
    const uint8_t* pieces[4] = {trailer + 8, trailer + 32, stream, extensions_};
    const size_t lengths[4] = {8, 96, 32, extensionsSize_};
    err =
        DeriveId("korvo container image", pieces, lengths, extensions_ != nullptr ? 4 : 3, imageId);
  } else {
    err = PackRandomBytes(imageId, sizeof(imageId));
  }
  if (err != kErrorSuccess) return err;
  std::memcpy(trailer + 16, imageId, 16);

  tableHash.Update(trailer + 8, 120);
  tableHash.Final(trailer + 128);
  SealStructure(trailer, sizeof(trailer));

  // The tail: the trailer, then the extension records, the locator last.
  const size_t tailLength = kTrailerSize + extensionsSize_;
  uint8_t* tail = static_cast<uint8_t*>(pool_.alloc(static_cast<uint32_t>(tailLength)));
  if (tail == nullptr) return kErrorOutOfMemory;
  std::memcpy(tail, trailer, kTrailerSize);
  if (extensions_ != nullptr) {
    std::memcpy(tail + kTrailerSize, extensions_, extensionsSize_);
    uint8_t* locator = tail + tailLength - kLocatorSize;
    std::memcpy(locator, "ci%x", 4);
    Put32(locator + 8, kLocatorSize);
    locator[12] = kLocatorType;
    std::memcpy(locator + 16, imageId, 16);
    // From the end of the region (where the locator ends) back to the end of the trailer.
    Put64(locator + 32, extensionsSize_);
    SealStructure(locator, kLocatorSize);
  }
  err = sink_->Finish(tail, tailLength);
  if (err != kErrorSuccess) return err;

  if (o_.deterministic) {
    // The part set is the image cut at these places.
    const uint32_t count = sink_->count();
    uint8_t* layout = static_cast<uint8_t*>(pool_.alloc(4 + 16 * count));
    if (layout == nullptr) return kErrorOutOfMemory;
    Put32(layout, count);
    for (uint32_t i = 0; i < count; ++i) {
      Put64(layout + 4 + 16 * i, sink_->parts()[i].logicalOffset);
      Put64(layout + 12 + 16 * i, sink_->parts()[i].dataLength);
    }
    const uint8_t* pieces[2] = {imageId, layout};
    const size_t lengths[2] = {16, 4 + size_t{16} * count};
    err = DeriveId("korvo container part set", pieces, lengths, 2, partSetId);
  } else {
    err = PackRandomBytes(partSetId, sizeof(partSetId));
  }
  if (err != kErrorSuccess) return err;
  err = sink_->WriteHeaders(imageId, partSetId);
  if (err != kErrorSuccess) return err;

  if (summary != nullptr) {
    summary->imageSize = imageSize_;
    summary->blockCount = blocks_;
    summary->zeroBlocks = zeroBlocks_;
    summary->rawBlocks = rawBlocks_;
    summary->compressedBlocks = compressedBlocks_;
    summary->logicalLength = sink_->logicalLength();
    summary->partCount = sink_->count();
    summary->containerBytes =
        sink_->logicalLength() + uint64_t{kPartHeaderSize} * sink_->count() + tailLength;
    summary->threads = workersUsed_ != 0 ? workersUsed_ : 1;
    std::memcpy(summary->imageId, imageId, 16);
    std::memcpy(summary->partSetId, partSetId, 16);
  }
  return kErrorSuccess;
}

uint32_t WriteJob::Run(CisoWriteSummary* summary) {
  uint32_t err = Check();
  if (err == kErrorSuccess) err = BuildRecords();
  if (err == kErrorSuccess) err = BuildExtensions();
  if (err == kErrorSuccess) err = PrepareHost();
  if (err != kErrorSuccess) return err;

  // Reading the image while its own file is being replaced would destroy it; so would replacing
  // the host executable with the container made from it.
  {
    zr_mp_c scratch;
    const char16_t* out = FullPath(&scratch, nullptr, outPath_);
    if (out == nullptr) return kErrorInvalidParameter;
    const char16_t* image = source_->Path();
    if (image != nullptr && PackSamePath(out, image)) return kErrorInvalidParameter;
    if (o_.host == CisoPackHost::kExecutable) {
      const char16_t* host = FullPath(&scratch, nullptr, o_.hostPath);
      if (host == nullptr || PackSamePath(out, host)) return kErrorInvalidParameter;
    }
  }

  if (o_.splitSize != 0) {
    // Every part must hold some data, and the last one the trailer and what follows it.
    const uint64_t tail = kTrailerSize + extensionsSize_;
    if (o_.splitSize < prefixLength_ + kPartHeaderSize + 32 ||
        o_.splitSize < kPartHeaderSize + tail) {
      return kErrorInvalidParameter;
    }
  }

  if (hashTableSize_ != 0) {
    if (hashTableSize_ > 0xFFFFFFE0ull) return kErrorOutOfMemory;
    hashTable_ = static_cast<uint8_t*>(pool_.alloc(static_cast<uint32_t>(hashTableSize_)));
    if (hashTable_ == nullptr) return kErrorOutOfMemory;
  }
  if (sizeTableSize_ != 0) {
    if (sizeTableSize_ > 0xFFFFFFE0ull) return kErrorOutOfMemory;
    sizeTable_ = static_cast<uint8_t*>(pool_.alloc(static_cast<uint32_t>(sizeTableSize_)));
    if (sizeTable_ == nullptr) return kErrorOutOfMemory;
  }
  if (o_.deterministic) {
    err = CreateSha256Hasher(&streamDigest_);
    if (err != kErrorSuccess) return err;
    streamDigest_->Reset();
  }

  err = StartCoders();
  if (err != kErrorSuccess) return err;

  sink_ = new (std::nothrow) PartSink(&pool_, outPath_, o_.splitSize, prefix_, prefixLength_);
  if (sink_ == nullptr) return kErrorOutOfMemory;
  err = sink_->Begin();
  if (err == kErrorSuccess) err = CodeBlocks();
  StopWorkers();
  if (err == kErrorSuccess) err = Finish(summary);
  if (err != kErrorSuccess) sink_->DeleteAll();
  return err;
}

}  // namespace

uint32_t OpenCisoFileSource(const char16_t* path, CisoImageSource** out) {
  *out = nullptr;
  FileSource* source = new (std::nothrow) FileSource;
  if (source == nullptr) return kErrorOutOfMemory;
  source->path_ = FullPath(&source->pool_, nullptr, path);
  uint32_t err = source->path_ == nullptr ? kErrorInvalidParameter : kErrorSuccess;
  if (err == kErrorSuccess) err = OpenFileByPath(path, kOpenImage, &source->file_);
  if (err == kErrorSuccess) err = GetFileLength(source->file_, &source->size_);
  // GetFileLength leaves the position at the end; the first read positions it.
  source->position_ = UINT64_MAX;
  if (err != kErrorSuccess) {
    delete source;
    return err;
  }
  *out = source;
  return kErrorSuccess;
}

uint32_t CisoWriter::Write(CisoImageSource* source, const char16_t* outPath,
                           CisoWriteSummary* summary) {
  if (summary != nullptr) std::memset(summary, 0, sizeof(*summary));
  if (source == nullptr) return kErrorInvalidParameter;
  WriteJob* job = new (std::nothrow) WriteJob(options_, source, outPath);
  if (job == nullptr) return kErrorOutOfMemory;
  uint32_t err = job->Run(summary);
  delete job;
  return err;
}
