/*
 * Turns the numeric method and hash codes of a compact image into working decoders and hashers,
 * built on zlib, the LZMA SDK and a SHA-256 digest. A factory makes the object, lets it allocate
 * its long-lived state once and hands it over only when that succeeded; after that each `Decode`
 * resets the state and unpacks one whole block straight into the caller's buffer. LZMA goes
 * through two layers: an inner decoder with result codes of its own, and a wrapper that turns them
 * into Windows error numbers and checks the length. The library allocations go through the media
 * heap by way of small callbacks. Blocks are independent of each other, so they can be decoded in
 * any order, and a failed one does not spoil the next.
 */
#include "image/ciso_codecs.h"

#include <zlib.h>

#include <cstring>
#include <memory>
#include <utility>

#include "base/byte_reader.h"
#include "base/error.h"
#include "base/owned.h"
#include "image/ciso_format.h"
#include "image/digest.h"
#include "image/media_heap.h"
#include "lzma/Lzma2Dec.h"
#include "lzma/LzmaDec.h"

// With a length of 0 the loop does not run and `crc` comes back unchanged, even for a null `data`;
// zlib's own crc32 would answer a null pointer with its start value 0 and lose the running sum.
uint32_t CisoCrc32(uint32_t crc, const void* data, size_t length) {
  // zlib's crc32 takes a 32-bit length; longer ranges are chained in pieces.
  const auto* p = static_cast<const Bytef*>(data);
  uLong value = crc;
  while (length > 0) {
    // A range of 0x90000000 bytes, for example, goes through as 0x40000000, 0x40000000 and
    // 0x10000000, each call continuing from the value of the one before.
    const uInt piece = length > 0x40000000u ? 0x40000000u : static_cast<uInt>(length);
    value = crc32(value, p, piece);
    p += piece;
    length -= piece;
  }
  return static_cast<uint32_t>(value);
}

namespace {

// ---------------------------------------------------------------------------------------------
// Raw deflate.

voidpf ZlibAlloc(voidpf, uInt items, uInt size) {
  // Both factors are widened before the multiplication: as 32-bit values, 0x10000 items of 0x10000
  // bytes would wrap to 0.
  return MediaAlloc(static_cast<size_t>(items) * static_cast<size_t>(size));
}

void ZlibFree(voidpf, voidpf address) {
  MediaFree(address);
}

// One z_stream serves every block. `Init` must succeed before the first `Decode`, and `ready_`
// records that, so that the destructor ends only a stream that was really made.
class CisoZipDecompressor : public CisoDecompressor, public MediaHeapObject {
 public:
  CisoZipDecompressor() { std::memset(&stream_, 0, sizeof(stream_)); }
  ~CisoZipDecompressor() override {
    if (ready_) inflateEnd(&stream_);
  }

  Status Init() {
    // The callbacks have to be in place before inflateInit2, which already allocates the inflate
    // state through them.
    stream_.zalloc = &ZlibAlloc;
    stream_.zfree = &ZlibFree;
    stream_.opaque = nullptr;
    // Negative window bits select raw deflate with no zlib header or checksum, here with a 32 KiB
    // window. Any failure is reported as lack of memory, whatever zlib's code was.
    if (inflateInit2(&stream_, -15) != Z_OK) return Status(kErrorOutOfMemory);
    ready_ = true;
    return Status::Ok();
  }

  Status Decode(const uint8_t* src, size_t srcLength, uint8_t* dst, size_t dstLength,
                size_t* produced) override {
    // Blocks are at most a few MiB; zlib's counters are 32 bits wide.
    if (srcLength > 0xFFFFFFFFu || dstLength > 0xFFFFFFFFu) return Status(kErrorInvalidParameter);
    // Drops whatever the previous block left behind, a failed decode included, but keeps the
    // allocated state.
    inflateReset(&stream_);
    // zlib only reads through `next_in`; the cast merely satisfies its declaration.
    stream_.next_in = const_cast<Bytef*>(src);
    stream_.avail_in = static_cast<uInt>(srcLength);
    stream_.next_out = dst;
    stream_.avail_out = static_cast<uInt>(dstLength);
    // The whole input and the whole output space are offered at once, so a single call must reach
    // the end of the stream. Input that is cut short, or a stream holding more than dstLength
    // bytes, does not give Z_STREAM_END and becomes kErrorBadFormat below.
    const int rc = inflate(&stream_, Z_FINISH);
    // `avail_out` counts down the space left: with dstLength 2048 and 48 left, 2000 bytes were
    // written. This count is stored in `produced` even when the decode failed, unlike in the LZMA
    // decoders, which store 0 then.
    const size_t out = dstLength - stream_.avail_out;
    const uint32_t result = rc == Z_STREAM_END ? kErrorSuccess : kErrorBadFormat;
    if (produced != nullptr) {
      *produced = out;
      return Status(result);
    }
    if (result == kErrorSuccess && out < dstLength) return Status(kErrorHandleEof);
    return Status(result);
  }

 private:
  z_stream stream_;
  bool ready_ = false;
};

// ---------------------------------------------------------------------------------------------
// LZMA.

void* LzmaAlloc(ISzAllocPtr, size_t size) {
  return MediaAlloc(size);
}
void LzmaFree(ISzAllocPtr, void* address) {
  MediaFree(address);
}
ISzAlloc kLzmaAllocator = {&LzmaAlloc, &LzmaFree};

// First of two mappings: SDK codes to LzmaResult here, LzmaResult to Windows numbers in
// `LzmaResultToError`. Unsupported properties and damaged data both fall to the default.
uint32_t LzmaResultFromSdk(SRes res) {
  switch (res) {
    case SZ_OK: return kLzmaOk;
    case SZ_ERROR_MEM: return kLzmaNoMemory;
    case SZ_ERROR_PARAM: return kLzmaInvalidParameter;
    case SZ_ERROR_OUTPUT_EOF:
    case SZ_ERROR_WRITE: return kLzmaOutputFull;
    default: return kLzmaDataError;
  }
}

// Owns only the probability table. `dic` borrows the caller's buffer for the length of one
// `Decode` and is null between calls.
class LzmaTamrikBlockDecompressor : public LzmaBlockDecompressor, public MediaHeapObject {
 public:
  // Nulls the SDK's pointers, so that the destructor also works on an object whose `Init` failed
  // before the table was allocated.
  LzmaTamrikBlockDecompressor() { LzmaDec_Construct(&state_); }
  ~LzmaTamrikBlockDecompressor() override {
    // The dictionary is always the caller's destination, never ours to free.
    state_.dic = nullptr;
    LzmaDec_FreeProbs(&state_, &kLzmaAllocator);
  }

  uint32_t Init(const uint8_t header[13]) {
    const uint64_t size = ByteReader(header, kLzmaHeaderSize).Le64(kLzmaHeaderUncompressedSize);
    // The whole output must be addressable in one call.
    if (size >= 0x80000000u) return kLzmaNoMemory;
    uncompressedSize_ = size;
    // The SDK reads only the first LZMA_PROPS_SIZE (5) bytes, the properties byte and the
    // dictionary size; the 8-byte uncompressed size after them was taken above.
    return LzmaResultFromSdk(
        LzmaDec_AllocateProbs(&state_, header, LZMA_PROPS_SIZE, &kLzmaAllocator));
  }

  uint64_t uncompressed_size() const { return uncompressedSize_; }

  void Release() override { delete this; }

  uint32_t Decode(const uint8_t* src, size_t srcLength, uint8_t* dst, size_t dstLength,
                  size_t* produced) override {
    state_.dic = dst;
    // The dictionary is exactly as large as the output, so it never wraps and every match refers
    // to bytes already in `dst`.
    state_.dicBufSize = dstLength;
    // Sets `dicPos` back to 0 and marks the probabilities for a fresh start; the count taken from
    // `dicPos` after decoding relies on it.
    LzmaDec_Init(&state_);
    // On return this holds the number of bytes consumed. It is not compared with srcLength, which
    // is why padding after the stream does no harm.
    SizeT inLength = srcLength;
    ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
    // LZMA_FINISH_END makes the decoder read an end marker that follows the last byte of the
    // block; with LZMA_FINISH_ANY such a block would stop short of it and count as unfinished.
    const SRes res =
        LzmaDec_DecodeToDic(&state_, dstLength, src, &inLength, LZMA_FINISH_END, &status);
    uint32_t result = LzmaResultFromSdk(res);
    // The decoder reports input that ends early as success with a status asking for more.
    if (result == kLzmaOk && status != LZMA_STATUS_FINISHED_WITH_MARK &&
        status != LZMA_STATUS_MAYBE_FINISHED_WITHOUT_MARK) {
      result = kLzmaDataError;
    }
    const size_t out = state_.dicPos;
    state_.dic = nullptr;
    state_.dicBufSize = 0;
    if (produced != nullptr) *produced = result == kLzmaOk ? out : 0;
    return result;
  }

 private:
  CLzmaDec state_;
  uint64_t uncompressedSize_ = 0;
};

// Adapts the inner decoder to the container's contract: it translates the result codes and, when
// the caller does not ask for the count, insists on a full block.
class CisoLzmaDecompressor : public CisoDecompressor, public MediaHeapObject {
 public:
  explicit CisoLzmaDecompressor(RefPtr<LzmaBlockDecompressor> inner) : inner_(std::move(inner)) {}

  Status Decode(const uint8_t* src, size_t srcLength, uint8_t* dst, size_t dstLength,
                size_t* produced) override {
    size_t out = 0;
    const uint32_t result = LzmaResultToError(inner_->Decode(src, srcLength, dst, dstLength, &out));
    if (produced != nullptr) {
      *produced = out;
      return Status(result);
    }
    // A stream that ends properly after 1500 bytes of a 2048-byte block is a success for the inner
    // decoder but an error here, since the caller would not learn of the gap.
    if (result == kErrorSuccess && out != dstLength) return Status(kErrorBadFormat);
    return Status(result);
  }

 private:
  RefPtr<LzmaBlockDecompressor> inner_;
};

// ---------------------------------------------------------------------------------------------
// LZMA2: each block one LZMA2 stream (LZMA chunks and raw chunks, closed by its end byte), decoded
// straight into the destination, which is the decoder's dictionary.

// Builds with KORVO_CISO_LZMA2=0 know method 4 only by number and refuse it like any unknown
// method (a reader of the format that predates it).
#ifndef KORVO_CISO_LZMA2
#define KORVO_CISO_LZMA2 1
#endif

#if KORVO_CISO_LZMA2
// Works like the LZMA decoder, with `dst` lent as dictionary for one call, but accepts only
// LZMA_STATUS_FINISHED_WITH_MARK: an LZMA2 stream always closes with an end byte, while an LZMA
// stream may end without a marker.
class CisoLzma2Decompressor : public CisoDecompressor, public MediaHeapObject {
 public:
  CisoLzma2Decompressor() { Lzma2Dec_Construct(&state_); }
  ~CisoLzma2Decompressor() override {
    state_.decoder.dic = nullptr;
    Lzma2Dec_FreeProbs(&state_, &kLzmaAllocator);
  }

  Status Init(uint8_t dictionaryByte) {
    // Allocates the probability table only. The dictionary size named by the byte is never
    // allocated, so even the largest value costs no extra memory.
    const SRes res = Lzma2Dec_AllocateProbs(&state_, dictionaryByte, &kLzmaAllocator);
    return Status(LzmaResultToError(LzmaResultFromSdk(res)));
  }

  Status Decode(const uint8_t* src, size_t srcLength, uint8_t* dst, size_t dstLength,
                size_t* produced) override {
    state_.decoder.dic = dst;
    state_.decoder.dicBufSize = dstLength;
    Lzma2Dec_Init(&state_);
    SizeT inLength = srcLength;
    ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
    // LZMA_FINISH_END: a stream that fills the block must still end with its end byte.
    const SRes res =
        Lzma2Dec_DecodeToDic(&state_, dstLength, src, &inLength, LZMA_FINISH_END, &status);
    uint32_t result = LzmaResultToError(LzmaResultFromSdk(res));
    // A stream without its end byte (input cut short, or more data than the block holds) is
    // damaged.
    if (result == kErrorSuccess && status != LZMA_STATUS_FINISHED_WITH_MARK) {
      result = kErrorBadFormat;
    }
    // Must be read before the next Lzma2Dec_Init, which sets it back to 0; clearing the buffer
    // pointer does not change it.
    const size_t out = state_.decoder.dicPos;
    state_.decoder.dic = nullptr;
    state_.decoder.dicBufSize = 0;
    if (produced != nullptr) {
      *produced = result == kErrorSuccess ? out : 0;
      return Status(result);
    }
    if (result == kErrorSuccess && out != dstLength) return Status(kErrorBadFormat);
    return Status(result);
  }

 private:
  CLzma2Dec state_;
};
#endif

// ---------------------------------------------------------------------------------------------
// Hashers.

class Crc32Hasher : public CisoHasher, public MediaHeapObject {
 public:
  uint32_t HashSize() const override { return 4; }
  void Reset() override { crc_ = 0; }
  void Update(const void* data, size_t length) override { crc_ = CisoCrc32(crc_, data, length); }
  // Leaves `crc_` as it is, so more data may follow without a `Reset`. The value 0xCBF43926 is
  // stored as the bytes 26 39 F4 CB.
  void Final(uint8_t* out) override { ByteWriter(out, 4).Le32(0, crc_); }

 private:
  uint32_t crc_ = 0;
};

// The digest is destroyed through its own operations table, not with `delete`.
struct DigestDestroy {
  void operator()(digest_t* digest) const { digest->ops->destroy(digest); }
};
// A digest object, destroyed with its owner.
using DigestPtr = std::unique_ptr<digest_t, DigestDestroy>;

// Forwards to the digest's operations table. The constructor does not start a hash;
// `CreateSha256Hasher` does so with `Reset`. The 32 passed in `Final` must agree with `HashSize`.
class Sha256Hasher : public CisoHasher, public MediaHeapObject {
 public:
  explicit Sha256Hasher(DigestPtr digest) : digest_(std::move(digest)) {}
  uint32_t HashSize() const override { return 32; }
  void Reset() override { digest_->ops->init(digest_.get()); }
  void Update(const void* data, size_t length) override {
    digest_->ops->update(digest_.get(), data, length);
  }
  void Final(uint8_t* out) override { digest_->ops->final(digest_.get(), out, 32); }

 private:
  DigestPtr digest_;
};

}  // namespace

// The two number ranges overlap with different meanings, so a code must not be passed on unmapped:
// kLzmaOutputFull is 11, which as a Windows number would read as bad format, and becomes 31 here.
uint32_t LzmaResultToError(uint32_t lzmaResult) {
  switch (lzmaResult) {
    case kLzmaOk: return kErrorSuccess;
    case kLzmaNoMemory: return kErrorOutOfMemory;
    case kLzmaInvalidParameter: return kErrorInvalidParameter;
    case kLzmaOutputFull: return kErrorGenFailure;
    default: return kErrorBadFormat;
  }
}

uint32_t CreateLzmaBlockDecompressor(const uint8_t header[13], LzmaBlockDecompressor** out,
                                     uint64_t* uncompressedSize) {
  *out = nullptr;
  RefPtr<LzmaTamrikBlockDecompressor> d(new (std::nothrow) LzmaTamrikBlockDecompressor());
  if (d == nullptr) return kLzmaNoMemory;
  const uint32_t rc = d->Init(header);
  if (rc != kLzmaOk) return rc;
  // Stored on success only; after a failure the caller's variable keeps its old value.
  if (uncompressedSize != nullptr) *uncompressedSize = d->uncompressed_size();
  *out = d.release();
  return kLzmaOk;
}

Status CreateCisoZipDecompressor(CisoDecompressor** out) {
  *out = nullptr;
  std::unique_ptr<CisoZipDecompressor> d(new (std::nothrow) CisoZipDecompressor());
  if (d == nullptr) return Status(kErrorOutOfMemory);
  // A Status tests true when it holds an error, so this returns failures only, and `d` then
  // destroys the half-made object.
  if (Status s = d->Init()) return s;
  *out = d.release();
  return Status::Ok();
}

// Builds the classic header the inner factory expects. Properties 0x5D and a block size of 0x8000
// give 5D, then 00 80 00 00, then 00 80 00 00 00 00 00 00. A block size of 2^31 or more is refused
// there and comes back as 14.
Status CreateCisoLzmaDecompressor(uint32_t blockSize, uint8_t properties, CisoDecompressor** out) {
  *out = nullptr;
  uint8_t header[kLzmaHeaderSize] = {};
  ByteWriter w(header, sizeof(header));
  w.U8(kLzmaHeaderProperties, properties);
  // Each block is a stream of its own, so no match can reach back further than the block size.
  w.Le32(kLzmaHeaderDictionarySize, blockSize);
  w.Le64(kLzmaHeaderUncompressedSize, blockSize);
  LzmaBlockDecompressor* created = nullptr;
  const uint32_t rc = CreateLzmaBlockDecompressor(header, &created, nullptr);
  // Takes ownership before the result is looked at, so that no later return can leak the decoder.
  RefPtr<LzmaBlockDecompressor> inner(created);
  if (rc != kLzmaOk) return Status(LzmaResultToError(rc));
  auto* d = new (std::nothrow) CisoLzmaDecompressor(std::move(inner));
  if (d == nullptr) return Status(kErrorOutOfMemory);
  *out = d;
  return Status::Ok();
}

// The wording has to stay in step with the cases of `CreateCisoDecompressor`.
const char* CisoKnownMethods() {
  return KORVO_CISO_LZMA2 ? "0 (stored), 1 (deflate), 3 (LZMA) and 4 (LZMA2)"
                          : "0 (stored), 1 (deflate) and 3 (LZMA)";
}

Status CreateCisoLzma2Decompressor(uint8_t dictionaryByte, CisoDecompressor** out) {
  *out = nullptr;
#if KORVO_CISO_LZMA2
  // LZMA2's dictionary byte: 0 to 40 (40 is 4 GiB - 1).
  if (dictionaryByte > 40) return Status(kErrorBadFormat);
  std::unique_ptr<CisoLzma2Decompressor> d(new (std::nothrow) CisoLzma2Decompressor());
  if (d == nullptr) return Status(kErrorOutOfMemory);
  if (Status s = d->Init(dictionaryByte)) return s;
  *out = d.release();
  return Status::Ok();
#else
  (void)dictionaryByte;
  return Status(kErrorUnknownRevision);
#endif
}

// `properties` changes meaning with the method: the LZMA properties byte for method 3, the
// dictionary byte for method 4, unused for the others. `blockSize` matters to LZMA alone.
Status CreateCisoDecompressor(uint8_t method, uint32_t blockSize, uint8_t properties,
                              CisoDecompressor** out) {
  *out = nullptr;
  switch (method) {
    // Success with a null `*out`: the caller has to test the pointer as well as the Status, and
    // copy stored blocks itself.
    case kCisoMethodStore: return Status::Ok();
    case kCisoMethodDeflate: return CreateCisoZipDecompressor(out);
    case kCisoMethodLzma: return CreateCisoLzmaDecompressor(blockSize, properties, out);
    case kCisoMethodLzma2: return CreateCisoLzma2Decompressor(properties, out);
    default: return Status(kErrorUnknownRevision);
  }
}

Status CreateCrc32Hasher(CisoHasher** out) {
  *out = new (std::nothrow) Crc32Hasher();
  return *out == nullptr ? Status(kErrorOutOfMemory) : Status::Ok();
}

Status CreateSha256Hasher(CisoHasher** out) {
  *out = nullptr;
  DigestPtr digest(CreateSha256Digest());
  if (digest == nullptr) return Status(kErrorOutOfMemory);
  auto* h = new (std::nothrow) Sha256Hasher(std::move(digest));
  if (h == nullptr) return Status(kErrorOutOfMemory);
  // Starts the first hash, so that the new object takes `Update` at once, as the CRC-32 hasher
  // does with its initial 0.
  h->Reset();
  *out = h;
  return Status::Ok();
}

Status CreateCisoHasher(uint8_t hashType, CisoHasher** out) {
  *out = nullptr;
  switch (hashType) {
    // As with stored blocks, success comes with a null object, here meaning that there is no hash
    // to compute.
    case kCisoHashNone: return Status::Ok();
    case kCisoHashCrc32: return CreateCrc32Hasher(out);
    case kCisoHashSha256: return CreateSha256Hasher(out);
    default: return Status(kErrorUnknownRevision);
  }
}

// Any other cipher type gives the same error as an unknown method or hash type.
Status CheckCisoCipher(uint8_t cipherType) {
  return cipherType == kCisoCipherNone ? Status::Ok() : Status(kErrorUnknownRevision);
}
