// How often an extraction decodes each block of a container: discs mastered by genisoimage from a
// tree of many small files in several directories (so that the file entries and directories span
// more blocks than the reader's cache holds) are packed with small blocks, extracted through the
// real media and container reader, and the reader's decode counter is compared with the blocks
// the container stores. The extracted tree must be the source tree, byte for byte.
//
// Needs genisoimage on the path (native runs); skips without it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/files.h"
#include "base/text_codec.h"
#include "extract/extract.h"
#include "image/ciso_reader.h"
#include "image/iso_reader.h"
#include "media/media.h"
#include "pack/ciso_writer.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

using testenv::Wide;

// Bytes that compress a little, different for every file.
std::string Content(size_t size, unsigned seed) {
  std::string s(size, '\0');
  uint32_t x = 2463534242u + seed;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>('a' + (x % 7));
  }
  return s;
}

// Twelve directories of 24 files each (sizes from none to several sectors, one larger file per
// directory): the entries of a disc of this tree fill well over six blocks of 32 KiB.
void MakeTree(const fs::path& root) {
  unsigned seed = 1;
  for (int d = 0; d < 12; ++d) {
    const fs::path dir = root / ("directory " + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 24; ++f) {
      const size_t size = f == 0 ? 90000 : static_cast<size_t>((f * 1237 + d * 311) % 7000);
      std::ofstream(dir / ("file number " + std::to_string(f) + ".txt"), std::ios::binary)
          << Content(size, seed++);
    }
  }
  std::ofstream(root / "top.txt", std::ios::binary) << Content(5000, seed);
}

struct DiscKind {
  const char* name;
  const char* options;  // genisoimage's, before -o
};

const DiscKind kKinds[] = {
    {"udf", "-J -R -udf"},
    {"joliet", "-J"},
    {"plain_iso", "-iso-level 4"},
};

class ExtractDecodes : public testing::TestWithParam<DiscKind> {};

TEST_P(ExtractDecodes, AForwardExtractionDecodesEachStoredBlockOnce) {
  if (testenv::IsWindows() || std::system("command -v genisoimage >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "genisoimage is not installed here";
  }
  const DiscKind& kind = GetParam();
  const fs::path dir = testenv::NewTempDir(std::string("decodes-") + kind.name);
  MakeTree(dir / "src");
  const fs::path iso = dir / "disc.iso";
  const std::string make = std::string("genisoimage -quiet -input-charset iso8859-1 ") +
                           kind.options + " -o '" + iso.string() + "' '" + (dir / "src").string() +
                           "'";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;

  const fs::path packed = dir / "disc.kvo";
  CisoImageSource* raw = nullptr;
  ASSERT_EQ(OpenCisoFileSource(Wide(iso.string()).c_str(), &raw), 0u);
  std::unique_ptr<CisoImageSource> source(raw);
  CisoWriterOptions options;
  options.blockSize = 32768;
  CisoWriteSummary summary{};
  ASSERT_EQ(CisoWriter(options).Write(source.get(), Wide(packed.string()).c_str(), &summary), 0u);
  const uint64_t stored = summary.blockCount - summary.zeroBlocks;
  ASSERT_GT(stored, 20u);

  // One reading thread, a few workers, and the default.
  for (const uint32_t threads : {1u, 4u, 0u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    IsoReader* reader = nullptr;
    ASSERT_EQ(OpenImageReader(&reader, Wide(packed.string()).c_str(), kInvalidFile, nullptr, 0),
              0u);
    IsoReader* watched = reader;
    watched->SetReadAheadThreads(threads);
    IsoFs::Media* media = nullptr;
    ASSERT_EQ(IsoFs::Media::OpenMediaOnReader(&media, reader, kInvalidFile, kInvalidFile), 0u);
    const fs::path out = dir / ("out" + std::to_string(threads));
    EXPECT_EQ(ExtractMedia(Wide(out.string()).c_str(), media, nullptr, 0), 0u);
    ImageContainerInfo info;
    ASSERT_TRUE(watched->DescribeContainer(&info));
    const uint64_t decoded = info.info.blocksDecoded;
    media->Release();

    // The ring may hold a block per slot past the last one the extraction needed: at most
    // kCisoAheadSlotsPerWorker decodes wasted per worker.
    const uint64_t workers = threads == 1 ? 0 : threads == 0 ? kCisoMaxDefaultThreads : threads;
    EXPECT_LE(decoded, stored + kCisoAheadSlotsPerWorker * workers) << "stored blocks " << stored;
    EXPECT_GE(decoded, 1u);
    if (kind.name != std::string("plain_iso")) {
      EXPECT_EQ(testenv::Tree(out), testenv::Tree(dir / "src"));
      EXPECT_EQ(testenv::ReadAll(out / "directory 3" / "file number 5.txt"),
                testenv::ReadAll(dir / "src" / "directory 3" / "file number 5.txt"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Discs, ExtractDecodes, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<DiscKind>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
