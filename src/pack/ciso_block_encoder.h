// Turns one image block into its stored form in a container: nothing for an all-zero block, the
// compressed stream padded to a multiple of 32 when that saves at least about 2 % of the block, the
// block itself otherwise; and the block's hash over exactly the bytes stored.
//
// One encoder per worker thread: it keeps its compressor state (the LZMA encoder's match finder,
// the deflate stream) from block to block, so a block costs no large allocation. Every block is
// encoded from a fresh coder state, so the result depends only on the block's bytes and the
// settings, never on which encoder did the work or what it did before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/status.h"

// Block coding settings, checked by CisoBlockEncoder::Create.
struct CisoBlockCoding {
  uint32_t blockSize;  // a multiple of 32 from 2048 to 4 MiB
  uint8_t method;      // 0 stored, 1 deflate, 3 LZMA, 4 LZMA2 (needs a hash type)
  uint8_t level;       // 0 (fastest) to 9 (smallest)
  uint8_t lzmaLc;      // LZMA literal context bits, 0-8
  uint8_t lzmaLp;      // LZMA literal position bits, 0-4
  uint8_t lzmaPb;      // LZMA position bits, 0-4
  bool lzmaEndMarker;  // end each LZMA stream with an end marker
  uint8_t hashType;    // 0 none, 1 CRC-32, 2 SHA-256
  bool contentDigest;  // also compute a SHA-256 of the stored bytes (content-derived identifiers)
};

// What became of one block.
struct CisoEncodedBlock {
  // 0: all zeros, nothing stored; blockSize: stored raw (the input block is the stored bytes),
  // also when compression would save less than about 2 %; anything else: that many bytes of the
  // output buffer, the compressed stream and its padding (for method 0 a deflate stream).
  uint32_t storedSize;
  uint8_t hash[32];    // the block hash (hash-size bytes; zeros for a block with nothing stored)
  uint8_t digest[32];  // SHA-256 of the stored bytes, when contentDigest was asked for
};

// The largest padded size a compressed block may keep (a multiple of 32, 98 % of the block
// rounded down); a block whose compressed form is larger is stored raw.
uint32_t CisoCompressedLimit(uint32_t blockSize);

// The LZMA properties byte of the settings: lc + 9 * (lp + 5 * pb).
uint8_t CisoLzmaPropertiesByte(const CisoBlockCoding& coding);

// LZMA2's dictionary byte for a block size: the smallest dictionary that holds one block.
uint8_t CisoLzma2DictionaryByte(uint32_t blockSize);

// The trailer's properties byte: the LZMA properties byte, LZMA2's dictionary byte, or 0.
uint8_t CisoTrailerPropertiesByte(const CisoBlockCoding& coding);

// Bytes one encoder holds besides the block buffers, for sizing the number of workers.
uint64_t CisoBlockEncoderMemory(const CisoBlockCoding& coding);

class CisoBlockEncoder {
 public:
  // Checks the settings (87 when out of range) and makes an encoder (14 when out of memory, 1305
  // for a hash type the media library does not provide). *out is null on failure.
  static Status Create(const CisoBlockCoding& coding, CisoBlockEncoder** out);
  ~CisoBlockEncoder();
  CisoBlockEncoder(const CisoBlockEncoder&) = delete;
  CisoBlockEncoder& operator=(const CisoBlockEncoder&) = delete;

  // Encodes the blockSize bytes at `block` (a last block already padded with zeros), of which
  // `imageBytes` are the image's (blockSize but for a short last block). `output` has room for
  // blockSize bytes and receives a compressed stream. A compressor's own failure (memory) is its
  // failure.
  //
  // Stored blocks (method 0) are stored raw, but for a short last block whose raw form would be
  // mostly padding: that one becomes a deflate stream of its image bytes in stored deflate blocks
  // and the padding compressed, when that is smaller than a whole block. (A container that holds
  // such a block names deflate in its trailer, as one that leaves out zero blocks does.)
  Status Encode(const uint8_t* block, uint32_t imageBytes, uint8_t* output,
                CisoEncodedBlock* result);

 private:
  struct State;
  explicit CisoBlockEncoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};
