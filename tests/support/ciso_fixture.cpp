#include "support/ciso_fixture.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "lzma/Lzma2Enc.h"
#include "lzma/LzmaEnc.h"

namespace cisofix {

// ---- Primitives -------------------------------------------------------------------------------

Bytes DeflateRaw(const Bytes& raw, int level) {
  // Zeroing the stream leaves the allocator pointers null, which makes zlib use its own. The
  // negative window bits ask for a raw stream with no zlib header or checksum.
  z_stream s;
  std::memset(&s, 0, sizeof(s));
  if (deflateInit2(&s, level, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // The bound depends on the settings given to deflateInit2, so it is asked for afterwards. The
  // buffer must hold the whole result, since a single Z_FINISH call reports Z_STREAM_END only if
  // everything fitted.
  Bytes out(deflateBound(&s, raw.size()) + 64);
  s.next_in = const_cast<Bytef*>(raw.data());
  s.avail_in = static_cast<uInt>(raw.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  if (deflate(&s, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

namespace {

void* EncAlloc(ISzAllocPtr, size_t size) {
  return std::malloc(size);
}
void EncFree(ISzAllocPtr, void* p) {
  std::free(p);
}
ISzAlloc g_encAlloc = {&EncAlloc, &EncFree};

}  // namespace

Bytes LzmaRaw(const Bytes& raw, uint8_t props, uint32_t dictSize, bool endMark, int level) {
  CLzmaEncProps p;
  LzmaEncProps_Init(&p);
  p.level = level;
  p.dictSize = dictSize;
  // The byte packs (pb * 5 + lp) * 9 + lc. For 93: 93 % 9 = 3 is lc, 93 / 9 = 10 and 10 % 5 = 0 is
  // lp, 93 / 45 = 2 is pb.
  p.lc = props % 9;
  p.lp = (props / 9) % 5;
  p.pb = props / 45;
  p.writeEndMark = endMark ? 1 : 0;
  p.numThreads = 1;
  // Incompressible input can grow, so there is half as much room again plus a fixed reserve;
  // running out makes LzmaEncode fail and this function throw.
  Bytes out(raw.size() + raw.size() / 2 + 1024);
  SizeT outLen = out.size();
  Byte encodedProps[LZMA_PROPS_SIZE];
  SizeT propsLen = LZMA_PROPS_SIZE;
  const SRes rc = LzmaEncode(out.data(), &outLen, raw.data(), raw.size(), &p, encodedProps,
                             &propsLen, p.writeEndMark, nullptr, &g_encAlloc, &g_encAlloc);
  if (rc != SZ_OK) throw std::runtime_error("LzmaEncode");
  // The raw stream does not carry its properties, and Build writes the requested byte into the
  // trailer, so the encoder must really have used that value.
  if (encodedProps[0] != props) throw std::runtime_error("LZMA properties byte differs");
  out.resize(outLen);
  return out;
}

Bytes Lzma2Raw(const Bytes& raw, uint32_t dictSize, uint8_t* dictionaryByte, int level) {
  CLzma2EncHandle enc = Lzma2Enc_Create(&g_encAlloc, &g_encAlloc);
  if (enc == nullptr) throw std::runtime_error("Lzma2Enc_Create");
  CLzma2EncProps p;
  Lzma2EncProps_Init(&p);
  p.lzmaProps.level = level;
  p.lzmaProps.dictSize = dictSize;
  p.lzmaProps.lc = 3;
  p.lzmaProps.lp = 0;
  p.lzmaProps.pb = 2;
  p.blockSize = LZMA2_ENC_PROPS_BLOCK_SIZE_SOLID;
  p.numBlockThreads_Max = 1;
  p.numBlockThreads_Reduced = 1;
  p.numTotalThreads = 1;
  Bytes out(raw.size() + raw.size() / 8 + 1024);
  size_t outLen = out.size();
  SRes rc = Lzma2Enc_SetProps(enc, &p);
  if (rc == SZ_OK) {
    *dictionaryByte = Lzma2Enc_WriteProperties(enc);
    rc = Lzma2Enc_Encode2(enc, nullptr, out.data(), &outLen, nullptr, raw.data(), raw.size(),
                          nullptr);
  }
  Lzma2Enc_Destroy(enc);
  if (rc != SZ_OK) throw std::runtime_error("Lzma2Enc_Encode2");
  out.resize(outLen);
  return out;
}

uint32_t Crc32(const uint8_t* p, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    // The mask 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the
    // polynomial is applied only when a 1 is shifted out, without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

namespace {

constexpr uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

uint32_t Rotr(uint32_t x, int n) {
  // n must stay within 1 to 31, as a count of 0 would shift left by 32, which is undefined. The
  // callers here use 2 to 25.
  return (x >> n) | (x << (32 - n));
}

// Folds one 64-byte block into the running state h. The state carries over between calls, so
// blocks must be passed in message order.
void Sha256Block(uint32_t h[8], const uint8_t* block) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) {
    // Message words are big-endian, unlike the container's fields, so PutLe and GetLe do not fit
    // here.
    w[i] = uint32_t{block[4 * i]} << 24 | uint32_t{block[4 * i + 1]} << 16 |
           uint32_t{block[4 * i + 2]} << 8 | block[4 * i + 3];
  }
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
  for (int i = 0; i < 64; ++i) {
    const uint32_t t1 =
        hh + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kSha256K[i] + w[i];
    const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    hh = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // The rounds worked on copies; adding them to the old state is what chains this block to the
  // ones before it.
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  h[5] += f;
  h[6] += g;
  h[7] += hh;
}

}  // namespace

// Hashes the whole blocks straight from the input, then copies the remainder into a padded tail of
// one or two blocks.
Bytes Sha256(const uint8_t* p, size_t n) {
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  size_t i = 0;
  for (; i + 64 <= n; i += 64) Sha256Block(h, p + i);
  uint8_t tail[128] = {};
  const size_t rest = n - i;
  // An empty vector may hand over a null pointer, which memcpy must not receive even for zero
  // bytes.
  if (rest != 0) std::memcpy(tail, p + i, rest);
  tail[rest] = 0x80;
  // The padding needs one 0x80 byte and eight length bytes. A remainder of 55 just fits (55 + 9 =
  // 64), while 56 needs 65 bytes and so a second block.
  const size_t tailLen = rest + 9 <= 64 ? 64 : 128;
  const uint64_t bits = uint64_t{n} * 8;
  // The bit length is stored big-endian: k = 0 puts the lowest byte in the last position.
  for (int k = 0; k < 8; ++k) tail[tailLen - 1 - k] = static_cast<uint8_t>(bits >> (8 * k));
  Sha256Block(h, tail);
  if (tailLen == 128) Sha256Block(h, tail + 64);
  Bytes out(32);
  for (int k = 0; k < 8; ++k) {
    for (int j = 0; j < 4; ++j) out[4 * k + j] = static_cast<uint8_t>(h[k] >> (24 - 8 * j));
  }
  return out;
}

// Writes the low bytes of value only; higher bits are dropped silently. bytes may be at most 8,
// since a longer run would shift past 64 bits.
void PutLe(uint8_t* p, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t GetLe(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

Id16 MakeId(uint8_t seed) {
  Id16 id;
  // The arithmetic wraps modulo 256, giving a repeatable pattern: seed 1 yields 38, 49, 60 and so
  // on. Different seeds always differ in the first byte because 37 is odd.
  for (int i = 0; i < 16; ++i) id.b[i] = static_cast<uint8_t>(seed * 37 + i * 11 + 1);
  return id;
}

// ---- Structures -------------------------------------------------------------------------------

Bytes PartHeader(const PartHeaderFields& f) {
  Bytes b(96, 0);
  std::memcpy(&b[0], "ci%p", 4);
  b[8] = f.version;
  b[9] = f.level;
  b[10] = f.uninterpreted;
  std::memcpy(&b[11], f.contentType, 5);
  std::memcpy(&b[16], f.imageId.b, 16);
  std::memcpy(&b[32], f.partSetId.b, 16);
  PutLe(&b[48], f.logicalOffset, 8);
  PutLe(&b[56], f.partIndex, 4);
  // Has to come after every other field, since bytes 8 to 95 are summed here.
  PutLe(&b[4], Crc32(&b[8], 88), 4);
  return b;
}

Bytes Trailer(const TrailerFields& f) {
  Bytes b(192, 0);
  std::memcpy(&b[0], "ci%m", 4);
  b[8] = f.version;
  b[9] = f.level;
  b[10] = f.uninterpreted;
  std::memcpy(&b[11], f.contentType, 5);
  std::memcpy(&b[16], f.imageId.b, 16);
  b[32] = f.hashType;
  b[33] = f.cipherType;
  PutLe(&b[64], f.blockCount, 8);
  PutLe(&b[72], f.blockSize, 4);
  PutLe(&b[76], f.lastBlockSize, 4);
  PutLe(&b[80], f.recordsSize, 4);
  b[84] = f.method;
  b[85] = f.lzmaProps;
  std::memcpy(&b[128], f.tableHash, 64);
  // The sum includes the table hash at 128 to 191, so that hash must be final before this function
  // is called.
  PutLe(&b[4], Crc32(&b[8], 184), 4);
  return b;
}

Bytes ExtensionRecord(uint8_t type, uint32_t length, const Bytes& payload) {
  // A length below 16 still gets a full 16-byte header, while the length field keeps the value as
  // given: length 8 yields 16 bytes that claim to be 8.
  Bytes b(length < 16 ? 16 : length, 0);
  std::memcpy(&b[0], "ci%x", 4);
  PutLe(&b[8], length, 4);
  b[12] = type;
  for (size_t i = 0; i < payload.size() && 16 + i < b.size(); ++i) b[16 + i] = payload[i];
  // Sums the bytes really present, not the count in the length field, so the checksum holds even
  // when the two differ.
  PutLe(&b[4], Crc32(&b[8], b.size() - 8), 4);
  return b;
}

Bytes Locator(const Id16& imageId, uint64_t distance) {
  // Payload offsets are 16 less than record offsets, so the distance at payload 16 lands at record
  // byte 32. The 48 bytes fill the 64-byte record exactly.
  Bytes payload(48, 0);
  std::memcpy(&payload[0], imageId.b, 16);
  PutLe(&payload[16], distance, 8);
  return ExtensionRecord(1, 64, payload);
}

Bytes Record(const char tag[4], uint64_t imageOffset, const Bytes& data) {
  // Only the allocation is padded; the length field holds the true data size. Five data bytes make
  // 21 with the header, stored in 32, with length 5.
  Bytes b(Align32(16 + data.size()), 0);
  std::memcpy(&b[0], tag, 4);
  PutLe(&b[4], data.size(), 4);
  PutLe(&b[8], imageOffset, 8);
  if (!data.empty()) std::memcpy(&b[16], data.data(), data.size());
  return b;
}

Bytes CabinetStub(uint32_t regionEnd, uint32_t secondaryLength, uint32_t secondaryStart) {
  Bytes b(192, 0);
  std::memcpy(&b[0], "MSCF", 4);
  PutLe(&b[44], regionEnd, 4);
  PutLe(&b[48], secondaryLength, 4);
  std::memcpy(&b[176], "cabstub1", 8);
  PutLe(&b[184], secondaryStart, 4);
  return b;
}

// ---- A container ------------------------------------------------------------------------------

namespace {

// The digest length must agree with HashSizeOf for each type, as Build uses that size for the
// entries of blocks without stored bytes. Unknown types give an empty digest.
Bytes HashOf(uint8_t type, const Bytes& data) {
  if (type == 1) {
    Bytes out(4);
    PutLe(out.data(), Crc32(data.data(), data.size()), 4);
    return out;
  }
  if (type == 2) return Sha256(data.data(), data.size());
  return {};
}

uint32_t HashSizeOf(uint8_t type) {
  return type == 1 ? 4 : type == 2 ? 32 : 0;
}

}  // namespace

// Fills the outputs from the inputs and resets them first, so the same container can be changed
// and built again. Hooks run at fixed points between the steps, and their place decides which
// hashes and checksums take in the edit. blockSize must not be zero.
void Build(Container& c) {
  const uint32_t bs = c.blockSize;
  // Rounds up, and an empty image still gets one block of zeros. With 2048-byte blocks, 5000 bytes
  // make 3 blocks.
  const uint64_t count = c.image.empty() ? 1 : (c.image.size() + bs - 1) / bs;
  c.blockCount = count;
  const uint32_t hs = HashSizeOf(c.hashType);

  c.logical.clear();
  c.storedSizes.clear();
  c.blockStarts.clear();
  Bytes hashTable;
  for (uint64_t i = 0; i < count; ++i) {
    // The last block is padded with zeros to full size before it is compressed or stored; the
    // trailer's lastBlockSize records how much of it is image.
    Bytes raw(bs, 0);
    const uint64_t from = i * bs;
    for (uint64_t k = 0; k < bs && from + k < c.image.size(); ++k) raw[k] = c.image[from + k];
    Bytes stored;
    if (c.method == 0) {
      stored = raw;
    } else {
      // With compression on, an all-zero block stores no bytes at all and is known only by its
      // size entry of 0. Method 0 has no size table, so it stores such blocks in full.
      bool zero = true;
      for (uint8_t v : raw) zero = zero && v == 0;
      if (!zero) {
        Bytes packed = c.method == 1 ? DeflateRaw(raw, c.deflateLevel)
                                     : LzmaRaw(raw, c.lzmaProps, bs, c.lzmaEndMark, c.lzmaLevel);
        // The comparison uses the padded size, so a compressed block always ends up smaller than
        // bs and a stored size of bs means raw data. For 2048, a packed size of 2016 is kept, but
        // 2017 rounds up to 2048 and the raw block is used.
        if (Align32(packed.size()) >= bs) {
          stored = raw;
        } else {
          packed.resize(Align32(packed.size()), 0);
          stored = packed;
        }
      }
    }
    // Also called for zero blocks, with an empty vector. A change of length carries through to the
    // sizes, the block starts and everything placed later.
    if (c.editStored) c.editStored(i, stored);
    if (hs != 0) {
      // Zero blocks have nothing to hash but still take a filler entry, so the entry for block i
      // stays at i times the hash size.
      Bytes h = stored.empty() ? Bytes(hs, 0xA5) : HashOf(c.hashType, stored);
      hashTable.insert(hashTable.end(), h.begin(), h.end());
    }
    for (uint64_t d : c.damagedBlocks) {
      // XOR with a non-zero value always changes the byte and keeps the size. Listing a block
      // twice restores it, and an empty block cannot be damaged.
      if (d == i && !stored.empty()) stored[stored.size() / 2] ^= 0x5A;
    }
    c.blockStarts.push_back(c.logical.size());
    c.storedSizes.push_back(static_cast<uint32_t>(stored.size()));
    c.logical.insert(c.logical.end(), stored.begin(), stored.end());
  }
  // Each table is padded to 32 so that the next starts aligned: three CRC entries take 12 bytes
  // and become 32. An empty table stays empty.
  hashTable.resize(Align32(hashTable.size()), 0);

  Bytes sizeTable;
  if (c.method != 0) {
    // The hook edits a copy, so c.storedSizes keeps the real sizes while only the serialised table
    // carries the edit.
    std::vector<uint32_t> sizes = c.storedSizes;
    if (c.editStoredSizes) c.editStoredSizes(sizes);
    sizeTable.resize(Align32(sizes.size() * 4), 0);
    for (size_t i = 0; i < sizes.size(); ++i) PutLe(&sizeTable[4 * i], sizes[i], 4);
  }

  Bytes records = c.records;
  if (records.empty()) {
    for (const auto& p : c.patches) {
      Bytes r = Record("zrch", p.offset, p.data);
      records.insert(records.end(), r.begin(), r.end());
    }
  }

  // The order is fixed: block hashes, stored sizes, records. The table hash below joins them in
  // the same order.
  c.tablesStart = c.logical.size();
  c.logical.insert(c.logical.end(), hashTable.begin(), hashTable.end());
  c.logical.insert(c.logical.end(), sizeTable.begin(), sizeTable.end());
  c.logical.insert(c.logical.end(), records.begin(), records.end());

  TrailerFields t;
  t.imageId = c.imageId;
  t.hashType = c.hashType;
  t.blockCount = count;
  t.blockSize = bs;
  // For 5000 bytes in 2048-byte blocks this is 5000 - 4096 = 904; an exact multiple gives a full
  // block, and an empty image gives 0.
  t.lastBlockSize = c.image.empty() ? 0 : static_cast<uint32_t>(c.image.size() - (count - 1) * bs);
  t.recordsSize = static_cast<uint32_t>(records.size());
  t.method = c.method;
  t.lzmaProps = c.method == 3 ? c.lzmaProps : 0;
  // Runs before the table hash, which then follows the edited t.hashType rather than c.hashType. A
  // tableHash set by the hook is overwritten.
  if (c.editTrailer) c.editTrailer(t);
  {
    // The table hash covers the three tables and trailer bytes 8-127.
    Bytes covered = hashTable;
    covered.insert(covered.end(), sizeTable.begin(), sizeTable.end());
    covered.insert(covered.end(), records.begin(), records.end());
    // The draft's CRC at 4 and its table hash from 128 on lie outside the copied range, so it does
    // not matter that they are not final yet.
    const Bytes draft = Trailer(t);
    covered.insert(covered.end(), draft.begin() + 8, draft.begin() + 128);
    const Bytes h = HashOf(t.hashType, covered);
    // Clearing all 64 bytes leaves a shorter digest zero-padded, and hash type 0 leaves the field
    // all zeros.
    std::memset(t.tableHash, 0, 64);
    if (!h.empty()) std::memcpy(t.tableHash, h.data(), h.size());
    if (c.damageTableHash) t.tableHash[0] ^= 1;
  }
  const Bytes trailer = Trailer(t);

  // Neighbouring entries bound one part: a split at 64 in a 160-byte stream gives 0, 64, 160 and
  // so two parts. Splits must ascend and stay within the stream, or the slices below have invalid
  // ranges.
  std::vector<uint64_t> starts = {0};
  starts.insert(starts.end(), c.splits.begin(), c.splits.end());
  starts.push_back(c.logical.size());
  c.parts.clear();
  for (size_t i = 0; i + 1 < starts.size(); ++i) {
    PartHeaderFields h;
    h.imageId = c.imageId;
    h.partSetId = c.partSetId;
    h.logicalOffset = starts[i];
    h.partIndex = static_cast<uint32_t>(i);
    // Changes only the header; the data copied below still follows starts, so an edited offset
    // disagrees with the real slice.
    if (c.editPartHeader) c.editPartHeader(static_cast<uint32_t>(i), h);
    Bytes part = PartHeader(h);
    part.insert(part.end(), c.logical.begin() + static_cast<ptrdiff_t>(starts[i]),
                c.logical.begin() + static_cast<ptrdiff_t>(starts[i + 1]));
    // The last pair of boundaries marks the last part, the only one to receive the trailer and
    // what follows it.
    if (i + 2 == starts.size()) {
      part.insert(part.end(), trailer.begin(), trailer.end());
      part.insert(part.end(), c.extensions.begin(), c.extensions.end());
      if (c.locator) {
        // Counts from the end of the trailer to the end of the part, including the locator's own
        // 64 bytes; with no extensions it is 64.
        const Bytes loc = Locator(c.imageId, c.extensions.size() + 64);
        part.insert(part.end(), loc.begin(), loc.end());
      }
    }
    c.parts.push_back(part);
  }
}

// ---- Hosts ------------------------------------------------------------------------------------

Bytes MinimalPe(const PeSpec& spec) {
  const uint32_t peOffset = 0x80;
  // The 16 directories take 128 bytes after 112 fixed bytes in PE32+ or 96 in PE32, which gives
  // 240 or 224.
  const uint16_t optSize = spec.pe64 ? 240 : 224;
  const uint32_t tableOffset = peOffset + 24 + optSize;
  uint32_t headers = tableOffset + 40u * spec.sections;
  // Raw data must start on a file alignment boundary. The default spec needs 128 + 24 + 240 + 80 =
  // 472 bytes, rounded up to 512.
  headers = (headers + spec.fileAlignment - 1) / spec.fileAlignment * spec.fileAlignment;
  const uint32_t raw = spec.sectionRaw;
  Bytes b(headers + uint64_t{raw} * spec.sections, 0);

  // DOS header with a stub that does nothing.
  b[0] = 'M';
  b[1] = 'Z';
  PutLe(&b[60], peOffset, 4);
  // PE signature and file header.
  uint8_t* pe = &b[peOffset];
  std::memcpy(pe, "PE\0\0", 4);
  PutLe(pe + 4, spec.pe64 ? 0x8664 : 0x014C, 2);
  PutLe(pe + 6, spec.sections, 2);
  PutLe(pe + 8, 0x5F000000, 4);  // time stamp
  PutLe(pe + 20, optSize, 2);
  PutLe(pe + 22, spec.pe64 ? 0x0022 : 0x0102, 2);  // executable, large-address aware / 32-bit
  // Optional header.
  uint8_t* opt = pe + 24;
  PutLe(opt + 0, spec.pe64 ? 0x20B : 0x10B, 2);
  opt[2] = 2;                                 // linker version
  PutLe(opt + 4, raw, 4);                     // size of code
  PutLe(opt + 16, spec.sectionAlignment, 4);  // entry point: start of the first section
  PutLe(opt + 20, spec.sectionAlignment, 4);  // base of code
  // PE32+ has no base-of-data field and uses its space for an 8-byte image base; from offset 32 to
  // 71 both layouts agree again.
  if (spec.pe64) {
    PutLe(opt + 24, 0x140000000ull, 8);
  } else {
    PutLe(opt + 24, spec.sectionAlignment * 2, 4);  // base of data
    PutLe(opt + 28, 0x400000, 4);
  }
  PutLe(opt + 32, spec.sectionAlignment, 4);
  PutLe(opt + 36, spec.fileAlignment, 4);
  PutLe(opt + 40, 4, 2);                                             // OS version 4.0
  PutLe(opt + 48, 4, 2);                                             // subsystem version 4.0
  // One alignment unit holds the headers and each section gets one more, so the headers and
  // sectionRaw must each fit within sectionAlignment.
  PutLe(opt + 56, spec.sectionAlignment * (1u + spec.sections), 4);  // size of image
  PutLe(opt + 60, headers, 4);
  PutLe(opt + 68, 3, 2);  // console
  // The stack and heap sizes are 8 bytes wide in PE32+ and 4 in PE32, which moves the directory
  // count from 92 to 108.
  if (spec.pe64) {
    PutLe(opt + 72, 0x100000, 8);
    PutLe(opt + 80, 0x1000, 8);
    PutLe(opt + 88, 0x100000, 8);
    PutLe(opt + 96, 0x1000, 8);
    PutLe(opt + 108, 16, 4);
  } else {
    PutLe(opt + 72, 0x100000, 4);
    PutLe(opt + 76, 0x1000, 4);
    PutLe(opt + 80, 0x100000, 4);
    PutLe(opt + 84, 0x1000, 4);
    PutLe(opt + 92, 16, 4);
  }
  // Section table and raw data.
  for (uint16_t i = 0; i < spec.sections; ++i) {
    uint8_t* s = &b[tableOffset + 40u * i];
    char name[8] = {'.', 's', 'e', 'c', static_cast<char>('0' + i % 10), 0, 0, 0};
    if (i == 0) std::memcpy(name, ".text\0\0", 8);
    std::memcpy(s, name, 8);
    PutLe(s + 8, raw, 4);                                  // virtual size
    PutLe(s + 12, spec.sectionAlignment * (1u + i), 4);    // virtual address
    PutLe(s + 16, raw, 4);                                 // size of raw data
    PutLe(s + 20, headers + raw * i, 4);                   // pointer to raw data
    PutLe(s + 36, i == 0 ? 0x60000020u : 0xC0000040u, 4);  // code / initialised data
    // The pattern shifts by one per section and repeats every 7 bytes, so neighbouring sections
    // differ at the same position.
    for (uint32_t k = 0; k < raw; ++k)
      b[headers + raw * i + k] = static_cast<uint8_t>(0x90 + i + k % 7);
  }
  // The entry point returns at once (ret).
  b[headers] = 0xC3;
  return b;
}

// Reads the optional header's magic to find where the directories begin, then skips four 8-byte
// entries. For MinimalPe this gives 128 + 24 + 112 + 32 = 296 with pe64, or 280 without.
size_t CertificateDirectoryOffset(const Bytes& pe) {
  const size_t peOffset = GetLe(&pe[60], 4);
  const bool pe64 = GetLe(&pe[peOffset + 24], 2) == 0x20B;
  return peOffset + 24 + (pe64 ? 112 : 96) + 4 * 8;
}

uint64_t AppendCertificateTable(Bytes& file, const std::vector<CertEntry>& entries) {
  file.resize((file.size() + 7) / 8 * 8, 0);
  const uint64_t start = file.size();
  for (const CertEntry& e : entries) {
    Bytes entry(8 + e.data.size(), 0);
    // The length is taken before padding: 5 data bytes give a length of 13 in an entry that
    // occupies 16.
    PutLe(&entry[0], entry.size(), 4);
    PutLe(&entry[4], e.revision, 2);
    PutLe(&entry[6], e.type, 2);
    if (!e.data.empty()) std::memcpy(&entry[8], e.data.data(), e.data.size());
    entry.resize((entry.size() + 7) / 8 * 8, 0);
    file.insert(file.end(), entry.begin(), entry.end());
  }
  const size_t dir = CertificateDirectoryOffset(file);
  // This directory holds a plain file offset, not a virtual address as the others do. It is
  // written once all entries are in, because the size comes from the final file length.
  PutLe(&file[dir], start, 4);
  PutLe(&file[dir + 4], file.size() - start, 4);
  return start;
}

Bytes HostInPe(const PeSpec& spec, const Bytes& part) {
  Bytes b = MinimalPe(spec);
  b.insert(b.end(), part.begin(), part.end());
  b.resize(Align32(b.size()), 0);
  return b;
}

Bytes HostInCabinet(const Bytes& part, bool openEnded) {
  // The region end counts the 192-byte stub as well, so a part of 300 bytes gives 492.
  Bytes b = CabinetStub(openEnded ? 0 : static_cast<uint32_t>(192 + part.size()), 0, 0);
  b.insert(b.end(), part.begin(), part.end());
  return b;
}

// ---- Files ------------------------------------------------------------------------------------

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // Also catches a path that could not be opened, since the failed open leaves the stream in an
  // error state and the write does nothing.
  if (!out) throw std::runtime_error("cannot write " + path);
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty result rather than an exception, so callers cannot
  // tell it from an empty file.
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::u16string U16(const std::string& s) {
  // Widens each byte to one unit without decoding, so the input must be ASCII.
  return std::u16string(s.begin(), s.end());
}

Bytes SampleImage(size_t size, uint32_t seed) {
  Bytes b(size, 0);
  uint32_t x = seed * 2654435761u + 7;
  for (size_t i = 0; i < size; ++i) {
    const size_t sector = i / 2048;
    const size_t in = i % 2048;
    if (sector % 5 == 3) continue;  // a zero sector now and then
    if (in < 8) {
      // The sector number is written twice as 4 little-endian bytes, so sector 258 starts 02 01 00
      // 00 02 01 00 00.
      b[i] = static_cast<uint8_t>(sector >> (8 * (in % 4)));
    } else if (in % 256 < 200) {
      b[i] = static_cast<uint8_t>("The quick brown fox jumps over the lazy dog. "[in % 45]);
    } else {
      // The last 56 bytes of every 256 are pseudo-random and compress poorly next to the text.
      // Unsigned wrap-around keeps the sequence the same on every run, and the higher bits are
      // used because the low ones of such a generator repeat quickly.
      x = x * 1103515245u + 12345u;
      b[i] = static_cast<uint8_t>(x >> 16);
    }
  }
  return b;
}

}  // namespace cisofix
