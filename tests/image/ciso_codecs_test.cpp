#include "image/ciso_codecs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "image/digest.h"
#include "image/media_heap.h"
#include "support/ciso_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What the factories hand out is destroyed with plain delete, unlike LzmaBlockDecompressor, which
// is given back through Release().
struct DecompressorDeleter {
  void operator()(CisoDecompressor* d) const { delete d; }
};
using DecompressorPtr = std::unique_ptr<CisoDecompressor, DecompressorDeleter>;
struct HasherDeleter {
  void operator()(CisoHasher* h) const { delete h; }
};
using HasherPtr = std::unique_ptr<CisoHasher, HasherDeleter>;

// Compressible but not trivial: text-like runs with a counter in them.
Bytes SampleBlock(size_t size, uint32_t seed) {
  Bytes b(size);
  // The multiplier is odd, so different seeds always give different starting values modulo 2^32.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    // The counter moves once per 64 bytes, which leaves long similar runs for the compressor to
    // find.
    if (i % 64 == 0) x = x * 1103515245u + 12345u;
    // The phrase is 18 characters long, hence the modulus; the two counter bits shift each letter
    // by 0 to 3.
    b[i] = static_cast<uint8_t>("korvo image block "[i % 18] + ((x >> 16) & 3));
  }
  return b;
}

// ---- CRC-32 ---------------------------------------------------------------------------------

TEST(CisoCrc32Test, CheckValueAndChaining) {
  // 0xCBF43926 is the standard CRC-32 check value of these nine digits. Passing an earlier result
  // as the first argument continues the sum, so 4 + 5 digits give the same as 9. Empty input
  // returns the start value and may come with a null pointer.
  const char* digits = "123456789";
  EXPECT_EQ(CisoCrc32(0, digits, 9), 0xCBF43926u);
  EXPECT_EQ(CisoCrc32(CisoCrc32(0, digits, 4), digits + 4, 5), 0xCBF43926u);
  EXPECT_EQ(CisoCrc32(0, nullptr, 0), 0u);
}

// ---- Decompressors: one table of cases run against both methods -----------------------------

enum class Method { kDeflate, kLzmaEndMark, kLzmaNoEndMark, kLzma2 };

// The name becomes the suffix of the generated test name, so it must be unique and made of
// letters, digits or underscores.
struct MethodCase {
  Method method;
  const char* name;
};

class BlockDecoderTest : public ::testing::TestWithParam<MethodCase> {
 protected:
  static constexpr uint32_t kBlock = 65536;

  Bytes Compress(const Bytes& raw) const {
    switch (GetParam().method) {
      case Method::kDeflate: return cisofix::DeflateRaw(raw, 6);
      case Method::kLzmaEndMark:
        return cisofix::LzmaRaw(raw, cisofix::kDefaultLzmaProps, kBlock, true);
      case Method::kLzmaNoEndMark:
        return cisofix::LzmaRaw(raw, cisofix::kDefaultLzmaProps, kBlock, false);
      case Method::kLzma2: {
        uint8_t dictionaryByte = 0;
        Bytes packed = cisofix::Lzma2Raw(raw, kBlock, &dictionaryByte);
        EXPECT_EQ(dictionaryByte, 8u);  // 64 KiB
        return packed;
      }
    }
    return {};
  }

  DecompressorPtr Make() const {
    CisoDecompressor* d = nullptr;
    const Method m = GetParam().method;
    const uint8_t method = m == Method::kDeflate ? 1 : m == Method::kLzma2 ? 4 : 3;
    const uint8_t props = m == Method::kLzma2 ? 8 : cisofix::kDefaultLzmaProps;
    EXPECT_EQ(CreateCisoDecompressor(method, kBlock, props, &d), 0u);
    return DecompressorPtr(d);
  }

  bool IsLzma() const { return GetParam().method != Method::kDeflate; }
};

TEST_P(BlockDecoderTest, DecodesWholeBlocksOneAfterAnother) {
  DecompressorPtr d = Make();
  ASSERT_NE(d, nullptr);
  // The decoder is reused: state from the first block must not leak into the second.
  for (uint32_t seed : {1u, 2u, 3u}) {
    const Bytes raw = SampleBlock(kBlock, seed);
    Bytes packed = Compress(raw);
    // The padding below always adds at least 32 zeros: 100 packed bytes become 128 + 32 = 160. The
    // decoder therefore has to stop at the end of the stream and ignore what follows.
    ASSERT_LT(packed.size(), raw.size());
    // Stored blocks are padded with zeros to a multiple of 32.
    packed.resize((packed.size() + 31) / 32 * 32 + 32, 0);
    // 0xEE does not occur in the sample text, so a byte the decoder failed to write shows up in
    // the comparison.
    Bytes out(kBlock, 0xEE);
    EXPECT_EQ(d->Decode(packed.data(), packed.size(), out.data(), out.size(), nullptr), 0u);
    EXPECT_EQ(out, raw);
    size_t produced = 0;
    // The same block once more, now asking for the length; a null destination above means that the
    // block must fill the output.
    EXPECT_EQ(d->Decode(packed.data(), packed.size(), out.data(), out.size(), &produced), 0u);
    EXPECT_EQ(produced, kBlock);
  }
}

TEST_P(BlockDecoderTest, StreamShorterThanBlock) {
  // A stream that holds only half a block. Deflate, an LZMA stream with an end marker and an
  // LZMA2 stream (its end byte) end early: with a produced-length destination that is no error, without one it is 38 (deflate)
  // or 11 (LZMA). An LZMA stream without end marker runs out of input instead, which the decoder
  // reports as success asking for more: 11 either way.
  const Bytes raw = SampleBlock(kBlock / 2, 7);
  const Bytes packed = Compress(raw);
  DecompressorPtr d = Make();
  Bytes out(kBlock);
  const bool endsEarly = GetParam().method != Method::kLzmaNoEndMark;
  EXPECT_EQ(d->Decode(packed.data(), packed.size(), out.data(), out.size(), nullptr),
            IsLzma() ? kErrorBadFormat : kErrorHandleEof);
  // The odd start value shows that the length is written on failure too, where it must be 0.
  size_t produced = 12345;
  EXPECT_EQ(d->Decode(packed.data(), packed.size(), out.data(), out.size(), &produced),
            endsEarly ? 0u : kErrorBadFormat);
  EXPECT_EQ(produced, endsEarly ? kBlock / 2 : 0u);
  if (endsEarly) {
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), out.begin()));
  }
}

TEST_P(BlockDecoderTest, TruncatedAndCorruptInputFail) {
  const Bytes raw = SampleBlock(kBlock, 9);
  const Bytes packed = Compress(raw);
  DecompressorPtr d = Make();
  Bytes out(kBlock);

  // Input cut in the middle: the LZMA decoder reports this as success needing more input.
  for (size_t cut : {size_t{1}, packed.size() / 2, packed.size() - 1}) {
    // The cuts leave one byte, half the stream, and everything but the last byte.
    EXPECT_EQ(d->Decode(packed.data(), cut, out.data(), out.size(), nullptr), kErrorBadFormat)
        << "cut at " << cut;
  }
  // Garbage.
  Bytes garbage(packed.size(), 0xFF);
  EXPECT_EQ(d->Decode(garbage.data(), garbage.size(), out.data(), out.size(), nullptr),
            kErrorBadFormat);
  // Output that does not fit the destination.
  Bytes small(kBlock / 4);
  EXPECT_EQ(d->Decode(packed.data(), packed.size(), small.data(), small.size(), nullptr),
            kErrorBadFormat);
  // And a good block still decodes afterwards.
  EXPECT_EQ(d->Decode(packed.data(), packed.size(), out.data(), out.size(), nullptr), 0u);
  // The same decoder object went through all the failures above, so this shows that a failed block
  // does not spoil the next one.
  EXPECT_EQ(out, raw);
}

INSTANTIATE_TEST_SUITE_P(Methods, BlockDecoderTest,
                         ::testing::Values(MethodCase{Method::kDeflate, "Deflate"},
                                           MethodCase{Method::kLzmaEndMark, "LzmaEndMark"},
                                           MethodCase{Method::kLzmaNoEndMark, "LzmaNoEndMark"},
                                           MethodCase{Method::kLzma2, "Lzma2"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The 13 header bytes are the properties byte, the dictionary size in 4 bytes and the uncompressed
// size in 8, both little-endian. Properties are lc + 9 * (lp + 5 * pb): 93 is 3 + 9 * (0 + 5 * 2),
// and the maximum is 8 + 9 * (4 + 5 * 4) = 224. Sizes above 0x7FFFFFFF count as out of memory;
// 2^32 is in the table because its low 32 bits are zero and a truncated size would pass.
TEST(LzmaDecoderTest, CreationFromHeader) {
  struct Case {
    uint8_t props;
    uint32_t dict;
    uint64_t size;
    uint32_t expect;
  };
  const Case cases[] = {
      {93, 1u << 22, 1u << 22, kLzmaOk},
      {224, 4096, 4096, kLzmaOk},         // the largest properties byte
      {225, 4096, 4096, kLzmaDataError},  // beyond it
      {93, 1, 4096, kLzmaOk},             // a tiny dictionary counts as 4096
      {93, 4096, 0x7FFFFFFFu, kLzmaOk},
      {93, 4096, 0x80000000u, kLzmaNoMemory},
      {93, 4096, uint64_t{1} << 32, kLzmaNoMemory},
  };
  for (const Case& c : cases) {
    uint8_t header[13] = {c.props};
    for (int i = 0; i < 4; ++i) header[1 + i] = static_cast<uint8_t>(c.dict >> (8 * i));
    for (int i = 0; i < 8; ++i) header[5 + i] = static_cast<uint8_t>(c.size >> (8 * i));
    LzmaBlockDecompressor* d = nullptr;
    uint64_t size = 0;
    EXPECT_EQ(CreateLzmaBlockDecompressor(header, &d, &size), c.expect)
        << int(c.props) << " " << c.size;
    // A failed creation must leave no object behind, so there is nothing to release in that case.
    EXPECT_EQ(d != nullptr, c.expect == kLzmaOk);
    if (d != nullptr) {
      EXPECT_EQ(size, c.size);
      d->Release();
    }
  }
  CisoDecompressor* cd = nullptr;
  EXPECT_EQ(CreateCisoLzmaDecompressor(4096, 225, &cd), kErrorBadFormat);
  EXPECT_EQ(cd, nullptr);
}

TEST(LzmaDecoderTest, ResultMapping) {
  EXPECT_EQ(LzmaResultToError(kLzmaOk), 0u);
  EXPECT_EQ(LzmaResultToError(kLzmaNoMemory), kErrorOutOfMemory);
  EXPECT_EQ(LzmaResultToError(kLzmaInvalidParameter), kErrorInvalidParameter);
  EXPECT_EQ(LzmaResultToError(kLzmaOutputFull), kErrorGenFailure);
  EXPECT_EQ(LzmaResultToError(kLzmaDataError), kErrorBadFormat);
  // A code outside the known ones falls back to bad format.
  EXPECT_EQ(LzmaResultToError(99), kErrorBadFormat);
}

// The properties byte comes to 9 * 2 = 18. In the header, 00 10 is a dictionary of 0x1000 = 4096
// bytes and 00 20 a size of 0x2000 = 8192, so the block is twice the dictionary. The size
// destination is optional and left null here.
TEST(LzmaDecoderTest, OtherPropertiesDecode) {
  // lc=0 lp=2 pb=0 and a dictionary smaller than the block.
  const uint8_t props = 0 + 9 * (2 + 5 * 0);
  const Bytes raw = SampleBlock(8192, 4);
  const Bytes packed = cisofix::LzmaRaw(raw, props, 4096, false);
  LzmaBlockDecompressor* d = nullptr;
  uint8_t header[13] = {props, 0x00, 0x10, 0, 0, 0x00, 0x20};
  ASSERT_EQ(CreateLzmaBlockDecompressor(header, &d, nullptr), kLzmaOk);
  Bytes out(raw.size());
  size_t produced = 0;
  EXPECT_EQ(d->Decode(packed.data(), packed.size(), out.data(), out.size(), &produced), kLzmaOk);
  EXPECT_EQ(produced, raw.size());
  EXPECT_EQ(out, raw);
  d->Release();
}

// ---- Factories --------------------------------------------------------------------------------

TEST(CisoFactoryTest, CodesChooseObjects) {
  struct Case {
    uint8_t method;
    uint32_t expect;
    bool object;
  };
  for (const Case& c : {Case{0, 0, false}, Case{1, 0, true}, Case{2, kErrorUnknownRevision, false},
                        Case{3, 0, true}, Case{4, 0, true}, Case{5, kErrorUnknownRevision, false},
                        Case{255, kErrorUnknownRevision, false}}) {
    CisoDecompressor* d = reinterpret_cast<CisoDecompressor*>(1);
    // 93: lc=3 lp=0 pb=2 for LZMA; for LZMA2 the dictionary byte 20 (4 MiB).
    EXPECT_EQ(CreateCisoDecompressor(c.method, 4096, c.method == 4 ? 20 : 93, &d), c.expect)
        << int(c.method);
    EXPECT_EQ(d != nullptr, c.object) << int(c.method);
    delete d;
  }
  // LZMA2's dictionary byte goes up to 40.
  for (uint8_t byte : {0, 40, 41, 255}) {
    CisoDecompressor* d = reinterpret_cast<CisoDecompressor*>(1);
    EXPECT_EQ(CreateCisoDecompressor(4, 4096, byte, &d), byte <= 40 ? 0u : kErrorBadFormat)
        << int(byte);
    EXPECT_EQ(d != nullptr, byte <= 40) << int(byte);
    delete d;
  }
  for (const Case& c : {Case{0, 0, false}, Case{1, 0, true}, Case{2, 0, true},
                        Case{3, kErrorUnknownRevision, false}}) {
    CisoHasher* h = reinterpret_cast<CisoHasher*>(1);
    EXPECT_EQ(CreateCisoHasher(c.method, &h), c.expect) << int(c.method);
    EXPECT_EQ(h != nullptr, c.object) << int(c.method);
    if (h != nullptr) {
      EXPECT_EQ(h->HashSize(), c.method == 1 ? 4u : 32u);
    }
    delete h;
  }
  EXPECT_EQ(CheckCisoCipher(0), 0u);
  EXPECT_EQ(CheckCisoCipher(1), kErrorUnknownRevision);
  EXPECT_EQ(CheckCisoCipher(200), kErrorUnknownRevision);
}

TEST(CisoFactoryTest, OutOfMemoryIsReportedAndLeaksNothing) {
  // Fail the n-th allocation for every n until creation succeeds; every failure must be 14 with no
  // object (leaks show under the sanitizer build).
  using Factory = Status (*)(void**);
  struct Case {
    const char* name;
    Factory make;
    void (*destroy)(void*);
  };
  const Case cases[] = {
      {"deflate",
       [](void** o) { return CreateCisoZipDecompressor(reinterpret_cast<CisoDecompressor**>(o)); },
       [](void* o) { delete static_cast<CisoDecompressor*>(o); }},
      {"lzma",
       [](void** o) {
         return CreateCisoLzmaDecompressor(1u << 20, 93, reinterpret_cast<CisoDecompressor**>(o));
       },
       [](void* o) { delete static_cast<CisoDecompressor*>(o); }},
      {"lzma2",
       [](void** o) {
         return CreateCisoLzma2Decompressor(20, reinterpret_cast<CisoDecompressor**>(o));
       },
       [](void* o) { delete static_cast<CisoDecompressor*>(o); }},
      {"crc32", [](void** o) { return CreateCrc32Hasher(reinterpret_cast<CisoHasher**>(o)); },
       [](void* o) { delete static_cast<CisoHasher*>(o); }},
      {"sha256", [](void** o) { return CreateSha256Hasher(reinterpret_cast<CisoHasher**>(o)); },
       [](void* o) { delete static_cast<CisoHasher*>(o); }},
  };
  for (const Case& c : cases) {
    int failures = 0;
    for (int64_t n = 0;; ++n) {
      void* object = nullptr;
      SetMediaAllocFailure(n);
      const Status rc = c.make(&object);
      SetMediaAllocFailure(-1);
      if (rc.ok()) {
        ASSERT_NE(object, nullptr);
        c.destroy(object);
        break;
      }
      EXPECT_EQ(rc, kErrorOutOfMemory) << c.name << " n=" << n;
      EXPECT_EQ(object, nullptr);
      ++failures;
      ASSERT_LT(n, 100);
    }
    EXPECT_GT(failures, 0) << c.name;
  }
}

// ---- Hashers and the digest object ----------------------------------------------------------

std::string Hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// The published SHA-256 results for "abc" and for empty input.
const char kSha256Abc[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const char kSha256Empty[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(CisoHasherTest, Crc32Hasher) {
  CisoHasher* raw = nullptr;
  ASSERT_EQ(CreateCrc32Hasher(&raw), 0u);
  HasherPtr h(raw);
  // Nonzero bytes to begin with, so the zero sum of empty input must really be written.
  uint8_t out[4] = {1, 2, 3, 4};
  h->Reset();
  h->Final(out);
  EXPECT_EQ(Hex(out, 4), "00000000");
  // No Reset comes between: finishing an empty sum leaves the state at its start, and the digits
  // then give the plain check value.
  h->Update("1234", 4);
  h->Update("56789", 5);
  h->Final(out);
  EXPECT_EQ(Hex(out, 4), "2639f4cb");  // 0xCBF43926, little-endian
  h->Reset();
  h->Update("123456789", 9);
  h->Final(out);
  EXPECT_EQ(Hex(out, 4), "2639f4cb");
}

TEST(CisoHasherTest, Sha256HasherResetsBetweenUses) {
  CisoHasher* raw = nullptr;
  ASSERT_EQ(CreateSha256Hasher(&raw), 0u);
  HasherPtr h(raw);
  uint8_t out[32];
  // Ready without a Reset right after creation.
  h->Update("a", 1);
  h->Update("bc", 2);
  h->Final(out);
  EXPECT_EQ(Hex(out, 32), kSha256Abc);
  h->Reset();
  h->Final(out);
  EXPECT_EQ(Hex(out, 32), kSha256Empty);
  h->Reset();
  const Bytes big = SampleBlock(1 << 20, 5);
  h->Update(big.data(), big.size());
  uint8_t once[32];
  h->Final(once);
  h->Reset();
  // Pieces of 4103 bytes are 64 * 64 + 7, so each one starts 7 bytes further into a 64-byte hash
  // block and the buffering of partial blocks is exercised. The last piece is shorter, hence the
  // min.
  for (size_t i = 0; i < big.size(); i += 4096 + 7) {
    h->Update(big.data() + i, std::min<size_t>(4096 + 7, big.size() - i));
  }
  h->Final(out);
  EXPECT_EQ(Hex(out, 32), Hex(once, 32));
}

TEST(DigestTest, DescriptorAndFinalLengths) {
  digest_t* d = CreateSha256Digest();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->ops->digest_size(d), 32u);
  EXPECT_EQ(d->ops->block_size(d), 64u);
  // The dotted identifier is the registered object identifier of SHA-256.
  EXPECT_STREQ(d->ops->identifier(d), "2.16.840.1.101.3.4.2.1");

  struct Case {
    size_t length;
    std::string expect;
  };
  // The requested length decides the output: 16 keeps the first half, 0 writes nothing, and 40
  // gives the 32 hash bytes followed by 8 zeros.
  const Case cases[] = {
      {32, kSha256Abc},
      {16, std::string(kSha256Abc, 32)},
      {0, ""},
      {40, std::string(kSha256Abc) + "0000000000000000"},
  };
  for (const Case& c : cases) {
    // The buffer must be longer than the largest length, 40, because the byte just behind the
    // output is checked as a guard.
    uint8_t out[48];
    std::memset(out, 0xAA, sizeof(out));
    // The one digest object serves all rounds, and init starts each of them afresh.
    d->ops->init(d);
    d->ops->update(d, "abc", 3);
    d->ops->final(d, out, c.length);
    EXPECT_EQ(Hex(out, c.length), c.expect) << c.length;
    EXPECT_EQ(out[c.length], 0xAA) << "wrote past the length " << c.length;
  }
  d->ops->destroy(d);
}

}  // namespace
