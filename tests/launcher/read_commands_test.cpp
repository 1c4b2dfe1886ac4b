// `korvo ls`, `cat`, `extract` and `verify` on images made in memory, plain and packed, run
// through the tool's dispatcher: what they print, what they write and how they fail.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "cli/cli.h"
#include "cli/console.h"
#include "cli/korvo_run.h"
#include "cli/launcher_stubs.h"
#include "extract/extract.h"
#include "extract/full_disk.h"
#include "extract/names.h"
#include "media/iso9660_format.h"
#include "pack/ciso_writer.h"
#include "support/hostile_images.h"
#include "support/iso_builder.h"
#include "support/test_env.h"
#include "support/udf_builder.h"
#include "support/xz_file.h"

namespace {

using testenv::ReadAll;
using testenv::Tree;

namespace fs = std::filesystem;
using isofix::Dir;
using isofix::Entry;
using isofix::File;

using korvotest::FailureLine;
using korvotest::Korvo;
using korvotest::ToolRun;

// The text as a regular expression that matches just it.
std::string Escaped(const std::string& text) {
  // Puts a backslash before each character with a meaning in a regular expression, so "disc.kvo"
  // becomes "disc\.kvo". Unescaped, the dots and backslashes of a path would match other text or
  // make the expression invalid.
  static const std::string kSpecial = "\\^$.|?*+()[]{}";
  std::string out;
  for (char c : text) {
    if (kSpecial.find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

// Reproducible bytes that differ from place to place. Without i / 509 they would repeat every 256
// bytes, and a block read from the wrong offset could pass. With seed 1, byte 0 is 1, byte 1 is 8
// and byte 509 is (3563 + 1 + 1) & 0xFF = 237, where the plain pattern would give 236.
std::string Pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + seed + i / 509) & 0xFF);
  return s;
}

using testenv::MakeLink;

// Binary mode keeps Windows from changing line ends. The stream is a temporary, so the file is
// closed and complete when the statement ends and the tool can open it at once.
void Spit(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A primary volume and a Joliet one (the main root) over the same tree.
std::string Image(const Entry& root) {
  // Returned as a string so that it compares directly with what ReadAll and the tool's output
  // give.
  const isofix::Bytes bytes =
      isofix::BuildImage({isofix::PrimaryVolume(root), isofix::JolietVolume(root)});
  return std::string(bytes.begin(), bytes.end());
}

Entry SampleTree() {
  Entry big = File("big.bin", Pattern(300000, 1));
  big.recorded = isofix::MakeDate7(2020, 2, 29, 23, 59, 58);
  return Dir("", {File("readme.txt", "hello\n"),
                  Dir("docs", {big, File("empty.txt", ""), Dir("inner", {})})});
}

class ReadCommands : public testing::Test {
 protected:
  // Every test gets the image twice: in memory as image_, to compare with, and on disk as
  // disc.iso, for the tool to open.
  void SetUp() override {
    dir_ = fs::u8path(testenv::NewTempDir("read-cli"));
    image_ = Image(SampleTree());
    iso_ = Path("disc.iso");
    Spit(iso_, image_);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).u8string(); }

  fs::path dir_;
  std::string image_;
  std::string iso_;
};

TEST_F(ReadCommands, LsShowsTheMainRootAndAnyPath) {
  // Folders come first, with a slash at the end, and the hidden .$media folder is not listed.
  ToolRun r = Korvo({"ls", iso_});
  EXPECT_EQ(r.code, cli::kExitOk) << r.err;
  EXPECT_EQ(r.out, "docs/\nreadme.txt\n");

  // The slashes around the path do not matter, and the option may follow the operands. An entry
  // without a creation time shows a dash in that column.
  r = Korvo({"ls", iso_, "/docs/", "-l"});
  EXPECT_EQ(r.code, cli::kExitOk) << r.err;
  EXPECT_EQ(r.out,
            "-----       300000  2020-02-29 23:59:58  -                    big.bin\n"
            "-----            0  2021-06-15 12:30:45  -                    empty.txt\n"
            "d----            -  2021-06-15 12:30:45  -                    inner/\n");

  // A backslash separates names as well. The "path" of the document repeats what was typed,
  // escaped for JSON, while the entries are named with forward slashes.
  r = Korvo({"ls", "--json", iso_, "docs\\big.bin"});
  EXPECT_EQ(r.code, cli::kExitOk) << r.err;
  EXPECT_EQ(r.out,
            "{\"path\": \"docs\\\\big.bin\", \"recursive\": false, \"entries\": [\n"
            "  {\"path\": \"docs/big.bin\", \"name\": \"big.bin\", \"type\": \"file\", "
            "\"attributes\": 0, \"size\": 300000, \"modified\": \"2020-02-29T23:59:58Z\", "
            "\"created\": null}\n]}\n");

  // The hidden folder: the raw image and one root per volume.
  r = Korvo({"ls", iso_, ".$MEDIA", "-l"});
  EXPECT_EQ(r.code, cli::kExitOk) << r.err;
  // A time takes 19 characters and two blanks follow it, so a missing one is a dash and 20 blanks.
  // The seven blanks before the size fit a number of six digits, which this image has.
  EXPECT_EQ(r.out, "-----       " + std::to_string(image_.size()) + "  -" + std::string(20, ' ') +
                       "-" + std::string(20, ' ') +
                       "image.iso\n"
                       "d----            -  2021-06-16 08:00:00  2021-06-15 12:00:00  volume01/\n"
                       "d----            -  2021-06-16 08:00:00  2021-06-15 12:00:00  volume02/\n");
}

TEST_F(ReadCommands, RockRidgeNamesLinksAndTheHiddenFlag) {
  const std::string iso = Path("rock.iso");
  const hostile::Bytes disc = hostile::RockRidgeLinks(false);
  Spit(iso, std::string(disc.begin(), disc.end()));
  ToolRun r = Korvo({"ls", "-l", iso});
  EXPECT_EQ(r.code, cli::kExitOk) << r.err;
  EXPECT_EQ(r.out,
            "--h--            6  2021-06-15 12:30:45  -                    HIDDEN\n"
            "l----            0  2021-06-15 12:30:45  -                    latest -> readme.txt\n"
            "-----            6  2021-06-15 12:30:45  -                    readme.txt\n");
  r = Korvo({"ls", "--json", iso, "latest"});
  EXPECT_EQ(r.code, cli::kExitOk) << r.err;
  EXPECT_NE(r.out.find("{\"path\": \"latest\", \"name\": \"latest\", \"type\": \"link\", "
                       "\"target\": \"readme.txt\", \"attributes\": 0, \"size\": 0, "),
            std::string::npos)
      << r.out;
  r = Korvo({"info", iso});
  EXPECT_NE(r.out.find("ISO 9660 with Rock Ridge, 2048-byte blocks"), std::string::npos) << r.out;
  r = Korvo({"cat", iso, "latest"});
  EXPECT_EQ(r.code, cli::kExitFailure);
  EXPECT_NE(r.err.find("'latest': is a symbolic link, not a file"), std::string::npos) << r.err;

  // Extracted as a link where the system writes links; elsewhere the plan refuses it.
  const fs::path out = dir_ / "rock";
  r = Korvo({"extract", iso, "-o", out.u8string()});
  if (SymbolicLinksWritable()) {
    EXPECT_EQ(r.code, cli::kExitOk) << r.err;
    EXPECT_EQ(fs::read_symlink(out / "latest").u8string(), "readme.txt");
  } else {
    EXPECT_EQ(r.code, cli::kExitFailure);
    EXPECT_NE(r.err.find("'latest': it is a symbolic link, which this system does not write"),
              std::string::npos)
        << r.err;
  }
  // A link out of the tree is refused before anything is written, named with its path.
  const hostile::Bytes away = hostile::RockRidgeLinks(true);
  Spit(iso, std::string(away.begin(), away.end()));
  const fs::path out2 = dir_ / "rock2";
  r = Korvo({"extract", iso, "-o", out2.u8string()});
  EXPECT_EQ(r.code, cli::kExitFailure);
  EXPECT_NE(r.err.find(SymbolicLinksWritable()
                           ? "'away': it is a symbolic link whose target is not inside the tree"
                           : "'away': it is a symbolic link, which this system does not write"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(out2));
}

TEST_F(ReadCommands, ErrorsAreOneLineAndUsageIsExitTwo) {
  // A launcher stub one byte longer than the tool reads, its bytes never written (a sparse file).
  const fs::path big = dir_ / "big.exe";
  Spit(big, "");
  fs::resize_file(big, (64u << 20) + 1);
  const struct {
    std::vector<std::string> args;
    int code;
    std::string err;  // the first line of standard error
  } kCases[] = {
      {{"ls", iso_, "docs/nothing"},
       cli::kExitFailure,
       FailureLine(iso_ + ": 'docs/nothing'", "no such file or folder in the tree",
                   kErrorFileNotFound)},
      {{"ls", iso_, "nothing/x"},
       cli::kExitFailure,
       FailureLine(iso_ + ": 'nothing/x'", "a folder on the way is not in the tree",
                   kErrorPathNotFound)},
      {{"ls", Path("missing.iso")},
       cli::kExitFailure,
       FailureLine(Path("missing.iso"),
                   "cannot open the file" + testenv::SystemWords("No such file or directory"),
                   kErrorFileNotFound)},
      {{"cat", iso_, "docs"},
       cli::kExitFailure,
       FailureLine(iso_ + ": 'docs'", "is a folder, not a file", kErrorDirectory)},
      {{"verify", Path("missing.iso")},
       cli::kExitFailure,
       FailureLine(Path("missing.iso"),
                   "cannot open the file" + testenv::SystemWords("No such file or directory"),
                   kErrorFileNotFound)},
      {{"pack", iso_, "-o", Path("setup.exe"), "--stub", big.u8string(), "--run-exe", "readme.txt"},
       cli::kExitFailure,
       FailureLine(big.u8string(), "is longer than the 67108864 bytes the tool reads",
                   kErrorNotEnoughMemory)},
      {{"ls"}, cli::kExitUsage, "korvo: no file given\n"},
      {{"ls", iso_, "a", "b"},
       cli::kExitFailure,
       FailureLine(iso_, "'a' matches nothing in the tree", kErrorFileNotFound)},
      {{"cat", iso_}, cli::kExitUsage, "korvo: a file and a path in its tree are needed\n"},
      {{"extract", iso_, "-o"}, cli::kExitUsage, "korvo: '-o' needs a folder\n"},
      {{"verify", iso_, "--fast"}, cli::kExitUsage, "korvo: unknown option '--fast'\n"},
      {{"verify", iso_, "--threads", "0"},
       cli::kExitUsage,
       "korvo: --threads takes a whole number from 1 to 64, not '0'\n"},
      {{"extract", iso_, "--threads=many"},
       cli::kExitUsage,
       "korvo: --threads takes a whole number from 1 to 64, not 'many'\n"},
  };
  for (const auto& c : kCases) {
    const ToolRun r = Korvo(c.args);
    EXPECT_EQ(r.code, c.code) << c.err;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.err);
    EXPECT_EQ(r.out, "");
  }
}

// Long and short forms, "--name=value" and "--name value" give the same run; after "--" an
// argument that looks like an option is an operand.
TEST_F(ReadCommands, OptionsTakeEitherFormAndDoubleDashEndsThem) {
  const ToolRun shortForm = Korvo({"ls", "-l", iso_, "docs"});
  const ToolRun longForm = Korvo({"ls", iso_, "docs", "--long"});
  EXPECT_EQ(shortForm.code, cli::kExitOk) << shortForm.err;
  EXPECT_EQ(longForm.out, shortForm.out);
  // Equal outputs could both be empty; this makes sure that the long form, with its two blanks
  // before the name, was really printed.
  EXPECT_NE(shortForm.out.find("  big.bin\n"), std::string::npos) << shortForm.out;

  // After "--" the "-l" is a path to look up, so the run fails for want of such an entry and not
  // as a usage error.
  ToolRun r = Korvo({"ls", "--", iso_, "-l"});
  EXPECT_EQ(r.code, cli::kExitFailure);
  EXPECT_EQ(r.err,
            FailureLine(iso_ + ": '-l'", "no such file or folder in the tree", kErrorFileNotFound));

  const fs::path out = dir_ / "out";
  r = Korvo({"extract", "--output=" + out.u8string(), iso_});
  EXPECT_EQ(r.code, cli::kExitOk) << r.err;
  EXPECT_EQ(ReadAll(out / "readme.txt"), "hello\n");
  // An empty value is refused as a usage error and not taken as the current folder.
  r = Korvo({"extract", iso_, "--output="});
  EXPECT_EQ(r.code, cli::kExitUsage);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
            "korvo: --output takes a folder name, not an empty one");
}

// Standard output goes to a file opened in binary mode, so that no text-mode reading changes
// the bytes on Windows.
ToolRun Cat(const std::string& image, const std::string& path, const fs::path& scratch,
            const std::vector<std::string>& options = {}) {
  // Whatever still waits in the buffer belongs to the test's own output and would otherwise end up
  // in the file.
  fflush(stdout);
  // A second descriptor for the real standard output, needed to put it back after the run.
  const int saved = dup(1);
  FILE* file = fopen(scratch.string().c_str(), "wb");
  // From here on descriptor 1 leads to the file, so writes through stdout and writes straight to
  // the descriptor both land there.
  dup2(fileno(file), 1);
  testing::internal::CaptureStderr();
  std::vector<std::string> argv = {"korvo", "cat", image, path};
  argv.insert(argv.end(), options.begin(), options.end());
  const int code = cli::Main(argv);
  std::string err = testing::internal::GetCapturedStderr();
  // Must come before descriptor 1 is put back: bytes still in the buffer would go to the test's
  // output and be missing from the file.
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  // Closes the stream's own descriptor; the copy on 1 went with the dup2 above. The file is read
  // only after that.
  fclose(file);
  return ToolRun{code, ReadAll(scratch), err};
}

TEST_F(ReadCommands, CatWritesOneFileOrTheRawImage) {
  ToolRun r = Cat(iso_, "docs/big.bin", dir_ / "cat.out");
  EXPECT_EQ(r.code, cli::kExitOk) << r.err;
  // Compared inside EXPECT_TRUE, so that a mismatch does not print 300000 bytes twice.
  EXPECT_TRUE(r.out == Pattern(300000, 1));
  // The hidden folder is found in lower case here and in upper case by the ls test. The image
  // written out has to equal the file byte for byte.
  r = Cat(iso_, ".$media/image.iso", dir_ / "cat.out");
  EXPECT_EQ(r.code, cli::kExitOk) << r.err;
  EXPECT_TRUE(r.out == image_);
  // The scratch file is opened with "wb" and so emptied each time; nothing of the image from the
  // step before can remain in it.
  r = Cat(iso_, "docs/empty.txt", dir_ / "cat.out");
  EXPECT_EQ(r.code, cli::kExitOk) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(ReadCommands, ExtractAndVerifyAPackedImage) {
  const std::string kvo = Path("disc.kvo");
  ToolRun r = Korvo(
      {"pack", iso_, "-o", kvo, "--block-size", "65536", "--method", "store", "--hash", "sha256"});
  ASSERT_EQ(r.code, cli::kExitOk) << r.err;

  r = Korvo({"verify", kvo});
  EXPECT_EQ(r.code, cli::kExitOk) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex(Escaped(kvo + ": sound, " +
                                                        std::to_string(image_.size()) +
                                                        " bytes, every block's SHA-256 checked in ") +
                                                "[0-9.]+ s\n")))
      << r.out;
  // Nothing stored to check the blocks against: said, and a failure with --strict.
  const std::string unhashed = Path("plain.kvo");
  ASSERT_EQ(Korvo({"pack", iso_, "-o", unhashed, "--hash", "none"}).code, cli::kExitOk);
  for (const std::string& file : {iso_, unhashed}) {
    r = Korvo({"verify", file});
    EXPECT_EQ(r.code, cli::kExitOk) << r.err;
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex(Escaped(file + ": " + std::to_string(image_.size()) +
                                  " bytes, no hashes stored: only the structure was checked in ") +
                          "[0-9.]+ s\n")))
        << r.out;
    r = Korvo({"verify", "--strict", file});
    EXPECT_EQ(r.code, cli::kExitFailure);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              FailureLine(file, "no hashes stored: only the structure was checked (--strict)",
                          kErrorInvalidData));
  }
  r = Korvo({"verify", "--strict", kvo});
  EXPECT_EQ(r.code, cli::kExitOk) << r.err;

  const fs::path out = dir_ / "out";
  r = Korvo({"extract", kvo, "-o", out.u8string(), "--verify"});
  EXPECT_EQ(r.code, cli::kExitOk) << r.err;
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex(Escaped("extracted 3 files, 300006 bytes into " + out.u8string() + " in ") +
                        "[0-9.]+ s\n")))
      << r.out;
  EXPECT_EQ(Tree(out),
            (std::vector<std::string>{"d docs/", "d docs/inner/", "f docs/big.bin 300000",
                                      "f docs/empty.txt 0", "f readme.txt 6"}));
  EXPECT_TRUE(ReadAll(out / "docs" / "big.bin") == Pattern(300000, 1));

  // One stored byte changed in the middle of the data: the pass names the block, its place and
  // both hashes, and the extraction does not start.
  std::string stored = ReadAll(kvo);
  const size_t flipped = stored.size() / 2;
  stored[flipped] ^= 0x5A;
  Spit(kvo, stored);
  const uint64_t block = (flipped - 96) / 65536;  // stored blocks follow the 96-byte header
  const std::regex says("korvo: " + Escaped(kvo) + ": block " + std::to_string(block) +
                        " at image offset " + std::to_string(block * 65536) +
                        " failed its SHA-256 check: expected [0-9a-f]{64}, found [0-9a-f]{64}" +
                        Escaped(korvotest::ErrorTail(kErrorBadFormat)));
  r = Korvo({"verify", kvo});
  EXPECT_EQ(r.code, cli::kExitFailure);
  EXPECT_TRUE(std::regex_match(r.err, says)) << r.err;
  r = Korvo({"extract", kvo, "-o", Path("out2"), "--verify"});
  EXPECT_EQ(r.code, cli::kExitFailure);
  EXPECT_TRUE(std::regex_match(r.err, says)) << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "out2"));
}

// Any number of read-ahead workers reads the same tree as one.
TEST_F(ReadCommands, ThreadsReadTheSameTree) {
  const std::string kvo = Path("threads.kvo");
  // With blocks of 32768 bytes big.bin alone touches at least ten, so that several workers have
  // something to read ahead.
  ToolRun r = Korvo({"pack", iso_, "-o", kvo, "--block-size", "32768", "--hash", "crc32"});
  ASSERT_EQ(r.code, cli::kExitOk) << r.err;
  for (const char* threads : {"1", "2", "5"}) {
    SCOPED_TRACE(threads);
    // A folder for each number of workers, since extract refuses one that already holds files.
    const fs::path out = dir_ / (std::string("threads-") + threads);
    r = Korvo({"extract", kvo, "-o", out.u8string(), "--verify", "--threads", threads});
    EXPECT_EQ(r.code, cli::kExitOk) << r.err;
    EXPECT_EQ(Tree(out),
              (std::vector<std::string>{"d docs/", "d docs/inner/", "f docs/big.bin 300000",
                                        "f docs/empty.txt 0", "f readme.txt 6"}));
    EXPECT_TRUE(ReadAll(out / "docs" / "big.bin") == Pattern(300000, 1));
    r = Korvo({"verify", "--threads", threads, kvo});
    EXPECT_EQ(r.code, cli::kExitOk) << r.err;
    // Writing out the raw image runs through every block in order, so blocks delivered out of turn
    // would show.
    r = Cat(kvo, ".$media/image.iso", dir_ / "threads.out", {"--threads", threads});
    EXPECT_EQ(r.code, cli::kExitOk) << r.err;
    EXPECT_TRUE(r.out == image_);
  }
}

// The raw image needs no volume: `cat` of .$media/image.iso and `verify` give every byte of it,
// plain and packed, when its volumes cannot be read and when its size is no multiple of 2048.
TEST_F(ReadCommands, TheRawImageStandsWithoutItsVolumes) {
  udffix::Volume v;
  v.root = udffix::Dir("", {udffix::File("a.txt", "abc")});
  udffix::Layout damaged = udffix::Build(v);
  damaged.At(damaged.fileSetBlock)[4] ^= 0x55;  // the file set descriptor's tag checksum
  const struct {
    const char* name;
    std::string bytes;
    bool tree;  // the volumes read
  } cases[] = {
      {"udf-damaged", std::string(damaged.image.begin(), damaged.image.end()), false},
      {"odd-size", image_ + Pattern(1001, 9), true},
      {"short-tail", image_ + "x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plain = Path(std::string(c.name) + ".iso");
    Spit(plain, c.bytes);
    const std::string packed = Path(std::string(c.name) + ".kvo");
    ToolRun r = Korvo(
        {"pack", plain, "-o", packed, "--block-size", "32768", "--hash", "sha256", "--force"});
    ASSERT_EQ(r.code, cli::kExitOk) << r.err;
    for (const std::string& file : {plain, packed}) {
      SCOPED_TRACE(file);
      r = Cat(file, ".$media/image.iso", dir_ / "raw.out");
      EXPECT_EQ(r.code, cli::kExitOk) << r.err;
      EXPECT_EQ(r.out.size(), c.bytes.size());
      EXPECT_TRUE(r.out == c.bytes);
      r = Korvo({"verify", "--json", file});
      EXPECT_EQ(r.code, cli::kExitOk) << r.err;
      EXPECT_NE(r.out.find("\"sound\": true, \"error\": null, \"bytes\": " +
                           std::to_string(c.bytes.size()) + ","),
                std::string::npos)
          << r.out;
      r = Korvo({"ls", file});
      EXPECT_EQ(r.code, c.tree ? cli::kExitOk : cli::kExitFailure) << r.err;
      if (!c.tree) {
        EXPECT_NE(r.err.find("damaged tag"), std::string::npos) << r.err;
      }
    }
  }
}

TEST_F(ReadCommands, ExtractNamesItsFolderAfterTheFileAndNeverReusesIt) {
  const fs::path before = fs::current_path();
  // Without -o the folder is made in the current one, so the test has to move there. Both runs are
  // over before the old folder is set again, which comes before the checks.
  fs::current_path(dir_);
  ToolRun r = Korvo({"extract", iso_});
  ToolRun again = Korvo({"extract", iso_});
  fs::current_path(before);
  EXPECT_EQ(r.code, cli::kExitOk) << r.err;
  EXPECT_EQ(ReadAll(dir_ / "disc" / "readme.txt"), "hello\n");
  // The second run finds the folder of the first and has to refuse it instead of writing over it.
  EXPECT_EQ(again.code, cli::kExitFailure);
  EXPECT_EQ(again.err, FailureLine("disc", "exists already; name another folder with -o",
                                   kErrorAlreadyExists));
}

// Names that must not become paths, each in an image of its own, under a folder two levels
// below the scratch folder so that any escape would show.
TEST_F(ReadCommands, ExtractRefusesUnsafeNamesAndWritesNothingOutside) {
  // Ways out of the folder ("..", separators inside a name, a drive, a stream), device names of
  // Windows with and without an extension, and names that Windows would change or refuse: a dot or
  // blank at the end, a control character.
  const char* const kNames[] = {
      "..",   ".",    "..\\..\\escaped", "a/../../escaped", "C:x", "x:stream", "CON", "nul.txt",
      "lpt1", "dot.", "space ",          "tab\tname"};
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    Entry bad = Dir(name, {File("payload.txt", "escaped")});
    // The bad folder has neighbours before and after it in the tree. A tool that checked names
    // only while writing would already have written aaa/ok.txt when it met the bad one.
    const std::string image = Image(
        Dir("", {Dir("aaa", {File("ok.txt", "ok")}), Dir("sub", {bad}), File("zzz.txt", "never")}));
    const fs::path scratch = fs::u8path(testenv::NewTempDir("unsafe-cli"));
    Spit(scratch / "bad.iso", image);
    // None of the folders x, y and out exists yet, so a single one of them in the listing below
    // would show that something was made.
    const fs::path out = scratch / "x" / "y" / "out";
    const ToolRun r = Korvo({"extract", (scratch / "bad.iso").u8string(), "-o", out.u8string()});
    EXPECT_EQ(r.code, cli::kExitFailure);
    const std::string file = (scratch / "bad.iso").u8string();
    // Two lines: the problem with the path of its entry, then the count for the whole image. Both
    // carry the same error number.
    EXPECT_EQ(r.err, FailureLine(file + ": 'sub/" + name + "'",
                                 "its name cannot be used as a file name", kErrorInvalidName) +
                         FailureLine(file, "cannot be extracted: 1 problem, nothing written",
                                     kErrorInvalidName));
    // Refused by the plan: nothing is written at all.
    EXPECT_EQ(Tree(scratch),
              (std::vector<std::string>{"f bad.iso " + std::to_string(image.size())}));
  }
}

// --names host writes every name this system holds as it is, names equal without case both on a
// target that holds both (the temporary folder here), and still refuses what leaves the folder.
TEST_F(ReadCommands, ExtractNamesHostWritesEveryNameThisSystemHolds) {
  // On Windows the host's rule is the Windows rule: --names host refuses what the default does.
  const bool hostIsWindows = Extract::HostNameRule() != Extract::kNamesHost;
  const char* const kHeld[] = {"a*b?.txt", "pipe|\"quoted\"", "<less>",     "x:stream",
                               "CON",      "COM0.log",        "CONIN$.txt", "dot.",
                               "space ",   "tab\tname",       "Read.txt",   "READ.TXT"};
  std::vector<Entry> files;
  std::vector<std::string> expected = {"d sub/"};
  for (const char* name : kHeld) {
    files.push_back(File(name, name));
    expected.push_back(std::string("f sub/") + name + " " + std::to_string(strlen(name)));
  }
  std::sort(expected.begin(), expected.end());
  const std::string image = Image(Dir("", {Dir("sub", files)}));
  const fs::path scratch = fs::u8path(testenv::NewTempDir("host-names"));
  Spit(scratch / "names.iso", image);
  const fs::path out = scratch / "out";
  // The Windows rule, the default, refuses them all and writes nothing.
  ToolRun r = Korvo({"extract", (scratch / "names.iso").u8string(), "-o", out.u8string()});
  EXPECT_EQ(r.code, cli::kExitFailure);
  EXPECT_FALSE(fs::exists(out));
  r = Korvo(
      {"extract", (scratch / "names.iso").u8string(), "-o", out.u8string(), "--names", "host"});
  if (hostIsWindows) {
    EXPECT_EQ(r.code, cli::kExitFailure);
    EXPECT_FALSE(fs::exists(out));
    return;
  }
  EXPECT_EQ(r.code, cli::kExitOk) << r.err;
  std::vector<std::string> tree = Tree(out);
  std::sort(tree.begin(), tree.end());
  EXPECT_EQ(tree, expected);
  for (const char* name : kHeld) {
    std::ifstream in(out / "sub" / fs::u8path(name), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), name);
  }
  fs::remove_all(out);
  // The probe of the target leaves nothing behind either.
  EXPECT_EQ(Tree(scratch),
            (std::vector<std::string>{"f names.iso " + std::to_string(image.size())}));

  // What would leave the folder stays refused, and nothing at all is written.
  for (const char* name :
       {"..", ".", "a/../../escaped", "../escaped", "..\\escaped", "back\\slash"}) {
    SCOPED_TRACE(name);
    const std::string bad = Image(Dir("", {Dir("aaa", {File("ok.txt", "ok")}),
                                           Dir("sub", {Dir(name, {File("payload.txt", "x")})})}));
    Spit(scratch / "bad.iso", bad);
    r = Korvo({"extract", (scratch / "bad.iso").u8string(), "-o", out.u8string(), "--names=host"});
    EXPECT_EQ(r.code, cli::kExitFailure);
    EXPECT_NE(r.err.find("its name cannot be used as a file name"), std::string::npos) << r.err;
    EXPECT_EQ(Tree(scratch),
              (std::vector<std::string>{"f bad.iso " + std::to_string(bad.size()),
                                        "f names.iso " + std::to_string(image.size())}));
    fs::remove(scratch / "bad.iso");
  }
  r = Korvo(
      {"extract", (scratch / "names.iso").u8string(), "-o", out.u8string(), "--names", "posix"});
  EXPECT_EQ(r.code, cli::kExitUsage);
  EXPECT_NE(r.err.find("--names takes windows or host"), std::string::npos) << r.err;
}

// Every hostile image: its problem with the path, exit 1, and nothing written at all.
TEST_F(ReadCommands, ExtractRefusesHostileImagesBeforeWriting) {
  // The same images as in the launcher's tests, each with its path, its words and its error
  // number, so the table decides what is expected here.
  for (const hostile::Case& c : hostile::Cases()) {
    SCOPED_TRACE(c.what);
    const fs::path scratch = fs::u8path(testenv::NewTempDir("hostile-cli"));
    Spit(scratch / "bad.iso", std::string(c.image.begin(), c.image.end()));
    const fs::path out = scratch / "x" / "out";
    const ToolRun r = Korvo({"extract", (scratch / "bad.iso").u8string(), "-o", out.u8string()});
    EXPECT_EQ(r.code, cli::kExitFailure);
    const std::string bad = (scratch / "bad.iso").u8string();
    const std::string line = "korvo: " + bad + ": '" + c.path + "': ";
    // The first line has to begin with the path of the case. The cause and the closing words are
    // then searched for anywhere in the output, as an image may have more than one problem.
    EXPECT_EQ(r.err.substr(0, line.size()), line) << r.err;
    EXPECT_NE(r.err.find(c.says + korvotest::ErrorTail(c.error)), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing written"), std::string::npos) << r.err;
    EXPECT_EQ(Tree(scratch),
              (std::vector<std::string>{"f bad.iso " + std::to_string(c.image.size())}));
    // A truncated image is damaged as a whole, which verify can tell without looking at the tree.
    // For the other cases nothing is said about verify.
    if (c.error == kErrorHandleEof) {
      // Cut short: not sound either.
      const ToolRun v = Korvo({"verify", (scratch / "bad.iso").u8string()});
      EXPECT_EQ(v.code, cli::kExitFailure);
      // Here the line names the file alone, without the path of an entry as in the extraction
      // above.
      EXPECT_EQ(v.err, FailureLine(bad, c.says, kErrorHandleEof));
      const ToolRun x =
          Korvo({"extract", "--verify", (scratch / "bad.iso").u8string(), "-o", out.u8string()});
      EXPECT_EQ(x.code, cli::kExitFailure);
      // With --verify the check comes first, so the line is that of verify and the plan's problems
      // do not appear.
      EXPECT_EQ(x.err, FailureLine(bad, c.says, kErrorHandleEof));
      EXPECT_FALSE(fs::exists(out));
    }
  }
}

// A disk without room for the tree: the tool says so, exits 1 and writes nothing.
TEST_F(ReadCommands, ExtractOntoAFullDiskWritesNothing) {
  const korvotest::FullDisk full;
  const hostile::Bytes image = hostile::SoundImage();
  Spit(dir_ / "sound.iso", std::string(image.begin(), image.end()));
  const fs::path out = dir_ / "x" / "out";
  const ToolRun r = Korvo({"extract", Path("sound.iso"), "-o", out.u8string()});
  EXPECT_EQ(r.code, cli::kExitFailure);
  EXPECT_EQ(
      r.err,
      FailureLine(
          out.u8string(),
          "the files do not fit into the folder: the disk is full: 16 bytes to write, 1042 on the "
          "disk in whole allocation units with the folder records, 0 free",
          kErrorDiskFull));
  EXPECT_FALSE(fs::exists(dir_ / "x"));
}

TEST_F(ReadCommands, ExtractListsEveryProblem) {
  // Three separate problems at two levels: a device name in a folder, two names there that differ
  // only in case, and a device name at the top. Of the pair only the second, X.TXT, is reported,
  // which makes three and not four.
  const std::string image =
      Image(Dir("", {Dir("a", {File("CON", "x"), File("x.txt", "1"), File("X.TXT", "2")}),
                     File("aux", "y")}));
  Spit(dir_ / "many.iso", image);
  const ToolRun r = Korvo({"extract", Path("many.iso"), "-o", Path("out")});
  EXPECT_EQ(r.code, cli::kExitFailure);
  EXPECT_NE(r.err.find("'a/CON': its name cannot be used"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("'a/X.TXT': its name differs from another name in its folder only in case"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("'aux': its name cannot be used"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("3 problems, nothing written"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

// A folder that holds something is refused; --force replaces plain files but never writes
// through a link, and nothing outside the folder changes.
TEST_F(ReadCommands, ExtractIntoAFolderThatHoldsLinks) {
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  // The file that must survive: it lies outside the target and is reached only through the links
  // made further down.
  Spit(outside / "b.txt", "keep");
  const fs::path out = dir_ / "out";
  fs::create_directories(out);
  Spit(out / "readme.txt", "old");

  // Without --force a single file in the folder is enough for a refusal, and that file keeps its
  // content.
  ToolRun r = Korvo({"extract", iso_, "-o", out.u8string()});
  EXPECT_EQ(r.code, cli::kExitFailure);
  EXPECT_NE(r.err.find("is not empty; --force writes into it"), std::string::npos) << r.err;
  EXPECT_EQ(ReadAll(out / "readme.txt"), "old");

  // A plain file is replaced.
  r = Korvo({"extract", iso_, "-o", out.u8string(), "--force"});
  EXPECT_EQ(r.code, cli::kExitOk) << r.err;
  EXPECT_EQ(ReadAll(out / "readme.txt"), "hello\n");

  struct LinkCase {
    const char* name;  // the link in the folder
    bool directory;
  };
  // Once the link stands in place of a folder, once in place of a file. Both names occur in the
  // image, so the extraction has to come across them.
  for (const LinkCase& link : {LinkCase{"docs", true}, LinkCase{"readme.txt", false}}) {
    SCOPED_TRACE(link.name);
    // Removes a link itself and not what it points to, so the second round starts with the outside
    // folder untouched.
    fs::remove_all(out);
    fs::create_directories(out);
    if (!MakeLink(link.directory ? outside : outside / "b.txt", out / link.name, link.directory)) {
      // Making a link can need a right that the user lacks, on Windows for example. This ends the
      // whole test, not just the round; the checks above have been made by then.
      GTEST_SKIP() << "no symbolic link can be made here";
    }
    r = Korvo({"extract", iso_, "-o", out.u8string(), "--force"});
    // --force allows plain files to be replaced, but a link is refused and named instead of
    // followed.
    EXPECT_EQ(r.code, cli::kExitFailure);
    EXPECT_NE(r.err.find("korvo: " + out.u8string() + ": '" + link.name + "': "), std::string::npos)
        << r.err;
    // One file of 4 bytes, "keep", and nothing new beside it. Through the docs link the extraction
    // would have put big.bin here.
    EXPECT_EQ(Tree(outside), (std::vector<std::string>{"f b.txt 4"}));
    EXPECT_EQ(ReadAll(outside / "b.txt"), "keep");
  }
  fs::remove_all(out);
}

// Extracting beside the container an image that holds files of the container's own names: even
// with --force neither the container nor a part of it is replaced, and the refusal names both.
TEST_F(ReadCommands, ExtractNeverReplacesTheFileItReads) {
  const std::string tree =
      Image(Dir("", {File("a.txt", "a"), File("big.bin", Pattern(2200000, 3)),
                     File("victim.kvo", "member"), File("victim.kvo.001", "member part")}));
  const fs::path folder = dir_ / "here";
  fs::create_directories(folder);
  Spit(folder / "tree.iso", tree);
  const std::string kvo = (folder / "victim.kvo").u8string();
  ToolRun r = Korvo({"pack", (folder / "tree.iso").u8string(), "-o", kvo, "--block-size", "65536",
                     "--method", "store", "--split", "1M"});
  ASSERT_EQ(r.code, cli::kExitOk) << r.err;
  ASSERT_TRUE(fs::exists(kvo + ".002"));
  const std::vector<std::string> parts = {kvo, kvo + ".001", kvo + ".002"};
  std::vector<std::string> before;
  for (const std::string& p : parts) before.push_back(ReadAll(p));

  r = Korvo({"extract", kvo, "-o", folder.u8string(), "--force", "-k"});
  EXPECT_EQ(r.code, cli::kExitFailure);
  for (const std::string& name : {std::string("victim.kvo"), std::string("victim.kvo.001")}) {
    EXPECT_NE(r.err.find("korvo: " + folder.u8string() + ": '" + name +
                         "': cannot be extracted: it is '" + (folder / name).u8string() +
                         "', which is being extracted: it is never replaced"),
              std::string::npos)
        << r.err;
  }
  for (size_t i = 0; i < parts.size(); ++i) EXPECT_EQ(ReadAll(parts[i]), before[i]) << parts[i];
  EXPECT_EQ(ReadAll(folder / "a.txt"), "a");
}

TEST_F(ReadCommands, ExtractGivesFoldersTheirTimesAfterTheirContents) {
  const ToolRun r = Korvo({"extract", iso_, "-o", Path("t")});
  ASSERT_EQ(r.code, cli::kExitOk) << r.err;
  // docs has files and a folder made in it while inner stays empty. Creating an entry changes the
  // time of the folder around it, so docs keeps its recorded time only if that is set after its
  // contents are written.
  const auto inner = fs::last_write_time(dir_ / "t" / "docs" / "inner");
  const auto docs = fs::last_write_time(dir_ / "t" / "docs");
  // The tree's folders carry 2021-06-15 12:30:45, not the time of the extraction.
  EXPECT_EQ(docs, inner);
  // disc.iso was written moments ago. A folder that carried the time of the extraction would be
  // newer than that, not older; equal times alone would not show it.
  EXPECT_LT(docs, fs::last_write_time(Path("disc.iso")));
}

// A path as a JSON string (Windows paths hold backslashes).
std::string Json(const std::string& s) {
  // Puts a backslash before each backslash and quote, which is enough for the paths made here:
  // C:\a becomes "C:\\a".
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// -R lists every entry below the path by its full path from the top, folders first; -l, --json
// and a path combine with it, and grouped flags read as the single ones.
TEST_F(ReadCommands, LsRecursiveListsTheWholeTreeByFullPaths) {
  const std::string dirTime = "2021-06-15 12:30:45";
  // The corner cases: a path typed as DOCS is listed as docs, the way the tree spells it; an empty
  // folder gives no output and still succeeds; a file lists itself; below .$media the full path
  // keeps the volume's root. In JSON a folder has size 0, where the long form shows a dash.
  const struct {
    std::vector<std::string> args;
    std::string out;
  } kCases[] = {
      {{"ls", "-R", iso_}, "docs/\ndocs/big.bin\ndocs/empty.txt\ndocs/inner/\nreadme.txt\n"},
      {{"ls", "--recursive", iso_, "DOCS"}, "docs/big.bin\ndocs/empty.txt\ndocs/inner/\n"},
      {{"ls", "-R", iso_, "docs/inner"}, ""},
      {{"ls", "-R", iso_, "docs/big.bin"}, "docs/big.bin\n"},
      {{"ls", "-lR", iso_, "docs"},
       "-----       300000  2020-02-29 23:59:58  -                    docs/big.bin\n"
       "-----            0  " +
           dirTime +
           "  -                    docs/empty.txt\n"
           "d----            -  " +
           dirTime + "  -                    docs/inner/\n"},
      {{"ls", "-R", iso_, ".$media/volume01/docs"},
       ".$media/volume01/docs/big.bin\n.$media/volume01/docs/empty.txt\n"
       ".$media/volume01/docs/inner/\n"},
      {{"ls", "-R", "--json", iso_, "docs/"},
       "{\"path\": \"docs/\", \"recursive\": true, \"entries\": [\n"
       "  {\"path\": \"docs/big.bin\", \"name\": \"big.bin\", \"type\": \"file\", \"attributes\": "
       "0, "
       "\"size\": 300000, \"modified\": \"2020-02-29T23:59:58Z\", \"created\": null},\n"
       "  {\"path\": \"docs/empty.txt\", \"name\": \"empty.txt\", \"type\": \"file\", "
       "\"attributes\": 0, \"size\": 0, \"modified\": \"2021-06-15T12:30:45Z\", \"created\": "
       "null},\n"
       "  {\"path\": \"docs/inner\", \"name\": \"inner\", \"type\": \"directory\", \"attributes\": "
       "0, "
       "\"size\": 0, \"modified\": \"2021-06-15T12:30:45Z\", \"created\": null}\n]}\n"},
      {{"ls", "-R", "--json", iso_, "docs/inner"},
       "{\"path\": \"docs/inner\", \"recursive\": true, \"entries\": []}\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args.back());
    const ToolRun r = Korvo(c.args);
    EXPECT_EQ(r.code, cli::kExitOk) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  // The same tree packed reads the same.
  const std::string kvo = Path("disc.kvo");
  ASSERT_EQ(Korvo({"pack", iso_, "-o", kvo, "--method", "deflate"}).code, cli::kExitOk);
  // The listing comes from the tree alone, so packing and compressing the image must not change a
  // character of it.
  EXPECT_EQ(Korvo({"ls", "-R", kvo}).out, Korvo({"ls", "-R", iso_}).out);
}

// A directory that two records reach (a loop back to the root) is listed once, not entered
// again, so the walk ends.
TEST_F(ReadCommands, LsRecursiveEndsOnALoop) {
  for (const hostile::Case& c : hostile::Cases()) {
    // Only the images whose directory is reached a second time; the extraction refuses them, but a
    // listing is still expected to work.
    if (c.error != Extract::kErrorReachedTwice) continue;
    SCOPED_TRACE(c.what);
    Spit(dir_ / "loop.iso", std::string(c.image.begin(), c.image.end()));
    const ToolRun r = Korvo({"ls", "-R", Path("loop.iso")});
    EXPECT_EQ(r.code, cli::kExitOk) << r.err;
    // The second way to the directory is listed like any folder, with its slash; it is only not
    // entered.
    EXPECT_NE(r.out.find(c.path + "/\n"), std::string::npos) << r.out;
    // A walk that went round would repeat the same names under longer and longer paths. The limit
    // is far above what one pass over this small tree prints.
    EXPECT_LT(r.out.size(), 10000u) << r.out;
  }
}

TEST_F(ReadCommands, InfoShowsTheVolumesAndTheMainTree) {
  ToolRun r = Korvo({"info", iso_});
  EXPECT_EQ(r.code, cli::kExitOk) << r.err;
  EXPECT_NE(r.out.find("volumes       2, the main tree is .$media/volume02\n"
                       "  .$media/volume01  ISO 9660, 2048-byte blocks, label \"KORVO_TEST\", "
                       "3 files, 2 folders\n"
                       "  .$media/volume02  Joliet, 2048-byte blocks, label \"KORVO_TEST\", "
                       "3 files, 2 folders (main)\n"),
            std::string::npos)
      << r.out;

  // Packed into a launcher, the same volumes, in the one JSON document.
  if (kLauncherStub_x64.size == 0) {
    GTEST_SKIP() << "this korvo carries no launcher (built without MinGW-w64, or with "
                    "KORVO_EMBED_STUBS off)";
  }
  const std::string exe = Path("setup.exe");
  r = Korvo({"pack", iso_, "-o", exe, "--launcher", "x64", "--run-exe", "readme.txt"});
  ASSERT_EQ(r.code, cli::kExitOk) << r.err;
  r = Korvo({"info", "--json", exe});
  EXPECT_EQ(r.code, cli::kExitOk) << r.err;
  EXPECT_EQ(r.out.find("{\"file\": "), 0u) << r.out;
  EXPECT_NE(r.out.find("\"format\": \"container\""), std::string::npos) << r.out;
  const std::string volumes =
      ", \"volumes\": [{\"root\": \".$media/volume01\", \"format\": \"iso9660\", "
      "\"udfRevision\": null, \"blockSize\": 2048, \"label\": \"KORVO_TEST\", ";
  EXPECT_NE(r.out.find(volumes), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"main\": false, \"files\": 3, \"directories\": 2, \"error\": null}, "
                       "{\"root\": \".$media/volume02\", \"format\": \"joliet\""),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("], \"mainTree\": \".$media/volume02\"}\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line, one document";
}

// The UDF images of other mastering tools: the revision and block size blkid found; images of
// other block sizes hold no volume this reader reads. The label is the last identifier of the
// volume that is not empty (the file set's), where blkid shows the logical volume's.
TEST(InfoOfFixtures, UdfRevisionLabelAndBlockSize) {
  const struct {
    const char* file;   // under tests/fixtures/blkid, with NAME.expected beside it
    const char* root;   // the main tree (blocks of 512 to 4096 bytes are read)
    const char* label;  // null: blkid's
  } kCases[] = {
      {"udf-bdr-2.60-nero", ".$media/udf", nullptr},
      {"udf-cd-mkudfiso-20100208", ".$media/udf", nullptr},
      {"udf-cd-nero-6", ".$media/udf", nullptr},
      {"udf-hdd-mkudffs-1.3-2", ".$media/udf", "LinuxUDF"},
      {"udf", ".$media/udf", nullptr},
      {"udf-hdd-macosx-2.60-4096", ".$media/udf", "Default File Set Identifier"},
      {"udf-hdd-mkudffs-1.3-4", ".$media/udf", "LinuxUDF"},
  };
  const fs::path dir = fs::u8path(testenv::NewTempDir("info-fixtures"));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    const std::string base =
        testenv::SharedDir() + testenv::Native(std::string("/fixtures/blkid/") + c.file);
    std::vector<uint8_t> image;
    ASSERT_TRUE(xzfile::ReadXzFile(base + ".img.xz", &image));
    const fs::path path = dir / (std::string(c.file) + ".img");
    Spit(path, std::string(image.begin(), image.end()));
    // blkid's findings, "KEY=value" a line.
    const std::string expected = "\n" + ReadAll(fs::u8path(base + ".expected"));
    // A value with its "\xNN" escapes decoded.
    auto field = [&](const std::string& key) {
      const size_t at = expected.find("\n" + key + "=");
      if (at == std::string::npos) return std::string();
      const size_t start = at + key.size() + 2;
      const std::string raw = expected.substr(start, expected.find('\n', start) - start);
      std::string value;
      for (size_t i = 0; i < raw.size(); ++i) {
        if (raw.compare(i, 2, "\\x") == 0 && i + 3 < raw.size()) {
          value += static_cast<char>(std::stoi(raw.substr(i + 2, 2), nullptr, 16));
          i += 3;
        } else {
          value += raw[i];
        }
      }
      return value;
    };
    const ToolRun r = Korvo({"info", "--json", path.u8string()});
    EXPECT_EQ(r.code, cli::kExitOk) << r.err;
    const std::string blockSize =
        field("ID_FS_BLOCK_SIZE").empty() ? "2048" : field("ID_FS_BLOCK_SIZE");
    EXPECT_NE(r.out.find("{\"root\": \"" + std::string(c.root) +
                         "\", \"format\": \"udf\", \"udfRevision\": \"" + field("ID_FS_VERSION") +
                         "\", \"blockSize\": " + blockSize + ", \"label\": \"" +
                         (c.label != nullptr ? c.label : field("ID_FS_LABEL_ENC")) + "\""),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"mainTree\": \"" + std::string(c.root) + "\""), std::string::npos)
        << r.out;
  }
}

// Entries that cannot be written: a folder stands where two files go. Every folder is made
// first, then the files in the order of their data (the empty file, which has none, first). The
// pass stops at the first failure, or with --keep-going writes everything else and names both at
// the end; exit 1 either way.
TEST_F(ReadCommands, ExtractKeepGoingWritesTheRestAndNamesEveryFailure) {
  for (const bool keepGoing : {false, true}) {
    SCOPED_TRACE(keepGoing ? "--keep-going" : "first error");
    const fs::path out = dir_ / (keepGoing ? "kept" : "stopped");
    fs::create_directories(out / "docs" / "empty.txt");
    fs::create_directories(out / "readme.txt");
    std::vector<std::string> args = {"extract", iso_, "-o", out.u8string(), "--force", "--json"};
    if (keepGoing) args.push_back("-k");
    const ToolRun r = Korvo(args);
    EXPECT_EQ(r.code, cli::kExitFailure);
    EXPECT_NE(r.err.find("'docs/empty.txt'"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("'readme.txt'") != std::string::npos, keepGoing) << r.err;
    EXPECT_EQ(ReadAll(out / "docs" / "big.bin") == Pattern(300000, 1), keepGoing);
    EXPECT_TRUE(fs::is_directory(out / "docs" / "inner"));
    const std::string failures =
        keepGoing ? "\"failures\": [\n    {\"path\": \"docs/empty.txt\", \"error\": 80},\n"
                    "    {\"path\": \"readme.txt\", \"error\": 80}\n  ]}\n"
                  : "\"failures\": [\n    {\"path\": \"docs/empty.txt\", \"error\": 80}\n  ]}\n";
    EXPECT_EQ(r.out, "{\"file\": " + Json(iso_) + ", \"folder\": " + Json(out.u8string()) +
                         ", \"extracted\": false, \"error\": 80,\n  \"files\": " +
                         (keepGoing ? "1" : "0") + ", \"directories\": 2, \"bytes\": " +
                         (keepGoing ? "300000" : "0") + ",\n  \"problems\": [],\n  " + failures);
    if (keepGoing) {
      EXPECT_NE(r.err.find(iso_ + ": 2 entries could not be extracted into '"), std::string::npos)
          << r.err;
    }
  }
}

// -v lists each entry as it is written (the folders, then the files in the order of their data), -q
// says nothing at all when all goes well, and the plan refuses a tree with a problem before
// anything is written.
TEST_F(ReadCommands, ExtractVerboseQuietAndJson) {
  ToolRun r = Korvo({"extract", iso_, "-o", Path("v"), "-v"});
  EXPECT_EQ(r.code, cli::kExitOk) << r.err;
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex(Escaped("docs/\ndocs/inner/\ndocs/empty.txt\nreadme.txt\ndocs/big.bin\n"
                                "extracted 3 files, 300006 bytes into " +
                                Path("v") + " in ") +
                        "[0-9.]+ s\n")))
      << r.out;
  r = Korvo({"extract", iso_, "-o", Path("q"), "-q", "--verify"});
  EXPECT_EQ(r.code, cli::kExitOk) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(ReadAll(dir_ / "q" / "readme.txt"), "hello\n");
  r = Korvo({"extract", iso_, "-o", Path("j"), "--json", "-v"});
  EXPECT_EQ(r.code, cli::kExitOk) << r.err;
  EXPECT_EQ(r.out,
            "{\"file\": " + Json(iso_) + ", \"folder\": " + Json(Path("j")) +
                ", \"extracted\": true, \"error\": null,\n"
                "  \"files\": 3, \"directories\": 2, \"bytes\": 300006,\n"
                "  \"problems\": [],\n  \"failures\": [],\n  \"entries\": [\n"
                "    {\"path\": \"docs\", \"type\": \"directory\", \"size\": 0},\n"
                "    {\"path\": \"docs/inner\", \"type\": \"directory\", \"size\": 0},\n"
                "    {\"path\": \"docs/empty.txt\", \"type\": \"file\", \"size\": 0},\n"
                "    {\"path\": \"readme.txt\", \"type\": \"file\", \"size\": 6},\n"
                "    {\"path\": \"docs/big.bin\", \"type\": \"file\", \"size\": 300000}\n  ]}\n");
  r = Korvo({"extract", iso_, "-q", "-v"});
  EXPECT_EQ(r.code, cli::kExitUsage);

  const std::string image = Image(Dir("", {File("CON", "x"), File("ok.txt", "1")}));
  Spit(dir_ / "bad.iso", image);
  r = Korvo({"extract", Path("bad.iso"), "-o", Path("bad"), "-q", "--json"});
  EXPECT_EQ(r.code, cli::kExitFailure);
  EXPECT_NE(r.err.find("'CON': its name cannot be used as a file name"), std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("\"problems\": [\n    {\"path\": \"CON\", \"error\": 123, \"problem\": "
                       "\"its name cannot be used as a file name\"}\n  ],\n  \"failures\": []}"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(dir_ / "bad"));
}

// --keep-going leaves out the entries whose names alone are refused, each named, with all below
// them, and writes the rest (exit 1); any other problem still refuses the whole tree.
TEST_F(ReadCommands, ExtractKeepGoingLeavesOutRefusedNames) {
  const std::string image =
      Image(Dir("", {Dir("CON", {File("inside.txt", "never")}), File("ok.txt", "1"),
                     Dir("sub", {File("what?.txt", "never"), File("fine.txt", "22")}),
                     File("trailing ", "never")}));
  Spit(dir_ / "names.iso", image);
  ToolRun r = Korvo({"extract", Path("names.iso"), "-o", Path("names"), "-k", "--json"});
  EXPECT_EQ(r.code, cli::kExitFailure);
  for (const char* path : {"'CON'", "'sub/what?.txt'", "'trailing '"}) {
    EXPECT_NE(r.err.find(std::string(path) + ": its name cannot be used as a file name"),
              std::string::npos)
        << r.err;
  }
  EXPECT_NE(r.err.find(Path("names.iso") + ": 3 entries could not be extracted into '" +
                       Path("names") + "'; 2 files and 3 bytes were (error 123: "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("\"extracted\": false, \"error\": 123,\n  \"files\": 2, \"directories\": 1, "
                       "\"bytes\": 3,"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"failures\": []}"), std::string::npos) << r.out;
  EXPECT_EQ(ReadAll(dir_ / "names" / "ok.txt"), "1");
  EXPECT_EQ(ReadAll(dir_ / "names" / "sub" / "fine.txt"), "22");
  size_t entries = 0;
  for (auto it = fs::recursive_directory_iterator(dir_ / "names");
       it != fs::recursive_directory_iterator(); ++it) {
    ++entries;
  }
  EXPECT_EQ(entries, 3u) << "only ok.txt, sub and sub/fine.txt";

  // A problem of another kind next to a refused name leaves out its own entry: of two names equal
  // without regard to case the first is written.
  Spit(dir_ / "mixed.iso",
       Image(Dir("", {File("a*b", "x"), File("Same.txt", "1"), File("SAME.TXT", "2")})));
  r = Korvo({"extract", Path("mixed.iso"), "-o", Path("mixed"), "-k"});
  EXPECT_EQ(r.code, cli::kExitFailure);
  EXPECT_NE(r.err.find("2 entries could not be extracted into '" + Path("mixed") +
                       "'; 1 file and 1 byte were"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Tree(dir_ / "mixed"), (std::vector<std::string>{"f Same.txt 1"}));
}

TEST_F(ReadCommands, VerifyJsonAndQuiet) {
  const std::string kvo = Path("disc.kvo");
  ASSERT_EQ(Korvo({"pack", iso_, "-o", kvo, "--hash", "crc32"}).code, cli::kExitOk);
  const std::string size = std::to_string(image_.size());
  const struct {
    std::string file;
    std::string json;
  } kCases[] = {
      {kvo, "\"sound\": true, \"error\": null, \"bytes\": " + size + ", \"checked\": \"crc32\""},
      {iso_, "\"sound\": true, \"error\": null, \"bytes\": " + size + ", \"checked\": \"plain\""},
      {Path("missing.iso"),
       "\"sound\": false, \"error\": 2, \"bytes\": 0, \"checked\": null, \"what\": null}\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    const ToolRun r = Korvo({"verify", "--json", c.file});
    EXPECT_EQ(r.out.find("{\"file\": " + Json(c.file) + ", " + c.json), 0u) << r.out;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
    const ToolRun q = Korvo({"verify", "-q", c.file});
    EXPECT_EQ(q.code, r.code);
    EXPECT_EQ(q.out, "");
  }
  // -v tells first what is checked: the blocks and every part of a container, or a plain image.
  ToolRun v = Korvo({"verify", "-v", kvo});
  EXPECT_EQ(v.code, cli::kExitOk) << v.err;
  const size_t blocks = (image_.size() + (4u << 20) - 1) / (4u << 20);
  EXPECT_EQ(v.out.find("checking " + kvo + ": " + std::to_string(blocks) + " blocks of " +
                       std::to_string(4u << 20) + " bytes in 1 part(s)\n  " + kvo + ": "),
            0u)
      << v.out;
  EXPECT_NE(v.out.find(" bytes of data\n" + kvo + ": sound, "), std::string::npos) << v.out;
  v = Korvo({"verify", "-v", iso_});
  EXPECT_EQ(v.out.find("checking " + iso_ + ": a plain image, its structure only\n" + iso_ + ": "),
            0u)
      << v.out;
  EXPECT_EQ(Korvo({"verify", "-q", "-v", kvo}).code, cli::kExitUsage);
}

}  // namespace

namespace {

// The parts of a packed container, by name, as written and as a case damages them.
using Parts = std::vector<std::pair<std::string, std::string>>;

// Flips a bit of the byte at `position` of the logical data stream: part data follows each
// 96-byte part header.
void FlipLogical(Parts& parts, uint64_t position) {
  // Walks through the parts and takes the length of each one's data off the position until it
  // falls inside. With two files of 1096 bytes, position 1500 skips the 1000 bytes of the first
  // and hits byte 96 + 500 = 596 of the second.
  for (auto& part : parts) {
    const uint64_t data = part.second.size() - 96;
    if (position < data) {
      part.second[96 + position] ^= 1;
      return;
    }
    position -= data;
  }
  // Reached only when the position lies behind the last part, which would mean that the test
  // itself reckoned wrongly.
  ADD_FAILURE() << "no part holds the position";
}

// The first part bears the plain name and the next ones .001, .002 and so on. .003 is looked for
// as well, so that an unwanted fourth part shows in the count that the test checks.
Parts ReadParts(const fs::path& dir, const std::string& name) {
  Parts parts;
  parts.emplace_back(name, ReadAll(dir / name));
  for (const char* suffix : {".001", ".002", ".003"}) {
    if (fs::exists(dir / (name + suffix)))
      parts.emplace_back(name + suffix, ReadAll(dir / (name + suffix)));
  }
  return parts;
}

}  // namespace

// Every way a container can be damaged: the line names the file, the part or block and its
// place, and the cause, beside the error number the readers' contracts give.
TEST_F(ReadCommands, DamageNamesTheFileThePlaceAndTheCause) {
  const std::string hex64 = "[0-9a-f]{64}";
  const std::string hex8 = "0x[0-9a-f]{8}";
  const auto tail = [](uint32_t error) { return Escaped(korvotest::ErrorTail(error)); };

  // Three parts of stored 64 KiB blocks with SHA-256.
  const fs::path packed = dir_ / "packed";
  fs::create_directories(packed);
  ASSERT_EQ(Korvo({"pack", iso_, "-o", (packed / "one.kvo").u8string(), "--block-size", "64K",
                   "--method", "store"})
                .code,
            cli::kExitOk);
  const uint64_t split = ((fs::file_size(packed / "one.kvo") + 1024) / 3 / 32 + 1) * 32;
  {
    // Parts smaller than `pack --split` takes, made by the container writer itself.
    CisoImageSource* raw = nullptr;
    ASSERT_TRUE(OpenCisoFileSource(testenv::Wide(iso_).c_str(), &raw).ok());
    std::unique_ptr<CisoImageSource> source(raw);
    CisoWriterOptions o;
    o.blockSize = 65536;
    o.method = 0;
    o.splitSize = split;
    CisoWriteSummary summary;
    ASSERT_TRUE(CisoWriter(o)
                    .Write(source.get(), testenv::Wide((packed / "disc.kvo").u8string()).c_str(),
                           &summary)
                    .ok());
  }
  const Parts three = ReadParts(packed, "disc.kvo");
  ASSERT_EQ(three.size(), 3u);
  // One part of deflated blocks with a patch record: a block size table and a records region.
  Spit(packed / "patch.bin", "12345");
  ASSERT_EQ(Korvo({"pack", iso_, "-o", (packed / "deflated.kvo").u8string(), "--block-size", "64K",
                   "--method", "deflate", "--patch", "40000:" + (packed / "patch.bin").u8string()})
                .code,
            cli::kExitOk);
  const Parts deflated = ReadParts(packed, "deflated.kvo");
  ASSERT_EQ(deflated.size(), 1u);
  const size_t blocks = (image_.size() + 65535) / 65536;
  const size_t sizeTable = (blocks * 4 + 31) / 32 * 32;
  const size_t records = 32;  // one patch record of 5 bytes

  // A block of big.bin's data, which both extract and cat read: the main root's copy (each
  // volume of the image has its own, the Joliet one last).
  const std::string big = Pattern(300000, 1);
  const size_t bigAt = image_.find(big, image_.find(big) + 1);
  ASSERT_NE(bigAt, std::string::npos);
  const uint64_t bigBlock = (bigAt + 150000) / 65536;
  const std::string bigBlockSays = "'docs/big\\.bin': block " + std::to_string(bigBlock) +
                                   " at image offset " + std::to_string(bigBlock * 65536) +
                                   " failed its SHA-256 check: expected " + hex64 + ", found " +
                                   hex64 + tail(kErrorBadFormat);
  const size_t last = three[2].second.size();
  const std::string trailerAt = std::to_string(last - 192);
  const std::string tablesDamaged =
      "the tables are damaged: the block hash table, block size table and records region "
      "\\(\\d+ bytes at logical offset \\d+\\) and the trailer give SHA-256 " +
      hex64 + ", the trailer holds " + hex64 + tail(kErrorBadFormat);
  const struct {
    const char* what;
    const Parts* parts;
    const char* command;
    std::function<void(Parts&)> damage;
    std::string says;  // after "korvo: FILE: ", as a regular expression
  } kCases[] = {
      {"missing middle part", &three, "verify", [](Parts& p) { p.erase(p.begin() + 1); },
       "block \\d+ at image offset \\d+: part 1 of 3 is missing: the data at logical offset \\d+ "
       "lies in it, and no file 'disc\\.kvo\\.\\*' beside 'disc\\.kvo' holds it whole" +
           tail(kErrorHandleEof)},
      {"short middle part", &three, "verify",
       [](Parts& p) { p[1].second.resize(p[1].second.size() - 32); },
       "part 2 'disc\\.kvo\\.002' starts at logical offset \\d+, but the parts before it end at "
       "\\d+: part 1 'disc\\.kvo\\.001' is short by 32 bytes" +
           tail(kErrorBadFormat)},
      {"short last part", &three, "ls",
       [](Parts& p) { p[2].second.resize(p[2].second.size() - 64); },
       "no container trailer at the end of part 2 'disc\\.kvo\\.002', the last part found: it is "
       "cut short, or a part after it is missing" +
           tail(kErrorHandleEof)},
      {"flipped byte in a block", &three, "verify",
       [](Parts& p) { p[0].second[96 + 65536 + 5] ^= 1; },
       "block 1 at image offset 65536 failed its SHA-256 check: expected " + hex64 + ", found " +
           hex64 + tail(kErrorBadFormat)},
      // Read by the extraction and by cat: the entry is named too.
      {"flipped byte in a block, extracted", &three, "extract",
       [&](Parts& p) { FlipLogical(p, bigBlock * 65536 + 5); }, bigBlockSays},
      {"flipped byte in a block, written out", &three, "cat",
       [&](Parts& p) { FlipLogical(p, bigBlock * 65536 + 5); }, bigBlockSays},
      {"flipped byte in block 0", &three, "ls",
       [](Parts& p) { p[0].second[96 + 16 * 2048 + 1] ^= 1; },
       "no volume could be read: block 0 at image offset 0 failed its SHA-256 check: expected " +
           hex64 + ", found " + hex64 + tail(kErrorBadFormat)},
      {"flipped byte in the part header", &three, "ls", [](Parts& p) { p[0].second[50] ^= 1; },
       "the part header at byte 0 of 'disc\\.kvo' is damaged: its checksum is " + hex8 +
           ", its bytes give " + hex8 + tail(kErrorBadFormat)},
      {"flipped byte in the block hash table", &three, "ls",
       [](Parts& p) { p[2].second[p[2].second.size() - 192 - 1] ^= 1; }, tablesDamaged},
      {"flipped byte in the block size table", &deflated, "ls",
       [&](Parts& p) { p[0].second[p[0].second.size() - 192 - records - sizeTable] ^= 1; },
       tablesDamaged},
      {"flipped byte in the records region", &deflated, "ls",
       [&](Parts& p) { p[0].second[p[0].second.size() - 192 - records + 17] ^= 1; }, tablesDamaged},
      {"flipped byte in the trailer", &three, "ls",
       [](Parts& p) { p[2].second[p[2].second.size() - 100] ^= 1; },
       "the trailer at byte " + trailerAt + " of 'disc\\.kvo\\.002' is damaged: its checksum is " +
           hex8 + ", its bytes give " + hex8 + tail(kErrorHandleEof)},
      {"flipped magic of the trailer", &three, "ls",
       [](Parts& p) { p[2].second[p[2].second.size() - 192 + 1] ^= 1; },
       "the trailer at byte " + trailerAt +
           " of 'disc\\.kvo\\.002' is damaged: its magic is not "
           "'ci%m'" +
           tail(kErrorHandleEof)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const fs::path scratch = fs::u8path(testenv::NewTempDir("damage-cli"));
    Parts parts = *c.parts;
    c.damage(parts);
    for (const auto& part : parts) Spit(scratch / part.first, part.second);
    const std::string file = (scratch / parts[0].first).u8string();
    std::vector<std::string> args = {c.command, file};
    if (std::string(c.command) == "extract") {
      args.push_back("-o");
      args.push_back((scratch / "out").u8string());
    }
    if (std::string(c.command) == "cat") args.push_back("docs/big.bin");
    const ToolRun r = Korvo(args);
    EXPECT_EQ(r.code, cli::kExitFailure);
    EXPECT_TRUE(std::regex_match(r.err, std::regex("korvo: " + Escaped(file) + ": " + c.says)))
        << r.err;
  }
}

// A plain image cut short: `info` and `verify` say so and fail; `extract -k` writes every file
// whose data lies wholly before the cut, each whole, and names each of the others.
TEST_F(ReadCommands, ATruncatedImageIsToldAndSalvaged) {
  std::vector<Entry> files;
  std::vector<std::pair<std::string, std::string>> data;  // by path in the tree
  for (int i = 0; i < 10; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    // Bytes of no pattern another file's could match.
    std::string bytes(20000 + 7000 * static_cast<size_t>(i), '\0');
    uint32_t state = 2463534242u + static_cast<uint32_t>(i);
    for (char& c : bytes) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      c = static_cast<char>(state >> 24);
    }
    data.emplace_back("sub/" + name, bytes);
    files.push_back(File(name, bytes));
  }
  const std::string top = "the top of the tree\n";
  data.emplace_back("top.txt", top);
  const std::string image = Image(Dir("", {Dir("sub", files), File("top.txt", top)}));
  // The cut: in the middle of the data of the sixth file of the main tree (Joliet), whose copy of
  // the data is the last one in the image.
  std::vector<size_t> ends;
  for (const auto& [path, bytes] : data) ends.push_back(image.rfind(bytes) + bytes.size());
  std::vector<size_t> sorted = ends;
  std::sort(sorted.begin(), sorted.end());
  const size_t cut = sorted[5] - 5000;
  Spit(dir_ / "cut.iso", image.substr(0, cut));
  const std::string cutIso = Path("cut.iso");
  const std::string words =
      "truncated: " + std::to_string(cut) + " of " + std::to_string(image.size()) + " bytes";

  ToolRun r = Korvo({"info", cutIso});
  EXPECT_EQ(r.code, cli::kExitFailure);
  EXPECT_EQ(r.err, FailureLine(cutIso, words, kErrorHandleEof));
  EXPECT_NE(r.out.find("\ntruncated     " + std::to_string(cut) + " of "), std::string::npos)
      << r.out;
  r = Korvo({"info", "--json", cutIso});
  EXPECT_EQ(r.code, cli::kExitFailure);
  EXPECT_NE(
      r.out.find("\"declaredSize\": " + std::to_string(image.size()) + ", \"truncated\": true"),
      std::string::npos)
      << r.out;
  r = Korvo({"verify", cutIso});
  EXPECT_EQ(r.code, cli::kExitFailure);
  EXPECT_NE(r.err.find(words), std::string::npos) << r.err;

  const fs::path out = dir_ / "salvaged";
  r = Korvo({"extract", "-k", cutIso, "-o", out.u8string()});
  EXPECT_EQ(r.code, cli::kExitFailure);
  size_t whole = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    const auto& [path, bytes] = data[i];
    SCOPED_TRACE(path);
    if (ends[i] <= cut) {
      ++whole;
      EXPECT_TRUE(ReadAll(out / fs::u8path(path)) == bytes) << r.err;
    } else {
      EXPECT_FALSE(fs::exists(out / fs::u8path(path)));
      EXPECT_NE(r.err.find("'" + path + "': its data lies outside the image"), std::string::npos)
          << r.err;
    }
  }
  EXPECT_EQ(whole, 5u);
  EXPECT_NE(r.err.find(std::to_string(data.size() - whole) +
                       " entries could not be extracted into '" + out.u8string() + "'; 5 files"),
            std::string::npos)
      << r.err;
  for (const auto& e : fs::recursive_directory_iterator(out)) {
    EXPECT_EQ(e.path().filename().u8string().find(".korvo-"), std::string::npos) << e.path();
  }
}

// An image cut before the records of its main tree's root: the folder is not shown empty, nor
// extracted as an empty tree, nor packed into a launcher that would extract nothing.
TEST_F(ReadCommands, ATreeWhoseRecordsAreCutOffIsNoEmptyTree) {
  const std::string image =
      Image(Dir("", {File("a.txt", "alpha"), Dir("sub", {File("b.txt", "b")})}));
  // The root of the supplementary (Joliet) volume, which is the main tree.
  size_t rootBlock = 0;
  for (size_t vd = 16; (vd + 1) * 2048 <= image.size(); ++vd) {
    const unsigned char type = static_cast<unsigned char>(image[vd * 2048 + IsoFs::kVdType]);
    if (type == 255) break;
    if (type != 2) continue;
    const size_t at = vd * 2048 + IsoFs::kVdRootRecord + IsoFs::kDrLocationLe;
    for (int i = 3; i >= 0; --i) {
      rootBlock = rootBlock << 8 | static_cast<unsigned char>(image[at + static_cast<size_t>(i)]);
    }
  }
  ASSERT_NE(rootBlock, 0u);
  Spit(dir_ / "cut.iso", image.substr(0, rootBlock * 2048));
  const std::string cutIso = Path("cut.iso");
  ToolRun r = Korvo({"ls", "-R", cutIso});
  EXPECT_EQ(r.code, cli::kExitFailure);
  EXPECT_NE(r.err.find("the image is truncated"), std::string::npos) << r.err;
  const fs::path out = dir_ / "out";
  r = Korvo({"extract", cutIso, "-o", out.u8string()});
  EXPECT_EQ(r.code, cli::kExitFailure);
  EXPECT_NE(r.err.find("the image is truncated"), std::string::npos) << r.err;
  EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out));
  r = Korvo({"pack", cutIso, "-o", Path("cut.kvo")});
  EXPECT_NE(r.code, cli::kExitOk);
  EXPECT_FALSE(fs::exists(dir_ / "cut.kvo"));
}

// With --keep-going every entry left out is told with its own failure: each damaged file names
// its own block, a file the folder has no room for is named in the folder without the words of
// the reads before it, and the summary carries the first failure's number.
TEST_F(ReadCommands, KeepGoingTellsEachFailureWithItsOwnWords) {
  const std::string a = Pattern(300000, 2), b = Pattern(300000, 3);
  const std::string image = Image(Dir(
      "", {File("a.bin", a), File("b.bin", b), File("ok.txt", "fine"), File("readme.txt", "x")}));
  Spit(dir_ / "two.iso", image);
  const std::string kvo = Path("two.kvo");
  ASSERT_EQ(
      Korvo({"pack", Path("two.iso"), "-o", kvo, "--block-size", "64K", "--method", "store"}).code,
      cli::kExitOk);
  // A block in the middle of each file's data in the main root's copy (the Joliet one, last).
  const auto blockOf = [&](const std::string& data) {
    const size_t at = image.find(data, image.find(data) + 1);
    EXPECT_NE(at, std::string::npos);
    return static_cast<uint64_t>((at + data.size() / 2) / 65536);
  };
  const uint64_t blockA = blockOf(a), blockB = blockOf(b);
  ASSERT_NE(blockA, blockB);
  Parts parts = ReadParts(dir_, "two.kvo");
  ASSERT_EQ(parts.size(), 1u);
  FlipLogical(parts, blockA * 65536 + 7);
  FlipLogical(parts, blockB * 65536 + 7);
  Spit(kvo, parts[0].second);

  const fs::path out = dir_ / "out";
  fs::create_directories(out / "readme.txt");
  const ToolRun r = Korvo({"extract", kvo, "-o", out.u8string(), "--force", "-k", "--json"});
  EXPECT_EQ(r.code, cli::kExitFailure);
  const auto damaged = [&](const char* name, uint64_t block) {
    return "korvo: " + Escaped(kvo) + ": '" + Escaped(name) + "': block " + std::to_string(block) +
           " at image offset " + std::to_string(block * 65536) +
           " failed its SHA-256 check: expected [0-9a-f]{64}, found [0-9a-f]{64}" +
           Escaped(korvotest::ErrorTail(kErrorBadFormat));
  };
  const std::string says =
      damaged("a.bin", blockA) + damaged("b.bin", blockB) +
      Escaped("korvo: " + out.u8string() +
              ": 'readme.txt': something that is not a plain file or folder is in its place") +
      "(: [^\n]*)?" + Escaped(korvotest::ErrorTail(kErrorFileExists)) +
      Escaped(FailureLine(
          kvo,
          "3 entries could not be extracted into '" + out.u8string() + "'; 1 file and 4 bytes were",
          kErrorBadFormat));
  EXPECT_TRUE(std::regex_match(r.err, std::regex(says))) << r.err;
  EXPECT_NE(r.out.find("\"extracted\": false, \"error\": 11,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"failures\": [\n    {\"path\": \"a.bin\", \"error\": 11},\n"
                       "    {\"path\": \"b.bin\", \"error\": 11},\n"
                       "    {\"path\": \"readme.txt\", \"error\": 80}\n  ]}\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(ReadAll(out / "ok.txt"), "fine");
  EXPECT_FALSE(fs::exists(out / "a.bin"));
}

// Files that are no image at all, and a plain image cut short: named with what they are.
TEST_F(ReadCommands, NoImageAndTruncatedImageSaySo) {
  Spit(dir_ / "note.txt", "hello\n");
  // Long enough to reach byte 32768, where the first volume descriptor would stand. The 6 bytes of
  // note.txt are not, and so the two files get different explanations.
  Spit(dir_ / "zeros.bin", std::string(40000, '\0'));
  fs::create_directories(dir_ / "folder");
  // Cut inside big.bin's data, after the directories: the tree lists, the file cannot be read.
  const std::string cut = Path("cut.iso");
  // Takes 100000 bytes off the end. The main tree's copy of big.bin lies last in the image and
  // loses its end, while the directories before it stay whole.
  Spit(cut, image_.substr(0, image_.size() - 100000));
  const struct {
    std::vector<std::string> args;
    std::string line;
  } kCases[] = {
      {{"ls", Path("note.txt")},
       FailureLine(Path("note.txt"),
                   "not a container or disc image: its 6 bytes hold no container part header and "
                   "are too few for a disc image's volume descriptors",
                   kErrorBadFormat)},
      {{"verify", Path("zeros.bin")},
       FailureLine(Path("zeros.bin"),
                   "not a container or disc image: no container part header at its start and no "
                   "volume descriptor at byte 32768",
                   kErrorBadFormat)},
      {{"cat", cut, "docs/big.bin"},
       FailureLine(cut + ": 'docs/big.bin'",
                   "the image is truncated: " + std::to_string(image_.size() - 100000) + " of " +
                       std::to_string(image_.size()) + " bytes",
                   kErrorHandleEof)},
      {{"verify", cut},
       FailureLine(cut,
                   "the image is truncated: " + std::to_string(image_.size() - 100000) + " of " +
                       std::to_string(image_.size()) + " bytes",
                   kErrorHandleEof)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    // cat goes through the helper that sends its output to a file, since it may write part of
    // big.bin before it meets the cut.
    const ToolRun r =
        c.args[0] == "cat" ? Cat(c.args[1], c.args[2], dir_ / "cat.out") : Korvo(c.args);
    EXPECT_EQ(r.code, cli::kExitFailure);
    EXPECT_EQ(r.err, c.line);
  }
  // The folder's error number is the system's: what matters is the words.
  const ToolRun r = Korvo({"ls", Path("folder")});
  EXPECT_EQ(r.code, cli::kExitFailure);
  const std::string line =
      "korvo: " + Path("folder") + ": is a folder, not a container or disc image (error ";
  // Compared only up to "(error ", which leaves the number open.
  EXPECT_EQ(r.err.substr(0, line.size()), line) << r.err;
}

namespace {

// The standard output handle refuses every write with g_writeAnswer; the others (standard error
// above all, which tells of the failure) go to the system's call.
uint32_t g_writeAnswer = 0;
file_io_t g_savedIo{};

Status RefusingWrite(FileHandle handle, const void* data, uint32_t length, uint32_t* done) {
  if (handle != cli::StandardOutputHandle()) return g_savedIo.write(handle, data, length, done);
  *done = 0;
  return g_writeAnswer;
}

}  // namespace

// A full disk under standard output is a full disk, a closed pipe a closed pipe.
TEST_F(ReadCommands, CatTellsAFullDiskFromAClosedPipe) {
  for (const uint32_t answer : {uint32_t{kErrorDiskFull}, uint32_t{kErrorBrokenPipe}}) {
    SCOPED_TRACE(answer);
    g_savedIo = g_file_io;
    g_writeAnswer = answer;
    g_file_io.write = &RefusingWrite;
    const ToolRun r = Cat(iso_, "docs/big.bin", dir_ / "cat.out");
    g_file_io = g_savedIo;
    EXPECT_EQ(r.code, cli::kExitFailure);
    EXPECT_EQ(r.err, FailureLine("standard output", "cannot write", answer));
  }
}

namespace {

// Commands that write to standard output. Each ends with exit 1 and one line naming standard
// output and the cause when that output cannot be written.
std::vector<std::vector<std::string>> OutputCommands(const std::string& iso) {
  return {{"ls", iso},     {"ls", "-R", "--json", iso},  {"info", "--json", iso},
          {"verify", iso}, {"cat", iso, "docs/big.bin"}, {"--help"}};
}

}  // namespace

// Every platform: a write refused under standard output (the file layer's seam).
TEST_F(ReadCommands, AnOutputThatCannotBeWrittenFailsTheCommand) {
  for (const uint32_t answer : {uint32_t{kErrorDiskFull}, uint32_t{kErrorBrokenPipe},
                                uint32_t{kErrorNoData}, uint32_t{kErrorInvalidHandle}}) {
    for (const std::vector<std::string>& args : OutputCommands(iso_)) {
      SCOPED_TRACE(args[0] + " -> " + std::to_string(answer));
      g_savedIo = g_file_io;
      g_writeAnswer = answer;
      g_file_io.write = &RefusingWrite;
      const ToolRun r = Korvo(args);
      g_file_io = g_savedIo;
      EXPECT_EQ(r.code, cli::kExitFailure);
      // Windows' closing pipe is a broken pipe, whichever command met it.
      const uint32_t told = answer == kErrorNoData ? uint32_t{kErrorBrokenPipe} : answer;
      EXPECT_EQ(r.err, FailureLine("standard output", "cannot write", told));
    }
  }
}

#ifndef _WIN32
namespace {

// `korvo ARGS...` with standard output on `fd`, or closed (-1); what it wrote to standard error.
ToolRun WithStandardOutput(int fd, std::vector<std::string> args) {
  args.insert(args.begin(), "korvo");
  fflush(stdout);
  const int saved = dup(1);
  // Standard error's capture takes its descriptor while 1 is still open, so never 1.
  testing::internal::CaptureStderr();
  if (fd >= 0) {
    dup2(fd, 1);
  } else {
    close(1);
  }
  const int code = cli::Main(args);
  fflush(stdout);
  clearerr(stdout);
  dup2(saved, 1);
  close(saved);
  return ToolRun{code, std::string(), testing::internal::GetCapturedStderr()};
}

}  // namespace

// The real thing: a full disk, a closed standard output, a pipe whose reader has gone (no
// signal ends the tool: it says so and exits 1).
TEST_F(ReadCommands, FullClosedAndBrokenStandardOutputs) {
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0) << "no /dev/full";
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  close(pipeEnds[0]);
  const struct {
    const char* what;
    int fd;
    uint32_t error;
    const char* words;
  } kSinks[] = {
      {"/dev/full", full, kErrorDiskFull, "No space left on device"},
      {"closed", -1, kErrorInvalidHandle, "Bad file descriptor"},
      {"a pipe without a reader", pipeEnds[1], kErrorBrokenPipe, "Broken pipe"},
  };
  for (const auto& sink : kSinks) {
    for (const std::vector<std::string>& args : OutputCommands(iso_)) {
      SCOPED_TRACE(std::string(sink.what) + ": " + args[0]);
      const ToolRun r = WithStandardOutput(sink.fd, args);
      EXPECT_EQ(r.code, cli::kExitFailure);
      EXPECT_EQ(r.err, FailureLine("standard output", std::string("cannot write: ") + sink.words,
                                   sink.error));
    }
  }
  close(full);
  close(pipeEnds[1]);
}
#endif

#ifndef _WIN32
namespace {

// Raises g_signal at the g_signalAt-th write of the file layer made while the tool watches
// interrupts: before that the signal's usual course would end the test.
int g_signal = 0;
uint64_t g_signalAt = 0;
std::atomic<uint64_t> g_signalWrites{0};
file_io_t g_signalIo{};

bool WatchingInterrupts() {
  struct sigaction now = {};
  sigaction(SIGINT, nullptr, &now);
  return now.sa_handler != SIG_DFL;
}

Status SignallingWrite(FileHandle handle, const void* data, uint32_t length, uint32_t* done) {
  if (WatchingInterrupts() && ++g_signalWrites == g_signalAt) raise(g_signal);
  return g_signalIo.write(handle, data, length, done);
}

}  // namespace

// An interrupt at any write of an extraction (on the walk or behind it) stops it: exit 130, the
// count of files written, each of them whole under its own name, and no temporary file.
TEST_F(ReadCommands, AnInterruptedExtractionLeavesOnlyWholeFiles) {
  std::vector<Entry> files;
  for (int i = 0; i < 12; ++i) files.push_back(File("f" + std::to_string(i), Pattern(5000, i)));
  files.push_back(File("large.bin", Pattern(600000, 77)));
  const std::string iso = Path("many.iso");
  Spit(iso, Image(Dir("", {Dir("sub", files), File("top.txt", "top")})));
  const fs::path whole = dir_ / "whole";
  ASSERT_EQ(Korvo({"extract", iso, "-o", whole.u8string()}).code, cli::kExitOk);
  const std::vector<std::string> wholeTree = Tree(whole);
  const struct {
    int signal;
    uint64_t at;
  } kPoints[] = {{SIGINT, 1}, {SIGINT, 5}, {SIGINT, 14}, {SIGTERM, 2}, {SIGTERM, 13}, {SIGHUP, 3}};
  for (const auto& point : kPoints) {
    SCOPED_TRACE(std::to_string(point.signal) + " at write " + std::to_string(point.at));
    const fs::path out = dir_ / "out";
    fs::remove_all(out);
    g_signalIo = g_file_io;
    g_signal = point.signal;
    g_signalAt = point.at;
    g_signalWrites = 0;
    g_file_io.write = &SignallingWrite;
    const ToolRun r = Korvo({"extract", iso, "-o", out.u8string()});
    g_file_io = g_signalIo;
    ASSERT_GE(g_signalWrites.load(), point.at) << "the signal was raised";
    EXPECT_EQ(r.code, cli::kExitInterrupted) << r.err;
    size_t present = 0;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
      const std::string name = e.path().filename().u8string();
      EXPECT_EQ(name.find(".korvo-"), std::string::npos) << e.path();
      if (!e.is_regular_file()) continue;
      ++present;
      EXPECT_EQ(ReadAll(e.path()), ReadAll(whole / fs::relative(e.path(), out))) << e.path();
    }
    EXPECT_EQ(r.err, "korvo: interrupted: " + std::to_string(present) +
                         " of 14 files written to '" + out.u8string() + "'\n");
    EXPECT_FALSE(WatchingInterrupts());
  }
  fs::remove_all(dir_ / "out");
  EXPECT_EQ(Korvo({"extract", iso, "-o", (dir_ / "again").u8string()}).code, cli::kExitOk);
  EXPECT_EQ(Tree(dir_ / "again"), wholeTree);
}
#endif

// An input that gives its bytes once, in order, cannot be read as an image: every command that
// reads one says so, naming it, before anything else. POSIX adds a FIFO and a character device.
TEST_F(ReadCommands, InputsThatCannotSeekAreRefused) {
  std::vector<std::string> inputs = {"-"};
#ifndef _WIN32
  const std::string fifo = Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  inputs.push_back(fifo);
  inputs.push_back("/dev/null");
#endif
  const std::string out = Path("out");
  for (const std::string& input : inputs) {
    const std::vector<std::vector<std::string>> commands = {
        {"ls", input},
        {"ls", "-R", "--json", input},
        {"cat", input, "readme.txt"},
        {"extract", input, "-o", out},
        {"verify", input},
        {"info", input},
        {"info", "--json", input},
        {"pack", input, "-o", out},
    };
    for (const std::vector<std::string>& args : commands) {
      SCOPED_TRACE(args[0] + " " + input);
      const ToolRun r = Korvo(args);
      EXPECT_EQ(r.code, cli::kExitFailure);
      EXPECT_EQ(r.err, "korvo: '" + input +
                           "' is not a file that can be read at any offset: save it to a file "
                           "first" +
                           korvotest::ErrorTail(kErrorSeekOnDevice));
      EXPECT_FALSE(fs::exists(out));
    }
  }
}

namespace {

// A tree to take parts of: names in two cases, files at three depths, an empty folder.
Entry SelectionTree() {
  return Dir("", {File("readme.txt", "r"), File("notes.log", "nn"),
                  Dir("Docs", {File("a.txt", "a"), File("b.log", "bb"),
                               Dir("sub", {File("c.txt", "ccc"), File("d.log", "dddd")}),
                               Dir("empty", {})}),
                  Dir("src", {File("main.c", "m")})});
}

}  // namespace

// Paths and patterns take files and whole folders, -x leaves some out, and the folders above
// what is taken are made; `ls` with the same operands lists just what was written.
TEST_F(ReadCommands, ExtractTakesWhatThePathsAndPatternsName) {
  Spit(dir_ / "sel.iso", Image(SelectionTree()));
  const struct {
    std::vector<std::string> operands;
    std::vector<std::string> tree;
  } kCases[] = {
      {{"docs/a.txt"}, {"d Docs/", "f Docs/a.txt 1"}},
      {{"DOCS"},
       {"d Docs/", "d Docs/empty/", "d Docs/sub/", "f Docs/a.txt 1", "f Docs/b.log 2",
        "f Docs/sub/c.txt 3", "f Docs/sub/d.log 4"}},
      {{"**/*.txt"},
       {"d Docs/", "d Docs/sub/", "f Docs/a.txt 1", "f Docs/sub/c.txt 3", "f readme.txt 1"}},
      {{"docs/*", "-x", "*.LOG"}, {"d Docs/", "d Docs/empty/", "d Docs/sub/", "f Docs/a.txt 1",
                                   "f Docs/sub/c.txt 3"}},
      {{"-x", "docs/sub", "--exclude=src"},
       {"d Docs/", "d Docs/empty/", "f Docs/a.txt 1", "f Docs/b.log 2", "f notes.log 2",
        "f readme.txt 1"}},
      {{"?eadme.*", "src\\main.c", "/src/"}, {"d src/", "f readme.txt 1", "f src/main.c 1"}},
      {{"*/sub/*.log", "docs/sub/d.log"}, {"d Docs/", "d Docs/sub/", "f Docs/sub/d.log 4"}},
  };
  int n = 0;
  for (const auto& c : kCases) {
    std::string shown;
    for (const std::string& o : c.operands) shown += o + " ";
    SCOPED_TRACE(shown);
    const fs::path out = dir_ / ("sel" + std::to_string(n++));
    std::vector<std::string> args = {"extract", Path("sel.iso"), "-o", out.u8string()};
    args.insert(args.end(), c.operands.begin(), c.operands.end());
    ToolRun r = Korvo(args);
    ASSERT_EQ(r.code, cli::kExitOk) << r.err;
    EXPECT_EQ(Tree(out), c.tree);
  }
  // ls with patterns lists what extract takes, by full paths, in tree order (the folders above
  // it only when they are taken themselves).
  ToolRun r = Korvo({"ls", Path("sel.iso"), "docs/*", "-x", "*.log"});
  ASSERT_EQ(r.code, cli::kExitOk) << r.err;
  EXPECT_EQ(r.out, "Docs/a.txt\nDocs/empty/\nDocs/sub/\nDocs/sub/c.txt\n");
  r = Korvo({"ls", "-l", Path("sel.iso"), "**/*.txt", "src"});
  ASSERT_EQ(r.code, cli::kExitOk) << r.err;
  EXPECT_NE(r.out.find(" Docs/sub/c.txt\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" src/main.c\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("notes.log"), std::string::npos) << r.out;
}

// A pattern that matches nothing fails the command, naming it (each one on its own line),
// before anything is written; an operand that names no entry at all is a usage error.
TEST_F(ReadCommands, APatternThatMatchesNothingIsNamed) {
  Spit(dir_ / "sel.iso", Image(SelectionTree()));
  const std::string iso = Path("sel.iso");
  ToolRun r = Korvo({"extract", iso, "-o", Path("none"), "docs/nothing*", "readme.txt", "zzz"});
  EXPECT_EQ(r.code, cli::kExitFailure);
  EXPECT_EQ(r.err,
            FailureLine(iso, "'docs/nothing*' matches nothing in the tree", kErrorFileNotFound) +
                FailureLine(iso, "'zzz' matches nothing in the tree", kErrorFileNotFound));
  EXPECT_FALSE(fs::exists(dir_ / "none"));
  r = Korvo({"ls", iso, "*.exe", "-x", "*.log"});
  EXPECT_EQ(r.code, cli::kExitFailure);
  EXPECT_EQ(r.err, FailureLine(iso, "'*.exe' matches nothing in the tree", kErrorFileNotFound));
  // What a shell leaves of an unquoted .$media/volume01.
  r = Korvo({"ls", iso, "./volume01"});
  EXPECT_EQ(r.code, cli::kExitFailure);
  EXPECT_NE(r.err.find("if '.$media/volume01' was meant, quote it: the shell took $media for a "
                       "variable"),
            std::string::npos)
      << r.err;
  for (const char* empty : {"", "/", "\\\\"}) {
    SCOPED_TRACE(empty);
    r = Korvo({"extract", iso, "-o", Path("none"), empty});
    EXPECT_EQ(r.code, cli::kExitUsage);
    EXPECT_NE(r.err.find("names no entry of the tree"), std::string::npos) << r.err;
    r = Korvo({"ls", iso, "-x", empty});
    EXPECT_EQ(r.code, cli::kExitUsage);
  }
  EXPECT_FALSE(fs::exists(dir_ / "none"));
}

// The plan covers only what is taken: names that would be refused elsewhere in the tree do not
// keep a sound part of it from being extracted, and a refused name that is taken still is.
TEST_F(ReadCommands, ExtractPlansOnlyWhatIsTaken) {
  Spit(dir_ / "mixed.iso",
       Image(Dir("", {File("CON", "x"), Dir("ok", {File("a.txt", "1")}),
                      Dir("twice", {File("same", "1"), File("SAME", "2")})})));
  const std::string iso = Path("mixed.iso");
  ToolRun r = Korvo({"extract", iso, "-o", Path("ok"), "ok"});
  ASSERT_EQ(r.code, cli::kExitOk) << r.err;
  EXPECT_EQ(Tree(dir_ / "ok"), (std::vector<std::string>{"d ok/", "f ok/a.txt 1"}));
  r = Korvo({"extract", iso, "-o", Path("some"), "-x", "CON", "-x", "twice/same"});
  ASSERT_EQ(r.code, cli::kExitOk) << r.err;
  // twice/same leaves out SAME too: patterns compare without regard to case.
  EXPECT_EQ(Tree(dir_ / "some"), (std::vector<std::string>{"d ok/", "d twice/", "f ok/a.txt 1"}));
  r = Korvo({"extract", iso, "-o", Path("con"), "c?n", "ok"});
  EXPECT_EQ(r.code, cli::kExitFailure);
  EXPECT_NE(r.err.find("'CON': its name cannot be used as a file name"), std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "con"));
}
