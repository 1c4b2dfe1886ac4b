#include "pack/ciso_block_encoder.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/error.h"
#include "lzma/LzmaEnc.h"
#include "image/ciso_codecs.h"

namespace {

constexpr uint32_t kMinBlockSize = 2048;
constexpr uint32_t kMaxBlockSize = 4u << 20;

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

uint32_t LzmaSdkError(SRes res) {
  switch (res) {
    case SZ_ERROR_MEM: return kErrorOutOfMemory;
    case SZ_ERROR_PARAM: return kErrorInvalidParameter;
    default: return kErrorGenFailure;
  }
}

void* ZAlloc(void*, uInt items, uInt size) {
  return std::calloc(items, size);
}
void ZFree(void*, void* address) {
  std::free(address);
}

}  // namespace

struct CisoBlockEncoder::State {
  CisoBlockCoding coding{};
  CLzmaEncHandle lzma = nullptr;
  z_stream zip{};
  bool zipReady = false;
  CisoHasher* sha = nullptr;  // for SHA-256 block hashes and content digests
};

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

uint32_t CisoBlockEncoder::Create(const CisoBlockCoding& coding, CisoBlockEncoder** out) {
  *out = nullptr;
  if (coding.blockSize < kMinBlockSize || coding.blockSize > kMaxBlockSize ||
      coding.blockSize % 32 != 0 || coding.level > 9 || coding.hashType > kCisoHashSha256) {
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

  State* s = new (std::nothrow) State;
  if (s == nullptr) return kErrorOutOfMemory;
  s->coding = coding;
  CisoBlockEncoder* encoder = new (std::nothrow) CisoBlockEncoder(s);
  if (encoder == nullptr) {
    delete s;
    return kErrorOutOfMemory;
  }

  uint32_t err = kErrorSuccess;
  if (coding.method == kCisoMethodLzma) {
    s->lzma = LzmaEnc_Create(&g_szAlloc);
    if (s->lzma == nullptr) {
      err = kErrorOutOfMemory;
    } else {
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
      SRes res = LzmaEnc_SetProps(s->lzma, &props);
      if (res != SZ_OK) err = LzmaSdkError(res);
    }
  } else if (coding.method == kCisoMethodDeflate) {
    s->zip.zalloc = ZAlloc;
    s->zip.zfree = ZFree;
    // Raw deflate (no zlib header or trailer), 32 KiB window.
    int zr = deflateInit2(&s->zip, coding.level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    if (zr == Z_OK) {
      s->zipReady = true;
    } else {
      err = zr == Z_MEM_ERROR ? kErrorOutOfMemory : kErrorInvalidParameter;
    }
  }
  if (err == kErrorSuccess && (coding.hashType == kCisoHashSha256 || coding.contentDigest)) {
    err = CreateSha256Hasher(&s->sha);
  }
  if (err != kErrorSuccess) {
    delete encoder;
    return err;
  }
  *out = encoder;
  return kErrorSuccess;
}

CisoBlockEncoder::~CisoBlockEncoder() {
  if (state_->lzma != nullptr) LzmaEnc_Destroy(state_->lzma, &g_szAlloc, &g_szAlloc);
  if (state_->zipReady) deflateEnd(&state_->zip);
  delete state_->sha;
  delete state_;
}

uint32_t CisoBlockEncoder::Encode(const uint8_t* block, uint8_t* output, CisoEncodedBlock* result) {
  const CisoBlockCoding& c = state_->coding;
  const uint32_t b = c.blockSize;
  std::memset(result, 0, sizeof(*result));

  // A stored container has no size table, so every block takes its full place there.
  if (c.method != kCisoMethodStore && IsAllZero(block, b)) {
    result->storedSize = 0;
    return kErrorSuccess;
  }

  // A compressed block is worth keeping only when its padded size stays below the block size:
  // a stored size equal to the block size means "raw".
  const uint32_t limit = b - 32;
  uint32_t compressed = 0;
  bool fits = false;
  if (c.method == kCisoMethodLzma) {
    SizeT destLen = limit;
    SRes res = LzmaEnc_MemEncode(state_->lzma, output, &destLen, block, b, c.lzmaEndMarker ? 1 : 0,
                                 nullptr, &g_szAlloc, &g_szAlloc);
    if (res == SZ_OK) {
      fits = true;
      compressed = static_cast<uint32_t>(destLen);
    } else if (res != SZ_ERROR_OUTPUT_EOF && res != SZ_ERROR_WRITE) {
      return LzmaSdkError(res);
    }
  } else if (c.method == kCisoMethodDeflate) {
    z_stream& z = state_->zip;
    if (deflateReset(&z) != Z_OK) return kErrorGenFailure;
    z.next_in = const_cast<Bytef*>(block);
    z.avail_in = b;
    z.next_out = output;
    z.avail_out = limit;
    int zr = deflate(&z, Z_FINISH);
    if (zr == Z_STREAM_END) {
      fits = true;
      compressed = static_cast<uint32_t>(z.total_out);
    } else if (zr != Z_OK && zr != Z_BUF_ERROR) {
      return zr == Z_MEM_ERROR ? kErrorOutOfMemory : kErrorGenFailure;
    }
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

  if (c.hashType == kCisoHashCrc32) {
    uint32_t crc = static_cast<uint32_t>(crc32(0L, stored, storedSize));
    for (int i = 0; i < 4; ++i) result->hash[i] = static_cast<uint8_t>(crc >> (8 * i));
  }
  if (state_->sha != nullptr) {
    state_->sha->Reset();
    state_->sha->Update(stored, storedSize);
    state_->sha->Final(result->digest);
    if (c.hashType == kCisoHashSha256) std::memcpy(result->hash, result->digest, 32);
  }
  return kErrorSuccess;
}
