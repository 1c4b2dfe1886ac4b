#include "pack/ciso_block_encoder.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "base/byte_reader.h"
#include "base/error.h"
#include "image/ciso_codecs.h"
#include "image/ciso_format.h"
#include "lzma/LzmaEnc.h"

namespace {

uint32_t RoundUp32(uint32_t n) {
  return (n + 31u) & ~31u;
}

bool IsAllZero(const uint8_t* p, size_t n) {
  // Blocks are multiples of 32 bytes; compare a word at a time.
  uint64_t acc = 0;
  for (size_t i = 0; i < n; i += 32) {
    uint64_t w[4];
    std::memcpy(w, p + i, sizeof(w));
    acc = w[0] | w[1] | w[2] | w[3];
    if (acc != 0) return false;
  }
  return true;
}

void* SzAlloc(void*, size_t size) {
  return size == 0 ? nullptr : std::malloc(size);
}
void SzFree(void*, void* address) {
  std::free(address);
}
ISzAlloc g_szAlloc = {SzAlloc, SzFree};

Status LzmaSdkError(SRes res) {
  switch (res) {
    case SZ_ERROR_MEM: return kErrorOutOfMemory;
    case SZ_ERROR_PARAM:
      return Status(kErrorInvalidParameter, "the LZMA encoder refused its settings");
    default:
      return Status(kErrorGenFailure, "the LZMA encoder failed (" + std::to_string(res) + ")");
  }
}

Status DeflateError(int zr) {
  if (zr == Z_MEM_ERROR) return kErrorOutOfMemory;
  return Status(kErrorGenFailure, "the deflate encoder failed (" + std::to_string(zr) + ")");
}

void* ZAlloc(void*, uInt items, uInt size) {
  return std::calloc(items, size);
}
void ZFree(void*, void* address) {
  std::free(address);
}

}  // namespace

struct CisoBlockEncoder::State {
  ~State() {
    if (lzma != nullptr) LzmaEnc_Destroy(lzma, &g_szAlloc, &g_szAlloc);
    if (zipReady) deflateEnd(&zip);
  }

  // Makes the compressor of the settings' method.
  Status MakeCompressor();
  // Compresses `block` into at most `limit` bytes of `output`; *fits false when it does not fit.
  Status Compress(const uint8_t* block, uint8_t* output, uint32_t limit, uint32_t* compressed,
                  bool* fits);
  // The block hash and the content digest of the stored bytes.
  void Hash(const uint8_t* stored, uint32_t storedSize, CisoEncodedBlock* result);

  CisoBlockCoding coding{};
  CLzmaEncHandle lzma = nullptr;
  z_stream zip{};
  bool zipReady = false;
  std::unique_ptr<CisoHasher> sha;  // for SHA-256 block hashes and content digests
};

uint32_t CisoCompressedLimit(uint32_t blockSize) {
  return (blockSize - blockSize / 50) & ~(kCisoAlign - 1);
}

uint8_t CisoLzmaPropertiesByte(const CisoBlockCoding& coding) {
  return static_cast<uint8_t>(coding.lzmaLc + 9 * (coding.lzmaLp + 5 * coding.lzmaPb));
}

uint64_t CisoBlockEncoderMemory(const CisoBlockCoding& coding) {
  const uint64_t b = coding.blockSize;
  switch (coding.method) {
    case kCisoMethodLzma:
      // Binary-tree match finder: two links per position plus the hash heads (about 10 bytes per
      // dictionary byte); the hash-chain finder of the fast levels needs less. Plus the coder's
      // own tables.
      return (coding.level >= 5 ? 10 * b : 6 * b) + (2u << 20);
    case kCisoMethodDeflate: return 512u << 10;
    default: return 64u << 10;
  }
}

Status CisoBlockEncoder::State::MakeCompressor() {
  if (coding.method == kCisoMethodLzma) {
    lzma = LzmaEnc_Create(&g_szAlloc);
    if (lzma == nullptr) return kErrorOutOfMemory;
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.level = coding.level;
    // The reader decodes each block with a dictionary of exactly one block.
    props.dictSize = coding.blockSize;
    props.lc = coding.lzmaLc;
    props.lp = coding.lzmaLp;
    props.pb = coding.lzmaPb;
    props.writeEndMark = coding.lzmaEndMarker ? 1 : 0;
    props.numThreads = 1;
    // The coder's own search depth at levels 5 and 6 (32 candidates per position) costs a fifth
    // more time than 8 for about 0.4 % of size on machine code and text; 8 keeps the default
    // level ahead of xz -6 in time at about 1 % more size.
    if (coding.level == 5 || coding.level == 6) props.mc = 8;
    const SRes res = LzmaEnc_SetProps(lzma, &props);
    return res == SZ_OK ? Status() : LzmaSdkError(res);
  }
  if (coding.method == kCisoMethodDeflate) {
    zip.zalloc = ZAlloc;
    zip.zfree = ZFree;
    // Raw deflate (no zlib header or trailer), 32 KiB window.
    const int zr = deflateInit2(&zip, coding.level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    if (zr == Z_MEM_ERROR) return kErrorOutOfMemory;
    if (zr != Z_OK)
      return Status(kErrorInvalidParameter, "the deflate encoder refused its settings");
    zipReady = true;
  }
  return Status();
}

Status CisoBlockEncoder::Create(const CisoBlockCoding& coding, CisoBlockEncoder** out) {
  *out = nullptr;
  if (coding.blockSize < kCisoMinBlockSize || coding.blockSize > kCisoMaxBlockSize ||
      coding.blockSize % kCisoAlign != 0 || coding.level > 9 || coding.hashType > kCisoHashSha256) {
    return kErrorInvalidParameter;
  }
  if (coding.method != kCisoMethodStore && coding.method != kCisoMethodDeflate &&
      coding.method != kCisoMethodLzma) {
    return kErrorInvalidParameter;
  }
  if (coding.method == kCisoMethodLzma &&
      (coding.lzmaLc > 8 || coding.lzmaLp > 4 || coding.lzmaPb > 4)) {
    return kErrorInvalidParameter;
  }

  std::unique_ptr<State> s(new (std::nothrow) State);
  if (s == nullptr) return kErrorOutOfMemory;
  s->coding = coding;
  if (Status e = s->MakeCompressor()) return e;
  if (coding.hashType == kCisoHashSha256 || coding.contentDigest) {
    CisoHasher* sha = nullptr;
    Status e = CreateSha256Hasher(&sha);
    s->sha.reset(sha);
    if (e) return e;
  }
  CisoBlockEncoder* encoder = new (std::nothrow) CisoBlockEncoder(std::move(s));
  if (encoder == nullptr) return kErrorOutOfMemory;
  *out = encoder;
  return Status();
}

CisoBlockEncoder::CisoBlockEncoder(std::unique_ptr<State> state) : state_(std::move(state)) {}

CisoBlockEncoder::~CisoBlockEncoder() = default;

Status CisoBlockEncoder::State::Compress(const uint8_t* block, uint8_t* output, uint32_t limit,
                                         uint32_t* compressed, bool* fits) {
  const uint32_t b = coding.blockSize;
  *fits = false;
  if (coding.method == kCisoMethodLzma) {
    SizeT destLen = limit;
    const SRes res =
        LzmaEnc_MemEncode(lzma, output, &destLen, block, b, coding.lzmaEndMarker ? 1 : 0, nullptr,
                          &g_szAlloc, &g_szAlloc);
    if (res == SZ_OK) {
      *fits = true;
      *compressed = static_cast<uint32_t>(destLen);
    } else if (res != SZ_ERROR_OUTPUT_EOF && res != SZ_ERROR_WRITE) {
      return LzmaSdkError(res);
    }
  } else if (coding.method == kCisoMethodDeflate) {
    if (const int zr = deflateReset(&zip); zr != Z_OK) return DeflateError(zr);
    zip.next_in = const_cast<Bytef*>(block);
    zip.avail_in = b;
    zip.next_out = output;
    zip.avail_out = limit;
    const int zr = deflate(&zip, Z_FINISH);
    if (zr == Z_STREAM_END) {
      *fits = true;
      *compressed = static_cast<uint32_t>(zip.total_out);
    } else if (zr != Z_OK && zr != Z_BUF_ERROR) {
      return DeflateError(zr);
    }
  }
  return Status();
}

void CisoBlockEncoder::State::Hash(const uint8_t* stored, uint32_t storedSize,
                                   CisoEncodedBlock* result) {
  if (coding.hashType == kCisoHashCrc32) {
    // A CRC-32 block hash is stored as a 32-bit little-endian value.
    ByteWriter(result->hash, sizeof(result->hash)).Le32(0, CisoCrc32(0, stored, storedSize));
  }
  if (sha != nullptr) {
    sha->Reset();
    sha->Update(stored, storedSize);
    sha->Final(result->digest);
    if (coding.hashType == kCisoHashSha256) std::memcpy(result->hash, result->digest, 32);
  }
}

Status CisoBlockEncoder::Encode(const uint8_t* block, uint8_t* output, CisoEncodedBlock* result) {
  const CisoBlockCoding& c = state_->coding;
  const uint32_t b = c.blockSize;
  std::memset(result, 0, sizeof(*result));

  if (IsAllZero(block, b)) {
    result->storedSize = 0;
    return Status();
  }

  // A compressed block is kept only when it saves at least about 2 %: a raw block costs the
  // reader a copy instead of a decode. The compressor gives up as soon as it passes the limit,
  // so incompressible blocks cost little time.
  uint32_t compressed = 0;
  bool fits = false;
  if (Status s = state_->Compress(block, output, CisoCompressedLimit(b), &compressed, &fits)) {
    return s;
  }

  const uint8_t* stored = block;
  uint32_t storedSize = b;
  if (fits) {
    storedSize = RoundUp32(compressed);
    // The padding is part of the stored bytes, and so of the block's hash.
    std::memset(output + compressed, 0, storedSize - compressed);
    stored = output;
  }
  result->storedSize = storedSize;
  state_->Hash(stored, storedSize, result);
  return Status();
}
