#include "image/raw_reader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/status.h"
#include "image/ciso_reader.h"
#include "image/iso_reader.h"
#include "support/ciso_fixture.h"
#include "support/test_env.h"

namespace {

using cisofix::Bytes;
using cisofix::U16;
using ReaderPtr = std::unique_ptr<IsoReader>;

std::string TempFile(const std::string& dir, const std::string& name) {
  return testenv::Native(dir + "/" + name);
}

// A file with a seven-byte pattern at 32768 (the first volume descriptor).
Bytes ImageWith(const uint8_t (&pattern)[7], size_t size) {
  Bytes b = cisofix::SampleImage(size, 3);
  if (size >= 32768 + 7) std::memcpy(&b[32768], pattern, 7);
  return b;
}

constexpr uint8_t kIso[7] = {0x01, 'C', 'D', '0', '0', '1', 0x01};
constexpr uint8_t kBea[7] = {0x00, 'B', 'E', 'A', '0', '1', 0x01};
constexpr uint8_t kNsr2[7] = {0x00, 'N', 'S', 'R', '0', '2', 0x01};
constexpr uint8_t kNsr3[7] = {0x00, 'N', 'S', 'R', '0', '3', 0x01};
constexpr uint8_t kIsoV2[7] = {0x01, 'C', 'D', '0', '0', '1', 0x02};
constexpr uint8_t kTea[7] = {0x00, 'T', 'E', 'A', '0', '1', 0x01};

// ---- Registry -----------------------------------------------------------------------------------

// Probes that log their calls and accept when told to.
struct ProbeLog {
  std::vector<int> order;
  Bytes lastHeader;
  FileHandle lastFile = kInvalidFile;
  int accept = -1;
};
ProbeLog* g_log = nullptr;

class DummyReader : public IsoReader {
 public:
  Status Open(IsoPasswordIterator*) override { return Status::Ok(); }
  uint32_t BlockSize() override { return 2048; }
  uint64_t Size() override { return 0; }
  uint32_t SessionCount() override { return 0; }
  uint64_t SessionStart(uint32_t) override { return 0; }
  Status Read(uint64_t, void*, uint32_t) override { return Status::Ok(); }
  void CloseFiles() override {}
};

template <int N>
Status LoggingProbe(IsoReader** reader, const char16_t*, FileHandle file, const uint8_t* header,
                    size_t headerLength) {
  g_log->order.push_back(N);
  g_log->lastHeader.assign(header, header + headerLength);
  g_log->lastFile = file;
  if (g_log->accept == N) {
    *reader = new DummyReader();
    return 0;
  }
  *reader = nullptr;
  return 11;
}

TEST(ReaderRegistryTest, InsertionOrderAndHeaderSize) {
  IsoReaderRegistry registry = {nullptr, 0};
  IsoReaderRegistration r[5];
  RegisterReaderIn(&registry, &r[0], 0, 100, &LoggingProbe<0>);
  RegisterReaderIn(&registry, &r[1], 0, 50, &LoggingProbe<1>);   // same priority: before r0
  RegisterReaderIn(&registry, &r[2], 5, 300, &LoggingProbe<2>);  // after both
  RegisterReaderIn(&registry, &r[3], -1, 10, &LoggingProbe<3>);  // first
  RegisterReaderIn(&registry, &r[4], 5, 200, &LoggingProbe<4>);  // before r2
  EXPECT_EQ(registry.headerSize, 300u);
  std::vector<IsoReaderRegistration*> order;
  for (IsoReaderRegistration* p = registry.head; p != nullptr; p = p->next) order.push_back(p);
  EXPECT_EQ(order, (std::vector<IsoReaderRegistration*>{&r[3], &r[1], &r[0], &r[4], &r[2]}));
}

TEST(ReaderRegistryTest, ProbesInOrderUntilOneAccepts) {
  const std::string dir = testenv::NewTempDir("registry");
  const std::string path = TempFile(dir, "file.bin");
  const Bytes content = cisofix::SampleImage(5000, 1);
  cisofix::WriteFile(path, content);

  IsoReaderRegistry registry = {nullptr, 0};
  IsoReaderRegistration r[3];
  RegisterReaderIn(&registry, &r[0], 2, 4096, &LoggingProbe<0>);
  RegisterReaderIn(&registry, &r[1], 1, 8192, &LoggingProbe<1>);
  RegisterReaderIn(&registry, &r[2], 3, 16, &LoggingProbe<2>);
  ProbeLog log;
  g_log = &log;

  // Nobody accepts: 11 and no reader, after every probe ran once with the file's first bytes
  // (fewer than H, the file being short).
  IsoReader* reader = reinterpret_cast<IsoReader*>(1);
  Status opened =
      OpenImageReaderIn(&registry, &reader, U16(path).c_str(), kInvalidFile, nullptr, 0);
  EXPECT_EQ(opened, kErrorBadFormat);
  EXPECT_EQ(reader, nullptr);
  EXPECT_EQ(log.order, (std::vector<int>{1, 0, 2}));
  EXPECT_EQ(log.lastHeader, content);
  EXPECT_EQ(opened.words(),
            "not a container or disc image: its 5000 bytes hold no container part header and are "
            "too few for a disc image's volume descriptors");
  EXPECT_NE(log.lastFile, kInvalidFile);

  // The second in order accepts; the third is not asked.
  log = {};
  log.accept = 0;
  EXPECT_EQ(OpenImageReaderIn(&registry, &reader, U16(path).c_str(), kInvalidFile, nullptr, 0), 0u);
  ReaderPtr owned(reader);
  EXPECT_NE(reader, nullptr);
  EXPECT_EQ(log.order, (std::vector<int>{1, 0}));

  // A caller that gives at least H bytes is believed: the probes see those bytes, not the file's.
  log = {};
  const Bytes given(8192, 0x42);
  EXPECT_EQ(OpenImageReaderIn(&registry, &reader, U16(path).c_str(), kInvalidFile, given.data(),
                              given.size()),
            kErrorBadFormat);
  EXPECT_EQ(log.lastHeader, given);
  // Fewer than H bytes given: the file is read instead.
  log = {};
  EXPECT_EQ(OpenImageReaderIn(&registry, &reader, U16(path).c_str(), kInvalidFile, given.data(),
                              given.size() - 1),
            kErrorBadFormat);
  EXPECT_EQ(log.lastHeader, content);

  // A file that cannot be opened: its error, and no probe runs.
  log = {};
  opened = OpenImageReaderIn(&registry, &reader, U16(TempFile(dir, "none")).c_str(), kInvalidFile,
                             nullptr, 0);
  EXPECT_EQ(opened, kErrorFileNotFound);
  EXPECT_EQ(opened.words(), "cannot open the file" + testenv::SystemWords(std::strerror(ENOENT)));
  EXPECT_TRUE(log.order.empty());
  g_log = nullptr;
}

// A probe that fails for a reason of its own (no memory, a file it cannot read) ends the probing
// with its failure as it gave it; a refusal with words (a revision of its format it does not know)
// lets the next kind try and gives the registry's 11 those words.
template <uint32_t kCode>
Status FailingProbe(IsoReader** reader, const char16_t*, FileHandle, const uint8_t*, size_t) {
  g_log->order.push_back(static_cast<int>(kCode));
  *reader = nullptr;
  return Status(kCode, "probe " + std::to_string(kCode) + " says no");
}

TEST(ReaderRegistryTest, AProbesOwnFailureIsNoRefusal) {
  const std::string dir = testenv::NewTempDir("registry-failure");
  const std::string path = TempFile(dir, "file.bin");
  cisofix::WriteFile(path, cisofix::SampleImage(5000, 1));
  ProbeLog log;
  g_log = &log;
  const struct {
    const char* name;
    IsoReaderProbe first;
    uint32_t code;
    std::string words;
    std::vector<int> asked;
  } cases[] = {
      {"out of memory",
       &FailingProbe<kErrorOutOfMemory>,
       kErrorOutOfMemory,
       "probe 14 says no",
       {14}},
      {"unreadable", &FailingProbe<kErrorAccessDenied>, kErrorAccessDenied, "probe 5 says no", {5}},
      {"refused: unknown revision",
       &FailingProbe<kErrorUnknownRevision>,
       kErrorBadFormat,
       "probe 1305 says no",
       {1305, 0}},
      {"refused: too short",
       &FailingProbe<kErrorHandleEof>,
       kErrorBadFormat,
       "probe 38 says no",
       {38, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IsoReaderRegistry registry = {nullptr, 0};
    IsoReaderRegistration r[2];
    RegisterReaderIn(&registry, &r[0], 0, 64, c.first);
    RegisterReaderIn(&registry, &r[1], 1, 64, &LoggingProbe<0>);
    log = {};
    IsoReader* reader = reinterpret_cast<IsoReader*>(1);
    const Status opened =
        OpenImageReaderIn(&registry, &reader, U16(path).c_str(), kInvalidFile, nullptr, 0);
    EXPECT_EQ(opened, c.code);
    EXPECT_EQ(opened.words(), c.words);
    EXPECT_EQ(reader, nullptr);
    EXPECT_EQ(log.order, c.asked);
  }
  g_log = nullptr;
}

TEST(ReaderRegistryTest, DefaultRegistryProbesRawReaderFirst) {
  EXPECT_EQ(DefaultReaderRegistry()->headerSize, kIsoDdHeaderBytes);
  EXPECT_EQ(kIsoDdHeaderBytes, 139264u);
  EXPECT_EQ(kCisoReaderHeaderBytes, 65536u);
  ASSERT_NE(DefaultReaderRegistry()->head, nullptr);
  EXPECT_EQ(DefaultReaderRegistry()->head->probe, &IsoDdProbe);
  ASSERT_NE(DefaultReaderRegistry()->head->next, nullptr);
  EXPECT_EQ(DefaultReaderRegistry()->head->next->probe, &CisoReaderProbe);

  // A stand-alone container whose bytes at 32768 happen to read as a volume descriptor: the raw
  // reader, probed first, takes it.
  const std::string dir = testenv::NewTempDir("registry-order");
  cisofix::Container c;
  c.image = cisofix::SampleImage(64 * 1024, 2);
  std::memcpy(&c.image[32768 - 96], kIso, 7);
  cisofix::Build(c);
  const std::string path = TempFile(dir, "both.bin");
  cisofix::WriteFile(path, c.parts[0]);
  IsoReader* reader = nullptr;
  ASSERT_EQ(OpenImageReader(&reader, U16(path).c_str(), kInvalidFile, nullptr, 0), 0u);
  ReaderPtr owned(reader);
  EXPECT_NE(dynamic_cast<IsoDd*>(reader), nullptr);

  // Without that pattern the container reader takes it.
  c.image[32768 - 96] = 0;
  cisofix::Build(c);
  cisofix::WriteFile(path, c.parts[0]);
  ASSERT_EQ(OpenImageReader(&reader, U16(path).c_str(), kInvalidFile, nullptr, 0), 0u);
  owned.reset(reader);
  EXPECT_NE(dynamic_cast<CisoReader*>(reader), nullptr);
}

// ---- IsoDd --------------------------------------------------------------------------------------

TEST(IsoDdTest, ProbeByDescriptorPattern) {
  const std::string dir = testenv::NewTempDir("isodd-probe");
  struct Case {
    const char* name;
    Bytes content;
    uint32_t probe;     // IsoDdProbe
    uint32_t registry;  // OpenImageReader
    std::string says;   // the registry's error detail
  };
  const std::string none =
      "not a container or disc image: no container part header at its start and no volume "
      "descriptor at byte 32768";
  const auto tooFew = [](size_t bytes) {
    return "not a container or disc image: its " + std::to_string(bytes) +
           " bytes hold no container part header and are too few for a disc image's volume "
           "descriptors";
  };
  const Case cases[] = {
      {"iso", ImageWith(kIso, 40000), 0, 0, ""},
      {"bea", ImageWith(kBea, 40000), 0, 0, ""},
      {"nsr2", ImageWith(kNsr2, 40000), 0, 0, ""},
      {"nsr3", ImageWith(kNsr3, 40000), 0, 0, ""},
      {"exact", ImageWith(kIso, 32775), 0, 0, ""},
      {"version2", ImageWith(kIsoV2, 40000), kErrorBadFormat, kErrorBadFormat, none},
      {"tea", ImageWith(kTea, 40000), kErrorBadFormat, kErrorBadFormat, none},
      {"short", ImageWith(kIso, 32774), kErrorHandleEof, kErrorBadFormat, tooFew(32774)},
      {"empty", Bytes(), kErrorHandleEof, kErrorBadFormat, tooFew(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = TempFile(dir, c.name);
    cisofix::WriteFile(path, c.content);
    FileHandle file = kInvalidFile;
    ASSERT_EQ(OpenFileByPath(U16(path).c_str(), kOpenProbe, &file), 0u);
    IsoReader* reader = reinterpret_cast<IsoReader*>(1);
    EXPECT_EQ(IsoDdProbe(&reader, U16(path).c_str(), file, c.content.data(), c.content.size()),
              c.probe);
    EXPECT_EQ(reader != nullptr, c.probe == 0);
    delete reader;
    CloseFileHandle(file).Ignore();
    const Status opened = OpenImageReader(&reader, U16(path).c_str(), kInvalidFile, nullptr, 0);
    EXPECT_EQ(opened, c.registry);
    EXPECT_EQ(opened.words(), c.says);
    delete reader;
  }
  // A folder is named as one, whatever number the system gives for reading it.
  IsoReader* reader = nullptr;
  const Status folder = OpenImageReader(&reader, U16(dir).c_str(), kInvalidFile, nullptr, 0);
  EXPECT_NE(folder, 0u);
  EXPECT_EQ(reader, nullptr);
  EXPECT_EQ(folder.words(), "is a folder, not a container or disc image");
}

TEST(IsoDdTest, PathThatCannotBeMadeFull) {
  const std::string dir = testenv::NewTempDir("isodd-path");
  const std::string path = TempFile(dir, "image.iso");
  const Bytes content = ImageWith(kIso, 40000);
  cisofix::WriteFile(path, content);
  FileHandle file = kInvalidFile;
  ASSERT_EQ(OpenFileByPath(U16(path).c_str(), kOpenProbe, &file), 0u);
  IsoReader* reader = nullptr;
  EXPECT_EQ(IsoDdProbe(&reader, u"\\\\", file, content.data(), content.size()),
            kErrorInvalidParameter);
  EXPECT_EQ(reader, nullptr);
  CloseFileHandle(file).Ignore();
}

TEST(IsoDdTest, ReadsLazilyAndReopensAfterCloseFiles) {
  const std::string dir = testenv::NewTempDir("isodd-read");
  const std::string path = TempFile(dir, "image.iso");
  Bytes content = ImageWith(kIso, 40000 + 123);  // not a multiple of 2048
  cisofix::WriteFile(path, content);
  IsoReader* raw = nullptr;
  ASSERT_EQ(OpenImageReader(&raw, U16(path).c_str(), kInvalidFile, nullptr, 0), 0u);
  ReaderPtr reader(raw);
  EXPECT_EQ(reader->Open(nullptr), 0u);
  EXPECT_EQ(reader->BlockSize(), 2048u);
  EXPECT_EQ(reader->Size(), content.size());
  EXPECT_EQ(reader->SessionCount(), 0u);
  EXPECT_EQ(reader->SessionStart(3), 0u);

  // Nothing is open before the first read: a new file in the place of the old one is what the
  // first read sees.
  content[100] ^= 0xFF;
  cisofix::WriteFile(path, content);
  Bytes buf(300);
  EXPECT_EQ(reader->Read(0, buf.data(), 300), 0u);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), content.begin()));

  // A read that reaches past the end finds a truncated image: 38, with the bytes the file holds
  // delivered and the rest zeroed, never the buffer's stale bytes. A read that ends at the end is
  // whole; a null buffer is checked against the size alone.
  Bytes tail(64, 0xCC);
  Status read = reader->Read(content.size() - 10, tail.data(), 64);
  EXPECT_EQ(read, kErrorHandleEof);
  EXPECT_EQ(read.words(), "the image is truncated: " + std::to_string(content.size()) + " of " +
                              std::to_string(content.size() + 54) + " bytes");
  EXPECT_TRUE(std::equal(tail.begin(), tail.begin() + 10, content.end() - 10));
  EXPECT_EQ(tail[10], 0);
  EXPECT_EQ(tail[63], 0);
  std::fill(tail.begin(), tail.end(), 0xCC);
  EXPECT_EQ(reader->Read(uint64_t{1} << 40, tail.data(), 64), kErrorHandleEof);
  EXPECT_EQ(tail[0], 0);
  EXPECT_EQ(tail[63], 0);
  EXPECT_EQ(reader->Read(content.size() - 64, tail.data(), 64), 0u);
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), content.end() - 64));
  EXPECT_EQ(reader->Read(0, nullptr, 4096), 0u);
  EXPECT_EQ(reader->Read(0, nullptr, static_cast<uint32_t>(content.size())), 0u);
  read = reader->Read(1, nullptr, static_cast<uint32_t>(content.size()));
  EXPECT_EQ(read, kErrorHandleEof);
  EXPECT_EQ(read.words(), "the image is truncated: " + std::to_string(content.size()) + " of " +
                              std::to_string(content.size() + 1) + " bytes");
  EXPECT_EQ(reader->Read(uint64_t{1} << 40, nullptr, 1), kErrorHandleEof);

  // After CloseFiles the next read opens the file again; a file that is gone is reported.
  reader->CloseFiles();
  EXPECT_EQ(reader->Read(32768, buf.data(), 7), 0u);
  EXPECT_EQ(std::memcmp(buf.data(), kIso, 7), 0);
  reader->CloseFiles();
  ASSERT_EQ(std::remove(path.c_str()), 0);
  EXPECT_EQ(reader->Read(0, buf.data(), 16), kErrorFileNotFound);
}

}  // namespace
