/*
 * Tests a reader for disc images packed into block containers by building such containers in
 * memory, writing them to a temporary folder and reading them back. A test fills in a Container,
 * calls cisofix::Build to get the part files' bytes, may then alter those bytes, and passes them
 * through WriteParts, ProbeAndOpen and ReadsAs or FailsSaying. The order matters: block positions,
 * stored sizes and the start of the tables are known only after a build, so a test that wants to
 * cut the container at such a place builds it twice. Two parameterised suites cover the
 * combinations of format features and a table of damaged or unsupported containers; the single
 * tests take on caching, patches, missing parts, limits and running out of memory.
 */
#include "image/ciso_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "ciso_test_util.h"
#include "image/media_heap.h"
#include "image/raw_reader.h"
#include "support/ciso_fixture.h"
#include "support/test_env.h"

namespace {

using cisofix::Bytes;
using cisofix::Container;
using cisotest::Expected;
using cisotest::FailsSaying;
using cisotest::Opened;
using cisotest::ProbeAndOpen;
using cisotest::ReadsAs;
using cisotest::WriteParts;

std::string At(const std::string& dir, const std::string& name) {
  return testenv::Native(dir + "/" + name);
}

// ---- Round trips through every feature the format has -------------------------------------------

enum class Host { kNone, kPe, kCabinet };

using RoundTrip =
    std::tuple<uint8_t /*method*/, uint8_t /*hash*/, uint32_t /*block size*/, int /*parts*/, Host>;

// Holds no state of its own: the test body builds container, folder and reader afresh from the
// parameter tuple.
class CisoRoundTripTest : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(CisoRoundTripTest, ReadsBackTheImage) {
  const auto [method, hash, blockSize, parts, host] = GetParam();
  Container c;
  // Not a whole number of blocks; zero sectors, text and noise (so some blocks stay raw).
  c.image = cisofix::SampleImage(9 * blockSize + 1234, method * 7 + hash);
  for (size_t i = 3 * blockSize; i < 4 * blockSize; ++i) c.image[i] = 0;  // an all-zero block
  // The seed method * 7 + hash gives a different sample for each pair in the suite, such as 9 for
  // method 1 with hash 2 and 21 for method 3 with hash 0.
  c.blockSize = blockSize;
  c.method = method;
  c.hashType = hash;
  // With 16384-byte blocks the image has 148690 bytes and the first patch falls in block 2. With
  // 2048-byte blocks it has 19666 bytes, so the same patch lies wholly past the end; it still
  // counts in patchCount below. The second patch covers the last 8 bytes of the image, inside the
  // short final block.
  c.patches = {{34824, Bytes(174, 0x5A)}, {c.image.size() - 8, Bytes(8, 0x77)}};
  // This build supplies blockStarts, from which the split points below are worked out.
  cisofix::Build(c);
  if (parts == 3) {
    // Split points in the middle of stored blocks.
    c.splits = {cisofix::Align32(c.blockStarts[2] + 100), cisofix::Align32(c.blockStarts[7] + 32)};
    // The splits take effect in a new build only. They are logical offsets into the container's
    // data, so the positions taken from the first build still hold when the data is spread over
    // three files.
    cisofix::Build(c);
  }

  const std::string dir = testenv::NewTempDir("ciso-roundtrip");
  Bytes first;
  // A host wraps the first part alone; later parts are written as they are. The reader therefore
  // has to find the container's start inside the host file while taking the other parts from byte
  // 0.
  if (host == Host::kPe) first = cisofix::HostInPe({}, c.parts[0]);
  if (host == Host::kCabinet) first = cisofix::HostInCabinet(c.parts[0], parts == 3);
  WriteParts(dir, "image.bin", c.parts, host == Host::kNone ? nullptr : &first);

  Opened o = ProbeAndOpen(At(dir, "image.bin"));
  ASSERT_EQ(o.probe, 0u);
  ASSERT_EQ(o.open, 0u);
  IsoReader* r = o.reader.get();
  // Comparisons use Expected(c) and not c.image, because the patches change what a read returns.
  const Bytes want = Expected(c);
  EXPECT_EQ(r->Size(), c.image.size());
  // The reader reports 2048 here even for containers built with 16384-byte blocks, so this value
  // is not the container's own block size.
  EXPECT_EQ(r->BlockSize(), 2048u);
  EXPECT_EQ(r->SessionCount(), 0u);
  // Asking for the start of session 0 is allowed although there are no sessions, and gives 0.
  EXPECT_EQ(r->SessionStart(0), 0u);
  CisoInfo info;
  o.ciso()->GetInfo(&info);
  EXPECT_EQ(info.partCount, static_cast<uint32_t>(parts));
  EXPECT_EQ(info.missingParts, 0u);
  EXPECT_EQ(info.patchCount, 2u);
  EXPECT_EQ(info.host.kind, host == Host::kPe        ? kCisoHostExecutable
                            : host == Host::kCabinet ? kCisoHostCabinet
                                                     : kCisoHostNone);

  // The whole image at once, in odd pieces, and past its end.
  EXPECT_TRUE(ReadsAs(r, 0, static_cast<uint32_t>(want.size()), want));
  // 7777 is odd and so shares no factor with either block size, which makes the pieces start and
  // end at shifting places within blocks. The last piece runs past the end: in the 19666-byte
  // image it starts at 15554 and asks for bytes up to 23331.
  for (uint64_t off = 0; off < want.size(); off += 7777) EXPECT_TRUE(ReadsAs(r, off, 7777, want));
  EXPECT_TRUE(ReadsAs(r, want.size() - 5, 5000, want));
  EXPECT_TRUE(ReadsAs(r, want.size(), 100, want));
  EXPECT_TRUE(ReadsAs(r, want.size() + 100000, 100, want));
  // The verification pass: reads without destination check every block.
  for (uint64_t off = 0; off < want.size(); off += 262144) {
    // Both image sizes are below 262144, so the loop runs once, and that one read covers the whole
    // image and asks for bytes past its end, which is no error without a destination either.
    EXPECT_EQ(r->Read(off, nullptr, 262144), 0u);
  }
  // Files closed and opened again on demand.
  r->CloseFiles();
  // The range takes the last 10 bytes of block 4, blocks 5 and 6 whole, and block 7 without its
  // last 10 bytes. In three-part containers the second split lies in block 7, so more than one
  // file has to be opened again.
  EXPECT_TRUE(ReadsAs(r, blockSize * 5 - 10, 3 * blockSize, want));
}

// Builds names such as m1_h2_b2048_p3_pe. The test framework needs names that are unique within
// the suite and made of letters, digits and underscores, so a new parameter has to be added to the
// name as well.
std::string RoundTripName(const ::testing::TestParamInfo<RoundTrip>& info) {
  const auto [method, hash, blockSize, parts, host] = info.param;
  // Indexed by the value of Host, so the order must stay that of the enum.
  const char* hosts[] = {"none", "pe", "cab"};
  return "m" + std::to_string(method) + "_h" + std::to_string(hash) + "_b" +
         std::to_string(blockSize) + "_p" + std::to_string(parts) + "_" +
         hosts[static_cast<int>(host)];
}

// Runs the full product, 3 * 3 * 2 * 2 * 3 = 108 tests. A value added to one list multiplies with
// the others. 2048 is also the smallest block size the reader accepts, as the failure table shows.
INSTANTIATE_TEST_SUITE_P(
    All, CisoRoundTripTest,
    ::testing::Combine(::testing::Values(0, 1, 3), ::testing::Values(0, 1, 2),
                       ::testing::Values(2048u, 16384u), ::testing::Values(1, 3),
                       ::testing::Values(Host::kNone, Host::kPe, Host::kCabinet)),
    RoundTripName);

TEST(CisoReaderTest, LargestBlocksAndLzmaEndMarkers) {
  // Two 4 MiB LZMA blocks with SHA-256, as the launcher carries them, one stream with an end
  // marker per block; and the same image with a last block exactly one block long.
  for (bool endMark : {false, true}) {
    Container c;
    // The upper limit: the failure table has a block size 32 bytes larger being refused.
    c.blockSize = 4194304;
    // Long repeats with a sector number now and then, which the encoder gets through quickly.
    c.image.assign(2 * c.blockSize, 0);
    for (size_t i = 0; i < c.image.size(); ++i) c.image[i] = "0123456789abcdef"[i % 16];
    // Writes the byte offset itself into the first 8 bytes of each 64 KiB. The 16-byte pattern
    // alone looks the same at any multiple of 16, so without these marks data taken from the wrong
    // place could pass.
    for (size_t i = 0; i < c.image.size(); i += 65536) cisofix::PutLe(&c.image[i], i, 8);
    c.method = 3;
    c.hashType = 2;
    c.lzmaEndMark = endMark;
    c.lzmaLevel = 0;
    cisofix::Build(c);
    const std::string dir = testenv::NewTempDir("ciso-4m");
    WriteParts(dir, "big.bin", c.parts);
    Opened o = ProbeAndOpen(At(dir, "big.bin"));
    ASSERT_EQ(o.open, 0u);
    EXPECT_EQ(o.reader->Size(), c.image.size());
    // Takes 4096 bytes from each side of the border between the two blocks, so both must decode
    // and be joined at the right place.
    EXPECT_TRUE(ReadsAs(o.reader.get(), c.blockSize - 4096, 8192, c.image));
    // The last 100 bytes of the image and 100 past it, which shows that a final block of full
    // length ends where it should.
    EXPECT_TRUE(ReadsAs(o.reader.get(), 2 * c.blockSize - 100, 200, c.image));
  }
}

// ---- Blocks and the cache -------------------------------------------------------------------

TEST(CisoReaderTest, StoredBlockKinds) {
  Container c;
  c.blockSize = 2048;
  c.method = 1;
  c.hashType = 1;
  c.image = cisofix::SampleImage(6 * 2048, 5);
  // Block 1 all zeros (stored size 0, its hash entry garbage), block 2 incompressible (stored raw
  // in a compressed container).
  std::fill(c.image.begin() + 2048, c.image.begin() + 4096, 0);
  // A linear congruential generator with a fixed seed, so the noise is the same in each run. The
  // unsigned product wraps by definition, and the byte is taken from bits 23 to 30 because the low
  // bits of such a generator repeat after short periods.
  uint32_t x = 12345;
  for (size_t i = 4096; i < 6144; ++i) {
    x = x * 1103515245u + 12345u;
    c.image[i] = static_cast<uint8_t>(x >> 23);
  }
  cisofix::Build(c);
  // These checks make sure the fixture really produced a zero block, a raw block and a compressed
  // one. Should it choose otherwise, the reads below would still pass but no longer cover the
  // three kinds.
  ASSERT_EQ(c.storedSizes[1], 0u);
  ASSERT_EQ(c.storedSizes[2], 2048u);
  ASSERT_GT(c.storedSizes[0], 0u);
  ASSERT_LT(c.storedSizes[0], 2048u);
  const std::string dir = testenv::NewTempDir("ciso-kinds");
  WriteParts(dir, "k.bin", c.parts);
  Opened o = ProbeAndOpen(At(dir, "k.bin"));
  ASSERT_EQ(o.open, 0u);
  EXPECT_TRUE(ReadsAs(o.reader.get(), 0, 6 * 2048, c.image));
  // 2050 bytes from 2047 are the last byte of compressed block 0, the whole of zero block 1 and
  // the first byte of raw block 2, so one read joins the three kinds.
  EXPECT_TRUE(ReadsAs(o.reader.get(), 2047, 2050, c.image));
}

TEST(CisoReaderTest, ReadWithoutDestinationHashesButDoesNotDecode) {
  // Block 1's stored bytes are not deflate data, yet its hash matches them: a check without
  // destination passes (nothing is decoded), a read with destination fails to decode.
  Container c;
  c.method = 1;
  c.hashType = 2;
  c.image = cisofix::SampleImage(4 * 2048, 6);
  // The hook changes the stored bytes during the build, early enough for the block's hash to be
  // taken over the changed bytes. A run of 0xFF is no deflate stream, since it starts with the
  // reserved block type 3.
  c.editStored = [](uint64_t block, Bytes& stored) {
    if (block == 1) std::fill(stored.begin(), stored.end(), 0xFF);
  };
  cisofix::Build(c);
  const std::string dir = testenv::NewTempDir("ciso-pending");
  WriteParts(dir, "p.bin", c.parts);
  Opened o = ProbeAndOpen(At(dir, "p.bin"));
  ASSERT_EQ(o.open, 0u);
  IsoReader* r = o.reader.get();
  // The two reads without destination must come before the first one with a buffer. Once block 1
  // has failed to decode, the failure is remembered and these would report it too.
  EXPECT_EQ(r->Read(0, nullptr, 4 * 2048), 0u);
  // Even a request for 10 bytes passes on the hash alone, so a successful check does not promise
  // that the block can be decoded.
  EXPECT_EQ(r->Read(2048, nullptr, 10), 0u);
  Bytes buf(10);
  EXPECT_EQ(r->Read(2048, buf.data(), 10), kErrorBadFormat);
  // Now the failure is cached for the block, with or without destination.
  EXPECT_EQ(r->Read(2048 + 100, nullptr, 10), kErrorBadFormat);
  // The remembered failure belongs to block 1 alone; its neighbours on both sides still read.
  EXPECT_TRUE(ReadsAs(r, 0, 2048, c.image));
  EXPECT_TRUE(ReadsAs(r, 2 * 2048, 2 * 2048, c.image));

  // Without a hash there is nothing to check but the decoding itself.
  c.hashType = 0;
  // editStored is still set, so this build contains the same undecodable block 1 and differs in
  // having no hashes.
  cisofix::Build(c);
  WriteParts(dir, "q.bin", c.parts);
  Opened q = ProbeAndOpen(At(dir, "q.bin"));
  ASSERT_EQ(q.open, 0u);
  // The opposite of the first container: with no hash to compare, a read without destination has
  // to decode the block and so finds the damage.
  EXPECT_EQ(q.reader->Read(2048, nullptr, 10), kErrorBadFormat);
}

TEST(CisoReaderTest, DamagedBlockFailsEveryReadThatTouchesIt) {
  // Uncompressed containers are included because the hash is checked for them too; the damage
  // would otherwise come back as image data.
  for (uint8_t method : {0, 1, 3}) {
    SCOPED_TRACE(int(method));
    Container c;
    c.method = method;
    c.hashType = 1;
    c.image = cisofix::SampleImage(10 * 2048, 8);
    // Block 4 starts at image offset 4 * 2048 = 8192, the number the message below must contain.
    c.damagedBlocks = {4};
    cisofix::Build(c);
    const std::string dir = testenv::NewTempDir("ciso-damaged");
    WriteParts(dir, "d.bin", c.parts);
    Opened o = ProbeAndOpen(At(dir, "d.bin"));
    ASSERT_EQ(o.open, 0u);
    IsoReader* r = o.reader.get();
    Bytes buf(4096);
    // Every read touching block 4, whatever its size and start; neighbours are fine. The detail
    // names the block, its place and both hashes, also when the error comes from the cache.
    const std::string says =
        "^block 4 at image offset 8192 failed its CRC-32 check: expected [0-9a-f]{8}, found "
        "[0-9a-f]{8}$";
    EXPECT_TRUE(FailsSaying(r->Read(4 * 2048, buf.data(), 1), kErrorBadFormat, says));
    EXPECT_EQ(r->Read(4 * 2048 + 2047, buf.data(), 1), kErrorBadFormat);
    // Bytes 6244 to 10339 take in the end of block 3, all of block 4 and the first 100 bytes of
    // block 5. The whole read fails although two of the three blocks are good.
    EXPECT_EQ(r->Read(3 * 2048 + 100, buf.data(), 4096), kErrorBadFormat);
    EXPECT_TRUE(FailsSaying(r->Read(4 * 2048, nullptr, 2048), kErrorBadFormat, says));
    EXPECT_TRUE(ReadsAs(r, 3 * 2048, 2048, c.image));
    EXPECT_TRUE(ReadsAs(r, 5 * 2048, 2048, c.image));

    // Repair the file: a reader opened again reads block 4 good. (Whether the first reader still
    // answers from its cache depends on how many workers read ahead of it.)
    Container good = c;
    // The copy keeps image, method and hash, so the repaired file can be compared with c.image.
    good.damagedBlocks.clear();
    cisofix::Build(good);
    // The first reader gives up its file handles before the file is written again, as an open
    // handle can prevent that on Windows.
    r->CloseFiles();
    WriteParts(dir, "d.bin", good.parts);
    Opened again = ProbeAndOpen(At(dir, "d.bin"));
    ASSERT_EQ(again.open, 0u);
    EXPECT_TRUE(ReadsAs(again.reader.get(), 4 * 2048, 2048, c.image));
  }
}

// ---- Patch records --------------------------------------------------------------------------

TEST(CisoReaderTest, PatchRecordsApplyToTheOverlapOnly) {
  Container c;
  c.method = 3;
  c.hashType = 2;
  c.image = cisofix::SampleImage(8 * 2048, 9);
  Bytes records;
  // Appends one raw record. The bytes go into the container in the order of the calls, and that
  // order decides which patch wins and where the list ends.
  auto add = [&](const char* tag, uint64_t off, Bytes data) {
    Bytes r = cisofix::Record(tag, off, data);
    records.insert(records.end(), r.begin(), r.end());
  };
  add("zrch", 1000, Bytes(100, 0x11));
  add("note", 3000, Bytes(50, 0x22));    // other tags are skipped
  add("zrch", 1050, Bytes(20, 0x33));    // a later record wins where they overlap
  add("zrch", 16300, Bytes(200, 0x44));  // runs past the image end
  add("zrch", 0, Bytes());               // ends the list...
  add("zrch", 5000, Bytes(10, 0x55));    // ...so this one is not applied
  // Raw records are used in place of c.patches, so that the test can choose foreign tags, an end
  // record and records after it.
  c.records = records;
  cisofix::Build(c);
  Bytes want = c.image;
  std::fill(want.begin() + 1000, want.begin() + 1100, 0x11);
  std::fill(want.begin() + 1050, want.begin() + 1070, 0x33);
  // The record covers 16300 to 16499 and the image ends at 16384, so 84 of its 200 bytes fall
  // inside.
  std::fill(want.begin() + 16300, want.end(), 0x44);

  const std::string dir = testenv::NewTempDir("ciso-patch");
  WriteParts(dir, "p.bin", c.parts);
  Opened o = ProbeAndOpen(At(dir, "p.bin"));
  ASSERT_EQ(o.open, 0u);
  IsoReader* r = o.reader.get();
  CisoInfo info;
  o.ciso()->GetInfo(&info);
  // Counts the records at 1000, 1050 and 16300. The one with another tag, the empty one that ends
  // the list and the one after it are left out.
  EXPECT_EQ(info.patchCount, 3u);
  CisoPatchInfo patch;
  // Patch numbers skip records with other tags, so number 1 is the record at 1050 although it is
  // the third in the region.
  ASSERT_TRUE(o.ciso()->GetPatchInfo(1, &patch));
  EXPECT_EQ(patch.imageOffset, 1050u);
  EXPECT_EQ(patch.length, 20u);
  // The count is 3, so 3 is the first number out of range.
  EXPECT_FALSE(o.ciso()->GetPatchInfo(3, &patch));

  EXPECT_TRUE(ReadsAs(r, 0, static_cast<uint32_t>(want.size()), want));
  // Bytes 990 to 1009: ten from the image, then ten from the patch.
  EXPECT_TRUE(ReadsAs(r, 990, 20, want));   // only the start of a patch
  EXPECT_TRUE(ReadsAs(r, 1090, 20, want));  // only its end
  // Lies wholly inside 1050 to 1069, where two records overlap, so it must show the later one.
  EXPECT_TRUE(ReadsAs(r, 1055, 5, want));   // inside
  // Past the image end a patch shows in the zeros of the destination.
  Bytes tail(300, 0xEE);
  // Of the 300 bytes, 84 are patched image, 116 are patch past the image end and the last 100 are
  // neither. The buffer starts out as 0xEE, so zeros there prove that the reader wrote them.
  ASSERT_EQ(r->Read(16300, tail.data(), 300), 0u);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(tail[i], 0x44) << i;
  for (int i = 200; i < 300; ++i) ASSERT_EQ(tail[i], 0) << i;
  // The hash belongs to the stored block and not to the patched bytes, so checking a patched range
  // passes.
  EXPECT_EQ(r->Read(1000, nullptr, 100), 0u);
}

TEST(CisoReaderTest, PatchEndingAtTheTopOfTheOffsetRange) {
  Container c;
  c.image = cisofix::SampleImage(2048, 1);
  // UINT64_MAX - 9 is 2^64 - 10, so ten bytes end exactly at 2^64. An end offset held in 64 bits
  // would wrap to 0 here, and the patch must still be accepted and applied.
  c.patches = {{UINT64_MAX - 9, Bytes(10, 0x66)}};
  cisofix::Build(c);
  const std::string dir = testenv::NewTempDir("ciso-patch-top");
  WriteParts(dir, "t.bin", c.parts);
  Opened o = ProbeAndOpen(At(dir, "t.bin"));
  ASSERT_EQ(o.open, 0u);
  Bytes buf(32, 0xEE);
  // The read starts at 2^64 - 16 and its own end also lies beyond 64 bits. The patch begins 10
  // bytes below 2^64, at index 16 - 10 = 6, and stops at index 16; the bytes after it must be
  // zeros.
  ASSERT_EQ(o.reader->Read(UINT64_MAX - 15, buf.data(), 32), 0u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(buf[i], i >= 6 && i < 16 ? 0x66 : 0) << i;

  c.patches = {{UINT64_MAX - 8, Bytes(10, 0x66)}};  // one byte past 2^64
  cisofix::Build(c);
  WriteParts(dir, "u.bin", c.parts);
  // This patch would end at 2^64 + 1, and the open refuses the container instead of letting the
  // offset wrap.
  EXPECT_EQ(ProbeAndOpen(At(dir, "u.bin")).open, kErrorBadFormat);
}

// ---- Parts --------------------------------------------------------------------------------------

Container ThreeParts(uint8_t method, uint8_t hash) {
  Container c;
  c.method = method;
  c.hashType = hash;
  c.image = cisofix::SampleImage(12 * 2048, 12);
  // Needed for tablesStart alone; the container it makes has a single part and is replaced by the
  // next build.
  cisofix::Build(c);
  // Parts 0 and 1 get about a third of the block data each, and part 2 gets the rest with the
  // tables and the trailer. Rounding the third up to 32 keeps both splits aligned, as twice a
  // multiple of 32 is one too.
  const uint64_t third = cisofix::Align32(c.tablesStart / 3);
  c.splits = {third, 2 * third};
  cisofix::Build(c);
  return c;
}

TEST(CisoReaderTest, SiblingPartsAreFoundByName) {
  Container c = ThreeParts(1, 2);
  const std::string dir = testenv::NewTempDir("ciso-siblings");
  // Siblings are looked up from this name: it must be followed by a dot and may then have any
  // ending.
  cisofix::WriteFile(At(dir, "disc.img"), c.parts[0]);
  cisofix::WriteFile(At(dir, "DISC.IMG.Part-B"), c.parts[1]);  // any suffix, any letter case
  cisofix::WriteFile(At(dir, "disc.img.z"), c.parts[2]);
  // Decoys: names that do not match, a folder that does, another container's part.
  cisofix::WriteFile(At(dir, "disc.imgx.001"), c.parts[1]);
  Container other = ThreeParts(1, 2);
  // The image is the same as that of c and only the identifier differs, so the decoy named
  // disc.img.000 can be told from the true part 1 by nothing but that. The identifier is stored in
  // the part headers, hence the new build.
  other.imageId = cisofix::MakeId(9);
  cisofix::Build(other);
  cisofix::WriteFile(At(dir, "disc.img.000"), other.parts[1]);
  std::filesystem::create_directory(At(dir, "disc.img.dir"));

  Opened o = ProbeAndOpen(At(dir, "disc.img"));
  ASSERT_EQ(o.open, 0u);
  EXPECT_TRUE(ReadsAs(o.reader.get(), 0, static_cast<uint32_t>(c.image.size()), c.image));
  CisoInfo info;
  o.ciso()->GetInfo(&info);
  EXPECT_EQ(info.partCount, 3u);
  EXPECT_EQ(info.missingParts, 0u);
  CisoPartInfo part;
  ASSERT_TRUE(o.ciso()->GetPartInfo(1, &part));
  // The data of a part with no host begins right after its 96-byte header.
  EXPECT_EQ(part.dataStart, 96u);
  EXPECT_EQ(part.logicalOffset, c.splits[0]);
  // Parts are numbered 0 to 2, so 3 is out of range.
  EXPECT_FALSE(o.ciso()->GetPartInfo(3, &part));

  // The second part on its own is not an image, though it is a part of one.
  Opened alone = ProbeAndOpen(At(dir, "DISC.IMG.Part-B"));
  // The header of this file is sound but gives part index 1, and the probe accepts index 0 alone.
  EXPECT_EQ(alone.probe, kErrorHandleEof);
}

TEST(CisoReaderTest, MissingMiddlePartFailsOnlyItsData) {
  for (uint8_t method : {0, 3}) {
    SCOPED_TRACE(int(method));
    // The uncompressed container has no hashes, so its failure must come from the missing data
    // itself and not from a failed check.
    Container c = ThreeParts(method, method == 0 ? 0 : 1);
    const std::string dir = testenv::NewTempDir("ciso-missing");
    cisofix::WriteFile(At(dir, "m.bin"), c.parts[0]);
    cisofix::WriteFile(At(dir, "m.bin.002"), c.parts[2]);
    Opened o = ProbeAndOpen(At(dir, "m.bin"));
    ASSERT_EQ(o.open, 0u);
    CisoInfo info;
    o.ciso()->GetInfo(&info);
    EXPECT_EQ(info.missingParts, 1u);
    IsoReader* r = o.reader.get();
    // Image bytes whose stored bytes lie wholly in part 0 or part 2.
    const uint64_t in1 = c.splits[0], in2 = c.splits[1];
    // Zero stands for not found yet. Block 0 starts at logical offset 0, inside part 0, so it can
    // never be the answer for firstIn2. With uncompressed blocks and splits at 8192 and 16384 the
    // loop gives lastIn0 = 3, firstIn1 = 4 and firstIn2 = 8.
    uint64_t firstIn1 = 0, firstIn2 = 0, lastIn0 = 0;
    for (uint64_t b = 0; b < c.blockCount; ++b) {
      const uint64_t start = c.blockStarts[b];
      const uint64_t end = start + c.storedSizes[b];
      if (end <= in1) lastIn0 = b;
      // A block that straddles the first split counts as lying in part 1, since one missing byte
      // is enough to make it unreadable.
      if (firstIn1 == 0 && end > in1) firstIn1 = b;
      if (firstIn2 == 0 && start >= in2) firstIn2 = b;
    }
    // Guards the two reads that follow: were both indices the same block, one of them would have
    // to succeed and the other to fail on the same data.
    ASSERT_GT(firstIn2, firstIn1);
    EXPECT_TRUE(ReadsAs(r, lastIn0 * 2048, 2048, c.image));
    EXPECT_TRUE(ReadsAs(r, firstIn2 * 2048, 2048, c.image));
    Bytes buf(2048);
    EXPECT_TRUE(FailsSaying(r->Read(firstIn1 * 2048, buf.data(), 2048), kErrorHandleEof,
                            "part 1 of 3 is missing: the data at logical offset \\d+ lies in it, "
                            "and no file 'm\\.bin\\.\\*' beside 'm\\.bin' holds it whole$"));
    Bytes all(c.image.size());
    EXPECT_EQ(r->Read(0, all.data(), static_cast<uint32_t>(all.size())), kErrorHandleEof);
    // A read without destination reports the gap as well, even in the container without hashes,
    // where there is nothing to compare.
    EXPECT_EQ(r->Read(0, nullptr, static_cast<uint32_t>(c.image.size())), kErrorHandleEof);
  }
}

TEST(CisoReaderTest, NoTrailerAmongThePartsFound) {
  Container c = ThreeParts(1, 1);
  const std::string dir = testenv::NewTempDir("ciso-notrailer");
  cisofix::WriteFile(At(dir, "n.bin"), c.parts[0]);
  cisofix::WriteFile(At(dir, "n.bin.001"), c.parts[1]);
  // The probe looks at the first part, which is whole, and passes. The open goes on to the last
  // part it finds, number 1, and expects a trailer at its end.
  Opened o = ProbeAndOpen(At(dir, "n.bin"));
  EXPECT_EQ(o.probe, 0u);
  EXPECT_EQ(o.open, kErrorHandleEof);
  EXPECT_EQ(o.detail,
            "no container trailer at the end of part 1 'n.bin.001', the last part found: it is cut "
            "short, or a part after it is missing");
  // The information can still be asked for after a failed open and tells how far it got.
  CisoInfo info;
  o.ciso()->GetInfo(&info);
  EXPECT_FALSE(info.trailerFound);
  // Nothing but the trailer could tell that a third part exists, so the count covers the two parts
  // found.
  EXPECT_EQ(info.partCount, 2u);
  // A reader whose Open failed reads nothing.
  Bytes buf(16);
  EXPECT_NE(o.reader->Read(0, buf.data(), 16), 0u);
}

TEST(CisoReaderTest, PartFileShorterThanItsPlace) {
  // Without compression, logical offsets equal image offsets, so the split points below can be
  // used directly as read offsets; without hashes, a short file cannot show up as a failed check
  // instead.
  Container c = ThreeParts(0, 0);
  const std::string dir = testenv::NewTempDir("ciso-short");
  WriteParts(dir, "s.bin", c.parts);
  Opened o = ProbeAndOpen(At(dir, "s.bin"));
  ASSERT_EQ(o.open, 0u);
  // Closing makes the next read open the files again and meet the changed part; a handle kept from
  // the open could also stand in the way of rewriting it.
  o.reader->CloseFiles();
  Bytes cut = c.parts[1];
  // Takes away the last 64 bytes of part 1, logical offsets splits[1] - 64 to splits[1]. The read
  // below starts 32 bytes before the split, so its first half is in the lost piece and its second
  // half in part 2.
  cut.resize(cut.size() - 64);
  cisofix::WriteFile(At(dir, "s.bin.001"), cut);
  Bytes buf(64);
  EXPECT_TRUE(FailsSaying(
      o.reader->Read(c.splits[1] - 32, buf.data(), 64), kErrorHandleEof,
      "^part 1 's\\.bin\\.001' is truncated: " + std::to_string(cut.size()) + " of \\d+ bytes$"));
  // Part 0 is untouched, so the failure in part 1 does not spoil reads elsewhere.
  EXPECT_TRUE(ReadsAs(o.reader.get(), 0, 1024, c.image));
  // A part that has gone away: the open's error.
  o.reader->CloseFiles();
  ASSERT_EQ(std::remove(At(dir, "s.bin.001").c_str()), 0);
  EXPECT_TRUE(FailsSaying(o.reader->Read(c.splits[0] + 10, buf.data(), 64), kErrorFileNotFound,
                          "^cannot open part 1 's\\.bin\\.001'(: .*)?$"));
}

// ---- The failure table ------------------------------------------------------------------------

struct FailureCase {
  const char* name;
  // Works on the description of the container, or sets hooks that Build calls. The checksums are
  // then computed over the changed values, so the reader gets past them and meets the wrong field
  // itself.
  std::function<void(Container&)> edit;    // before Build
  // Changes bytes after the checksums have been computed. A case that wants to test anything
  // beyond a checksum must compute it again, as LocatorDistanceWrong does.
  std::function<void(Container&)> mutate;  // on the built parts
  // Result of the probe. If it is not 0 the open result is not compared, and the 0 given for it in
  // such rows means nothing.
  uint32_t probe;
  uint32_t open;
  // What the failing step's error detail says (a regular expression); null where it records
  // none (a file too short to tell anything), "" where nothing fails.
  const char* says;
};

// Clears the whole field first, so that no letter of a longer old type stays behind. The text may
// have at most 4 characters if a closing zero is to remain; more than 5 would write past the
// field.
void SetType(char (&type)[5], const char* text) {
  std::memset(type, 0, 5);
  std::memcpy(type, text, std::strlen(text));
}

// The rows tell three kinds of failure apart: kErrorBadFormat for contradictory or damaged values,
// kErrorUnknownRevision for values the reader does not support or cannot hold, and kErrorHandleEof
// where something needed is not there. The texts are searched for and not matched whole, so a row
// without ^ or $ accepts more text around it, and dots in file names are escaped.
const FailureCase kFailureCases[] = {
    // Part header.
    {"HeaderMagic", nullptr, [](Container& c) { c.parts[0][2] = 'q'; }, kErrorBadFormat, 0,
     "the part header at byte 0 of 'f\\.bin' is damaged: its magic is not 'ci%p'"},
    {"HeaderChecksum", nullptr, [](Container& c) { c.parts[0][60] ^= 1; }, kErrorBadFormat, 0,
     "the part header at byte 0 of 'f\\.bin' is damaged: its checksum is 0x[0-9a-f]{8}, its bytes "
     "give 0x[0-9a-f]{8}"},
    {"HeaderVersion0",
     [](Container& c) {
       // Set through the hook, so that the header's checksum fits the changed version and the
       // version check is reached.
       c.editPartHeader = [](uint32_t, cisofix::PartHeaderFields& h) { h.version = 0; };
     },
     nullptr, kErrorUnknownRevision, 0,
     "the part header at byte 0 has format version 0, level 0 and content type 'iso': a revision "
     "this reader does not know"},
    {"HeaderLevel2",
     [](Container& c) {
       c.editPartHeader = [](uint32_t, cisofix::PartHeaderFields& h) { h.level = 2; };
     },
     nullptr, kErrorUnknownRevision, 0,
     "the part header at byte 0 has format version 1, level 2 and content type 'iso': a revision"},
    {"HeaderContentUdf",
     [](Container& c) {
       c.editPartHeader = [](uint32_t, cisofix::PartHeaderFields& h) {
         SetType(h.contentType, "udf");
       };
     },
     nullptr, kErrorUnknownRevision, 0,
     "the part header at byte 0 has format version 1, level 0 and content type 'udf': a revision"},
    {"HeaderContentIsoz",
     [](Container& c) {
       c.editPartHeader = [](uint32_t, cisofix::PartHeaderFields& h) {
         // The type starts with the accepted iso, so this fails only if the comparison looks at
         // the fourth character too.
         SetType(h.contentType, "isoz");
       };
     },
     nullptr, kErrorUnknownRevision, 0, "content type 'isoz': a revision"},
    {"HeaderContentCapitals",
     [](Container& c) {
       c.editPartHeader = [](uint32_t, cisofix::PartHeaderFields& h) {
         SetType(h.contentType, "ISO");
       };
       // Header and trailer each carry a content type. Both are changed, in different letter case,
       // to show that case does not count in either place.
       c.editTrailer = [](cisofix::TrailerFields& t) { SetType(t.contentType, "IsO"); };
     },
     nullptr, 0, 0, ""},
    {"HeaderLevel1Version9",
     [](Container& c) {
       c.editPartHeader = [](uint32_t, cisofix::PartHeaderFields& h) {
         // Level 1 is accepted and so is a high version number, while the rows above have level 2
         // and version 0 refused.
         h.level = 1;
         h.version = 9;
       };
     },
     nullptr, 0, 0, ""},
    {"StandAloneSecondPart",
     [](Container& c) {
       c.editPartHeader = [](uint32_t, cisofix::PartHeaderFields& h) { h.partIndex = 1; };
     },
     nullptr, kErrorHandleEof, 0, "this is part 1 of a container; open its first part"},
    {"TooShortForAHeader", nullptr, [](Container& c) { c.parts[0].resize(95); }, kErrorHandleEof, 0,
     nullptr},
    {"LengthNotMultipleOf32", nullptr, [](Container& c) { c.parts[0].push_back(0); }, 0,
     kErrorHandleEof,
     "^'f\\.bin' holds no whole container part: its length is not a multiple of 32$"},
    // Trailer: one that is not recognised is not there.
    {"TrailerMagic", nullptr, [](Container& c) { c.parts[0][c.parts[0].size() - 192] = 'x'; }, 0,
     kErrorHandleEof, "the trailer at byte \\d+ of 'f\\.bin' is damaged: its magic is not 'ci%m'"},
    {"TrailerChecksum", nullptr, [](Container& c) { c.parts[0][c.parts[0].size() - 100] ^= 1; }, 0,
     kErrorHandleEof,
     "the trailer at byte \\d+ of 'f\\.bin' is damaged: its checksum is 0x[0-9a-f]{8}, its bytes "
     "give 0x[0-9a-f]{8}"},
    {"TrailerVersion0",
     [](Container& c) { c.editTrailer = [](cisofix::TrailerFields& t) { t.version = 0; }; },
     nullptr, 0, kErrorHandleEof,
     "the trailer at byte \\d+ of 'f\\.bin' has format version 0, level 0 and content type 'iso': "
     "a revision this reader does not know"},
    {"TrailerContentType",
     [](Container& c) {
       // The same unknown type in the part header gives kErrorUnknownRevision from the probe. In
       // the trailer it means that no usable trailer was found, so the probe passes and the open
       // ends with kErrorHandleEof.
       c.editTrailer = [](cisofix::TrailerFields& t) { SetType(t.contentType, "img"); };
     },
     nullptr, 0, kErrorHandleEof,
     "the trailer at byte \\d+ of 'f\\.bin' has format version 1, level 0 and content type 'img'"},
    {"TrailerOtherImage",
     [](Container& c) {
       // The part header keeps its own identifier, and a trailer counts as the container's own
       // only if the two agree.
       c.editTrailer = [](cisofix::TrailerFields& t) { t.imageId = cisofix::MakeId(77); };
     },
     nullptr, 0, kErrorHandleEof,
     "the trailer at byte \\d+ of 'f\\.bin' belongs to another container \\(its image identifier "
     "differs\\)"},
    // Codes of the trailer.
    {"HashType3",
     [](Container& c) { c.editTrailer = [](cisofix::TrailerFields& t) { t.hashType = 3; }; },
     nullptr, 0, kErrorUnknownRevision,
     "the trailer's hash type is 3: only 0 \\(none\\), 1 \\(CRC-32\\) and 2 \\(SHA-256\\) are "
     "known"},
    {"Cipher1",
     [](Container& c) { c.editTrailer = [](cisofix::TrailerFields& t) { t.cipherType = 1; }; },
     nullptr, 0, kErrorUnknownRevision,
     "the trailer's cipher type is 1: enciphered images cannot be read"},
    {"Method2",
     [](Container& c) { c.editTrailer = [](cisofix::TrailerFields& t) { t.method = 2; }; }, nullptr,
     0, kErrorUnknownRevision,
     "the trailer's compression method is 2: only 0 \\(stored\\), 1 \\(deflate\\), 3 \\(LZMA\\) "
     "and 4 \\(LZMA2\\) are known"},
    {"Method5",
     [](Container& c) { c.editTrailer = [](cisofix::TrailerFields& t) { t.method = 5; }; }, nullptr,
     0, kErrorUnknownRevision, "the trailer's compression method is 5: only"},
    {"Lzma2DictionaryByte41",
     [](Container& c) {
       c.editTrailer = [](cisofix::TrailerFields& t) {
         t.method = 4;
         // LZMA2 dictionary sizes are coded from 0 to 40, so 41 is the first value that is not
         // valid. The method is set as well, because the test runs with other methods, for which
         // this byte has no such meaning.
         t.lzmaProps = 41;
       };
     },
     nullptr, 0, kErrorBadFormat, "the trailer's LZMA2 dictionary byte is 41: not valid"},
    {"LzmaProperties225",
     [](Container& c) {
       c.editTrailer = [](cisofix::TrailerFields& t) {
         t.method = 3;
         // An LZMA properties byte is (pb * 5 + lp) * 9 + lc with pb and lp up to 4 and lc up to
         // 8. The largest is (4 * 5 + 4) * 9 + 8 = 224, so 225 is the first that is not valid.
         t.lzmaProps = 225;
       };
     },
     nullptr, 0, kErrorBadFormat, "the trailer's LZMA properties byte is 225: not valid"},
    // Geometry.
    {"BlockSize2016",
     [](Container& c) { c.editTrailer = [](cisofix::TrailerFields& t) { t.blockSize = 2016; }; },
     nullptr, 0, kErrorBadFormat,
     "the trailer's block size is 2016: not a multiple of 32 from 2048 to 4194304"},
    {"BlockSize4MiBPlus32",
     [](Container& c) { c.editTrailer = [](cisofix::TrailerFields& t) { t.blockSize = 4194336; }; },
     nullptr, 0, kErrorBadFormat,
     "the trailer's block size is 4194336: not a multiple of 32 from 2048 to 4194304"},
    {"BlockSizeOdd",
     [](Container& c) { c.editTrailer = [](cisofix::TrailerFields& t) { t.blockSize = 2049; }; },
     nullptr, 0, kErrorBadFormat, "the trailer's block size is 2049: not a multiple of 32"},
    {"LastBlockSize0",
     [](Container& c) { c.editTrailer = [](cisofix::TrailerFields& t) { t.lastBlockSize = 0; }; },
     nullptr, 0, kErrorBadFormat,
     "the trailer's last block size is 0: not from 1 to the block size \\d+"},
    {"LastBlockSizeAboveBlock",
     [](Container& c) {
       c.editTrailer = [](cisofix::TrailerFields& t) { t.lastBlockSize = t.blockSize + 1; };
     },
     nullptr, 0, kErrorBadFormat,
     "the trailer's last block size is \\d+: not from 1 to the block size \\d+"},
    {"LastBlockSizeWholeBlock",
     [](Container& c) {
       // The sample image ends with a block of 2048 - 100 = 1948 bytes and the trailer now gives
       // it 2048. The open accepts this, so the upper limit includes the block size itself.
       c.editTrailer = [](cisofix::TrailerFields& t) { t.lastBlockSize = t.blockSize; };
     },
     nullptr, 0, 0, ""},
    {"BlockCount0",
     [](Container& c) { c.editTrailer = [](cisofix::TrailerFields& t) { t.blockCount = 0; }; },
     nullptr, 0, kErrorBadFormat, "the trailer's block count is 0"},
    {"BlockCountAll32Bits",
     [](Container& c) {
       c.editTrailer = [](cisofix::TrailerFields& t) { t.blockCount = 0xFFFFFFFFu; };
     },
     nullptr, 0, kErrorUnknownRevision,
     "the trailer's block count is 4294967295: more than this reader can address"},
    {"BlockCountTableTooLarge",
     [](Container& c) {
       // One less than the count in the row before: it gets past the limit on block numbers and
       // fails on the size of the tables it would need.
       c.editTrailer = [](cisofix::TrailerFields& t) { t.blockCount = 0xFFFFFFFEu; };
     },
     nullptr, 0, kErrorUnknownRevision,
     "the trailer's block count 4294967294 makes tables larger than this reader can hold"},
    {"BlockCountBeyondTheData",
     [](Container& c) { c.editTrailer = [](cisofix::TrailerFields& t) { t.blockCount = 100000; }; },
     nullptr, 0, kErrorBadFormat,
     "the tables of 100000 blocks take \\d+ bytes, more than the container's \\d+ bytes of data"},
    {"RecordsSizeOdd",
     [](Container& c) { c.editTrailer = [](cisofix::TrailerFields& t) { t.recordsSize += 16; }; },
     nullptr, 0, kErrorBadFormat, "the trailer's records size is \\d+: not a multiple of 32"},
    // Tables.
    {"TableHash", [](Container& c) { c.damageTableHash = true; }, nullptr, 0, kErrorBadFormat,
     "the tables are damaged: the block hash table, block size table and records region \\(\\d+ "
     "bytes at logical offset \\d+\\) and the trailer give (CRC-32 [0-9a-f]{8}|SHA-256 "
     "[0-9a-f]{64}), the trailer holds [0-9a-f]+$"},
    {"TableHashCoversTheTables", nullptr,
     [](Container& c) { c.parts[0][96 + c.tablesStart + 5] ^= 1; }, 0, kErrorBadFormat,
     "the tables are damaged: .* give (CRC-32|SHA-256) [0-9a-f]+, the trailer holds [0-9a-f]+$"},
    {"StoredSizeNotMultipleOf32",
     [](Container& c) { c.editStoredSizes = [](std::vector<uint32_t>& s) { s[0] += 1; }; }, nullptr,
     0, kErrorBadFormat,
     "block size table entry 0 is \\d+: not a multiple of 32 up to the block size \\d+"},
    {"StoredSizeAboveBlock",
     [](Container& c) { c.editStoredSizes = [](std::vector<uint32_t>& s) { s[0] = 2080; }; },
     nullptr, 0, kErrorBadFormat,
     "block size table entry 0 is 2080: not a multiple of 32 up to the block size 2048"},
    {"StoredSizesDoNotAddUp",
     [](Container& c) {
       c.editStoredSizes = [](std::vector<uint32_t>& s) {
         // Two entries are raised by 32 so that both stay multiples of 32 and only the total, now
         // 64 too high, gives the change away.
         s[1] += 32;
         s[2] += 32;
       };
     },
     nullptr, 0, kErrorBadFormat,
     "the block size table's sizes add up to \\d+ bytes, but the blocks take \\d+"},
    // Records region.
    {"RecordRunsPastRegion",
     [](Container& c) {
       c.records = cisofix::Record("zrch", 100, Bytes(10, 1));
       // The length field is at byte 4 of the record. It is overwritten after Record has filled it
       // in, so the region keeps its size while the record claims more than is left.
       cisofix::PutLe(&c.records[4], 17, 4);
     },
     nullptr, 0, kErrorBadFormat,
     "the record at byte 0 of the records region has length 17: it runs past the region"},
    {"RecordUnknownTagRunsPastRegion",
     [](Container& c) {
       // Records with other tags are skipped, but their length is still checked, since the next
       // record can only be found by stepping over it.
       c.records = cisofix::Record("misc", 100, Bytes(10, 1));
       cisofix::PutLe(&c.records[4], 1000, 4);
     },
     nullptr, 0, kErrorBadFormat,
     "the record at byte 0 of the records region has length 1000: it runs past"},
    // Extension chain.
    {"ExtensionRecords",
     [](Container& c) {
       // Two records follow the trailer, which is then no longer at the end of the file. The
       // locator, the last 64 bytes, leads the reader back to it; the NoLocator row shows that the
       // trailer is not found without one.
       c.extensions = cisofix::ExtensionRecord(7, 64, Bytes(10, 3));
       Bytes more = cisofix::ExtensionRecord(9, 32, {});
       c.extensions.insert(c.extensions.end(), more.begin(), more.end());
       c.locator = true;
     },
     nullptr, 0, 0, ""},
    {"ExtensionMagic",
     [](Container& c) {
       c.extensions = cisofix::ExtensionRecord(7, 64, {});
       // Byte 3 is the last character of the magic 'ci%x'.
       c.extensions[3] = 'y';
       c.locator = true;
     },
     nullptr, 0, kErrorBadFormat,
     "the extension record at byte \\d+ of 'f\\.bin' is damaged: its magic is not 'ci%x'"},
    {"ExtensionLengthOdd",
     [](Container& c) {
       c.extensions = cisofix::ExtensionRecord(7, 64, {});
       // The length field is at byte 8. 48 is a multiple of 16 but not of 32, so it fails on
       // alignment.
       cisofix::PutLe(&c.extensions[8], 48, 4);
       c.locator = true;
     },
     nullptr, 0, kErrorBadFormat,
     "the extension record at byte \\d+ of 'f\\.bin' has length 48: not a multiple of 32 above 16 "
     "that ends within its region"},
    {"ExtensionLength16",
     [](Container& c) {
       c.extensions = cisofix::ExtensionRecord(7, 64, {});
       cisofix::PutLe(&c.extensions[8], 16, 4);
       c.locator = true;
     },
     nullptr, 0, kErrorBadFormat,
     "the extension record at byte \\d+ of 'f\\.bin' has length 16: not"},
    {"ExtensionRunsPastRegion",
     [](Container& c) {
       c.extensions = cisofix::ExtensionRecord(7, 64, {});
       // 160 is a multiple of 32 and above 16, so it fails on the last condition alone: the 64
       // bytes of the extension and the 64 of the locator make no more than 128.
       cisofix::PutLe(&c.extensions[8], 160, 4);
       c.locator = true;
     },
     nullptr, 0, kErrorBadFormat,
     "the extension record at byte \\d+ of 'f\\.bin' has length 160: not"},
    {"NoLocator", [](Container& c) { c.extensions = cisofix::ExtensionRecord(7, 64, {}); }, nullptr,
     0, kErrorHandleEof,
     "no container trailer at the end of 'f\\.bin': the file is cut short, or further part files "
     "are missing"},
    {"LocatorDistanceWrong",
     [](Container& c) {
       c.extensions = cisofix::ExtensionRecord(7, 64, {});
       c.locator = true;
     },
     [](Container& c) {
       Bytes& p = c.parts.back();
       uint8_t* loc = &p[p.size() - 64];
       // The distance back to the trailer is the 8-byte field at byte 32 of the locator. 96 is
       // well aligned but leads into the middle of the extension data.
       cisofix::PutLe(loc + 32, 64 + 32, 8);
       // The checksum at byte 4 covers the 56 bytes from byte 8 to the end. It must be computed
       // after the distance is written; otherwise the reader would stop at the checksum and never
       // follow the distance.
       cisofix::PutLe(loc + 4, cisofix::Crc32(loc + 8, 56), 4);
     },
     0, kErrorHandleEof,
     "the locator record at byte \\d+ of 'f\\.bin' points 96 bytes back from the end of its "
     "region, where no trailer ends"},
    {"LocatorChecksum",
     [](Container& c) {
       c.extensions = cisofix::ExtensionRecord(7, 64, {});
       c.locator = true;
     },
     [](Container& c) { c.parts.back()[c.parts.back().size() - 8] ^= 1; }, 0, kErrorHandleEof,
     "the locator record at byte \\d+ of 'f\\.bin' is damaged: its checksum is 0x[0-9a-f]{8}, its "
     "bytes give 0x[0-9a-f]{8}"},
};

class CisoFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(CisoFailureTest, OpenResult) {
  const FailureCase& fc = GetParam();
  // A row must give the same results for uncompressed, deflate and LZMA containers, so its
  // expected text cannot depend on the method.
  for (uint8_t method : {0, 1, 3}) {
    SCOPED_TRACE(int(method));
    Container c;
    c.method = method;
    // Uncompressed containers use CRC-32 and the others SHA-256, which is why the texts about
    // table hashes allow either.
    c.hashType = method == 0 ? 1 : 2;
    c.image = cisofix::SampleImage(5 * 2048 - 100, 4);
    // The patch gives the container a records region that is not empty, unless the row puts its
    // own records there.
    c.patches = {{10, Bytes(5, 9)}};
    if (fc.edit) fc.edit(c);
    // The stored-size table exists only in compressed containers.
    if (method == 0 && c.editStoredSizes) continue;
    cisofix::Build(c);
    // Must come after Build, which creates the parts, and before they are written to disk.
    if (fc.mutate) fc.mutate(c);
    const std::string dir = testenv::NewTempDir("ciso-fail");
    WriteParts(dir, "f.bin", c.parts);
    Opened o = ProbeAndOpen(At(dir, "f.bin"));
    EXPECT_EQ(o.probe, fc.probe);
    // Both null and an empty text mean that no detail may be recorded; the difference between them
    // is for the reader of the table.
    if (fc.says == nullptr || fc.says[0] == 0) {
      EXPECT_EQ(o.detail, "");
    } else {
      EXPECT_TRUE(std::regex_search(o.detail, std::regex(fc.says))) << o.detail;
    }
    if (fc.probe == 0) {
      EXPECT_EQ(o.open, fc.open);
      if (fc.open == 0) {
        // Reads 100 bytes past the 10140 bytes of the image, so rows that should open also show
        // that the data and the end of the image are unharmed.
        EXPECT_TRUE(ReadsAs(o.reader.get(), 0, 5 * 2048, Expected(c)));
      }
    }
  }
}

// The name column becomes the test name, so it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Table, CisoFailureTest, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CisoReaderTest, PartsOutOfPlace) {
  struct Case {
    const char* name;
    uint32_t part;  // whose logical offset is moved
    int64_t shift;  // by this much, or to 0 with `toZero`
    bool toZero;
    bool dropMiddle;  // part 1 is missing
    uint32_t open;
    const char* says;  // the open's detail (a regular expression)
  };
  // Without a gap a part must start exactly where the one before it ends. After a missing part
  // that point is unknown, so any offset is taken that is a multiple of 32 and not below the end
  // of the parts found: 64 bytes further passes, 16 further or offset 0 does not.
  const Case cases[] = {
      {"SecondPartLate", 1, 32, false, false, kErrorBadFormat,
       "^part 1 'o\\.bin\\.1' starts at logical offset (\\d+), but the parts before it end at "
       "\\d+: part 0 'o\\.bin' is short by 32 bytes$"},
      {"SecondPartEarly", 1, -32, false, false, kErrorBadFormat,
       "^part 1 'o\\.bin\\.1' starts at logical offset \\d+, but the parts before it end at "
       "\\d+$"},
      {"AfterGapAligned", 2, 64, false, true, 0, "^$"},
      {"AfterGapUnaligned", 2, 16, false, true, kErrorBadFormat,
       "^part 2 'o\\.bin\\.2' starts at logical offset \\d+, but the parts before it end at "
       "\\d+$"},
      {"AfterGapBelow", 2, 0, true, true, kErrorBadFormat,
       "^part 2 'o\\.bin\\.2' starts at logical offset 0, but the parts before it end at "
       "\\d+$"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Container c = ThreeParts(0, 0);
    // Changes what the header says and leaves the data where it is. The hook runs inside the Build
    // below, while k and c are alive, so capturing by reference works.
    c.editPartHeader = [&](uint32_t part, cisofix::PartHeaderFields& h) {
      if (part != k.part) return;
      h.logicalOffset = k.toZero ? 0 : h.logicalOffset + k.shift;
    };
    cisofix::Build(c);
    const std::string dir = testenv::NewTempDir("ciso-place");
    cisofix::WriteFile(At(dir, "o.bin"), c.parts[0]);
    if (!k.dropMiddle) cisofix::WriteFile(At(dir, "o.bin.1"), c.parts[1]);
    cisofix::WriteFile(At(dir, "o.bin.2"), c.parts[2]);
    const Opened o = ProbeAndOpen(At(dir, "o.bin"));
    EXPECT_EQ(o.open, k.open);
    EXPECT_TRUE(std::regex_search(o.detail, std::regex(k.says))) << o.detail;
  }
}

TEST(CisoReaderTest, PartIndexCap) {
  // The highest index taken, the first one refused, and the largest 32-bit value, for which a
  // count of index + 1 would wrap to 0.
  for (uint32_t index : {4096u, 4097u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(index);
    Container c;
    c.image = cisofix::SampleImage(4 * 2048, 2);
    // The split does not depend on any block position, so no build is needed first.
    c.splits = {2048};
    c.editPartHeader = [&](uint32_t part, cisofix::PartHeaderFields& h) {
      // The file is still written under the name ending in .001, so the index must come from the
      // header and not from the file name.
      if (part == 1) h.partIndex = index;
    };
    cisofix::Build(c);
    const std::string dir = testenv::NewTempDir("ciso-cap");
    WriteParts(dir, "c.bin", c.parts);
    Opened o = ProbeAndOpen(At(dir, "c.bin"));
    ASSERT_EQ(o.probe, 0u);
    if (index == 4096) {
      // The highest index taken: the parts in between are missing, and the data is all there.
      ASSERT_EQ(o.open, 0u);
      CisoInfo info;
      o.ciso()->GetInfo(&info);
      // The count is the highest index plus one, 4096 + 1. Two files exist, so 4097 - 2 = 4095
      // parts are missing. The open succeeds all the same because part 4096 continues at the
      // logical offset where part 0 ends.
      EXPECT_EQ(info.partCount, 4097u);
      EXPECT_EQ(info.missingParts, 4095u);
      EXPECT_TRUE(ReadsAs(o.reader.get(), 0, 4 * 2048, c.image));
    } else {
      EXPECT_EQ(o.open, kErrorBadFormat);
      EXPECT_EQ(o.detail, "part 'c.bin.001' has part index " + std::to_string(index) +
                              ", above the highest this reader takes (4096)");
    }
  }
}

TEST(CisoReaderTest, BlockCountBeyondStoredData) {
  // An uncompressed container whose blocks run past the logical stream: the open cannot tell,
  // the read that gets there fails.
  Container c;
  c.image = cisofix::SampleImage(4 * 2048, 3);
  c.editTrailer = [](cisofix::TrailerFields& t) { t.blockCount = 6; };
  cisofix::Build(c);
  const std::string dir = testenv::NewTempDir("ciso-beyond");
  WriteParts(dir, "b.bin", c.parts);
  Opened o = ProbeAndOpen(At(dir, "b.bin"));
  ASSERT_EQ(o.open, 0u);
  // The size follows from the trailer's block count, 6 * 2048 = 12288, and not from the four
  // blocks of data present.
  EXPECT_EQ(o.reader->Size(), 6u * 2048);
  Bytes buf(2048);
  EXPECT_TRUE(ReadsAs(o.reader.get(), 0, 4 * 2048, c.image));
  // Block 5 would start at 5 * 2048 = 10240, the offset the message must name.
  EXPECT_TRUE(FailsSaying(o.reader->Read(5 * 2048, buf.data(), 2048), kErrorHandleEof,
                          "^the data at logical offset 10240 lies past the end of the last part: "
                          "the container holds \\d+ bytes of data$"));
}

TEST(CisoReaderTest, PathThatCannotBeMadeFull) {
  Container c;
  c.image = cisofix::SampleImage(2048, 1);
  cisofix::Build(c);
  IsoReader* reader = nullptr;
  // The header bytes handed over are those of a good first part and the file handle is not valid,
  // so the path is what the probe has to refuse.
  EXPECT_EQ(CisoReaderProbe(&reader, u"\\\\", kInvalidFile, c.parts[0].data(), c.parts[0].size()),
            kErrorInvalidParameter);
  // A failed probe leaves the caller's pointer null, so there is nothing to release.
  EXPECT_EQ(reader, nullptr);
}

// ---- Out of memory
// --------------------------------------------------------------------------------

TEST(CisoReaderTest, EveryAllocationFailureIsReported) {
  // Fail the n-th heap request for every n until probe, open and a read all succeed: each failure
  // must surface as 14 (and nothing may leak, which the sanitizer build checks).
  struct Setup {
    const char* name;
    uint8_t method;
    uint8_t hash;
    int parts;
    Host host;
  };
  // The three setups together cover the compression methods 0, 1 and 3, the hash types, both hosts
  // and the search for sibling parts, so that requests made on these paths get their turn to fail.
  for (const Setup& s : {Setup{"lzma-sha256-3-pe", 3, 2, 3, Host::kPe},
                         Setup{"deflate-crc-1-cab", 1, 1, 1, Host::kCabinet},
                         Setup{"stored-1", 0, 0, 1, Host::kNone}}) {
    SCOPED_TRACE(s.name);
    Container c;
    c.method = s.method;
    c.hashType = s.hash;
    c.image = cisofix::SampleImage(6 * 2048, 5);
    c.patches = {{100, Bytes(3, 1)}, {200, Bytes(3, 2)}, {300, Bytes(3, 3)}, {400, Bytes(3, 4)}};
    cisofix::Build(c);
    if (s.parts == 3) {
      c.splits = {cisofix::Align32(c.tablesStart / 3), cisofix::Align32(2 * c.tablesStart / 3)};
      cisofix::Build(c);
    }
    // Without a host this is a plain copy of part 0, so its address can be passed to WriteParts in
    // each setup.
    Bytes first = s.host == Host::kPe        ? cisofix::HostInPe({}, c.parts[0])
                  : s.host == Host::kCabinet ? cisofix::HostInCabinet(c.parts[0], false)
                                             : c.parts[0];
    const std::string dir = testenv::NewTempDir("ciso-oom");
    WriteParts(dir, "o.bin", c.parts, &first);
    int failures = 0;
    // Has no end condition: n grows until it exceeds the number of requests made, and the first
    // run without a failure leaves through the break.
    for (int64_t n = 0;; ++n) {
      // Stops the loop if the sequence never succeeds, for instance because a failure leaves
      // something behind for the next run.
      ASSERT_LT(n, 200);
      SetMediaAllocFailure(n);
      // Declared inside the loop, so the reader of one round is destroyed before the next round
      // starts counting.
      Opened o = ProbeAndOpen(At(dir, "o.bin"));
      // A failed probe leaves nothing to open, so its code is the one that counts; the read below
      // is tried only if both steps passed.
      uint32_t rc = o.probe != 0 ? o.probe : o.open;
      Bytes buf(c.image.size());
      if (rc == 0) rc = o.reader->Read(0, buf.data(), static_cast<uint32_t>(buf.size())).code();
      // Switched off before results are compared and before the reader is destroyed, so the
      // failure can hit nothing but the three steps under test.
      SetMediaAllocFailure(-1);
      if (rc == 0) {
        // Success alone is not enough: a request that failed unnoticed could leave wrong data, so
        // the bytes are compared as well.
        EXPECT_EQ(buf, Expected(c));
        break;
      }
      EXPECT_EQ(rc, kErrorOutOfMemory) << "n=" << n;
      ++failures;
    }
    // Makes sure that failures were really injected. If the reader's requests bypassed the hook,
    // the first round would succeed and the test would prove nothing.
    EXPECT_GT(failures, 5);
  }
}

}  // namespace
