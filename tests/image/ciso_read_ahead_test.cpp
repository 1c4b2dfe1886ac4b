// The container reader with read-ahead against the same reader without it: every read of a script
// must give the same result, the same bytes and the same words, on containers of every
// method and hash, with damaged blocks, missing parts, parts whose blocks span them and patches,
// for scripts that run forward, skip ahead, jump backwards and switch between checking and
// reading. The ring holds more blocks than there are workers (two per worker), and the workers
// read the stored bytes themselves, with positional reads on the reader's part handles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/status.h"
#include "ciso_test_util.h"
#include "image/ciso_reader.h"
#include "support/ciso_fixture.h"
#include "support/test_env.h"

namespace {

using cisofix::Bytes;
using cisofix::Container;
using cisotest::Opened;
using cisotest::ProbeAndOpen;
using cisotest::WriteParts;

struct Step {
  uint64_t offset;
  uint32_t length;
  bool withDestination;
};
using Script = std::vector<Step>;

struct Outcome {
  uint32_t rc;
  Bytes bytes;
  std::string detail;
};

std::vector<Outcome> Play(IsoReader* r, const Script& script) {
  std::vector<Outcome> out;
  for (const Step& s : script) {
    Outcome o;
    if (s.withDestination) o.bytes.assign(s.length, 0xEE);
    const Status read = r->Read(s.offset, s.withDestination ? o.bytes.data() : nullptr, s.length);
    o.rc = read.code();
    o.detail = read.words();
    out.push_back(std::move(o));
  }
  return out;
}

// Through the whole image (and a little past it) in pieces that straddle blocks.
Script Forward(uint64_t size, uint32_t piece, bool withDestination) {
  Script s;
  for (uint64_t at = 0; at < size + piece; at += piece) s.push_back({at, piece, withDestination});
  return s;
}

// Forward, now and then back to the first sectors (a directory read again) or a few blocks back.
Script ForwardWithBackJumps(uint64_t size, uint32_t blockSize) {
  Script s;
  int n = 0;
  for (uint64_t at = 0; at < size; at += 1500) {
    s.push_back({at, 1500, true});
    if (++n % 5 == 0) s.push_back({34816, 2048, true});
    if (n % 11 == 0 && at > 3 * blockSize) s.push_back({at - 3 * blockSize, 700, true});
  }
  return s;
}

// A few bytes of two blocks out of three: the third is skipped, never read.
Script SkipAhead(uint64_t size, uint32_t blockSize) {
  Script s;
  for (uint64_t k = 0; k * blockSize < size; ++k) {
    if (k % 3 != 2) s.push_back({k * blockSize + 17, 100, true});
  }
  return s;
}

// The verification pass, then the extraction's reads, then the verification pass again.
Script CheckThenRead(uint64_t size) {
  Script s = Forward(size, 4096, false);
  const Script read = Forward(size, 3000, true);
  s.insert(s.end(), read.begin(), read.end());
  const Script again = Forward(size, 8192, false);
  s.insert(s.end(), again.begin(), again.end());
  return s;
}

// Anywhere, in no order.
Script Scattered(uint64_t size) {
  Script s;
  uint64_t x = 12345;
  for (int i = 0; i < 60; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    s.push_back({(x >> 20) % (size + 4096), static_cast<uint32_t>(1 + (x >> 50) % 6000), true});
  }
  return s;
}

struct Case {
  const char* name;
  uint8_t method;
  uint8_t hash;
  uint32_t blockSize;
  std::vector<int> damaged;  // block numbers; negative counts from the end
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class ReadAheadTest : public ::testing::TestWithParam<Case> {};

Container Make(const Case& c) {
  Container k;
  k.method = c.method;
  k.hashType = c.hash;
  k.blockSize = c.blockSize;
  const uint64_t blocks = 24;
  k.image = cisofix::SampleImage(blocks * c.blockSize - 700, c.method * 3 + c.hash);
  // An all-zero block and one of noise that stays raw in a compressed container.
  for (size_t i = 6 * c.blockSize; i < 7 * size_t{c.blockSize}; ++i) k.image[i] = 0;
  uint64_t x = 99;
  for (size_t i = 9 * c.blockSize; i < 10 * size_t{c.blockSize}; ++i) {
    x = x * 6364136223846793005ull + 1;
    k.image[i] = static_cast<uint8_t>(x >> 56);
  }
  k.patches = {{34824, Bytes(174, 0x5A)}, {k.image.size() - 8, Bytes(8, 0x77)}};
  for (int d : c.damaged) k.damagedBlocks.push_back(d >= 0 ? d : blocks + d);
  cisofix::Build(k);
  return k;
}

TEST_P(ReadAheadTest, SameResultsAsWithout) {
  const Case& c = GetParam();
  const Container k = Make(c);
  const std::string dir = testenv::NewTempDir("ciso-ahead");
  WriteParts(dir, "a.bin", k.parts);
  const std::string path = testenv::Native(dir + "/a.bin");
  const uint64_t size = k.image.size();
  const Bytes want = cisotest::Expected(k);

  const struct {
    const char* name;
    Script script;
    bool runsForward;
  } kScripts[] = {
      {"forward", Forward(size, 3000, true), true},
      {"forward-check", Forward(size, 2048, false), true},
      {"back-jumps", ForwardWithBackJumps(size, c.blockSize), true},
      {"skip-ahead", SkipAhead(size, c.blockSize), true},
      {"check-then-read", CheckThenRead(size), true},
      {"scattered", Scattered(size), false},
  };
  for (const auto& s : kScripts) {
    SCOPED_TRACE(s.name);
    Opened single = ProbeAndOpen(path);
    Opened ahead = ProbeAndOpen(path);
    ASSERT_EQ(single.open, 0u);
    ASSERT_EQ(ahead.open, 0u);
    single.ciso()->SetReadAheadThreads(1);
    ahead.ciso()->SetReadAheadThreads(3);
    const std::vector<Outcome> a = Play(single.reader.get(), s.script);
    const std::vector<Outcome> b = Play(ahead.reader.get(), s.script);
    ASSERT_EQ(a.size(), b.size());
    size_t failures = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      SCOPED_TRACE("read " + std::to_string(i) + " at " + std::to_string(s.script[i].offset));
      EXPECT_EQ(a[i].rc, b[i].rc);
      EXPECT_EQ(a[i].detail, b[i].detail);
      if (a[i].rc != kErrorSuccess) {
        ++failures;
        continue;
      }
      EXPECT_EQ(a[i].bytes, b[i].bytes);
      const Step& st = s.script[i];
      for (uint32_t j = 0; j < a[i].bytes.size() && st.offset + j < want.size(); j += 97) {
        ASSERT_EQ(a[i].bytes[j], want[st.offset + j]) << "at " << st.offset + j;
      }
    }
    // The damage shows where it is read, and is read in every script that reads it all.
    if (std::string(s.name) == "forward" && !c.damaged.empty()) {
      EXPECT_GT(failures, 0u);
    }
    if (c.damaged.empty()) {
      EXPECT_EQ(failures, 0u);
    }
    EXPECT_EQ(single.ciso()->BlocksReadAhead(), 0u);
    EXPECT_EQ(single.ciso()->AheadSlotCount(), 0u);
    const bool direct = c.method == 0 && c.hash == 0;
    if (s.runsForward && !direct) {
      EXPECT_GT(ahead.ciso()->BlocksReadAhead(), 0u);
      EXPECT_EQ(ahead.ciso()->AheadWorkerCount(), 3u);
      EXPECT_EQ(ahead.ciso()->AheadSlotCount(), 3u * kCisoAheadSlotsPerWorker);
    }
  }
}

const Case kCases[] = {
    {"stored", 0, 0, 2048, {}},
    {"stored_crc", 0, 1, 2048, {}},
    {"stored_sha_damaged_early", 0, 2, 2048, {1}},
    {"deflate", 1, 0, 2048, {}},
    {"deflate_crc_damaged_late", 1, 1, 2048, {-3}},
    {"deflate_sha_damaged_last", 1, 2, 4096, {-1}},
    {"lzma", 3, 0, 2048, {}},
    {"lzma_damaged", 3, 0, 2048, {4}},
    {"lzma_crc_damaged_early_and_last", 3, 1, 2048, {2, -1}},
    {"lzma_sha", 3, 2, 32768, {}},
    {"lzma_sha_damaged_late", 3, 2, 2048, {-4}},
};

INSTANTIATE_TEST_SUITE_P(Table, ReadAheadTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

// A block of the ring that no read asks for fails nothing, though its check failed.
TEST(ReadAheadTest, BlockNeverReadFailsNothing) {
  const Case c = {"", 3, 2, 2048, {12}};
  const Container k = Make(c);
  const std::string dir = testenv::NewTempDir("ciso-ahead-unread");
  WriteParts(dir, "u.bin", k.parts);
  Opened o = ProbeAndOpen(testenv::Native(dir + "/u.bin"));
  ASSERT_EQ(o.open, 0u);
  o.ciso()->SetReadAheadThreads(4);
  Bytes buf(2048);
  for (uint64_t b = 0; b < 24; ++b) {
    if (b == 12) continue;
    const Status read = o.reader->Read(b * 2048, buf.data(), 2048);
    EXPECT_EQ(read, kErrorSuccess) << b;
    EXPECT_EQ(read.words(), "");
  }
  EXPECT_GT(o.ciso()->BlocksReadAhead(), 0u);
  EXPECT_EQ(o.reader->Read(12 * 2048 + 5, buf.data(), 10), kErrorBadFormat);
}

// A first read of block 0 starts the read-ahead there: block 0 itself comes out of the ring, and
// so do the blocks after it; the ring holds two blocks per worker.
TEST(ReadAheadTest, StartsAtBlockZero) {
  const Case c = {"", 3, 2, 2048, {}};
  const Container k = Make(c);
  const Bytes want = cisotest::Expected(k);
  const std::string dir = testenv::NewTempDir("ciso-ahead-zero");
  WriteParts(dir, "z.bin", k.parts);
  Opened o = ProbeAndOpen(testenv::Native(dir + "/z.bin"));
  ASSERT_EQ(o.open, 0u);
  o.ciso()->SetReadAheadThreads(4);
  EXPECT_TRUE(cisotest::ReadsAs(o.reader.get(), 100, 50, want));
  EXPECT_EQ(o.ciso()->BlocksReadAhead(), 1u);
  EXPECT_EQ(o.ciso()->AheadWorkerCount(), 4u);
  EXPECT_EQ(o.ciso()->AheadSlotCount(), 4u * kCisoAheadSlotsPerWorker);
  EXPECT_TRUE(cisotest::ReadsAs(o.reader.get(), 2048, 4096, want));
  EXPECT_EQ(o.ciso()->BlocksReadAhead(), 3u);
}

// The blocks of 2048 bytes of `image` that a container stores: blocks of zeros store nothing.
uint64_t StoredBlocks(const Bytes& image) {
  uint64_t stored = 0;
  for (size_t b = 0; b * 2048 < image.size(); ++b) {
    const size_t end = std::min(image.size(), (b + 1) * 2048);
    bool zero = true;
    for (size_t i = b * 2048; i < end && zero; ++i) zero = image[i] == 0;
    if (!zero) ++stored;
  }
  return stored;
}

// The decode counter counts each block whose stored bytes were made into image bytes, by a read
// or by read-ahead: a forward read of every block decodes each stored block once (zero blocks
// store nothing), with and without read-ahead, and a read the cache serves decodes nothing.
TEST(ReadAheadTest, CountsEachDecode) {
  const Case c = {"", 3, 2, 2048, {}};
  const Container k = Make(c);
  const std::string dir = testenv::NewTempDir("ciso-ahead-count");
  WriteParts(dir, "c.bin", k.parts);
  const uint64_t stored = StoredBlocks(k.image);
  ASSERT_GE(stored, 12u);
  for (const uint32_t threads : {1u, 4u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    Opened o = ProbeAndOpen(testenv::Native(dir + "/c.bin"));
    ASSERT_EQ(o.open, 0u);
    o.ciso()->SetReadAheadThreads(threads);
    EXPECT_EQ(o.ciso()->BlocksDecoded(), 0u);
    Bytes buf(2048);
    for (uint64_t b = 0; b < 24; ++b) EXPECT_EQ(o.reader->Read(b * 2048, buf.data(), 2048), 0u);
    EXPECT_EQ(o.ciso()->BlocksDecoded(), stored);
    for (uint64_t b = 20; b < 24; ++b) EXPECT_EQ(o.reader->Read(b * 2048, buf.data(), 2048), 0u);
    ImageContainerInfo info;
    ASSERT_TRUE(o.reader->DescribeContainer(&info));
    EXPECT_EQ(info.info.blocksDecoded, stored);
  }
}

// Reads that skip ahead and come back, as the walk of a disc's directories does, decode no block
// twice: the blocks read ahead and passed over, and those a new window leaves behind, wait in
// the cache, and read-ahead passes over the blocks the cache holds. The bytes are the same as
// without read-ahead.
TEST(ReadAheadTest, SkippingAheadAndComingBackDecodesNoBlockTwice) {
  const Case c = {"", 3, 2, 2048, {}};
  const Container k = Make(c);
  const Bytes expected = cisotest::Expected(k);
  const std::string dir = testenv::NewTempDir("ciso-ahead-back");
  WriteParts(dir, "b.bin", k.parts);
  std::vector<uint64_t> order;
  for (uint64_t b = 0; b < 4; ++b) order.push_back(b);
  for (uint64_t b = 16; b < 24; ++b) order.push_back(b);
  for (uint64_t b = 4; b < 16; ++b) order.push_back(b);
  for (uint64_t b = 0; b < 24; ++b) order.push_back(b);
  uint64_t decodes[2] = {};
  for (const uint32_t threads : {1u, 4u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    Opened o = ProbeAndOpen(testenv::Native(dir + "/b.bin"));
    ASSERT_EQ(o.open, 0u);
    o.ciso()->SetReadAheadThreads(threads);
    for (const uint64_t b : order)
      EXPECT_TRUE(cisotest::ReadsAs(o.reader.get(), b * 2048, 2048, expected));
    decodes[threads == 1 ? 0 : 1] = o.ciso()->BlocksDecoded();
    if (threads != 1) {
      EXPECT_GT(o.ciso()->BlocksReadAhead(), 0u);
    }
  }
  EXPECT_EQ(decodes[0], StoredBlocks(k.image));
  EXPECT_EQ(decodes[1], decodes[0]);
}

// A container in three parts whose cuts fall inside blocks: the workers read a block that spans
// two parts from both, and every read gives what it gives without read-ahead.
TEST(ReadAheadTest, BlocksSpanningParts) {
  for (const auto& [method, hash] : {std::pair<uint8_t, uint8_t>{3, 2}, {1, 1}, {0, 2}, {3, 0}}) {
    SCOPED_TRACE(std::to_string(method) + "/" + std::to_string(hash));
    Container k;
    k.method = method;
    k.hashType = hash;
    k.image = cisofix::SampleImage(30 * 2048 - 300, 33);
    cisofix::Build(k);
    // Cuts 32 bytes past a multiple of 2048: never where a stored block starts.
    const uint64_t third = cisofix::Align32(k.tablesStart / 3) / 2048 * 2048 + 32;
    k.splits = {third, 2 * third};
    cisofix::Build(k);
    const Bytes want = cisotest::Expected(k);
    const std::string dir = testenv::NewTempDir("ciso-ahead-span");
    WriteParts(dir, "p.bin", k.parts);
    const std::string path = testenv::Native(dir + "/p.bin");
    const uint64_t size = k.image.size();
    for (const Script& script : {Forward(size, 2500, true), CheckThenRead(size),
                                 ForwardWithBackJumps(size, 2048)}) {
      Opened single = ProbeAndOpen(path);
      Opened ahead = ProbeAndOpen(path);
      ASSERT_EQ(single.open, 0u);
      ASSERT_EQ(ahead.open, 0u);
      single.ciso()->SetReadAheadThreads(1);
      ahead.ciso()->SetReadAheadThreads(2);
      const std::vector<Outcome> a = Play(single.reader.get(), script);
      const std::vector<Outcome> b = Play(ahead.reader.get(), script);
      for (size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(a[i].rc, kErrorSuccess);
        EXPECT_EQ(b[i].rc, kErrorSuccess) << b[i].detail;
        EXPECT_EQ(a[i].bytes, b[i].bytes);
        const Step& st = script[i];
        for (uint32_t j = 0; j < b[i].bytes.size() && st.offset + j < want.size(); j += 61) {
          ASSERT_EQ(b[i].bytes[j], want[st.offset + j]) << "at " << st.offset + j;
        }
      }
      if (method != 0 || hash != 0) {
        EXPECT_GT(ahead.ciso()->BlocksReadAhead(), 0u);
      }
      EXPECT_EQ(ahead.ciso()->AheadSlotCount(), 4u);
    }
  }
}

// With the middle part missing, the blocks stored in it fail with 38 when read, the same way
// with and without read-ahead, and the blocks around it read back.
TEST(ReadAheadTest, MissingPart) {
  for (const auto& [method, hash] : {std::pair<uint8_t, uint8_t>{3, 1}, {1, 2}, {0, 2}, {3, 0}}) {
    SCOPED_TRACE(std::to_string(method) + "/" + std::to_string(hash));
    Container k;
    k.method = method;
    k.hashType = hash;
    k.image = cisofix::SampleImage(30 * 2048, 21);
    cisofix::Build(k);
    const uint64_t third = cisofix::Align32(k.tablesStart / 3);
    k.splits = {third, 2 * third};
    cisofix::Build(k);
    const std::string dir = testenv::NewTempDir("ciso-ahead-missing");
    cisofix::WriteFile(testenv::Native(dir + "/m.bin"), k.parts[0]);
    cisofix::WriteFile(testenv::Native(dir + "/m.bin.002"), k.parts[2]);
    const std::string path = testenv::Native(dir + "/m.bin");
    const Script scripts[] = {Forward(k.image.size(), 2500, true),
                              Forward(k.image.size(), 4096, false),
                              ForwardWithBackJumps(k.image.size(), 2048)};
    for (const Script& script : scripts) {
      Opened single = ProbeAndOpen(path);
      Opened ahead = ProbeAndOpen(path);
      ASSERT_EQ(single.open, 0u);
      ASSERT_EQ(ahead.open, 0u);
      single.ciso()->SetReadAheadThreads(1);
      ahead.ciso()->SetReadAheadThreads(5);
      const std::vector<Outcome> a = Play(single.reader.get(), script);
      const std::vector<Outcome> b = Play(ahead.reader.get(), script);
      size_t missing = 0;
      for (size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(a[i].rc, b[i].rc);
        EXPECT_EQ(a[i].detail, b[i].detail);
        EXPECT_EQ(a[i].bytes, b[i].bytes);
        if (a[i].rc == kErrorHandleEof) ++missing;
      }
      EXPECT_GT(missing, 0u);
      EXPECT_EQ(a.front().rc, kErrorSuccess);
      EXPECT_EQ(a.back().rc, kErrorSuccess);
    }
  }
}

// A block that failed in the ring reaches the read that needs it whole, though a worker checked it
// or the reading thread read it long before: its number and its words, naming the block and, for
// a part cut short, the part, as the same read without read-ahead gives them.
TEST(ReadAheadTest, AFailureInTheRingReachesTheReadWhole) {
  const struct {
    const char* name;
    uint8_t method;
    uint8_t hash;
    bool cutPart;  // part 1 loses its last 64 bytes after the open; else block 7 is damaged
    const char* says;
  } cases[] = {
      {"crc32 on a worker", 3, 1, false,
       "^block 7 at image offset 14336 failed its CRC-32 check: expected [0-9a-f]{8}, found "
       "[0-9a-f]{8}$"},
      {"sha256 on a worker", 1, 2, false,
       "^block 7 at image offset 14336 failed its SHA-256 check: expected [0-9a-f]{64}, found "
       "[0-9a-f]{64}$"},
      {"part cut short", 3, 1, true,
       "^block \\d+ at image offset \\d+: part 1 'r\\.bin\\.001' is truncated: \\d+ of \\d+ "
       "bytes$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Container k;
    k.method = c.method;
    k.hashType = c.hash;
    k.image = cisofix::SampleImage(30 * 2048, 5);
    if (!c.cutPart) k.damagedBlocks = {7};
    cisofix::Build(k);
    if (c.cutPart) {
      const uint64_t third = cisofix::Align32(k.tablesStart / 3);
      k.splits = {third, 2 * third};
      cisofix::Build(k);
    }
    const std::string dir = testenv::NewTempDir("ciso-ahead-whole");
    WriteParts(dir, "r.bin", k.parts);
    const std::string path = testenv::Native(dir + "/r.bin");
    Opened single = ProbeAndOpen(path);
    Opened ahead = ProbeAndOpen(path);
    ASSERT_EQ(single.open, 0u);
    ASSERT_EQ(ahead.open, 0u);
    single.ciso()->SetReadAheadThreads(1);
    ahead.ciso()->SetReadAheadThreads(4);
    if (c.cutPart) {
      single.reader->CloseFiles();
      ahead.reader->CloseFiles();
      Bytes cut = k.parts[1];
      cut.resize(cut.size() - 64);
      cisofix::WriteFile(testenv::Native(dir + "/r.bin.001"), cut);
    }
    // Forward, block by block, to the first failure.
    Bytes a(2048), b(2048);
    Status without, with;
    uint64_t takenByFailure = 0;
    for (uint64_t at = 0; at < k.image.size() && with.ok(); at += 2048) {
      without = single.reader->Read(at, a.data(), 2048);
      const uint64_t before = ahead.ciso()->BlocksReadAhead();
      with = ahead.reader->Read(at, b.data(), 2048);
      takenByFailure = ahead.ciso()->BlocksReadAhead() - before;
      ASSERT_EQ(without.code(), with.code()) << "at " << at;
    }
    ASSERT_FALSE(with.ok());
    // The failing block came out of the ring, not loaded again on the reading thread.
    EXPECT_EQ(takenByFailure, 1u);
    EXPECT_EQ(with.words(), without.words());
    EXPECT_TRUE(std::regex_search(with.words(), std::regex(c.says))) << with;
    EXPECT_EQ(with.code(), c.cutPart ? uint32_t{kErrorHandleEof} : uint32_t{kErrorBadFormat});
  }
}

// A reader destroyed while its workers decode, and one whose thread count changes between reads:
// nothing hangs, nothing leaks, the bytes stay right.
TEST(ReadAheadTest, StopsCleanly) {
  const Case c = {"", 3, 2, 32768, {}};
  const Container k = Make(c);
  const Bytes want = cisotest::Expected(k);
  const std::string dir = testenv::NewTempDir("ciso-ahead-stop");
  WriteParts(dir, "s.bin", k.parts);
  const std::string path = testenv::Native(dir + "/s.bin");
  for (int reads = 2; reads < 6; ++reads) {
    Opened o = ProbeAndOpen(path);
    ASSERT_EQ(o.open, 0u);
    o.ciso()->SetReadAheadThreads(8);
    for (int b = 0; b < reads; ++b) {
      EXPECT_TRUE(cisotest::ReadsAs(o.reader.get(), b * 32768ull, 32768, want));
    }
  }
  Opened o = ProbeAndOpen(path);
  ASSERT_EQ(o.open, 0u);
  const uint32_t counts[] = {4, 1, 0, 2, 64};
  for (uint64_t b = 0; b < 24; ++b) {
    if (b % 4 == 0) o.ciso()->SetReadAheadThreads(counts[(b / 4) % 5]);
    EXPECT_TRUE(cisotest::ReadsAs(o.reader.get(), b * 32768, 32768, want)) << b;
  }
}

}  // namespace
