// Every combination of method, hash, block size and host, written in one part and in three, reads
// back byte for byte through CisoReader.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>

#include "base/error.h"
#include "image/ciso_codecs.h"
#include "image/ciso_reader.h"
#include "pack/ciso_writer.h"
#include "pack/pack_fixtures.h"
#include "support/test_env.h"

namespace {

using packtest::Bytes;

enum class Host { kNone, kExecutable, kCabinet };

using Case = std::tuple<uint8_t /*method*/, uint8_t /*hash*/, uint32_t /*block size*/, Host>;

std::string CaseName(const testing::TestParamInfo<Case>& info) {
  static const char* const kMethods[] = {"Store", "Deflate", "", "Lzma", "Lzma2"};
  static const char* const kHashes[] = {"NoHash", "Crc32", "Sha256"};
  static const char* const kHosts[] = {"Plain", "Exe", "CabStub"};
  return std::string(kMethods[std::get<0>(info.param)]) + kHashes[std::get<1>(info.param)] + "B" +
         std::to_string(std::get<2>(info.param)) +
         kHosts[static_cast<int>(std::get<3>(info.param))];
}

class RoundTrip : public testing::TestWithParam<Case> {};

TEST_P(RoundTrip, ReadsBackInOneAndThreeParts) {
  const uint8_t method = std::get<0>(GetParam());
  const uint8_t hash = std::get<1>(GetParam());
  const uint32_t blockSize = std::get<2>(GetParam());
  const Host host = std::get<3>(GetParam());
  const bool big = blockSize == (4u << 20);

  // Small blocks see runs of every kind of block; a 4 MiB block holds a mix, mostly zeros to keep
  // the coders quick, and the image ends inside the second block.
  Bytes image = big ? packtest::MakeImage((5u << 20) + 777, 100u << 10, blockSize + method)
                    : packtest::MakeImage((blockSize == 2048 ? 40 : 14) * blockSize + 1234,
                                          3 * blockSize, blockSize + hash);
  if (big) std::fill(image.begin() + (400u << 10), image.end() - (100u << 10), 0);
  const std::string dir = testenv::NewTempDir("pack-rt");
  const std::string exePath = testenv::Native(dir + "/host.exe");
  const bool plus = blockSize == 65536;
  const Bytes exe = packtest::MakeExecutable(plus, 0x5F4, true);
  if (host == Host::kExecutable) packtest::Spit(exePath, exe);
  const std::u16string exe16 = packtest::U16(exePath);

  CisoWriterOptions o;
  o.blockSize = blockSize;
  o.method = method;
  o.hashType = hash;
  o.level = big ? 1 : 6;
  o.threads = 3;
  o.host = host == Host::kExecutable ? CisoPackHost::kExecutable
           : host == Host::kCabinet  ? CisoPackHost::kCabinetStub
                                     : CisoPackHost::kNone;
  o.hostPath = exe16.c_str();
  const uint64_t prefix = host == Host::kExecutable ? 0x600 : host == Host::kCabinet ? 192 : 0;

  if (method == kCisoMethodLzma2 && hash == kCisoHashNone) {
    // LZMA2's raw chunks carry no check: the block hash is required.
    packtest::MemorySource source(&image);
    CisoWriteSummary summary;
    EXPECT_EQ(CisoWriter(o).Write(&source, packtest::U16(dir + "/refused.bin").c_str(), &summary),
              87u);
    EXPECT_FALSE(packtest::Exists(dir + "/refused.bin"));
    return;
  }
  uint64_t logical = 0;
  for (int parts : {1, 3}) {
    SCOPED_TRACE("parts " + std::to_string(parts));
    const std::string out = testenv::Native(dir + "/c" + std::to_string(parts) + ".bin");
    if (parts == 3) {
      // Parts of equal capacity, the first one sharing its file with the host: three of them
      // hold the stream, the trailer and the host; two do not.
      const uint64_t c = ((logical + 192 + prefix + 2) / 3 + 31) / 32 * 32 + 32;
      o.splitSize = c + 96;
    }
    packtest::MemorySource source(&image);
    CisoWriteSummary summary;
    ASSERT_EQ(CisoWriter(o).Write(&source, packtest::U16(out).c_str(), &summary), 0u);
    ASSERT_EQ(summary.partCount, static_cast<uint32_t>(parts));
    logical = summary.logicalLength;

    std::vector<std::string> names = {out, out + ".001", out + ".002"};
    for (int i = 0; i < parts; ++i) {
      Bytes file = packtest::Slurp(names[i]);
      ASSERT_FALSE(file.empty()) << names[i];
      // Every part ends on a multiple of 32, so a signing tool would put the certificate table
      // right behind it.
      EXPECT_EQ(file.size() % 32, 0u) << names[i];
      if (parts == 3) {
        EXPECT_LE(file.size(), o.splitSize) << names[i];
      }
    }
    EXPECT_FALSE(packtest::Exists(out + ".00" + std::to_string(parts)));

    IsoReader* raw = nullptr;
    Status err = packtest::OpenContainer(out, &raw);
    std::unique_ptr<IsoReader> reader(raw);
    ASSERT_EQ(err, 0u);
    CisoInfo info{};
    static_cast<CisoReader*>(raw)->GetInfo(&info);
    EXPECT_EQ(info.partCount, static_cast<uint32_t>(parts));
    EXPECT_EQ(info.missingParts, 0u);
    // A stored container that left out zero blocks, or holds a short last block as a deflate
    // stream, names deflate, for its block size table.
    EXPECT_EQ(info.method,
              method == 0 && summary.zeroBlocks + summary.compressedBlocks != 0 ? 1 : method);
    EXPECT_EQ(info.hashType, hash);
    EXPECT_EQ(info.blockSize, blockSize);
    EXPECT_EQ(info.host.kind, host == Host::kExecutable ? kCisoHostExecutable
                              : host == Host::kCabinet  ? kCisoHostCabinet
                                                        : kCisoHostNone);
    // Where the host's own bytes end; the container starts at the next multiple of 32.
    EXPECT_EQ(info.host.start, host == Host::kExecutable ? 0x5F4u : prefix);
    ASSERT_EQ(reader->Size(), image.size());
    Bytes back;
    ASSERT_EQ(packtest::ReadAll(reader.get(), &back), 0u);
    EXPECT_TRUE(back == image);
  }
}

INSTANTIATE_TEST_SUITE_P(All, RoundTrip,
                         testing::Combine(testing::Values(uint8_t{0}, uint8_t{1}, uint8_t{3},
                                                          uint8_t{4}),
                                          testing::Values(uint8_t{0}, uint8_t{1}, uint8_t{2}),
                                          testing::Values(2048u, 65536u, 4u << 20),
                                          testing::Values(Host::kNone, Host::kExecutable,
                                                          Host::kCabinet)),
                         CaseName);

}  // namespace
