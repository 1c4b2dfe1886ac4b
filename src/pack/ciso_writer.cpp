#include "pack/ciso_writer.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "base/byte_reader.h"
#include "base/error.h"
#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/pool.h"
#include "base/process_info.h"
#include "base/status.h"
#include "base/sync.h"
#include "base/text_codec.h"
#include "base/text_util.h"
#include "image/ciso_codecs.h"
#include "image/ciso_format.h"
#include "pack/ciso_block_encoder.h"
#include "pack/ciso_stale_parts.h"
#include "pack/pack_platform.h"

// The container's layout is that of image/ciso_format.h: the logical data stream (stored blocks,
// block hash table, block size table, records region) cut into parts behind part headers, then the
// trailer and the extension records, the last of them a locator whenever anything follows the
// trailer.
namespace {

constexpr size_t kOutputBufferSize = 1u << 20;

// Opening flags of the files this writer makes: write data and attributes, a new file only.
constexpr uint32_t kOpenNewFile = kOpenWriteData | kOpenWriteAttributes | kOpenCreateNew;
// Tries at a temporary name before the writer gives up: a clash is a one in two billion chance.
constexpr int kTemporaryNameTries = 100;

uint64_t RoundUp32(uint64_t n) {
  return (n + 31) & ~uint64_t{31};
}

// The CRC-32 of a structure's bytes from offset 8 to its end, stored at offset 4.
void SealStructure(ByteWriter& w) {
  const uint8_t* sealed = w.data() + kCisoChecksummedStart;
  w.Le32(kCisoChecksum, CisoCrc32(0, sealed, w.size() - kCisoChecksummedStart));
}

// The version, level, the byte readers leave alone, and the content type, shared by the part
// header and the trailer.
void PutFormatFields(ByteWriter& w) {
  w.U8(kCisoPhVersion, kCisoFormatVersion);
  w.U8(kCisoPhLevel, kCisoFormatLevel);
  w.U8(kCisoPhUninterpreted, kCisoUninterpreted);
  w.Bytes(kCisoPhContentType, kCisoContentType, sizeof(kCisoContentType));
}

// A part header; the identifiers are those of the trailer and of the part set.
void BuildPartHeader(uint8_t (&header)[kCisoPartHeaderSize], const uint8_t imageId[16],
                     const uint8_t partSetId[16], uint64_t logicalOffset, uint32_t index) {
  ByteWriter w(header, sizeof(header));
  w.Fill(0, 0, sizeof(header));
  w.Bytes(kCisoPhMagic, kCisoPartMagic, sizeof(kCisoPartMagic));
  PutFormatFields(w);
  w.Bytes(kCisoPhImageId, imageId, 16);
  w.Bytes(kCisoPhPartSetId, partSetId, 16);
  w.Le64(kCisoPhLogicalOffset, logicalOffset);
  w.Le32(kCisoPhPartIndex, index);
  SealStructure(w);
}

// An extension record's header and payload (the record is zero-filled beforehand); sealed.
void BuildExtension(ByteWriter w, uint8_t type, const uint8_t* payload, uint32_t payloadLength) {
  w.Bytes(kCisoExMagic, kCisoExtensionMagic, sizeof(kCisoExtensionMagic));
  w.Le32(kCisoExLength, static_cast<uint32_t>(w.size()));
  w.U8(kCisoExType, type);
  if (payloadLength != 0) w.Bytes(kCisoExPayload, payload, payloadLength);
  SealStructure(w);
}

// The running hash of the tables for the trailer: the hasher of the block hash type, none for
// no hash.
class TableHash {
 public:
  Status Init(uint8_t type) {
    CisoHasher* hasher = nullptr;
    Status s = CreateCisoHasher(type, &hasher);
    hasher_.reset(hasher);
    return s;
  }
  void Update(const void* data, size_t length) {
    if (hasher_ != nullptr) hasher_->Update(data, length);
  }
  // Writes the hash's own size (4 or 32 bytes) to `out`; nothing for no hash.
  void Final(uint8_t* out) {
    if (hasher_ != nullptr) hasher_->Final(out);
  }

 private:
  std::unique_ptr<CisoHasher> hasher_;
};

// ---- Image source over a file -----------------------------------------------------------------

class FileSource : public CisoImageSource {
 public:
  // Only read: closing it cannot lose anything.
  ~FileSource() override { Status(CloseFileHandle(file_)).Ignore(); }
  uint64_t Size() override { return size_; }
  const char16_t* Path() override { return path_; }
  Status Read(uint64_t offset, void* buffer, uint32_t length) override {
    if (offset != position_) {
      if (Status s = SetFilePosition(file_, offset, nullptr)) return s;
      position_ = offset;
    }
    size_t got = 0;
    Status s = ReadFileBytes(file_, buffer, length, &got);
    position_ += got;
    if (s) return s;
    return got == length ? Status() : Status(kErrorHandleEof);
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
//
// Every part is written under a temporary name beside its own (".NAME.korvo-XXXXXX") and takes
// its name only in Commit, once the whole container is on the disk: until then a container of
// the same name stays as it was, whatever stops the pack.
class PartSink {
 public:
  PartSink(zr_mp_c* pool, const char16_t* outPath, uint64_t splitSize, const uint8_t* prefix,
           size_t prefixLength)
      : pool_(pool),
        outPath_(outPath),
        split_(splitSize),
        prefix_(prefix),
        prefixLength_(prefixLength) {}
  // Still open only when the write failed, and the part goes with the others then.
  ~PartSink() { Status(CloseFileHandle(file_)).Ignore(); }

  Status Begin() {
    parts_ = static_cast<PartRecord*>(pool_->alloc(kCisoMaxParts * sizeof(PartRecord)));
    temporary_ =
        static_cast<const char16_t**>(pool_->alloc(kCisoMaxParts * sizeof(const char16_t*)));
    buffer_ = static_cast<uint8_t*>(pool_->alloc(kOutputBufferSize));
    if (parts_ == nullptr || temporary_ == nullptr || buffer_ == nullptr) return kErrorOutOfMemory;
    return OpenPart();
  }

  // Appends logical stream bytes.
  Status Write(const void* data, uint64_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (length > 0) {
      if (split_ != 0 && partData_ == capacity_) {
        if (Status s = NextPart()) return s;
      }
      // A block or a table at most, each below 4 GiB: a size_t on every target.
      const uint64_t room = split_ != 0 ? capacity_ - partData_ : length;
      const size_t n = static_cast<size_t>(length < room ? length : room);
      if (Status s = Put(p, n)) return s.Context(Where());
      partData_ += n;
      parts_[count_ - 1].dataLength = partData_;
      logical_ += n;
      p += n;
      length -= n;
    }
    return Status();
  }

  // Ends the stream with the trailer and the records behind it (`tail`), in the current part
  // when they fit there, else in a part of their own.
  Status Finish(const uint8_t* tail, size_t tailLength) {
    if (split_ != 0 && partData_ + tailLength > capacity_) {
      if (Status s = NextPart()) return s;
    }
    Status s = Put(tail, tailLength);
    if (!s) s = Flush();
    Status closed = CloseFileHandle(file_);
    file_ = kInvalidFile;
    if (!s) s = std::move(closed);
    return s.Context(Where());
  }

  Status WriteHeaders(const uint8_t imageId[16], const uint8_t partSetId[16]) {
    for (uint32_t i = 0; i < count_; ++i) {
      uint8_t h[kCisoPartHeaderSize];
      BuildPartHeader(h, imageId, partSetId, parts_[i].logicalOffset, i);

      FileHandle f = kInvalidFile;
      Status s = OpenFileByPath(temporary_[i], kOpenWriteData, &f);
      if (!s) s = SetFilePosition(f, i == 0 ? prefixLength_ : 0, nullptr);
      size_t written = 0;
      if (!s) s = WriteFileBytes(f, h, sizeof(h), &written);
      if (!s && written != sizeof(h)) s = kErrorDiskFull;
      // The part is complete: on the disk before any part takes its name.
      if (!s) s = FlushFileToDisk(f);
      Status closed = CloseFileHandle(f);
      if (!s) s = std::move(closed);
      if (s) return s.Context(PartName(i, "the header of "));
    }
    return Status();
  }

  // Gives every written part its own name, the first part last, so that the container's name
  // holds the old container until the new one is whole behind it. Each rename replaces the file
  // of that name in one step and is on the disk before the next.
  Status Commit() {
    // A folder in the place of a part would stop the renames half way, with some parts of the new
    // container in place and the old one broken: it stops the pack before any of them.
    for (uint32_t i = 0; i < count_; ++i) {
      const char16_t* path = PartPath(i);
      if (path == nullptr) return kErrorOutOfMemory;
      file_info_t info{};
      if (QueryFileInfo(path, false, &info).ok() && info.is_directory) {
        return Status(kErrorAccessDenied, "a folder is in its place").Context(Placing(i));
      }
    }
    for (uint32_t n = 0; n < count_; ++n) {
      const uint32_t i = n + 1 < count_ ? n + 1 : 0;
      const char16_t* path = PartPath(i);
      if (path == nullptr) return kErrorOutOfMemory;
      if (Status s = RenameFileReplacing(temporary_[i], path)) return s.Context(Placing(i));
      temporary_[i] = nullptr;
    }
    return Status();
  }

  // Deletes every temporary file this sink created and did not rename (after a failure).
  void DeleteAll() {
    Status(CloseFileHandle(file_)).Ignore();  // the part is deleted next
    file_ = kInvalidFile;
    for (uint32_t i = 0; i < count_; ++i) {
      // Best effort: the failure that led here is what the caller hears of.
      if (temporary_[i] != nullptr) Status(DeleteFileByPath(temporary_[i])).Ignore();
      temporary_[i] = nullptr;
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
  // Where a failure of part `index` happened, for its words: a part after the first is named
  // ("part file 'OUT.003'"), since only its name tells which of the files failed; the first is
  // the output path the caller gave and names itself.
  std::string PartName(uint32_t index, const char* what) {
    if (index == 0) return std::string();
    const char16_t* path = PartPath(index);
    if (path == nullptr) return std::string();
    const size_t units = wtext_len(path);
    std::string utf8(units * 3 + 1, '\0');
    utf8.resize(utf16_to_utf8(&utf8[0], utf8.size(), path, units));
    return what + ("part file '" + utf8 + "'");
  }
  // Where a failure of giving part `index` its name happened.
  std::string Placing(uint32_t index) {
    return index == 0 ? std::string("putting the written container in its place")
                      : PartName(index, "putting in its place ");
  }
  // The current part, for the words of a failure while it is written.
  std::string Where() { return count_ == 0 ? std::string() : PartName(count_ - 1, ""); }

  // Creates the temporary file of part `index` beside the part's name: ".NAME.korvo-" and six
  // random letters or digits, a new file only.
  Status CreateTemporary(uint32_t index) {
    const char16_t* path = PartPath(index);
    if (path == nullptr) return kErrorOutOfMemory;
    const char16_t* full = FullPath(pool_, nullptr, path);
    if (full == nullptr) return kErrorInvalidParameter;
    const char16_t* slash = wtext_find_last(full, kUntilNul, u'\\');
    const size_t folder = slash != nullptr ? static_cast<size_t>(slash + 1 - full) : 0;
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    Status s;
    for (int attempt = 0; attempt < kTemporaryNameTries; ++attempt) {
      uint8_t random[6];
      if (Status r = PackRandomBytes(random, sizeof(random))) return r;
      char16_t suffix[7];
      for (size_t k = 0; k < 6; ++k) suffix[k] = static_cast<char16_t>(kLetters[random[k] % 36]);
      suffix[6] = 0;
      const char16_t* name = wtext_format_alloc(
          pool_, u"%.*s.%s.korvo-%s", static_cast<int>(folder), full, full + folder, suffix);
      if (name == nullptr) return kErrorOutOfMemory;
      s = OpenFileByPath(name, kOpenNewFile, &file_);
      if (!s) {
        temporary_[index] = name;
        return s;
      }
      if (s != kErrorFileExists) break;
    }
    return s.Context(PartName(index, "creating the temporary file of "));
  }

  Status OpenPart() {
    const uint32_t index = count_;
    if (Status s = CreateTemporary(index)) return s;
    parts_[index].logicalOffset = logical_;
    parts_[index].dataLength = 0;
    count_ = index + 1;
    partData_ = 0;
    const uint64_t before = (index == 0 ? prefixLength_ : 0) + kCisoPartHeaderSize;
    // Part data lengths stay multiples of 32, so that every part's data starts on one.
    capacity_ = split_ > before ? (split_ - before) & ~uint64_t{31} : 0;
    if (index == 0 && prefixLength_ != 0) {
      if (Status s = Put(prefix_, prefixLength_)) return s.Context(Where());
    }
    static const uint8_t kZeroHeader[kCisoPartHeaderSize] = {};
    return Put(kZeroHeader, sizeof(kZeroHeader)).Context(Where());
  }

  Status NextPart() {
    if (count_ == kCisoMaxParts) return kErrorInvalidParameter;
    Status s = Flush();
    Status closed = CloseFileHandle(file_);
    file_ = kInvalidFile;
    if (!s) s = std::move(closed);
    if (s) return s.Context(Where());
    return OpenPart();
  }

  Status Put(const uint8_t* p, size_t n) {
    while (n > 0) {
      size_t room = kOutputBufferSize - used_;
      size_t k = n < room ? n : room;
      std::memcpy(buffer_ + used_, p, k);
      used_ += k;
      p += k;
      n -= k;
      if (used_ == kOutputBufferSize) {
        if (Status s = Flush()) return s;
      }
    }
    return Status();
  }

  Status Flush() {
    if (used_ == 0) return Status();
    size_t written = 0;
    Status s = WriteFileBytes(file_, buffer_, used_, &written);
    if (!s && written != used_) s = kErrorDiskFull;
    used_ = 0;
    return s;
  }

  zr_mp_c* pool_;
  const char16_t* outPath_;
  uint64_t split_;
  const uint8_t* prefix_;
  size_t prefixLength_;
  PartRecord* parts_ = nullptr;
  const char16_t** temporary_ = nullptr;  // by part index; null once renamed or deleted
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
  uint32_t length;  // image bytes in it: the block size, less for a short last block
  uint8_t* output;  // the compressed stream
  CisoEncodedBlock result;
  Status error;       // the encoder's, handed from the worker to the writing thread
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
    s.error = ctx->encoder->Encode(s.input, s.length, s.output, &s.result);
    zrsync_sem_post(&s.done);
  }
  zrsync_sem_post(&p->exited);
}

// Keeps the coders' memory within what a 32-bit process can address.
uint32_t ChooseWorkers(uint32_t requested, const CisoBlockCoding& coding, uint64_t blocks) {
  uint64_t n = requested != 0 ? requested : ProcessorCount();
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
Status DeriveId(const char* tag, const uint8_t* const* pieces, const size_t* lengths, size_t count,
                uint8_t id[16]) {
  CisoHasher* created = nullptr;
  Status s = CreateSha256Hasher(&created);
  std::unique_ptr<CisoHasher> sha(created);
  if (s) return s;
  sha->Reset();
  sha->Update(tag, std::strlen(tag));
  for (size_t i = 0; i < count; ++i) sha->Update(pieces[i], lengths[i]);
  uint8_t digest[32];
  sha->Final(digest);
  std::memcpy(id, digest, 16);
  return Status();
}

// ---- The whole write --------------------------------------------------------------------------

class WriteJob {
 public:
  WriteJob(const CisoWriterOptions& o, CisoImageSource* source, const char16_t* outPath)
      : o_(o), source_(source), outPath_(outPath) {}
  // The workers stop before the coders they use go away, and so before their slots do.
  ~WriteJob() {
    StopWorkers();
    for (uint32_t i = 0; i < slotsMade_; ++i) slots_[i].~Slot();
  }

  Status Run(CisoWriteSummary* summary);

 private:
  Status Check();
  Status BuildRecords();
  Status BuildExtensions();
  Status PrepareHost();
  Status CutHost(const uint8_t* exe, size_t length);
  Status CheckOutputPath();
  Status MakeTables();
  Status StartCoders();
  Status CodeBlocks();
  Status EmitBlock(uint64_t index);
  void AwaitSubmitted(uint64_t from);
  Status Finish(CisoWriteSummary* summary);
  Status WriteTables(TableHash* tableHash);
  void BuildTrailer(ByteWriter& trailer);
  Status MakeImageId(const uint8_t (&trailer)[kCisoTrailerSize], uint8_t imageId[16]);
  Status MakeTail(const uint8_t (&trailer)[kCisoTrailerSize], const uint8_t imageId[16],
                  uint8_t** tail, size_t* tailLength);
  Status MakePartSetId(const uint8_t imageId[16], uint8_t partSetId[16]);
  void Summarize(const uint8_t imageId[16], const uint8_t partSetId[16], size_t tailLength,
                 CisoWriteSummary* summary) const;
  void StopWorkers();
  void RemoveStaleParts(CisoWriteSummary* summary);
  // 1223 when the caller's progress says to stop.
  Status CheckStopped();
  // The method the trailer names: a stored container that left out zero blocks needs the block
  // size table, which readers take only with a compression method, so it names deflate (with
  // every block stored raw or left out). Without zero blocks its layout is that of method 0.
  uint8_t TrailerMethod() const {
    return o_.method == kCisoMethodStore && (zeroBlocks_ != 0 || compressedBlocks_ != 0)
               ? uint8_t{kCisoMethodDeflate}
               : o_.method;
  }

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

  std::unique_ptr<CisoBlockEncoder> encoders_[256];
  WorkerContext contexts_[256] = {};
  uint32_t encoderCount_ = 0;
  uint32_t workers_ = 0;  // started on the pool; 0 codes on this thread
  uint32_t workersUsed_ = 0;
  Pipeline pipeline_;
  Slot* slots_ = nullptr;
  uint32_t slotsMade_ = 0;  // slots constructed in the pool's memory, destroyed with the job

  // Deterministic mode: what the identifiers come from.
  std::unique_ptr<CisoHasher> streamDigest_;
  std::unique_ptr<PartSink> sink_;
  uint64_t zeroBlocks_ = 0, rawBlocks_ = 0, compressedBlocks_ = 0;
};

Status WriteJob::Check() {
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
  if (o.blockSize < kCisoMinBlockSize || o.blockSize > kCisoMaxBlockSize ||
      o.blockSize % kCisoAlign != 0) {
    return kErrorInvalidParameter;
  }
  if (o.method != kCisoMethodStore && o.method != kCisoMethodDeflate &&
      o.method != kCisoMethodLzma && o.method != kCisoMethodLzma2) {
    return kErrorInvalidParameter;
  }
  // LZMA2's raw chunks carry no check of their own: the block hash is the only one.
  if (o.method == kCisoMethodLzma2 && o.hashType == kCisoHashNone) {
    return Status(kErrorInvalidParameter, "the lzma2 method needs a block hash");
  }
  if (o.level > 9 || o.hashType > kCisoHashSha256 || o.lzmaLc > 8 || o.lzmaLp > 4 || o.lzmaPb > 4) {
    return kErrorInvalidParameter;
  }
  if (o.host == CisoPackHost::kExecutable && o.hostPath == nullptr && o.hostBytes == nullptr) {
    return kErrorInvalidParameter;
  }
  if (outPath_ == nullptr || *outPath_ == 0) return kErrorInvalidParameter;

  imageSize_ = source_->Size();
  if (imageSize_ == 0) return kErrorInvalidParameter;
  blocks_ = (imageSize_ + o.blockSize - 1) / o.blockSize;
  // Readers take block counts below 2^32 - 1 only.
  if (blocks_ >= 0xFFFFFFFFull) return kErrorInvalidParameter;
  lastBlockSize_ = static_cast<uint32_t>(imageSize_ - (blocks_ - 1) * o.blockSize);
  hashSize_ = o.hashType == kCisoHashCrc32 ? 4 : o.hashType == kCisoHashSha256 ? 32 : 0;
  hashTableSize_ = RoundUp32(blocks_ * hashSize_);
  // Stored blocks get a size table too, so that zero blocks can be left out (see TrailerMethod).
  sizeTableSize_ = RoundUp32(blocks_ * 4);
  return Status();
}

// Patch records, each on a multiple of 32: tag "zrch", data length, image offset, data.
Status WriteJob::BuildRecords() {
  uint64_t total = 0;
  for (size_t i = 0; i < o_.patchCount; ++i) {
    const CisoPackPatch& p = o_.patches[i];
    // A record of length 0 would end the list for readers; a patch outside the image would
    // never show.
    if (p.length == 0 || p.data == nullptr || p.imageOffset > imageSize_ ||
        p.length > imageSize_ - p.imageOffset) {
      return kErrorInvalidParameter;
    }
    total += RoundUp32(kCisoRecordHeaderSize + uint64_t{p.length});
    if (total > 0xFFFFFFE0ull) return kErrorInvalidParameter;
  }
  recordsSize_ = static_cast<uint32_t>(total);
  if (total == 0) return Status();
  records_ = static_cast<uint8_t*>(pool_.alloc(recordsSize_));
  if (records_ == nullptr) return kErrorOutOfMemory;
  ByteWriter w(records_, recordsSize_);
  uint64_t at = 0;
  for (size_t i = 0; i < o_.patchCount; ++i) {
    const CisoPackPatch& p = o_.patches[i];
    w.Bytes(at + kCisoRcTag, kCisoPatchTag, sizeof(kCisoPatchTag));
    w.Le32(at + kCisoRcLength, p.length);
    w.Le64(at + kCisoRcImageOffset, p.imageOffset);
    w.Bytes(at + kCisoRcData, p.data, p.length);
    at += RoundUp32(kCisoRecordHeaderSize + uint64_t{p.length});
  }
  return Status(w.Status(kErrorInvalidParameter));
}

// A record is longer than its header: an empty payload still takes 16 bytes of padding.
uint64_t ExtensionLength(const CisoPackExtension& e) {
  return RoundUp32(kCisoExtensionHeaderSize + (e.length != 0 ? uint64_t{e.length} : 1));
}

// The extension records; the locator's distance and identifier are filled in at the end.
Status WriteJob::BuildExtensions() {
  uint64_t total = 0;
  for (size_t i = 0; i < o_.extensionCount; ++i) {
    const CisoPackExtension& e = o_.extensions[i];
    if (e.type == kCisoLocatorType || (e.length != 0 && e.payload == nullptr)) {
      return kErrorInvalidParameter;
    }
    const uint64_t length = ExtensionLength(e);
    if (length > 0xFFFFFFE0ull) return kErrorInvalidParameter;
    total += length;
  }
  if (total == 0 && !o_.locator) return Status();
  total += kCisoLocatorSize;
  if (total > 0x7FFFFFFFull) return kErrorInvalidParameter;
  extensionsSize_ = static_cast<size_t>(total);
  extensions_ = static_cast<uint8_t*>(pool_.alloc(static_cast<uint32_t>(total)));
  if (extensions_ == nullptr) return kErrorOutOfMemory;
  size_t at = 0;
  for (size_t i = 0; i < o_.extensionCount; ++i) {
    const CisoPackExtension& e = o_.extensions[i];
    const uint32_t length = static_cast<uint32_t>(ExtensionLength(e));
    BuildExtension(ByteWriter(extensions_ + at, length), e.type, e.payload, e.length);
    at += length;
  }
  return Status();
}

Status WriteJob::PrepareHost() {
  if (o_.host == CisoPackHost::kCabinetStub) {
    uint8_t* stub = static_cast<uint8_t*>(pool_.alloc(kCisoCabinetStubSize));
    if (stub == nullptr) return kErrorOutOfMemory;
    BuildCisoCabinetStub(stub);
    prefix_ = stub;
    prefixLength_ = kCisoCabinetStubSize;
    return Status();
  }
  if (o_.host != CisoPackHost::kExecutable) return Status();
  if (o_.hostBytes != nullptr) return CutHost(o_.hostBytes, o_.hostLength);

  FileHandle f = kInvalidFile;
  if (Status s = OpenFileByPath(o_.hostPath, kOpenProbe, &f)) return s;
  uint64_t length = 0;
  Status s = GetFileLength(f, &length);
  uint8_t* exe = nullptr;
  if (!s) s = SetFilePosition(f, 0, nullptr);
  if (!s && length > 0x7FFFFFFFull) s = kErrorBadFormat;
  if (!s) {
    exe = static_cast<uint8_t*>(pool_.alloc(static_cast<uint32_t>(length)));
    if (exe == nullptr) s = kErrorOutOfMemory;
  }
  size_t got = 0;
  if (!s) s = ReadFileBytes(f, exe, static_cast<size_t>(length), &got);
  if (!s && got != length) s = kErrorHandleEof;
  // Only read: closing it cannot lose anything.
  Status(CloseFileHandle(f)).Ignore();
  if (s) return s;
  return CutHost(exe, static_cast<size_t>(length));
}

// The host's bytes up to the end of its sections, ready to take the container.
Status WriteJob::CutHost(const uint8_t* exe, size_t length) {
  uint8_t* prefix = nullptr;
  Status s = PrepareCisoExecutableHost(exe, length, &pool_, &prefix, &prefixLength_);
  prefix_ = prefix;
  return s;
}

Status WriteJob::StartCoders() {
  const uint32_t wanted = ChooseWorkers(o_.threads, coding_, blocks_);
  for (uint32_t i = 0; i < wanted; ++i) {
    CisoBlockEncoder* encoder = nullptr;
    Status s = CisoBlockEncoder::Create(coding_, &encoder);
    encoders_[i].reset(encoder);
    if (s) {
      // Fewer coders still do the work; none is a failure.
      if (i == 0) return s;
      break;
    }
    encoderCount_ = i + 1;
  }
  const uint32_t slotCount = encoderCount_ > 1 ? 2 * encoderCount_ : 1;
  slots_ = static_cast<Slot*>(pool_.alloc(slotCount * sizeof(Slot)));
  if (slots_ == nullptr) return kErrorOutOfMemory;
  for (uint32_t i = 0; i < slotCount; ++i) {
    new (&slots_[i]) Slot{};
    slotsMade_ = i + 1;
    slots_[i].input = static_cast<uint8_t*>(pool_.alloc(o_.blockSize));
    slots_[i].output = static_cast<uint8_t*>(pool_.alloc(o_.blockSize));
    if (slots_[i].input == nullptr || slots_[i].output == nullptr) return kErrorOutOfMemory;
  }
  pipeline_.slots = slots_;
  pipeline_.slotCount = slotCount;
  if (encoderCount_ > 1) {
    for (uint32_t i = 0; i < encoderCount_; ++i) {
      contexts_[i] = WorkerContext{&pipeline_, encoders_[i].get()};
      if (!zr_worker_run(WorkerMain, &contexts_[i])) break;
      workers_ = i + 1;
      workersUsed_ = workers_;
    }
  }
  return Status();
}

void WriteJob::StopWorkers() {
  if (workers_ == 0) return;
  for (uint32_t i = 0; i < workers_; ++i) zrsync_sem_post(&pipeline_.work);
  for (uint32_t i = 0; i < workers_; ++i)
    zrsync_sem_wait(&pipeline_.exited, nullptr, kZrsyncInfinite);
  workers_ = 0;
}

Status WriteJob::EmitBlock(uint64_t index) {
  Slot& s = slots_[index % pipeline_.slotCount];
  if (workers_ != 0) {
    zrsync_sem_wait(&s.done, nullptr, kZrsyncInfinite);
  } else {
    s.error = encoders_[0]->Encode(s.input, s.length, s.output, &s.result);
  }
  if (s.error) return std::move(s.error).Context("block " + std::to_string(index));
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
    if (Status w = sink_->Write(stored, r.storedSize)) return w;
    if (hashSize_ != 0) std::memcpy(hashTable_ + index * hashSize_, r.hash, hashSize_);
  }
  if (sizeTable_ != nullptr) {
    ByteWriter(sizeTable_, static_cast<size_t>(sizeTableSize_)).Le32(index * 4, r.storedSize);
  }
  if (streamDigest_ != nullptr) {
    uint8_t size[4];
    ByteWriter(size, sizeof(size)).Le32(0, r.storedSize);
    streamDigest_->Update(size, sizeof(size));
    if (stored != nullptr) streamDigest_->Update(r.digest, sizeof(r.digest));
  }
  if (o_.progress != nullptr) {
    uint64_t done = (index + 1) * o_.blockSize;
    o_.progress->Advance(done < imageSize_ ? done : imageSize_, imageSize_);
  }
  return Status();
}

Status WriteJob::CheckStopped() {
  if (o_.progress == nullptr || !o_.progress->Stopped()) return Status();
  return Status(kErrorCancelled, "the pack was stopped");
}

Status WriteJob::CodeBlocks() {
  const uint32_t k = pipeline_.slotCount;
  uint64_t emitted = 0;
  Status err;
  for (uint64_t i = 0; i < blocks_ && !err; ++i) {
    if (Status stop = CheckStopped()) {
      err = std::move(stop);
      break;
    }
    if (i >= k) {
      err = EmitBlock(emitted++);
      if (err) break;
    }
    Slot& s = slots_[i % k];
    const uint64_t offset = i * o_.blockSize;
    const uint32_t length = i + 1 == blocks_ ? lastBlockSize_ : o_.blockSize;
    err = source_->Read(offset, s.input, length);
    if (err) {
      err.Context("reading block " + std::to_string(i) + " at image offset " +
                  std::to_string(offset));
      break;
    }
    if (length < o_.blockSize) std::memset(s.input + length, 0, o_.blockSize - length);
    s.length = length;
    if (workers_ != 0) {
      zrsync_lock(&pipeline_.lock);
      ++pipeline_.submitted;
      zrsync_unlock(&pipeline_.lock);
      zrsync_sem_post(&pipeline_.work);
    }
  }
  if (err) {
    AwaitSubmitted(emitted);
    return err;
  }
  for (; emitted < blocks_; ++emitted) {
    if (Status stop = CheckStopped()) {
      AwaitSubmitted(emitted);  // this block too is still the workers'
      return stop;
    }
    err = EmitBlock(emitted);
    if (err) {
      AwaitSubmitted(emitted + 1);
      return err;
    }
  }
  return Status();
}

// Lets the workers finish the blocks from `from` on that they were given, before their slots go
// away.
void WriteJob::AwaitSubmitted(uint64_t from) {
  for (uint64_t i = from; i < pipeline_.submitted; ++i) {
    zrsync_sem_wait(&slots_[i % pipeline_.slotCount].done, nullptr, kZrsyncInfinite);
  }
}

// Writes the tables behind the blocks, hashing them for the trailer.
Status WriteJob::WriteTables(TableHash* tableHash) {
  if (Status s = tableHash->Init(o_.hashType)) return s;
  const uint8_t* tables[3] = {hashTable_, sizeTable_, records_};
  const uint64_t sizes[3] = {
      hashTableSize_, TrailerMethod() != kCisoMethodStore ? sizeTableSize_ : 0, recordsSize_};
  for (int t = 0; t < 3; ++t) {
    if (sizes[t] == 0) continue;
    if (Status s = sink_->Write(tables[t], sizes[t])) return s;
    tableHash->Update(tables[t], static_cast<size_t>(sizes[t]));
    if (streamDigest_ != nullptr) streamDigest_->Update(tables[t], static_cast<size_t>(sizes[t]));
  }
  return Status();
}

// The trailer's fields but the image identifier, the table hash and the checksum.
void WriteJob::BuildTrailer(ByteWriter& t) {
  t.Bytes(kCisoTrMagic, kCisoTrailerMagic, sizeof(kCisoTrailerMagic));
  PutFormatFields(t);
  t.U8(kCisoTrHashType, o_.hashType);
  t.U8(kCisoTrCipherType, kCisoCipherNone);
  t.Le64(kCisoTrBlockCount, blocks_);
  t.Le32(kCisoTrBlockSize, o_.blockSize);
  t.Le32(kCisoTrLastBlockSize, lastBlockSize_);
  t.Le32(kCisoTrRecordsSize, recordsSize_);
  t.U8(kCisoTrMethod, TrailerMethod());
  t.U8(kCisoTrLzmaProperties, CisoTrailerPropertiesByte(coding_));
}

// The image identifier: random, or in deterministic mode derived from the trailer's fields, the
// stored stream and the extension records.
Status WriteJob::MakeImageId(const uint8_t (&trailer)[kCisoTrailerSize], uint8_t imageId[16]) {
  if (!o_.deterministic) return PackRandomBytes(imageId, 16);
  uint8_t stream[32];
  streamDigest_->Final(stream);
  const uint8_t* pieces[4] = {trailer + kCisoTrVersion, trailer + kCisoTrHashType, stream,
                              extensions_};
  const size_t lengths[4] = {kCisoTrImageId - kCisoTrVersion, kCisoTrTableHash - kCisoTrHashType,
                             sizeof(stream), extensionsSize_};
  return DeriveId("korvo container image", pieces, lengths, extensions_ != nullptr ? 4 : 3,
                  imageId);
}

// The tail of the last part: the trailer, then the extension records, the locator last.
Status WriteJob::MakeTail(const uint8_t (&trailer)[kCisoTrailerSize], const uint8_t imageId[16],
                          uint8_t** tail, size_t* tailLength) {
  const size_t length = kCisoTrailerSize + extensionsSize_;
  uint8_t* out = static_cast<uint8_t*>(pool_.alloc(static_cast<uint32_t>(length)));
  if (out == nullptr) return kErrorOutOfMemory;
  ByteWriter w(out, length);
  w.Bytes(0, trailer, kCisoTrailerSize);
  if (extensions_ != nullptr) {
    w.Bytes(kCisoTrailerSize, extensions_, extensionsSize_);
    ByteWriter locator(out + length - kCisoLocatorSize, kCisoLocatorSize);
    locator.Bytes(kCisoLoImageId, imageId, 16);
    // From the end of the region (where the locator ends) back to the end of the trailer.
    locator.Le64(kCisoLoDistance, extensionsSize_);
    BuildExtension(locator, kCisoLocatorType, nullptr, 0);
  }
  *tail = out;
  *tailLength = length;
  return Status();
}

// The part-set identifier: random, or in deterministic mode derived from the image identifier and
// the places where the stream is cut.
Status WriteJob::MakePartSetId(const uint8_t imageId[16], uint8_t partSetId[16]) {
  if (!o_.deterministic) return PackRandomBytes(partSetId, 16);
  const uint32_t count = sink_->count();
  const size_t layoutSize = 4 + size_t{16} * count;
  uint8_t* layout = static_cast<uint8_t*>(pool_.alloc(static_cast<uint32_t>(layoutSize)));
  if (layout == nullptr) return kErrorOutOfMemory;
  ByteWriter w(layout, layoutSize);
  w.Le32(0, count);
  for (uint32_t i = 0; i < count; ++i) {
    w.Le64(4 + 16 * uint64_t{i}, sink_->parts()[i].logicalOffset);
    w.Le64(12 + 16 * uint64_t{i}, sink_->parts()[i].dataLength);
  }
  const uint8_t* pieces[2] = {imageId, layout};
  const size_t lengths[2] = {16, layoutSize};
  return DeriveId("korvo container part set", pieces, lengths, 2, partSetId);
}

void WriteJob::Summarize(const uint8_t imageId[16], const uint8_t partSetId[16], size_t tailLength,
                         CisoWriteSummary* summary) const {
  summary->imageSize = imageSize_;
  summary->blockCount = blocks_;
  summary->zeroBlocks = zeroBlocks_;
  summary->rawBlocks = rawBlocks_;
  summary->compressedBlocks = compressedBlocks_;
  summary->logicalLength = sink_->logicalLength();
  summary->partCount = sink_->count();
  summary->hostBytes = prefixLength_;
  summary->containerBytes =
      sink_->logicalLength() + uint64_t{kCisoPartHeaderSize} * sink_->count() + tailLength;
  summary->threads = workersUsed_ != 0 ? workersUsed_ : 1;
  std::memcpy(summary->imageId, imageId, 16);
  std::memcpy(summary->partSetId, partSetId, 16);
}

// Ends the container after the blocks: tables, trailer, extension records, then the part headers.
Status WriteJob::Finish(CisoWriteSummary* summary) {
  TableHash tableHash;
  if (Status s = WriteTables(&tableHash)) return s;

  uint8_t trailer[kCisoTrailerSize] = {};
  ByteWriter t(trailer, sizeof(trailer));
  BuildTrailer(t);
  uint8_t imageId[16];
  if (Status s = MakeImageId(trailer, imageId)) return s;
  t.Bytes(kCisoTrImageId, imageId, sizeof(imageId));
  tableHash.Update(trailer + kCisoTrHashedStart, kCisoTrHashedEnd - kCisoTrHashedStart);
  tableHash.Final(trailer + kCisoTrTableHash);
  SealStructure(t);

  uint8_t* tail = nullptr;
  size_t tailLength = 0;
  if (Status s = MakeTail(trailer, imageId, &tail, &tailLength)) return s;
  if (Status s = sink_->Finish(tail, tailLength)) return s;

  uint8_t partSetId[16];
  if (Status s = MakePartSetId(imageId, partSetId)) return s;
  if (Status s = sink_->WriteHeaders(imageId, partSetId)) return s;
  if (summary != nullptr) Summarize(imageId, partSetId, tailLength, summary);
  return Status();
}

// Reading the image while its own file is being replaced would destroy it; so would replacing
// the host executable with the container made from it.
Status WriteJob::CheckOutputPath() {
  zr_mp_c scratch;
  const char16_t* out = FullPath(&scratch, nullptr, outPath_);
  if (out == nullptr) return kErrorInvalidParameter;
  const char16_t* image = source_->Path();
  if (image != nullptr && PackSamePath(out, image)) return kErrorInvalidParameter;
  if (o_.host == CisoPackHost::kExecutable && o_.hostBytes == nullptr) {
    const char16_t* host = FullPath(&scratch, nullptr, o_.hostPath);
    if (host == nullptr || PackSamePath(out, host)) return kErrorInvalidParameter;
  }
  return Status();
}

// The block hash and size tables, filled in as the blocks are written, and the stream digest.
Status WriteJob::MakeTables() {
  const auto take = [this](uint64_t size, uint8_t** table) {
    if (size == 0) return true;
    if (size > 0xFFFFFFE0ull) return false;
    *table = static_cast<uint8_t*>(pool_.alloc(static_cast<uint32_t>(size)));
    return *table != nullptr;
  };
  if (!take(hashTableSize_, &hashTable_) || !take(sizeTableSize_, &sizeTable_)) {
    return kErrorOutOfMemory;
  }
  if (!o_.deterministic) return Status();
  CisoHasher* digest = nullptr;
  Status s = CreateSha256Hasher(&digest);
  streamDigest_.reset(digest);
  if (!s) streamDigest_->Reset();
  return s;
}

Status WriteJob::Run(CisoWriteSummary* summary) {
  if (Status s = Check()) return s;
  if (Status s = BuildRecords()) return s;
  if (Status s = BuildExtensions()) return s;
  if (Status s = PrepareHost()) return s;
  if (Status s = CheckOutputPath()) return s;

  if (o_.splitSize != 0) {
    // Every part must hold some data, and the last one the trailer and what follows it.
    const uint64_t tail = kCisoTrailerSize + extensionsSize_;
    if (o_.splitSize < prefixLength_ + kCisoPartHeaderSize + kCisoAlign ||
        o_.splitSize < kCisoPartHeaderSize + tail) {
      return kErrorInvalidParameter;
    }
  }

  if (Status s = MakeTables()) return s;
  if (Status s = StartCoders()) return s;

  sink_.reset(new (std::nothrow) PartSink(&pool_, outPath_, o_.splitSize, prefix_, prefixLength_));
  if (sink_ == nullptr) return kErrorOutOfMemory;
  Status s = sink_->Begin();
  if (!s) s = CodeBlocks();
  StopWorkers();
  if (!s) s = Finish(summary);
  if (!s) s = CheckStopped();
  if (!s) s = sink_->Commit();
  if (s) {
    sink_->DeleteAll();
    return s;
  }
  RemoveStaleParts(summary);
  return Status();
}

// The parts an earlier pack of more parts left behind under this name go, and so do the
// temporary files of a pack that was killed; the image and the host are never among them.
void WriteJob::RemoveStaleParts(CisoWriteSummary* summary) {
  zr_mp_c scratch;
  const char16_t* keep[2] = {source_->Path(), nullptr};
  if (o_.host == CisoPackHost::kExecutable && o_.hostBytes == nullptr) {
    keep[1] = FullPath(&scratch, nullptr, o_.hostPath);
  }
  uint32_t removed = 0;
  // A file that cannot be deleted does no harm: readers skip parts of another part set.
  RemoveStaleCisoParts(outPath_, sink_->count(), keep, 2, &removed).Ignore();
  // What a pack killed before it could clean up left; one that cannot be deleted now is tried
  // again by the next pack.
  uint32_t temporaries = 0;
  RemoveCisoTemporaries(outPath_, keep, 2, &temporaries).Ignore();
  if (summary != nullptr) summary->staleParts = removed;
}

}  // namespace

Status OpenCisoFileSource(const char16_t* path, CisoImageSource** out) {
  *out = nullptr;
  std::unique_ptr<FileSource> source(new (std::nothrow) FileSource);
  if (source == nullptr) return kErrorOutOfMemory;
  source->path_ = FullPath(&source->pool_, nullptr, path);
  if (source->path_ == nullptr) return kErrorInvalidParameter;
  if (Status s = OpenFileByPath(path, kOpenImage, &source->file_)) return s;
  if (Status s = GetFileLength(source->file_, &source->size_)) return s;
  // GetFileLength leaves the position at the end; the first read positions it.
  source->position_ = UINT64_MAX;
  *out = source.release();
  return Status();
}

Status CisoWriter::Write(CisoImageSource* source, const char16_t* outPath,
                         CisoWriteSummary* summary) {
  if (summary != nullptr) std::memset(summary, 0, sizeof(*summary));
  if (source == nullptr) return kErrorInvalidParameter;
  std::unique_ptr<WriteJob> job(new (std::nothrow) WriteJob(options_, source, outPath));
  if (job == nullptr) return kErrorOutOfMemory;
  return job->Run(summary);
}
