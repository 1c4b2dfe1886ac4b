// Folders mastered into images and containers by the korvo tool in-process, read back by its own
// reader: the same tree, sizes, bytes and times; and the image read piecewise in any order is
// the image written whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cli/korvo_run.h"
#include "master/master.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using korvotest::Korvo;

// Puts one fixed source folder through the command runner and through a planned image object, and
// checks what comes back. MakeTree builds the folder in each test's own temporary directory from
// Spit, which writes raw bytes, and Bytes, whose content depends on size and seed alone, so a test
// can recreate the expected data instead of storing it. The command tests judge exit codes,
// messages and files on disk; the image test plans once and then reads that one plan in several
// ways.
void Spit(const std::string& path, const std::string& bytes) {
  std::ofstream(fs::u8path(path), std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Bytes(size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) >> 3);
  return s;
}

// A small tree: files of 0, 1, 2048 and 5000 bytes, an empty folder, a Unicode and a long name.
std::string MakeTree(const std::string& dir) {
  const std::string src = testenv::Native(dir + "/src");
  // The folders must exist before the first Spit: an output stream creates no directories, and
  // Spit does not report a failed open.
  fs::create_directories(fs::u8path(testenv::Native(dir + "/src/Sub/deeper")));
  fs::create_directories(fs::u8path(testenv::Native(dir + "/src/empty")));
  Spit(testenv::Native(dir + "/src/zero"), "");
  Spit(testenv::Native(dir + "/src/one"), "1");
  Spit(testenv::Native(dir + "/src/Sub/block.bin"), Bytes(2048, 1));
  Spit(testenv::Native(dir + "/src/Sub/deeper/caf\xC3\xA9.txt"), Bytes(5000, 2));
  Spit(testenv::Native(dir + "/src/" + std::string(90, 'n') + ".txt"), "long");
  return src;
}

TEST(MasterCommand, ImageAndContainerHoldTheFolder) {
  const std::string dir = testenv::NewTempDir("master-cmd");
  const std::string src = MakeTree(dir);
  const std::string image = testenv::Native(dir + "/disc.iso");
  const std::string packed = testenv::Native(dir + "/disc.kvo");
  auto run = Korvo({"master", src, "-o", image});
  ASSERT_EQ(run.code, 0) << run.err;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test and
  // leaves the text after the colon open.
  EXPECT_EQ(run.out.rfind("mastered '" + src + "' into '" + image + "': ", 0), 0u) << run.out;
  run = Korvo({"pack", src, "-o", packed, "--method", "deflate"});
  ASSERT_EQ(run.code, 0) << run.err;
  // As ls sorts them: without regard to case.
  const std::string tree = "empty/\n" + std::string(90, 'n') +
                           ".txt\none\nSub/\nSub/block.bin\nSub/deeper/\nSub/deeper/caf\xC3\xA9.txt\nzero\n";
  for (const std::string& file : {image, packed}) {
    SCOPED_TRACE(file);
    run = Korvo({"ls", "-R", file});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, tree);
    // Named after the extension, x.iso and x.kvo, so the second extraction does not land in the
    // first one's folder.
    const std::string out = testenv::Native(dir + "/x" + fs::path(file).extension().string());
    run = Korvo({"extract", file, "-o", out});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(testenv::Tree(fs::u8path(out)), testenv::Tree(fs::u8path(src)));
    EXPECT_EQ(testenv::ReadAll(fs::u8path(out + testenv::Native("/Sub/deeper/caf\xC3\xA9.txt"))),
              Bytes(5000, 2));
  }
  // Nothing but the outputs beside them: no temporary file is left.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(fs::u8path(dir))) {
    names.push_back(e.path().filename().u8string());
  }
  // Directory iteration has no fixed order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"disc.iso", "disc.kvo", "src", "x.iso", "x.kvo"}));
}

TEST(MasterCommand, UsageErrors) {
  const std::string dir = testenv::NewTempDir("master-usage");
  const std::string src = MakeTree(dir);
  EXPECT_EQ(Korvo({"master", src}).code, 2);
  EXPECT_EQ(Korvo({"master", "-o", testenv::Native(dir + "/a.iso")}).code, 2);
  EXPECT_EQ(Korvo({"master", src, "-o", "-"}).code, 2);
  EXPECT_EQ(Korvo({"master", src, "-o", testenv::Native(src + "/in.iso")}).code, 2);
  const auto run = Korvo({"master", testenv::Native(src + "/one"), "-o",
                          testenv::Native(dir + "/a.iso")});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("is not a folder"), std::string::npos) << run.err;
  // A refused source must leave no output behind.
  EXPECT_FALSE(fs::exists(fs::u8path(testenv::Native(dir + "/a.iso"))));
}

// Pieces of odd lengths at increasing offsets, and then backwards, give the image's bytes read
// in one piece.
TEST(MasterImage, ReadsInPiecesAsWhole) {
  const std::string dir = testenv::NewTempDir("master-read");
  const std::string src = MakeTree(dir);
  std::unique_ptr<Master::MasterImage> m;
  std::vector<Master::MasterProblem> problems;
  Master::MasterOptions options;
  options.volumeTime = 1700000000;
  ASSERT_TRUE(Master::MasterImage::Plan(testenv::Wide(src).c_str(), options, &m, &problems).ok());
  std::string whole(m->Size(), '\0');
  ASSERT_TRUE(m->Read(0, &whole[0], static_cast<uint32_t>(whole.size())).ok());
  EXPECT_EQ(m->FileCount(), 5u);
  // Sub, deeper, empty and the root itself.
  EXPECT_EQ(m->DirectoryCount(), 4u);
  EXPECT_EQ(m->DataBytes(), 0u + 1 + 2048 + 5000 + 4);
  // Path lookup ignores case beyond ASCII too: the upper-case É here finds the é that MakeTree
  // wrote.
  EXPECT_TRUE(m->IsFile({"SUB", "Deeper", "CAF\xC3\x89.txt"}));
  EXPECT_FALSE(m->IsFile({"Sub"}));
  std::string pieces(whole.size(), '\0');
  for (uint64_t at = 0; at < whole.size();) {
    // 777 does not divide the 2048-byte block, so pieces start and end inside blocks; the minimum
    // trims the last one to what remains.
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(777, whole.size() - at));
    ASSERT_TRUE(m->Read(at, &pieces[at], n).ok()) << at;
    at += n;
  }
  EXPECT_TRUE(pieces == whole);
  std::string backwards(whole.size(), '\0');
  for (uint64_t end = whole.size(); end > 0;) {
    // Each step is longer than a block and lands before the previous one, so a reader that counted
    // on rising offsets would fail here.
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(3001, end));
    ASSERT_TRUE(m->Read(end - n, &backwards[end - n], n).ok()) << end;
    end -= n;
  }
  EXPECT_TRUE(backwards == pieces);
  // One byte is left at this offset and two are asked for: the read must fail, not come back
  // short.
  EXPECT_FALSE(m->Read(whole.size() - 1, &backwards[0], 2).ok());
}

}  // namespace
