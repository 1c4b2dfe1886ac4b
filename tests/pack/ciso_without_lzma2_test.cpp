// A reader that does not know LZMA2 (built without it) refuses an LZMA2 container as a method it
// does not know (1305), and reads every other method as before.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/error.h"
#include "image/ciso_codecs.h"
#include "image/ciso_reader.h"
#include "pack/ciso_writer.h"
#include "pack/pack_fixtures.h"
#include "support/test_env.h"

namespace {

using packtest::Bytes;

// Method 4 is refused at two levels: by the decompressor factory called directly, then by opening
// a container that the writer, which still packs LZMA2, has just made.
TEST(ReaderWithoutLzma2, RefusesMethod4AndReadsTheOthers) {
  CisoDecompressor* d = nullptr;
  EXPECT_EQ(CreateCisoDecompressor(kCisoMethodLzma2, 2048, 0, &d), kErrorUnknownRevision);
  EXPECT_EQ(d, nullptr);

  // 41060 bytes make 21 blocks of 2048, the last holding only 100 bytes.
  const Bytes image = packtest::MakeImage(20 * 2048 + 100, 3 * 2048, 4);
  const std::string dir = testenv::NewTempDir("no-lzma2");
  for (uint8_t method : {0, 1, 3, 4}) {
    SCOPED_TRACE(int(method));
    CisoWriterOptions o;
    // The hash type keeps its default, which has to be a real hash: the writer refuses LZMA2
    // without one.
    o.blockSize = 2048;
    o.method = method;
    const std::string out = testenv::Native(dir + "/m" + std::to_string(method));
    packtest::MemorySource source(&image);
    CisoWriteSummary summary;
    ASSERT_EQ(CisoWriter(o).Write(&source, packtest::U16(out).c_str(), &summary), 0u);
    IsoReader* raw = nullptr;
    const Status opened = packtest::OpenContainer(out, &raw);
    // Owned before any check, so the continue and a failed assertion both release the reader.
    std::unique_ptr<IsoReader> reader(raw);
    if (method == kCisoMethodLzma2) {
      EXPECT_EQ(opened, kErrorUnknownRevision);
      EXPECT_NE(opened.words().find("compression method is 4: only 0 (stored), 1 (deflate) and 3 (LZMA) are known"),
                std::string::npos)
          << opened.words();
      continue;
    }
    // Fatal on failure, because the read below dereferences the reader.
    ASSERT_EQ(opened, 0u);
    Bytes back;
    ASSERT_EQ(packtest::ReadAll(reader.get(), &back), 0u);
    EXPECT_TRUE(back == image);
  }
}

}  // namespace
