// The writer's features one by one: identifiers, block kinds, LZMA settings, patches, extension
// records, hosts, splitting, refusals and clean-up after failure.
#include "pack/ciso_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/pool.h"
#include "base/process_info.h"
#include "base/status.h"
#include "image/ciso_reader.h"
#include "pack/ciso_block_encoder.h"
#include "pack/ciso_host.h"
#include "pack/pack_fixtures.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using packtest::Bytes;

// Assembles the value with the lowest byte first, so the result doesn't depend on the machine's
// own byte order: 40 00 00 00 gives 64. Nothing checks the range; at + 4 must not exceed the size
// of b.
uint32_t Get32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
// The low half comes first, and eight bytes must be present from at on.
uint64_t Get64(const Bytes& b, size_t at) {
  return Get32(b, at) | static_cast<uint64_t>(Get32(b, at + 4)) << 32;
}

class Writer : public testing::Test {
 protected:
  void SetUp() override { dir_ = testenv::NewTempDir("pack"); }
  std::string Path(const std::string& name) { return testenv::Native(dir_ + "/" + name); }

  Status Pack(const CisoWriterOptions& o, const Bytes& image, const std::string& out,
              CisoWriteSummary* summary = nullptr) {
    packtest::MemorySource source(&image);
    return CisoWriter(o).Write(&source, packtest::U16(out).c_str(), summary);
  }

  // Opens the container and reads the whole image back.
  void ExpectReadsBack(const std::string& out, const Bytes& expected, CisoInfo* info = nullptr) {
    IsoReader* raw = nullptr;
    Status err = packtest::OpenContainer(out, &raw);
    std::unique_ptr<IsoReader> reader(raw);
    ASSERT_EQ(err, 0u) << out;
    if (info != nullptr) static_cast<CisoReader*>(raw)->GetInfo(info);
    ASSERT_EQ(reader->Size(), expected.size());
    Bytes back;
    ASSERT_EQ(packtest::ReadAll(reader.get(), &back), 0u);
    EXPECT_TRUE(back == expected);
  }

  // The temporary files the writer left in the folder (none, once a pack has ended).
  std::vector<std::string> Temporaries() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().u8string();
      if (name.find(".korvo-") != std::string::npos) names.push_back(name);
    }
    return names;
  }

  std::string dir_;
};

// ---- Identifiers ------------------------------------------------------------------------------

TEST_F(Writer, DeterministicOutputDependsOnlyOnInputAndSettings) {
  const Bytes image = packtest::MakeImage(300000, 9000, 7);
  const Bytes exe = packtest::MakeExecutable(false, 0x600, false);
  const std::string exePath = Path("host.exe");
  packtest::Spit(exePath, exe);
  const std::u16string exe16 = packtest::U16(exePath);
  const uint8_t patch[] = {1, 2, 3};
  const CisoPackPatch patches[] = {{4000, patch, sizeof(patch)}};
  const uint8_t payload[] = {'x', 'y'};
  const CisoPackExtension extensions[] = {{7, payload, sizeof(payload)}};

  CisoWriterOptions o;
  o.blockSize = 4096;
  o.host = CisoPackHost::kExecutable;
  // The options hold bare pointers to the host path, the patches and the extensions. Those locals
  // have to stay alive and unchanged through every Pack call that uses o.
  o.hostPath = exe16.c_str();
  o.patches = patches;
  o.patchCount = 1;
  o.extensions = extensions;
  o.extensionCount = 1;
  o.splitSize = 60000;
  o.deterministic = true;

  // Several workers finish blocks in varying order; one worker does them in sequence.
  std::vector<std::vector<Bytes>> runs;
  for (uint32_t threads : {4u, 4u, 1u}) {
    o.threads = threads;
    const std::string out = Path("det" + std::to_string(runs.size()) + ".exe");
    CisoWriteSummary summary;
    ASSERT_EQ(Pack(o, image, out, &summary), 0u);
    ASSERT_GE(summary.partCount, 2u);
    EXPECT_EQ(summary.threads, threads);
    std::vector<Bytes> files = {packtest::Slurp(out)};
    // The fixed ".00" fits indexes 1 to 9. That is enough here, because parts of 60000 bytes hold
    // a 300000 byte image in far fewer than ten files.
    for (uint32_t i = 1; i < summary.partCount; ++i) {
      files.push_back(packtest::Slurp(out + ".00" + std::to_string(i)));
    }
    runs.push_back(files);
  }
  // Comparing the nested vectors checks the number of parts, the size of each and all their bytes
  // in one go. The first pair has equal thread counts, the second sets four workers against one.
  EXPECT_TRUE(runs[0] == runs[1]);
  EXPECT_TRUE(runs[0] == runs[2]);
  // The patch covers bytes 4000 to 4002 of the image. The reader must return the patched bytes, so
  // the expectation is a changed copy and image itself stays as the input for the later runs.
  Bytes patched = image;
  std::memcpy(&patched[4000], patch, sizeof(patch));
  ExpectReadsBack(Path("det0.exe"), patched);

  // Without it, two runs differ in their identifiers (and read back all the same).
  o.deterministic = false;
  CisoWriteSummary a, b;
  ASSERT_EQ(Pack(o, image, Path("rnd0.exe"), &a), 0u);
  ASSERT_EQ(Pack(o, image, Path("rnd1.exe"), &b), 0u);
  EXPECT_NE(std::memcmp(a.imageId, b.imageId, 16), 0);
  EXPECT_NE(std::memcmp(a.partSetId, b.partSetId, 16), 0);
  ExpectReadsBack(Path("rnd1.exe"), patched);
}

// Packs one name again and again with different split sizes and follows which of the earlier files
// disappear. A file goes when both its name and its part header mark it as a leftover of this
// output; a match in one of the two isn't enough.
TEST_F(Writer, RepackIntoFewerPartsDeletesOnlyTheStaleParts) {
  const Bytes image = packtest::MakeImage(200000, 5000, 3);
  CisoWriterOptions o;
  o.blockSize = 8192;
  o.method = 0;
  o.splitSize = 30000;
  CisoWriteSummary first;
  ASSERT_EQ(Pack(o, image, Path("c"), &first), 0u);
  // Six parts mean that index 5 exists. The pack to "other" uses the same image and settings, so
  // other.005, which is copied below, exists too.
  ASSERT_GE(first.partCount, 6u);
  // Another container's part under a name of that pattern, and files that only look like parts.
  ASSERT_EQ(Pack(o, image, Path("other")), 0u);
  // This is a well-formed part, so the copies made from it below can't be spared merely for having
  // unreadable contents; it is their names that must protect them.
  const Bytes part = packtest::Slurp(Path("other.005"));
  Bytes wrongIndex = packtest::Slurp(Path("c.004"));
  packtest::Spit(Path("c.0005"), part);  // not how the writer names part 5
  packtest::Spit(Path("c.5"), part);     // nor this
  packtest::Spit(Path("c.005.bak"), part);
  packtest::Spit(Path("c.notes"), part);
  packtest::Spit(Path("c.020"), wrongIndex);        // a part header of index 4 under the name of 20
  packtest::Spit(Path("c.021"), Bytes(200, 0x11));  // no part header at all
  const std::vector<std::string> untouched = {"other.005", "c.0005", "c.5",  "c.005.bak",
                                              "c.notes",   "c.020",  "c.021"};

  // The stored image of about 200000 bytes now needs two parts, indexes 0 and 1.
  o.splitSize = 140000;
  CisoWriteSummary second;
  ASSERT_EQ(Pack(o, image, Path("c"), &second), 0u);
  ASSERT_EQ(second.partCount, 2u);
  // Indexes 2 up to first.partCount - 1 are left over. If the first pack made 7 parts, these are
  // .002 to .006, which is 7 - 2 = 5 files.
  EXPECT_EQ(second.staleParts, first.partCount - 2);
  EXPECT_TRUE(packtest::Exists(Path("c.001")));
  for (uint32_t i = 2; i < first.partCount; ++i) {
    EXPECT_FALSE(packtest::Exists(Path("c.00" + std::to_string(i)))) << i;
  }
  for (const std::string& name : untouched) EXPECT_TRUE(packtest::Exists(Path(name))) << name;
  CisoInfo info{};
  ExpectReadsBack(Path("c"), image, &info);
  EXPECT_EQ(info.partCount, 2u);

  // Into one part: every other part goes, the first one of the new pack stays.
  o.splitSize = 0;
  CisoWriteSummary single;
  ASSERT_EQ(Pack(o, image, Path("c"), &single), 0u);
  EXPECT_EQ(single.staleParts, 1u);
  EXPECT_FALSE(packtest::Exists(Path("c.001")));
  for (const std::string& name : untouched) EXPECT_TRUE(packtest::Exists(Path(name))) << name;
  ExpectReadsBack(Path("c"), image);

  // A stale part that is itself the image being packed stays.
  o.splitSize = 30000;
  // Brings back the split layout of the first pack, with the same number of parts, so that c.003
  // exists again and can serve as the input.
  ASSERT_EQ(Pack(o, image, Path("c")), 0u);
  const Bytes third = packtest::Slurp(Path("c.003"));
  CisoImageSource* raw = nullptr;
  ASSERT_EQ(OpenCisoFileSource(packtest::U16(Path("c.003")).c_str(), &raw), 0u);
  std::unique_ptr<CisoImageSource> source(raw);
  // Writing to one part would make every numbered part stale, including the one that is being read
  // as the image.
  o.splitSize = 0;
  CisoWriteSummary fromPart;
  ASSERT_EQ(CisoWriter(o).Write(source.get(), packtest::U16(Path("c")).c_str(), &fromPart), 0u);
  // The source is given up before its file is read again for the comparison.
  source.reset();
  // With n parts from the split pack, the indexes 1 to n - 1 are stale, and c.003 is spared: n - 1
  // - 1 = n - 2.
  EXPECT_EQ(fromPart.staleParts, first.partCount - 2);
  EXPECT_TRUE(packtest::Slurp(Path("c.003")) == third);
  EXPECT_FALSE(packtest::Exists(Path("c.002")));
  ExpectReadsBack(Path("c"), third);
}

// ---- Blocks -----------------------------------------------------------------------------------

TEST_F(Writer, BlocksAreStoredZeroRawOrCompressed) {
  const Bytes image = packtest::MakeImage(200 * 2048 + 5, 6 * 2048, 11);
  struct Row {
    uint8_t method;
    uint8_t level;
    bool compressed;  // some blocks shrink
    bool zero;        // all-zero blocks are left out
  };
  const Row rows[] = {
      {0, 6, true, true},   // stored: raw blocks, zero ones left out, the 5-byte last block
                            // a deflate stream
      {1, 0, false, true},  // deflate level 0 never shrinks a block
      {1, 9, true, true},  {3, 0, true, true}, {3, 9, true, true},
      {4, 0, true, true},  {4, 9, true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.method) + "/" + std::to_string(r.level));
    CisoWriterOptions o;
    o.blockSize = 2048;
    o.method = r.method;
    o.level = r.level;
    o.hashType = 1;
    const std::string out = Path("k" + std::to_string(r.method) + std::to_string(r.level));
    CisoWriteSummary s;
    ASSERT_EQ(Pack(o, image, out, &s), 0u);
    EXPECT_EQ(s.blockCount, 201u);
    EXPECT_EQ(s.zeroBlocks + s.rawBlocks + s.compressedBlocks, s.blockCount);
    EXPECT_EQ(s.compressedBlocks != 0, r.compressed);
    EXPECT_EQ(s.zeroBlocks != 0, r.zero);
    EXPECT_NE(s.rawBlocks, 0u);  // the random runs
    ExpectReadsBack(out, image);
  }
}

TEST_F(Writer, StoredContainersLeaveOutZeroBlocks) {
  // 20 blocks of 2048 bytes, none of them zero; then with blocks 3, 4 and 17 zero, and then with
  // a last block that is short and zero (its padding is zero too).
  Bytes full(20 * 2048, 0x5A);
  Bytes holes = full;
  for (size_t b : {3, 4, 17})
    std::fill(holes.begin() + b * 2048, holes.begin() + (b + 1) * 2048, 0);
  Bytes tail(19 * 2048 + 100, 0x5A);
  std::fill(tail.begin() + 19 * 2048, tail.end(), 0);
  struct Row {
    const char* name;
    const Bytes* image;
    uint64_t zeroBlocks;
    uint8_t method;  // as the trailer names it
  };
  // Leaving out blocks needs a size table, and a stored container that has one is named method 1
  // in its trailer. That is why the rows with zero blocks expect 1 although o.method is 0
  // throughout.
  const Row rows[] = {{"full", &full, 0, 0}, {"holes", &holes, 3, 1}, {"tail", &tail, 1, 1}};
  for (const Row& r : rows) {
    for (uint8_t hash : {0, 1, 2}) {
      SCOPED_TRACE(std::string(r.name) + " hash " + std::to_string(hash));
      CisoWriterOptions o;
      o.blockSize = 2048;
      o.method = 0;
      o.hashType = hash;
      const std::string out = Path(std::string("s-") + r.name + std::to_string(hash));
      CisoWriteSummary s;
      ASSERT_EQ(Pack(o, *r.image, out, &s), 0u);
      EXPECT_EQ(s.zeroBlocks, r.zeroBlocks);
      EXPECT_EQ(s.compressedBlocks, 0u);
      // The stream: the stored blocks, the hash table, and the size table only with zero blocks.
      const uint64_t hashTable = hash == 0 ? 0 : (20 * (hash == 1 ? 4 : 32) + 31) / 32 * 32;
      // Both tables are rounded up to a multiple of 32. For 20 blocks, four-byte entries take 80
      // bytes and become 96, while 32-byte hashes take 640 and stay 640.
      const uint64_t sizeTable = r.zeroBlocks != 0 ? (20 * 4 + 31) / 32 * 32 : 0;
      // For "holes" with hash 1 this is 17 * 2048 + 96 + 96 = 35008. In "tail" the short block is
      // the one left out, so the blocks that remain are all full and the same formula holds.
      EXPECT_EQ(s.logicalLength, (20 - r.zeroBlocks) * 2048 + hashTable + sizeTable);
      CisoInfo info{};
      ExpectReadsBack(out, *r.image, &info);
      EXPECT_EQ(info.method, r.method);
    }
  }
}

TEST_F(Writer, StoredShortLastBlockCostsItsBytesNotAWholeBlock) {
  // Noise, so that nothing but the padding could shrink. A short last block is kept as a deflate
  // stream (stored deflate blocks of its bytes, the padding compressed) when that is smaller
  // than a whole block; one that is nearly whole stays raw.
  struct Row {
    const char* name;
    uint32_t blockSize;
    size_t imageSize;
    bool deflated;  // the last block is a deflate stream (and the trailer names deflate)
  };
  const Row rows[] = {
      {"358 KB in a 4 MiB block", 4u << 20, 358000, true},
      {"two blocks and 1 byte", 65536, 2 * 65536 + 1, true},
      {"last block 64 bytes short", 65536, 3 * 65536 - 64, true},
      {"last block 16 bytes short", 65536, 3 * 65536 - 16, false},
      {"whole blocks", 65536, 2 * 65536, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Bytes image(r.imageSize);
    uint32_t x = 3;
    for (uint8_t& b : image) {
      x = x * 1103515245u + 12345u;
      b = static_cast<uint8_t>(x >> 23);
    }
    CisoWriterOptions o;
    o.blockSize = r.blockSize;
    o.method = 0;
    o.hashType = 1;
    const std::string out = Path("short");
    CisoWriteSummary s;
    ASSERT_EQ(Pack(o, image, out, &s), 0u);
    EXPECT_EQ(s.compressedBlocks, r.deflated ? 1u : 0u);
    const uint64_t blocks = (r.imageSize + r.blockSize - 1) / r.blockSize;
    const uint64_t tables = (blocks * 4 + 31) / 32 * 32 * (r.deflated ? 2 : 1);
    if (r.deflated) {
      // Five bytes per stored deflate block of up to 64 KiB, and the padding shrunk about 250
      // times.
      EXPECT_LE(s.logicalLength, r.imageSize + tables + r.blockSize / 200);
    } else {
      EXPECT_EQ(s.logicalLength, blocks * r.blockSize + tables);
    }
    CisoInfo info{};
    ExpectReadsBack(out, image, &info);
    EXPECT_EQ(info.method, r.deflated ? 1u : 0u);
    std::remove(out.c_str());
  }
}

TEST_F(Writer, BlocksThatBarelyShrinkAreStoredRaw) {
  // Noise with a run of zeros at the start of each block: the run is what compression saves.
  constexpr uint32_t kBlock = 32768;
  const size_t zeros[] = {kBlock / 100, kBlock / 10, kBlock / 100, kBlock / 10};
  Bytes image(sizeof(zeros) / sizeof(zeros[0]) * kBlock);
  uint32_t x = 99;
  for (size_t i = 0; i < image.size(); ++i) {
    x = x * 1103515245u + 12345u;
    image[i] = static_cast<uint8_t>(x >> 23);
  }
  for (size_t b = 0; b < 4; ++b) std::fill_n(image.begin() + b * kBlock, zeros[b], 0);
  for (uint8_t method : {1, 3, 4}) {
    SCOPED_TRACE(method);
    CisoWriterOptions o;
    o.blockSize = kBlock;
    o.method = method;
    const std::string out = Path("barely" + std::to_string(method));
    CisoWriteSummary s;
    ASSERT_EQ(Pack(o, image, out, &s), 0u);
    EXPECT_EQ(s.rawBlocks, 2u);  // 1 % saved
    EXPECT_EQ(s.compressedBlocks, 2u);
    ExpectReadsBack(out, image);
  }
}

TEST_F(Writer, LzmaPropertiesAndEndMarker) {
  const Bytes image = packtest::MakeImage(150000, 20000, 5);
  struct Row {
    uint8_t lc, lp, pb;
    bool endMarker;
  };
  // The rows cover the usual settings with and without the end marker, a set with lc at 0, and the
  // largest value of each property. The output name is made of lc and the marker, and these differ
  // from row to row.
  const Row rows[] = {{3, 0, 2, false}, {3, 0, 2, true}, {0, 2, 0, true}, {8, 4, 4, false}};
  for (const Row& r : rows) {
    CisoWriterOptions o;
    o.blockSize = 32768;
    o.lzmaLc = r.lc;
    o.lzmaLp = r.lp;
    o.lzmaPb = r.pb;
    o.lzmaEndMarker = r.endMarker;
    const std::string out = Path("l" + std::to_string(r.lc) + std::to_string(r.endMarker));
    ASSERT_EQ(Pack(o, image, out), 0u);
    CisoInfo info{};
    ExpectReadsBack(out, image, &info);
    // The three properties are packed into one byte. 3, 0, 2 gives 3 + 9 * (0 + 5 * 2) = 93, and
    // the maximum 8, 4, 4 gives 8 + 9 * (4 + 20) = 224, which still fits.
    EXPECT_EQ(info.lzmaProperties, r.lc + 9 * (r.lp + 5 * r.pb));
  }
}

TEST_F(Writer, Lzma2DictionaryByteCoversTheBlock) {
  // (2 | b & 1) << (b / 2 + 11) is the dictionary of byte b; the smallest is 4 KiB.
  struct Row {
    uint32_t blockSize;
    uint8_t byte;
  };
  const Row rows[] = {{2048, 0},  {4096, 0},  {6144, 1},    {32768, 6},
                      {65536, 8}, {65568, 9}, {262144, 12}, {4u << 20, 20}};
  for (const Row& r : rows) EXPECT_EQ(CisoLzma2DictionaryByte(r.blockSize), r.byte) << r.blockSize;
}

TEST_F(Writer, Lzma2RawChunksAreGuardedByTheBlockHash) {
  // One 256 KiB block: 128 KiB of noise, which LZMA2 keeps as raw chunks (their bytes appear in
  // the container as they are), then text that shrinks. A flipped byte in a raw chunk still
  // decodes; only the block hash catches it.
  constexpr uint32_t kBlock = 262144;
  Bytes image(kBlock);
  uint32_t x = 7;
  for (size_t i = 0; i < kBlock / 2; ++i) {
    x = x * 1103515245u + 12345u;
    image[i] = static_cast<uint8_t>(x >> 23);
  }
  for (size_t i = kBlock / 2; i < kBlock; ++i) image[i] = static_cast<uint8_t>("lzma2 "[i % 6]);
  for (uint8_t hash : {1, 2}) {
    SCOPED_TRACE(int(hash));
    CisoWriterOptions o;
    o.blockSize = kBlock;
    o.method = 4;
    o.hashType = hash;
    const std::string out = Path("raw-chunk" + std::to_string(hash));
    CisoWriteSummary s;
    ASSERT_EQ(Pack(o, image, out, &s), 0u);
    EXPECT_EQ(s.compressedBlocks, 1u);
    CisoInfo info{};
    ExpectReadsBack(out, image, &info);
    EXPECT_EQ(info.method, 4u);
    EXPECT_EQ(info.lzmaProperties, 12u);

    Bytes file = packtest::Slurp(out);
    const auto at = std::search(file.begin(), file.end(), image.begin() + 70000,
                                image.begin() + 70064);
    ASSERT_NE(at, file.end()) << "no raw chunk";
    at[10] ^= 0x20;
    packtest::Spit(out, file);
    IsoReader* raw = nullptr;
    Status err = packtest::OpenContainer(out, &raw);
    std::unique_ptr<IsoReader> reader(raw);
    ASSERT_EQ(err, 0u);
    Bytes back(4096);
    const Status read = reader->Read(kBlock - 4096, back.data(), 4096);
    EXPECT_EQ(read, kErrorBadFormat);
    EXPECT_NE(read.words().find(hash == 1 ? "CRC-32 check" : "SHA-256 check"), std::string::npos)
        << read.words();
  }
}

// ---- Records and the tail ---------------------------------------------------------------------

TEST_F(Writer, PatchesApplyAndExtensionRecordsEndInALocator) {
  const Bytes image = packtest::MakeImage(100000, 7000, 9);
  const Bytes a(40, 0xA1), b(3000, 0xB2), c(1, 0xC3);
  const CisoPackPatch patches[] = {
      {0, a.data(), 40},                // at the start
      {50000, b.data(), 3000},          // across blocks
      {50100, c.data(), 1},             // a later one wins
      {image.size() - 1, c.data(), 1},  // the last byte
  };
  Bytes expected = image;
  // Copying in array order lets the later patch win where two overlap: byte 50100 first becomes
  // 0xB2, then 0xC3. The reader has to apply the records in the same order.
  for (const CisoPackPatch& p : patches) std::memcpy(&expected[p.imageOffset], p.data, p.length);
  const Bytes payload(100, 0x77);
  // The second extension has no payload and a null pointer, so its record consists of a header and
  // padding alone.
  const CisoPackExtension extensions[] = {{2, payload.data(), 100}, {9, nullptr, 0}};

  // The number picks the variant and isn't the exact count: 3 asks for splitting at 30000 bytes,
  // and two parts or more are accepted.
  for (int parts : {1, 3}) {
    SCOPED_TRACE(parts);
    CisoWriterOptions o;
    o.blockSize = 4096;
    o.hashType = parts == 1 ? 2 : 1;
    o.patches = patches;
    o.patchCount = 4;
    o.extensions = extensions;
    o.extensionCount = 2;
    o.splitSize = parts == 1 ? 0 : 30000;
    const std::string out = Path("p" + std::to_string(parts));
    CisoWriteSummary s;
    ASSERT_EQ(Pack(o, image, out, &s), 0u);
    if (parts == 3) {
      ASSERT_GE(s.partCount, 2u);
    }
    CisoInfo info{};
    ExpectReadsBack(out, expected, &info);
    EXPECT_EQ(info.patchCount, 4u);
    // Four records: 16-byte headers and data, each padded to 32.
    EXPECT_EQ(info.recordsSize, 64u + 3040u + 32u + 32u);

    // The last part ends: trailer, record of 128 bytes, record of 32, locator of 64.
    std::string last = s.partCount == 1 ? out : out + ".00" + std::to_string(s.partCount - 1);
    const Bytes f = packtest::Slurp(last);
    const size_t end = f.size();
    // The offsets below are subtracted from the unsigned end. A shorter file would make them wrap
    // round and index far outside f, so the test has to stop here.
    ASSERT_GE(end, 192u + 128 + 32 + 64);
    EXPECT_EQ(std::memcmp(&f[end - 64], "ci%x", 4), 0);
    EXPECT_EQ(Get32(f, end - 64 + 8), 64u);
    // In a record, byte 8 starts the length and byte 12 holds the type. 1 is the locator's type;
    // the first extension shows its own type, 2, at the same place below.
    EXPECT_EQ(f[end - 64 + 12], 1);
    // The locator states the length of all records after the trailer, itself included: 224 bytes.
    // Going back 224 from the end reaches the first record, and 192 more reach the trailer.
    EXPECT_EQ(Get64(f, end - 64 + 32), 128u + 32 + 64);
    const size_t trailer = end - 64 - 32 - 128 - 192;
    EXPECT_EQ(std::memcmp(&f[trailer], "ci%m", 4), 0);
    EXPECT_EQ(std::memcmp(&f[trailer + 16], &f[end - 64 + 16], 16), 0);  // image id
    // The payload of 100 bytes and its 16-byte header make 116, padded to 128. The record with no
    // payload is padded to 32.
    EXPECT_EQ(Get32(f, trailer + 192 + 8), 128u);
    EXPECT_EQ(f[trailer + 192 + 12], 2);
    EXPECT_EQ(Get32(f, trailer + 192 + 128 + 8), 32u);
  }
}

TEST_F(Writer, LocatorWithoutOtherRecords) {
  const Bytes image = packtest::MakeImage(20000, 3000, 2);
  CisoWriterOptions o;
  o.blockSize = 2048;
  // Asks for the locator although there is no extension that would bring it along. The trailer
  // then starts 64 + 192 = 256 bytes before the end.
  o.locator = true;
  ASSERT_EQ(Pack(o, image, Path("loc")), 0u);
  const Bytes f = packtest::Slurp(Path("loc"));
  EXPECT_EQ(std::memcmp(&f[f.size() - 64], "ci%x", 4), 0);
  EXPECT_EQ(std::memcmp(&f[f.size() - 256], "ci%m", 4), 0);
  ExpectReadsBack(Path("loc"), image);
}

TEST_F(Writer, LastPartMayHoldOnlyTheTrailer) {
  // Stored, unhashed: the stream is exactly the 10 blocks, which fill the first part to the byte.
  const Bytes image = packtest::MakeImage(10 * 2048, 2048, 4);
  CisoWriterOptions o;
  o.blockSize = 2048;
  o.method = 0;
  o.hashType = 0;
  // 96 bytes of part header plus 20480 of blocks. The test needs an image without zero blocks:
  // leaving one out would shorten the stream, and the trailer would then fit into the first part.
  o.splitSize = 96 + 10 * 2048;
  CisoWriteSummary s;
  ASSERT_EQ(Pack(o, image, Path("t"), &s), 0u);
  ASSERT_EQ(s.partCount, 2u);
  EXPECT_EQ(packtest::Slurp(Path("t")).size(), o.splitSize);
  // The second part carries no stream bytes at all, just its header and the 192-byte trailer, and
  // the reader must still accept it.
  EXPECT_EQ(packtest::Slurp(Path("t.001")).size(), 96u + 192u);
  ExpectReadsBack(Path("t"), image);
}

// ---- Hosts ------------------------------------------------------------------------------------

TEST_F(Writer, ExecutableHostKeepsItsSectionsAndDropsWhatFollowed) {
  for (bool plus : {false, true}) {
    SCOPED_TRACE(plus);
    const Bytes exe = packtest::MakeExecutable(plus, 0x5F4, true);
    const std::string exePath = Path(plus ? "h64.exe" : "h32.exe");
    packtest::Spit(exePath, exe);
    const std::u16string exe16 = packtest::U16(exePath);
    const Bytes image = packtest::MakeImage(50000, 4000, 6);
    CisoWriterOptions o;
    o.blockSize = 2048;
    o.host = CisoPackHost::kExecutable;
    o.hostPath = exe16.c_str();
    const std::string out = Path(plus ? "o64.exe" : "o32.exe");
    ASSERT_EQ(Pack(o, image, out), 0u);

    const Bytes f = packtest::Slurp(out);
    Bytes head(f.begin(), f.begin() + 0x5F4);
    // The expected head is the host as it was, with the fields below cleared; any other changed
    // byte makes the comparison fail.
    Bytes want(exe.begin(), exe.begin() + 0x5F4);
    // Symbol table, certificate table and checksum no longer point anywhere.
    for (uint32_t at :
         {packtest::PeLayout::kSymbolTable, packtest::PeLayout::kSymbolTable + 4,
          packtest::CertificateDirectoryOffset(plus),
          packtest::CertificateDirectoryOffset(plus) + 4, packtest::ChecksumOffset()}) {
      // Makes sure the field was set in the input, since otherwise the check that the writer
      // clears it would pass without proving anything.
      EXPECT_NE(Get32(want, at), 0u);
      std::memset(&want[at], 0, 4);
    }
    EXPECT_TRUE(head == want);
    // The host ends at 0x5F4 and the container starts at the next multiple of 32, 0x600, which
    // leaves 12 bytes of zero padding.
    for (size_t i = 0x5F4; i < 0x600; ++i) EXPECT_EQ(f[i], 0) << i;
    EXPECT_EQ(std::memcmp(&f[0x600], "ci%p", 4), 0);

    CisoHostRegion region{};
    // The region is found from the bytes in memory; no valid file handle is passed. Its start is
    // where the host's own bytes end, before the padding, and an end of 0 goes with the
    // certificate entry having been cleared.
    ASSERT_EQ(LocateHostRegion(kInvalidFile, f.data(), f.size(), &region), 0u);
    EXPECT_EQ(region.kind, kCisoHostExecutable);
    EXPECT_EQ(region.start, 0x5F4u);
    EXPECT_EQ(region.end, 0u);
    ExpectReadsBack(out, image);
  }
}

TEST_F(Writer, CabinetStubIsAnEmptyCabinetTheLocatorAccepts) {
  uint8_t stub[kCisoCabinetStubSize];
  BuildCisoCabinetStub(stub);
  EXPECT_EQ(std::memcmp(stub, "MSCF", 4), 0);
  EXPECT_EQ(std::memcmp(stub + 176, "cabstub1", 8), 0);
  CisoHostRegion region{};
  ASSERT_EQ(LocateHostRegion(kInvalidFile, stub, sizeof(stub), &region), 0u);
  EXPECT_EQ(region.kind, kCisoHostCabinet);
  // The stub's 192 bytes are already a multiple of 32, so a container can follow directly, without
  // padding.
  EXPECT_EQ(region.start, 192u);
  EXPECT_EQ(region.end, 0u);
  EXPECT_EQ(region.secondary, 0u);
}

TEST_F(Writer, ExecutablesNoReaderWouldFindAContainerInAreRefused) {
  struct Row {
    const char* what;
    uint32_t offset;  // relative to the PE header when `inPe`
    bool inPe;
    uint32_t value;
    int width;
  };
  // The optional header follows the 4-byte signature and the 20-byte file header. In PE32 it is
  // 224 bytes long, so the section headers, 40 bytes each, start at 24 + 224; adding another 40
  // picks the second section.
  const uint32_t opt = 24;
  const Row rows[] = {
      {"no MZ", 0, false, 0x5A4E, 2},
      {"PE offset not a multiple of 4", 60, false, 0x82, 4},
      {"PE offset past the end", 60, false, 0x100000, 4},
      {"no PE signature", 0, true, 0x4550 + 1, 4},
      {"no sections", 6, true, 0, 2},
      {"optional header too small", 20, true, 220, 2},
      {"PE32+ magic in a PE32 header", opt, true, 0x20B, 2},
      {"unknown magic", opt, true, 0x107, 2},
      {"too few data directories", opt + 92, true, 15, 4},
      {"section alignment not a power of two", opt + 32, true, 0x1001, 4},
      {"file alignment too large", opt + 36, true, 0x8000, 4},
      {"section ends beyond 32 bits", 24 + 224 + 40 + 20, true, 0xFFFFFF00u, 4},
      {"sections end past the file", 24 + 224 + 40 + 16, true, 0x1000, 4},
      {"certificate table inside the sections", opt + 96 + 32, true, 0x400, 4},
  };
  // The unchanged executable has to be accepted first. Each refusal below can then be put down to
  // the one field that its row changes.
  const Bytes good = packtest::MakeExecutable(false, 0x600, true);
  zr_mp_c pool;
  uint8_t* prefix = nullptr;
  size_t length = 0;
  ASSERT_EQ(PrepareCisoExecutableHost(good.data(), good.size(), &pool, &prefix, &length), 0u);
  EXPECT_EQ(length, 0x600u);
  for (const Row& r : rows) {
    // A fresh copy for each row keeps the changes from adding up.
    Bytes exe = good;
    const uint32_t at = r.offset + (r.inPe ? packtest::PeLayout::kPeOffset : 0);
    // Writes the value with the lowest byte first, as PE fields are stored. The first row turns
    // the leading 4D 5A into 4E 5A.
    for (int i = 0; i < r.width; ++i) exe[at + i] = static_cast<uint8_t>(r.value >> (8 * i));
    EXPECT_EQ(PrepareCisoExecutableHost(exe.data(), exe.size(), &pool, &prefix, &length), 11u)
        << r.what;
  }
  // The same good executable, cut off after 0x100 bytes, must be refused too.
  EXPECT_EQ(PrepareCisoExecutableHost(good.data(), 0x100, &pool, &prefix, &length), 11u);
}

// Real executables of the toolchain. The test program itself is linked without -s: the names of
// its debug sections are in the string table of its symbol table, which cannot stay where the
// container goes, so it is refused with the reason. hello-setup (linked with -s) carries a
// container and still runs.
TEST_F(Writer, RealExecutableHosts) {
  if (!testenv::IsWindows()) GTEST_SKIP() << "needs Windows executables of our own";
  const char16_t* self = OwnExecutablePath();
  ASSERT_NE(self, nullptr);
  const Bytes image = packtest::MakeImage(200000, 20000, 14);
  CisoWriterOptions o;
  o.blockSize = 16384;
  o.host = CisoPackHost::kExecutable;
  o.hostPath = self;
  const Status refused = Pack(o, image, Path("self.exe"));
  EXPECT_EQ(refused, kErrorBadFormat);
  EXPECT_NE(refused.words().find("linked without -s"), std::string::npos) << refused;
  EXPECT_FALSE(packtest::Exists(Path("self.exe")));
#ifdef KORVO_HELLO_SETUP
  const std::u16string hello = packtest::U16(KORVO_HELLO_SETUP);
  o.hostPath = hello.c_str();
  const std::string out = Path("carrier.exe");
  ASSERT_EQ(Pack(o, image, out), 0u);
  CisoInfo info{};
  ExpectReadsBack(out, image, &info);
  EXPECT_EQ(info.host.kind, kCisoHostExecutable);
  EXPECT_EQ(std::system(("\"" + out + "\" --exit 5 >NUL").c_str()), 5);
#endif
}

// A signing tool appends its certificate table right behind the container; the reader then
// finds the region's end there and the container still reads back.
TEST_F(Writer, SignedAfterwardsStillOpens) {
  if (testenv::IsWindows()) GTEST_SKIP() << "signing runs natively";
  if (std::system("osslsigncode --version >/dev/null 2>&1") != 0 ||
      std::system("openssl version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "osslsigncode or openssl missing";
  }
  const std::string key = Path("key.pem"), cert = Path("cert.pem");
  // -nodes leaves the key unencrypted, so neither openssl nor the signing step stops to ask for a
  // passphrase.
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=korvo-test"
                         " -keyout " +
                         key + " -out " + cert + " >/dev/null 2>&1")
                            .c_str()),
            0);
  const Bytes exe = packtest::MakeExecutable(true, 0x800, false);
  const std::string exePath = Path("h.exe");
  packtest::Spit(exePath, exe);
  const std::u16string exe16 = packtest::U16(exePath);
  const Bytes image = packtest::MakeImage(300000, 20000, 8);
  for (uint8_t hash : {1, 2}) {
    SCOPED_TRACE(hash);
    CisoWriterOptions o;
    o.blockSize = 65536;
    o.hashType = hash;
    o.host = CisoPackHost::kExecutable;
    o.hostPath = exe16.c_str();
    const std::string out = Path("u" + std::to_string(hash) + ".exe");
    const std::string signedOut = Path("s" + std::to_string(hash) + ".exe");
    ASSERT_EQ(Pack(o, image, out), 0u);
    // Taken from the unsigned file, as this is the offset where the certificate table should
    // begin.
    const size_t containerEnd = packtest::Slurp(out).size();
    ASSERT_EQ(std::system(("osslsigncode sign -certs " + cert + " -key " + key + " -in " + out +
                           " -out " + signedOut + " >/dev/null 2>&1")
                              .c_str()),
              0);
    const Bytes f = packtest::Slurp(signedOut);
    ASSERT_GT(f.size(), containerEnd);
    CisoInfo info{};
    ExpectReadsBack(signedOut, image, &info);
    EXPECT_TRUE(info.isSigned);
    // Equality also shows that signing put no padding between the container and the table: the
    // container's end already meets the 8-byte alignment that certificate tables need.
    EXPECT_EQ(info.host.end, containerEnd);
  }
}

// ---- Refusals and failures --------------------------------------------------------------------

const uint8_t kOne[] = {1};
// The arrays are at namespace scope because the rows below hold plain function pointers, and a
// lambda that captures locals can't be converted to one. Offset 10000 is the first byte past the
// 10000-byte image.
const CisoPackPatch kPatchOutside[] = {{10000, kOne, 1}};
const CisoPackPatch kPatchEmpty[] = {{0, kOne, 0}};
// The type is 1, which the writer keeps for its own locator record.
const CisoPackExtension kLocatorTyped[] = {{1, kOne, 1}};

TEST_F(Writer, SettingsOutOfRangeAreRefusedBeforeAnyFileIsMade) {
  const Bytes image = packtest::MakeImage(10000, 2000, 1);
  struct Row {
    const char* what;
    void (*change)(CisoWriterOptions&);
  };
  const Row rows[] = {
      {"block size 2016", [](CisoWriterOptions& o) { o.blockSize = 2016; }},
      {"block size 4 MiB + 32", [](CisoWriterOptions& o) { o.blockSize = (4u << 20) + 32; }},
      {"block size not a multiple of 32", [](CisoWriterOptions& o) { o.blockSize = 4100; }},
      {"method 2", [](CisoWriterOptions& o) { o.method = 2; }},
      {"method 5", [](CisoWriterOptions& o) { o.method = 5; }},
      {"lzma2 without a block hash",
       [](CisoWriterOptions& o) { o.method = 4, o.hashType = 0; }},
      {"lzma2 with lc + lp above 4",
       [](CisoWriterOptions& o) { o.method = 4, o.lzmaLc = 3, o.lzmaLp = 2; }},
      {"level 10", [](CisoWriterOptions& o) { o.level = 10; }},
      {"hash 3", [](CisoWriterOptions& o) { o.hashType = 3; }},
      {"lc 9", [](CisoWriterOptions& o) { o.lzmaLc = 9; }},
      {"lp 5", [](CisoWriterOptions& o) { o.lzmaLp = 5; }},
      {"pb 5", [](CisoWriterOptions& o) { o.lzmaPb = 5; }},
      {"patch past the image",
       [](CisoWriterOptions& o) { o.patches = kPatchOutside, o.patchCount = 1; }},
      {"empty patch", [](CisoWriterOptions& o) { o.patches = kPatchEmpty, o.patchCount = 1; }},
      {"extension of the locator's type",
       [](CisoWriterOptions& o) { o.extensions = kLocatorTyped, o.extensionCount = 1; }},
      {"split too small for the trailer", [](CisoWriterOptions& o) { o.splitSize = 96 + 191; }},
      {"executable host without a path",
       [](CisoWriterOptions& o) { o.host = CisoPackHost::kExecutable; }},
  };
  for (const Row& r : rows) {
    CisoWriterOptions o;
    r.change(o);
    EXPECT_EQ(Pack(o, image, Path("bad")), 87u) << r.what;
    EXPECT_FALSE(packtest::Exists(Path("bad"))) << r.what;
  }
  const Bytes nothing;
  EXPECT_EQ(Pack(CisoWriterOptions(), nothing, Path("bad")), 87u);
}

TEST_F(Writer, NeverReplacesItsOwnInputs) {
  const Bytes image = packtest::MakeImage(10000, 2000, 1);
  const std::string imagePath = Path("image.iso");
  packtest::Spit(imagePath, image);
  CisoImageSource* raw = nullptr;
  ASSERT_EQ(OpenCisoFileSource(packtest::U16(imagePath).c_str(), &raw), 0u);
  std::unique_ptr<CisoImageSource> source(raw);
  CisoWriterOptions o;
  o.blockSize = 2048;
  // The output names the very file the source reads from. The refusal has to come before the
  // output is created, as that would destroy the image; the next line checks the bytes.
  EXPECT_EQ(CisoWriter(o).Write(source.get(), packtest::U16(imagePath).c_str(), nullptr), 87u);
  EXPECT_TRUE(packtest::Slurp(imagePath) == image);

  const std::string exePath = Path("host.exe");
  const Bytes exe = packtest::MakeExecutable(false, 0x600, false);
  packtest::Spit(exePath, exe);
  const std::u16string exe16 = packtest::U16(exePath);
  o.host = CisoPackHost::kExecutable;
  o.hostPath = exe16.c_str();
  // Here the image comes from memory and the output clashes with the host instead.
  EXPECT_EQ(Pack(o, image, exePath), 87u);
  EXPECT_TRUE(packtest::Slurp(exePath) == exe);

  // From a file, into another file, it works.
  const std::string out = Path("out.exe");
  // The refused call above must leave the source usable, as it is read here from the start. The
  // host options are still set, so the result is an executable carrying the container.
  EXPECT_EQ(CisoWriter(o).Write(source.get(), packtest::U16(out).c_str(), nullptr), 0u);
  ExpectReadsBack(out, image);
}

TEST_F(Writer, FailureDeletesTheFilesItMade) {
  const Bytes image = packtest::MakeImage(400000, 9000, 12);
  CisoWriterOptions o;
  o.blockSize = 2048;
  o.method = 0;
  o.splitSize = 50000;
  o.threads = 4;
  const std::string out = Path("f");
  packtest::MemorySource failing(&image, 350000);
  EXPECT_EQ(CisoWriter(o).Write(&failing, packtest::U16(out).c_str(), nullptr), kErrorGenFailure);
  for (const char* suffix : {"", ".001", ".002", ".006"}) {
    EXPECT_FALSE(packtest::Exists(out + suffix)) << suffix;
  }
  EXPECT_EQ(Temporaries(), std::vector<std::string>{});

  // A host that is no executable.
  const std::string notExe = Path("text.exe");
  packtest::Spit(notExe, Bytes(5000, 'x'));
  const std::u16string notExe16 = packtest::U16(notExe);
  o.host = CisoPackHost::kExecutable;
  o.hostPath = notExe16.c_str();
  EXPECT_EQ(Pack(o, image, out), 11u);
  EXPECT_FALSE(packtest::Exists(out));
}

// A failure says where it happened: the block whose read failed, and a part file after the first
// (the caller names the first, the output path itself) that could not be made; the files made
// before go, and what was in the way stays.
TEST_F(Writer, FailuresNameTheBlockOrThePartFile) {
  const Bytes image = packtest::MakeImage(400000, 9000, 12);
  CisoWriterOptions o;
  o.blockSize = 2048;
  o.method = 0;
  o.splitSize = 50000;
  o.threads = 2;
  const std::string out = Path("w");
  packtest::MemorySource failing(&image, 350000);
  const Status readFailed = CisoWriter(o).Write(&failing, packtest::U16(out).c_str(), nullptr);
  EXPECT_EQ(readFailed, kErrorGenFailure);
  // Block 170 is the first to reach past byte 350000.
  EXPECT_EQ(readFailed.words(), "reading block 170 at image offset 348160: the source fails here");

  fs::create_directory(out + ".002");
  const Status blocked = Pack(o, image, out);
  EXPECT_TRUE(blocked) << "a folder stands where part 2 goes";
  EXPECT_EQ(blocked.words().rfind("putting in its place part file '" + out + ".002'", 0), 0u)
      << blocked;
  EXPECT_FALSE(packtest::Exists(out));
  EXPECT_FALSE(packtest::Exists(out + ".001"));
  EXPECT_TRUE(fs::is_directory(out + ".002"));
  EXPECT_EQ(Temporaries(), std::vector<std::string>{});
}

// A source that looks, at every read, whether the files of the old container are still whole.
class WatchingSource : public packtest::MemorySource {
 public:
  WatchingSource(const Bytes* bytes, const std::vector<std::string>* paths,
                 const std::vector<Bytes>* old, uint64_t failAt = UINT64_MAX)
      : MemorySource(bytes, failAt), paths_(paths), old_(old) {}
  Status Read(uint64_t offset, void* buffer, uint32_t length) override {
    for (size_t i = 0; i < paths_->size(); ++i) {
      if (!(packtest::Slurp((*paths_)[i]) == (*old_)[i])) ++changes;
    }
    return MemorySource::Read(offset, buffer, length);
  }
  int changes = 0;

 private:
  const std::vector<std::string>* paths_;
  const std::vector<Bytes>* old_;
};

// Writes fail from the `failAt`-th on (counted from 1) with a full disk; 0 lets all through.
struct WriteFaults {
  static inline uint64_t calls = 0;
  static inline uint64_t failAt = 0;
  static Status Write(FileHandle handle, const void* data, uint32_t length, uint32_t* done) {
    ++calls;
    if (failAt != 0 && calls >= failAt) {
      *done = 0;
      return kErrorDiskFull;
    }
    return saved.write(handle, data, length, done);
  }
  static inline file_io_t saved{};
};

// An existing container of the output's name stays as it was, byte for byte, until the new one
// is whole, however the pack fails: a failing read, or a full disk at any one of its writes. No
// temporary file outlives a pack.
TEST_F(Writer, ReplacesAnOldContainerOnlyOnceTheNewOneIsWhole) {
  const Bytes oldImage = packtest::MakeImage(400000, 9000, 12);
  const Bytes newImage = packtest::MakeImage(380000, 7000, 31);
  CisoWriterOptions o;
  o.blockSize = 16384;
  o.method = 0;
  o.splitSize = 100000;
  o.threads = 2;
  const std::string out = Path("c");
  ASSERT_EQ(Pack(o, oldImage, out), 0u);
  const std::vector<std::string> paths = {out, out + ".001", out + ".002", out + ".003",
                                          out + ".004"};
  std::vector<Bytes> old;
  for (const std::string& p : paths) {
    ASSERT_TRUE(packtest::Exists(p)) << p;
    old.push_back(packtest::Slurp(p));
  }
  const auto expectOld = [&](const std::string& what) {
    for (size_t i = 0; i < paths.size(); ++i) {
      EXPECT_TRUE(packtest::Slurp(paths[i]) == old[i]) << what << ": " << paths[i];
    }
    EXPECT_EQ(Temporaries(), std::vector<std::string>{}) << what;
  };

  WatchingSource failing(&newImage, &paths, &old, 300000);
  EXPECT_EQ(CisoWriter(o).Write(&failing, packtest::U16(out).c_str(), nullptr), kErrorGenFailure);
  EXPECT_EQ(failing.changes, 0);
  expectOld("a read that fails");

  WriteFaults::saved = g_file_io;
  g_file_io.write = &WriteFaults::Write;
  WriteFaults::calls = 0;
  WriteFaults::failAt = 0;
  Status counted = Pack(o, newImage, Path("counted"));
  const uint64_t writes = WriteFaults::calls;
  for (uint64_t k = 1; k <= writes; ++k) {
    WriteFaults::calls = 0;
    WriteFaults::failAt = k;
    EXPECT_EQ(Pack(o, newImage, out), kErrorDiskFull) << "write " << k << " of " << writes;
    expectOld("a full disk at write " + std::to_string(k));
  }
  g_file_io = WriteFaults::saved;
  ASSERT_EQ(counted, 0u);
  ASSERT_GE(writes, 5u) << "a write for each part at least";

  WatchingSource watched(&newImage, &paths, &old);
  ASSERT_EQ(CisoWriter(o).Write(&watched, packtest::U16(out).c_str(), nullptr), 0u);
  EXPECT_EQ(watched.changes, 0) << "nothing replaced while the image was still being read";
  ExpectReadsBack(out, newImage);
  EXPECT_EQ(Temporaries(), std::vector<std::string>{});
}

// A pack killed before it could clean up leaves its temporary files; the next pack into the
// same output removes them, and nothing else.
TEST_F(Writer, RemovesTheTemporaryFilesOfAKilledPack) {
  const Bytes image = packtest::MakeImage(100000, 3000, 5);
  const std::vector<std::string> left = {".c.korvo-abc123", ".c.001.korvo-zz9zz9",
                                         ".c.017.korvo-000000"};
  const std::vector<std::string> others = {
      ".c.korvo-abc12", ".c.korvo-abc1234",  ".c.korvo-abc_12",    ".d.korvo-abc123",
      "c.korvo-abc123", ".c.x.korvo-abc123", ".c.01.korvo-abc123", ".c.korvo-abc123.txt"};
  for (const std::string& name : left) packtest::Spit(Path(name), Bytes(10, 1));
  for (const std::string& name : others) packtest::Spit(Path(name), Bytes(10, 2));
  fs::create_directory(Path(".c.002.korvo-dir000"));
  CisoWriterOptions o;
  o.method = 0;
  ASSERT_EQ(Pack(o, image, Path("c")), 0u);
  for (const std::string& name : left) EXPECT_FALSE(packtest::Exists(Path(name))) << name;
  for (const std::string& name : others) EXPECT_TRUE(packtest::Exists(Path(name))) << name;
  EXPECT_TRUE(fs::is_directory(Path(".c.002.korvo-dir000")));
  ExpectReadsBack(Path("c"), image);
}

// Checks each report as it arrives and keeps the last one for the test. The members aren't
// guarded, so the calls must not overlap, even when several workers compress.
class RecordingProgress : public CisoPackProgress {
 public:
  void Advance(uint64_t done, uint64_t total) override {
    // A repeated value is allowed, a step back isn't, whichever order the workers finish in.
    EXPECT_GE(done, last_);
    EXPECT_LE(done, total);
    last_ = done;
    total_ = total;
    ++calls_;
  }
  uint64_t last_ = 0, total_ = 0;
  int calls_ = 0;
};

TEST_F(Writer, ProgressRunsUpToTheImageSize) {
  const Bytes image = packtest::MakeImage(100000, 9000, 3);
  RecordingProgress progress;
  CisoWriterOptions o;
  o.blockSize = 8192;
  o.threads = 2;
  o.progress = &progress;
  ASSERT_EQ(Pack(o, image, Path("pr")), 0u);
  // 100000 / 8192 is a little over 12, which makes 13 blocks and one call for each.
  EXPECT_EQ(progress.calls_, 13);
  // The final value counts image bytes and not padded blocks: 12 * 8192 = 98304 plus the last
  // 1696, not 13 * 8192 = 106496.
  EXPECT_EQ(progress.last_, image.size());
  EXPECT_EQ(progress.total_, image.size());
}

}  // namespace
