/*
 * Decodes .xz data into one vector. DecodeXz checks the stream header and walks the blocks up to
 * the index, stepping over their headers and checks, while DecodeLzma2 appends the chunks of each
 * block. One CLzmaDec serves all blocks and uses the output vector itself as its dictionary, so
 * dicPos must equal the vector's size whenever a chunk starts.
 */
#include "support/xz_file.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "lzma/LzmaDec.h"

// Defined by LzmaDec.c without a declaration in its header: restarts the range coder and, as
// asked, the dictionary and the coder state, as every LZMA2 chunk needs.
extern "C" void LzmaDec_InitDicAndState(CLzmaDec* p, BoolInt initDic, BoolInt initState);

namespace xzfile {

namespace {

void* Alloc(ISzAllocPtr, size_t size) {
  return std::malloc(size);
}
void Free(ISzAllocPtr, void* address) {
  std::free(address);
}
ISzAlloc kAlloc = {&Alloc, &Free};

// Bytes of the check field after each block, by check type.
size_t CheckSize(uint8_t type) {
  if (type == 0) return 0;
  if (type <= 3) return 4;
  if (type <= 6) return 8;
  if (type <= 9) return 16;
  if (type <= 12) return 32;
  return 64;
}

struct Input {
  const std::vector<uint8_t>& bytes;
  size_t pos;

  // Tests pos first because skipping padding and a check can move it past the end, where the
  // subtraction would wrap round to a huge size.
  bool Have(size_t n) const { return pos <= bytes.size() && bytes.size() - pos >= n; }
  bool Byte(uint8_t* b) {
    if (!Have(1)) return false;
    *b = bytes[pos++];
    return true;
  }
  // Takes seven bits from each byte, lowest first, while the top bit says more follow: 0x80 0x01
  // gives 128. A ninth byte that still asks for more is refused.
  bool Varint(uint64_t* value) {
    *value = 0;
    for (int i = 0; i < 9; ++i) {
      uint8_t b = 0;
      if (!Byte(&b)) return false;
      *value |= uint64_t{b & 0x7Fu} << (7 * i);
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }
};

// The LZMA2 chunks of one block, appended to *out.
bool DecodeLzma2(Input* in, CLzmaDec* dec, std::vector<uint8_t>* out) {
  for (;;) {
    uint8_t control = 0;
    if (!in->Byte(&control)) return false;
    if (control == 0) return true;
    if (control == 1 || control == 2) {
      if (!in->Have(2)) return false;
      const size_t size = ((size_t{in->bytes[in->pos]} << 8) | in->bytes[in->pos + 1]) + 1;
      in->pos += 2;
      if (!in->Have(size)) return false;
      LzmaDec_InitDicAndState(dec, control == 1, False);
      out->insert(out->end(), in->bytes.begin() + static_cast<std::ptrdiff_t>(in->pos),
                  in->bytes.begin() + static_cast<std::ptrdiff_t>(in->pos + size));
      in->pos += size;
      // The decoder did not see these stored bytes, so its counters are moved on by hand and later
      // matches can reach back into them. checkDicSize is settled before processedPos grows, since
      // the test needs the old count.
      dec->dicPos += size;
      if (dec->checkDicSize == 0 && dec->prop.dicSize - dec->processedPos <= size) {
        dec->checkDicSize = dec->prop.dicSize;
      }
      dec->processedPos += static_cast<UInt32>(size);
      continue;
    }
    if (control < 0x80 || !in->Have(4)) return false;
    const uint8_t* h = in->bytes.data() + in->pos;
    const size_t unpacked = ((size_t{control & 0x1Fu} << 16) | (size_t{h[0]} << 8) | h[1]) + 1;
    const size_t packed = ((size_t{h[2]} << 8) | h[3]) + 1;
    in->pos += 4;
    // Bits 5 and 6 say what to reset: 0 nothing, 1 the state, 2 the state with new properties, 3
    // the dictionary as well.
    const unsigned mode = (control >> 5) & 3;
    if (mode >= 2) {
      uint8_t props = 0;
      if (!in->Byte(&props) || props >= 9 * 5 * 5) return false;
      // The byte packs (pb * 5 + lp) * 9 + lc: 93 gives lc 3, lp 0 and pb 2.
      const unsigned lc = props % 9, lp = (props / 9) % 5, pb = props / 45;
      if (lc + lp > 4) return false;
      dec->prop.lc = lc;
      dec->prop.lp = lp;
      dec->prop.pb = pb;
    }
    LzmaDec_InitDicAndState(dec, mode == 3, mode > 0);
    if (!in->Have(packed)) return false;
    // The whole output is the dictionary, so it never wraps.
    const size_t target = dec->dicPos + unpacked;
    // Growing the vector may move it, so the decoder is given the new address before it writes.
    out->resize(target);
    dec->dic = out->data();
    dec->dicBufSize = out->size();
    SizeT srcLen = packed;
    ELzmaStatus status;
    const SRes res = LzmaDec_DecodeToDic(dec, target, in->bytes.data() + in->pos, &srcLen,
                                         LZMA_FINISH_END, &status);
    if (res != SZ_OK || srcLen != packed || dec->dicPos != target) return false;
    in->pos += packed;
  }
}

}  // namespace

bool DecodeXz(const std::vector<uint8_t>& xz, std::vector<uint8_t>* out) {
  static const uint8_t kMagic[6] = {0xFD, '7', 'z', 'X', 'Z', 0};
  out->clear();
  if (xz.size() < 12 || std::memcmp(xz.data(), kMagic, 6) != 0 || xz[6] != 0 || xz[7] > 15) {
    return false;
  }
  const size_t checkSize = CheckSize(xz[7]);
  Input in{xz, 12};

  CLzmaDec dec;
  LzmaDec_Construct(&dec);
  // Probabilities for the largest lc + lp that LZMA2 allows; the chunks set their own.
  const uint8_t props[5] = {4, 0, 0, 0, 1};
  if (LzmaDec_AllocateProbs(&dec, props, 5, &kAlloc) != SZ_OK) return false;
  // The dictionary size in each block header is skipped, so the largest value stands in for it.
  dec.prop.dicSize = 0xFFFFFFFF;
  dec.dicPos = 0;
  bool ok = true;
  for (;;) {
    const size_t blockStart = in.pos;
    uint8_t headerSize = 0;
    if (!in.Byte(&headerSize)) {
      ok = false;
      break;
    }
    if (headerSize == 0) break;  // the index: no further blocks
    const size_t headerEnd = blockStart + (size_t{headerSize} + 1) * 4;
    uint8_t flags = 0;
    uint64_t value = 0, filterId = 0, propsSize = 0;
    ok = in.Byte(&flags) && (flags & 0x3F) == 0;  // one filter, no reserved bits
    if (ok && (flags & 0x40)) ok = in.Varint(&value);
    if (ok && (flags & 0x80)) ok = in.Varint(&value);
    ok = ok && in.Varint(&filterId) && filterId == 0x21 && in.Varint(&propsSize) &&
         propsSize == 1 && in.Have(1) && headerEnd <= xz.size() && in.pos + 1 <= headerEnd - 4;
    if (!ok) break;
    in.pos = headerEnd;
    ok = DecodeLzma2(&in, &dec, out);
    if (!ok) break;
    // Padding fills the block to a multiple of four bytes, not counting the check: 30 bytes take 2
    // more, 32 take none.
    in.pos += (4 - (in.pos - blockStart) % 4) % 4;
    in.pos += checkSize;
  }
  LzmaDec_FreeProbs(&dec, &kAlloc);
  // A chunk that failed midway leaves the vector longer than what was decoded; this cuts off the
  // tail.
  out->resize(dec.dicPos);
  return ok;
}

bool ReadXzFile(const std::string& path, std::vector<uint8_t>* out) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::vector<uint8_t> xz((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return DecodeXz(xz, out);
}

}  // namespace xzfile
