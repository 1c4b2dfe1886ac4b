// Block decompressors and hashers of the compact image container, and the CRC-32 routine of its
// checksums.
//
// A container block is decoded in one call straight into its destination, and blocks and tables
// are guarded by an incremental hash. The objects here are chosen by the numeric codes of the
// container's trailer (see the factories at the end). Failures are Status values (base/status.h)
// with the Windows error numbers of base/error.h; the LZMA decoder's own interface has codes of
// its own (LzmaResult). Objects are used by one thread at a time and destroyed with
// `delete` through their interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/status.h"

// ---------------------------------------------------------------------------------------------
// CRC-32 (the CRC of zlib, PNG and IEEE 802.3: reflected polynomial 0xEDB88320, register and final
// XOR all ones). Chains like zlib's crc32: pass 0 to start, pass a result to continue, so that
// CisoCrc32(CisoCrc32(0, a), b) is the CRC of a followed by b. CisoCrc32(0, "123456789", 9) is
// 0xCBF43926.
uint32_t CisoCrc32(uint32_t crc, const void* data, size_t length);

// ---------------------------------------------------------------------------------------------
// Decompressors.

// Decodes one whole compressed block per call. The declaration order of the methods is the
// contract's slot order.
class CisoDecompressor {
 public:
  // Releases the decoder and everything it holds.
  virtual ~CisoDecompressor() = default;
  // Decodes the block in [src, src + srcLength) into [dst, dst + dstLength). Bytes after the end of
  // the compressed stream (zero padding) are ignored. With `produced` the number of bytes written
  // is stored there and a short result is no error; without it, anything but exactly dstLength
  // bytes fails (38 for deflate, 11 for LZMA). Data that does not decode: 11. A failed decode
  // leaves whatever was produced in dst.
  virtual Status Decode(const uint8_t* src, size_t srcLength, uint8_t* dst, size_t dstLength,
                        size_t* produced) = 0;
};

// The system's interface to an LZMA (LZMA1) block decoder, made from a classic 13-byte LZMA header
// (properties byte, dictionary size 32-bit LE, uncompressed size 64-bit LE). The destination of
// each Decode is the decoder's dictionary, so a block decodes in one call and the decoder keeps
// only its probability table between calls.
//
// Results are the decoder's own codes (LzmaResult), not Windows error numbers.
enum LzmaResult : uint32_t {
  kLzmaOk = 0,
  kLzmaInvalidParameter = 4,
  kLzmaNoMemory = 6,
  kLzmaOutputFull = 11,  // output full or write error
  kLzmaDataError = 17,   // data error, unsupported properties, input ended early, and the rest
};

// The declaration order of the methods is the contract's slot order.
class LzmaBlockDecompressor {
 public:
  // Destroys the object.
  virtual void Release() = 0;
  // Decodes one complete stream into [dst, dst + dstLength). A stream that reaches dstLength must
  // be complete there, with or without an end marker; one whose end marker comes earlier ends
  // there with success. Input that ends before the stream does is a data error. `produced`
  // (optional) receives the bytes produced, 0 on any error.
  [[nodiscard]] virtual uint32_t Decode(const uint8_t* src, size_t srcLength, uint8_t* dst,
                                        size_t dstLength, size_t* produced) = 0;

 protected:
  virtual ~LzmaBlockDecompressor() = default;
};

// The classic LZMA header: properties byte, dictionary size, uncompressed size (little-endian).
constexpr uint32_t kLzmaHeaderSize = 13;
enum : uint32_t {
  kLzmaHeaderProperties = 0,        // 1
  kLzmaHeaderDictionarySize = 1,    // 4
  kLzmaHeaderUncompressedSize = 5,  // 8
};

// Makes an LzmaBlockDecompressor (the LZMA SDK implementation, LzmaTamrikBlockDecompressor) from a
// 13-byte header. An uncompressed size of 2^31 or more, or no memory: kLzmaNoMemory; a properties
// byte above 224: kLzmaDataError. A dictionary size below 4096 counts as 4096. On failure *out is
// null. `uncompressedSize` (optional) receives the header's uncompressed size.
[[nodiscard]] uint32_t CreateLzmaBlockDecompressor(const uint8_t header[13],
                                                   LzmaBlockDecompressor** out,
                                                   uint64_t* uncompressedSize);

// Maps an LzmaResult to a Windows error number: 0, 14 (no memory), 87 (invalid parameter),
// 31 (output full), 11 (everything else).
uint32_t LzmaResultToError(uint32_t lzmaResult);

// ---------------------------------------------------------------------------------------------
// Hashers.

// The declaration order of the methods is the contract's slot order.
class CisoHasher {
 public:
  virtual ~CisoHasher() = default;
  // Bytes of the final hash: 4 for CRC-32, 32 for SHA-256.
  virtual uint32_t HashSize() const = 0;
  // Starts a new hash.
  virtual void Reset() = 0;
  virtual void Update(const void* data, size_t length) = 0;
  // Writes HashSize() bytes. A CRC-32 is stored as a 32-bit little-endian value.
  virtual void Final(uint8_t* out) = 0;
};

// ---------------------------------------------------------------------------------------------
// Factories, chosen by the trailer's codes. Each sets *out to the new object, or to null on
// failure.

// Compression methods and hash types of the trailer.
enum : uint8_t {
  kCisoMethodStore = 0,
  kCisoMethodDeflate = 1,
  kCisoMethodUnsupported = 2,  // known, not provided
  kCisoMethodLzma = 3,
  kCisoMethodLzma2 = 4,  // properties byte: LZMA2's dictionary byte
};
enum : uint8_t {
  kCisoHashNone = 0,
  kCisoHashCrc32 = 1,
  kCisoHashSha256 = 2,
};

// Raw deflate (zlib, window bits -15); the stream is made once and reset before every block.
// 14 when the object or the stream cannot be made.
Status CreateCisoZipDecompressor(CisoDecompressor** out);
// LZMA with dictionary size and uncompressed size both equal to blockSize. Errors of the decoder's
// creation mapped by LzmaResultToError (properties byte above 224: 11; no memory: 14).
Status CreateCisoLzmaDecompressor(uint32_t blockSize, uint8_t properties, CisoDecompressor** out);
// The methods this build decodes, in words: "0 (stored), 1 (deflate), 3 (LZMA) and 4 (LZMA2)".
const char* CisoKnownMethods();
// LZMA2, each block one LZMA2 stream that ends with its end byte; `dictionaryByte` is LZMA2's
// dictionary byte (0-40, else 11). A build made without LZMA2 (KORVO_CISO_LZMA2=0): 1305.
Status CreateCisoLzma2Decompressor(uint8_t dictionaryByte, CisoDecompressor** out);
// By compression method: 0 gives no object and success; 1 deflate; 3 LZMA; 4 LZMA2; 2 and
// anything else 1305.
Status CreateCisoDecompressor(uint8_t method, uint32_t blockSize, uint8_t properties,
                              CisoDecompressor** out);

// 14 when out of memory.
Status CreateCrc32Hasher(CisoHasher** out);
Status CreateSha256Hasher(CisoHasher** out);
// By hash type: 0 gives no object and success; 1 CRC-32; 2 SHA-256; anything else 1305.
Status CreateCisoHasher(uint8_t hashType, CisoHasher** out);

// Cipher types: only 0 (not enciphered) is accepted; any other type is 1305, as no cipher is
// provided.
Status CheckCisoCipher(uint8_t cipherType);
