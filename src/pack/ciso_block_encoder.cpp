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
#include "lzma/Lzma2Enc.h"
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

void* SzAlloc(ISzAllocPtr, size_t size) {
  return size == 0 ? nullptr : std::malloc(size);
}
void SzFree(ISzAllocPtr, void* address) {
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
    if (lzma2 != nullptr) Lzma2Enc_Destroy(lzma2);
    if (zipReady) deflateEnd(&zip);
  }

  // Makes the compressor of the settings' method.
  Status MakeCompressor();
  // Compresses `block` into at most `limit` bytes of `output`; *fits false when it does not fit.
  Status Compress(const uint8_t* block, uint8_t* output, uint32_t limit, uint32_t* compressed,
                  bool* fits);
  // Method 0's short last block: its `imageBytes` in stored deflate blocks, then the padding
  // compressed, in at most `limit` bytes; *fits false when it does not fit.
  Status StoreShortBlock(const uint8_t* block, uint32_t imageBytes, uint8_t* output,
                         uint32_t limit, uint32_t* compressed, bool* fits);
  // The block hash and the content digest of the stored bytes.
  void Hash(const uint8_t* stored, uint32_t storedSize, CisoEncodedBlock* result);

  CisoBlockCoding coding{};
  CLzmaEncHandle lzma = nullptr;
  CLzma2EncHandle lzma2 = nullptr;
  uint8_t lzma2DictionaryByte = 0;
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

uint8_t CisoLzma2DictionaryByte(uint32_t blockSize) {
  // The smallest dictionary of the form (2 | b & 1) << (b / 2 + 11) that holds the block.
  uint8_t b = 0;
  while (b < 40 && ((2ull | (b & 1u)) << (b / 2u + 11u)) < blockSize) ++b;
  return b;
}

uint8_t CisoTrailerPropertiesByte(const CisoBlockCoding& coding) {
  if (coding.method == kCisoMethodLzma) return CisoLzmaPropertiesByte(coding);
  if (coding.method == kCisoMethodLzma2) return CisoLzma2DictionaryByte(coding.blockSize);
  return 0;
}

uint64_t CisoBlockEncoderMemory(const CisoBlockCoding& coding) {
  const uint64_t b = coding.blockSize;
  switch (coding.method) {
    case kCisoMethodLzma:
    case kCisoMethodLzma2:
      // Binary-tree match finder: two links per position plus the hash heads (about 10 bytes per
      // dictionary byte); the hash-chain finder of the fast levels needs less. Plus the coder's
      // own tables.
      return (coding.level >= 5 ? 10 * b : 6 * b) + (2u << 20);
    case kCisoMethodDeflate: return 512u << 10;
    default: return 64u << 10;
  }
}

// The LZMA encoder settings of both LZMA methods.
void SetLzmaProps(const CisoBlockCoding& coding, CLzmaEncProps* props) {
  LzmaEncProps_Init(props);
  props->level = coding.level;
  // The reader decodes each block with a dictionary of exactly one block.
  props->dictSize = coding.blockSize;
  props->reduceSize = coding.blockSize;
  props->lc = coding.lzmaLc;
  props->lp = coding.lzmaLp;
  props->pb = coding.lzmaPb;
  props->numThreads = 1;
  // The coder's own search depth at levels 5 and 6 (32 candidates per position) costs a fifth
  // more time than 8 for about 0.4 % of size on machine code and text; 8 keeps the default
  // level ahead of xz -6 in time at about 1 % more size.
  if (coding.level == 5 || coding.level == 6) props->mc = 8;
}

Status CisoBlockEncoder::State::MakeCompressor() {
  if (coding.method == kCisoMethodLzma2) {
    lzma2 = Lzma2Enc_Create(&g_szAlloc, &g_szAlloc);
    if (lzma2 == nullptr) return kErrorOutOfMemory;
    CLzma2EncProps props;
    Lzma2EncProps_Init(&props);
    SetLzmaProps(coding, &props.lzmaProps);
    // One stream per block, coded by this thread; LZMA2 itself stores a chunk raw when LZMA does
    // not shrink it.
    props.blockSize = LZMA2_ENC_PROPS_BLOCK_SIZE_SOLID;
    props.numBlockThreads_Max = 1;
    props.numBlockThreads_Reduced = 1;
    props.numTotalThreads = 1;
    const SRes res = Lzma2Enc_SetProps(lzma2, &props);
    if (res != SZ_OK) return LzmaSdkError(res);
    lzma2DictionaryByte = Lzma2Enc_WriteProperties(lzma2);
    // The reader takes the trailer's byte as the dictionary; the encoder must not need more.
    if (lzma2DictionaryByte > CisoLzma2DictionaryByte(coding.blockSize)) {
      return Status(kErrorGenFailure, "the LZMA2 encoder chose a dictionary larger than a block");
    }
    return Status();
  }
  if (coding.method == kCisoMethodLzma) {
    lzma = LzmaEnc_Create(&g_szAlloc);
    if (lzma == nullptr) return kErrorOutOfMemory;
    CLzmaEncProps props;
    SetLzmaProps(coding, &props);
    // Kept as it was before the reduce hint existed: the dictionary stays exactly one block.
    props.reduceSize = static_cast<UInt64>(static_cast<Int64>(-1));
    props.writeEndMark = coding.lzmaEndMarker ? 1 : 0;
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
      coding.method != kCisoMethodLzma && coding.method != kCisoMethodLzma2) {
    return kErrorInvalidParameter;
  }
  // LZMA2's raw chunks carry no check of their own: the block hash is the only one.
  if (coding.method == kCisoMethodLzma2 && coding.hashType == kCisoHashNone) {
    return Status(kErrorInvalidParameter, "LZMA2 blocks need a block hash");
  }
  if ((coding.method == kCisoMethodLzma || coding.method == kCisoMethodLzma2) &&
      (coding.lzmaLc > 8 || coding.lzmaLp > 4 || coding.lzmaPb > 4)) {
    return kErrorInvalidParameter;
  }
  // LZMA2 chunks hold lc + lp of at most 4.
  if (coding.method == kCisoMethodLzma2 && coding.lzmaLc + coding.lzmaLp > 4) {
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
  if (coding.method == kCisoMethodLzma2) {
    Lzma2Enc_SetDataSize(lzma2, b);
    size_t destLen = limit;
    const SRes res = Lzma2Enc_Encode2(lzma2, nullptr, output, &destLen, nullptr, block, b, nullptr);
    if (res == SZ_OK) {
      *fits = true;
      *compressed = static_cast<uint32_t>(destLen);
    } else if (res != SZ_ERROR_OUTPUT_EOF && res != SZ_ERROR_WRITE) {
      return LzmaSdkError(res);
    }
  } else if (coding.method == kCisoMethodLzma) {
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

Status CisoBlockEncoder::State::StoreShortBlock(const uint8_t* block, uint32_t imageBytes,
                                                 uint8_t* output, uint32_t limit,
                                                 uint32_t* compressed, bool* fits) {
  *fits = false;
  if (!zipReady) {
    zip.zalloc = ZAlloc;
    zip.zfree = ZFree;
    const int zr = deflateInit2(&zip, 0, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    if (zr != Z_OK) return DeflateError(zr);
    zipReady = true;
  } else if (const int zr = deflateReset(&zip); zr != Z_OK) {
    return DeflateError(zr);
  }
  // Level 0 for the image bytes; deflateParams ends their stored blocks before level 1 takes the
  // zeros. Not enough room anywhere (Z_BUF_ERROR, Z_OK without the stream's end): no fit.
  if (const int zr = deflateParams(&zip, 0, Z_DEFAULT_STRATEGY); zr != Z_OK) {
    return DeflateError(zr);
  }
  zip.next_in = const_cast<Bytef*>(block);
  zip.avail_in = imageBytes;
  zip.next_out = output;
  zip.avail_out = limit;
  int zr = deflate(&zip, Z_NO_FLUSH);
  if (zr != Z_OK && zr != Z_BUF_ERROR) return DeflateError(zr);
  if (zip.avail_in != 0) return Status();
  zr = deflateParams(&zip, 1, Z_DEFAULT_STRATEGY);
  if (zr == Z_BUF_ERROR) return Status();
  if (zr != Z_OK) return DeflateError(zr);
  zip.next_in = const_cast<Bytef*>(block + imageBytes);
  zip.avail_in = coding.blockSize - imageBytes;
  zr = deflate(&zip, Z_FINISH);
  if (zr == Z_STREAM_END) {
    *fits = true;
    *compressed = static_cast<uint32_t>(zip.total_out);
  } else if (zr != Z_OK && zr != Z_BUF_ERROR) {
    return DeflateError(zr);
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

Status CisoBlockEncoder::Encode(const uint8_t* block, uint32_t imageBytes, uint8_t* output,
                                CisoEncodedBlock* result) {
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
  if (c.method == kCisoMethodStore) {
    // Raw unless the block is short and its padding would cost more than the deflate stream:
    // kept when it is at least 32 bytes smaller than a whole block.
    if (imageBytes < b) {
      if (Status s = state_->StoreShortBlock(block, imageBytes, output, b - kCisoAlign,
                                             &compressed, &fits)) {
        return s;
      }
    }
  } else if (Status s = state_->Compress(block, output, CisoCompressedLimit(b), &compressed,
                                         &fits)) {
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
