// `korvo pack` and `korvo info` from the command line: what they make, and how they fail.
#include <gtest/gtest.h>
#include <signal.h>
#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Drives the pack and info commands with the arguments a user would type, then checks exit codes,
// messages and the files on disk. A shared fixture gives each test its own directory with a
// generated image in it, and containers made there are opened again and compared byte for byte
// with their source. Exit code 0 stands for success, 1 for a failure while working, 2 for a usage
// error and 130 for an interrupt. Most tests run the command inside the test process, which lets
// the interrupt test swap the file layer's functions under it. The kill test needs a real child
// process, because SIGKILL would otherwise end the test itself.
extern char** environ;
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "base/byte_reader.h"
#include "base/error.h"
#include "base/files.h"
#include "cli/cli.h"
#include "cli/korvo_run.h"
#include "image/ciso_reader.h"
#include "image/pe_format.h"
#include "pack/pack_fixtures.h"
#include "support/hostile_images.h"
#include "support/test_env.h"

namespace {

using packtest::Bytes;

// Takes the arguments by value so that the program name can be put in front without touching the
// caller's list. What the command prints goes to the test's own streams, so a test that checks the
// words either captures them around this call or uses korvotest::Korvo, which hands back code, out
// and err together.
int Korvo(std::vector<std::string> args) {
  args.insert(args.begin(), "korvo");
  return cli::Main(args);
}

// GoogleTest builds a new fixture object for each test and runs SetUp on it first, so a test may
// overwrite, relink or delete the files here without disturbing another one.
class PackCommand : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = testenv::NewTempDir("pack-cli");
    // These 500000 bytes have no volume descriptor at byte 32768, so pack refuses them as not
    // being a disc image unless --force is given. That is why packs of this image that are meant
    // to succeed pass --force.
    image_ = packtest::MakeImage(500000, 30000, 21);
    imagePath_ = Path("disc.iso");
    packtest::Spit(imagePath_, image_);
  }
  // Tests build the expected messages from the same string they pass as an argument, so both sides
  // show a path in one form.
  std::string Path(const std::string& name) { return testenv::Native(dir_ + "/" + name); }
  // An image large enough to split into parts of 1 MiB (the least --split takes), in big.iso.
  std::string BigImage(size_t size) {
    // The bytes stay in big_ so that a test can compare them after packing. A second call in the
    // same test replaces both big_ and big.iso.
    big_ = packtest::MakeImage(size, 30000, 21);
    packtest::Spit(Path("big.iso"), big_);
    return Path("big.iso");
  }

  // Opens the container, reads the whole image out of it and returns the bytes. If the file does
  // not open, the expectation is recorded and an empty result comes back, which then also fails
  // the caller's comparison with a non-empty image.
  Bytes ReadBack(const std::string& path, uint32_t* parts = nullptr) {
    IsoReader* raw = nullptr;
    EXPECT_EQ(packtest::OpenContainer(path, &raw), 0u) << path;
    // Takes ownership at once, so the reader is freed on both ways out, including the early return
    // for a null pointer.
    std::unique_ptr<IsoReader> reader(raw);
    Bytes back;
    if (raw == nullptr) return back;
    CisoInfo info{};
    // The cast is unchecked: it holds because callers pass only files that pack has just written,
    // so the path must name a container and not a plain image.
    static_cast<CisoReader*>(raw)->GetInfo(&info);
    // Left untouched when the open fails, so a caller should start its counter at 0; a check for
    // at least two parts then fails as it should.
    if (parts != nullptr) *parts = info.partCount;
    EXPECT_EQ(packtest::ReadAll(raw, &back), 0u);
    return back;
  }

  std::string dir_;
  Bytes image_;
  std::string imagePath_;
  Bytes big_;
};

TEST_F(PackCommand, PacksSplitPatchedAndDeterministic) {
  const std::string patchPath = Path("patch.bin");
  packtest::Spit(patchPath, Bytes(300, 0xAB));
  const std::string bigPath = BigImage(4000000);
  Bytes expected = big_;
  // The same change the --patch option is asked to make: 300 bytes from offset 0x1000, which is
  // bytes 4096 to 4395. The source file on disk keeps its old bytes, so only the container can
  // hold the patched ones.
  std::memset(&expected[0x1000], 0xAB, 300);
  std::vector<Bytes> runs;
  // Packs the same input twice under different names. The names must not find their way into the
  // part that is compared after the loop.
  for (const char* name : {"a.ciso", "b.ciso"}) {
    const std::string out = Path(name);
    // The long option is written once as --method=deflate and elsewhere with a space, so both
    // spellings go through the parser.
    ASSERT_EQ(Korvo({"pack", bigPath, "-o", out, "--block-size", "64K", "--method=deflate",
                     "--hash", "crc32", "--split", "1M", "--patch", "0x1000:" + patchPath,
                     "--deterministic", "--threads", "2", "--force"}),
              0);
    uint32_t parts = 0;
    EXPECT_TRUE(ReadBack(out, &parts) == expected);
    EXPECT_GE(parts, 2u);
    // The limit of 1M, 1048576 bytes, holds for the whole file on disk, with whatever headers the
    // part carries, and not just for its image data.
    EXPECT_LE(packtest::Slurp(out).size(), 1u << 20);
    // Keeps the second file of the container, since numbering starts at .001 after the file with
    // the plain name.
    runs.push_back(packtest::Slurp(out + ".001"));
    EXPECT_EQ(Korvo({"info", out}), 0);
    EXPECT_EQ(Korvo({"info", "--json", out}), 0);
  }
  EXPECT_TRUE(runs[0] == runs[1]);
}

// Packs the image behind two kinds of leading bytes, an executable given with --host and the
// built-in cabinet stub, and checks that the reader finds the container behind either of them.
TEST_F(PackCommand, Hosts) {
  const std::string exePath = Path("setup.exe");
  packtest::Spit(exePath, packtest::MakeExecutable(false, 0x700, true));
  ASSERT_EQ(Korvo({"pack", imagePath_, "-o", Path("app.exe"), "--host", exePath, "--method", "lzma",
                   "--level", "1", "--block-size", "32768", "--force"}),
            0);
  EXPECT_TRUE(ReadBack(Path("app.exe")) == image_);
  // The LZMA properties are accepted here although the method is store. The usage test shows the
  // other side: with lzma2 the properties 4:1:2 are refused.
  ASSERT_EQ(Korvo({"pack", imagePath_, "-o", Path("stub.cab"), "--cab-stub", "--method", "store",
                   "--hash", "none", "--lzma-props", "0:2:0", "--force"}),
            0);
  EXPECT_TRUE(ReadBack(Path("stub.cab")) == image_);
  EXPECT_EQ(Korvo({"info", Path("app.exe")}), 0);
}

TEST_F(PackCommand, InfoOnOtherFiles) {
  // A plain image with a primary volume descriptor at sector 16.
  Bytes iso(40 * 2048);
  const uint8_t pvd[] = {1, 'C', 'D', '0', '0', '1', 1};
  // Sector 16 of 2048 bytes starts at byte 32768. The seven bytes are the descriptor type 1, the
  // identifier CD001 and version 1, as ISO 9660 lays them down; the rest of the 40 sectors stays
  // zero, which is enough for info to describe the file.
  std::memcpy(&iso[16 * 2048], pvd, sizeof(pvd));
  packtest::Spit(Path("plain.iso"), iso);
  EXPECT_EQ(Korvo({"info", Path("plain.iso")}), 0);
  EXPECT_EQ(Korvo({"info", "--json", Path("plain.iso")}), 0);
  EXPECT_EQ(Korvo({"info", imagePath_}), 1);  // neither container nor image
  EXPECT_EQ(Korvo({"info", Path("nothing-here")}), 1);

  // A container with its middle part gone opens (it is described with the part missing); one
  // without its last part, which holds the trailer, does not.
  ASSERT_EQ(Korvo({"pack", BigImage(5500000), "-o", Path("m"), "--block-size", "64K", "--method",
                   "store", "--split", "1M", "--force"}),
            0);
  // Ends as the number of the last part. The name is built with two fixed zeros, so it works only
  // up to .009. Stored without compression, 5500000 bytes need at least six files of 1 MiB, the
  // plain name and .001 to .005, which leaves room.
  int last = 0;
  while (packtest::Exists(Path("m.00" + std::to_string(last + 1)))) ++last;
  // With fewer than two numbered parts, .001 would itself be the last one, and the two removals
  // below would no longer test different things.
  ASSERT_GE(last, 2);
  std::remove(Path("m.001").c_str());
  EXPECT_EQ(Korvo({"info", Path("m")}), 0);
  std::remove(Path("m.00" + std::to_string(last)).c_str());
  EXPECT_EQ(Korvo({"info", Path("m")}), 1);
}

TEST_F(PackCommand, UsageErrorsExitWith2) {
  const std::string out = Path("o");
  // None of these rows passes --force, although the image alone would be refused with exit code 1.
  // Getting 2 therefore shows that the command line is judged before the image is. Some values sit
  // right at a limit: 1048575 is one byte under the smallest part size, and 0 and 65 threads lie
  // on either side of the range 1 to 64.
  const std::vector<std::vector<std::string>> rows = {
      {"pack"},
      {"pack", imagePath_},
      {"pack", "-o", out},
      {"pack", imagePath_, "-o"},
      {"pack", imagePath_, "-o", out, "--method", "zip"},
      {"pack", imagePath_, "-o", out, "--hash", "md5"},
      {"pack", imagePath_, "-o", out, "--block-size", "2016"},
      {"pack", imagePath_, "-o", out, "--block-size", "8M"},
      {"pack", imagePath_, "-o", out, "--level", "10"},
      {"pack", imagePath_, "-o", out, "--split", "lots"},
      {"pack", imagePath_, "-o", out, "--split", "0"},
      {"pack", imagePath_, "-o", out, "--split", "1.5K"},
      {"pack", imagePath_, "-o", out, "--split", "1048575"},
      {"pack", imagePath_, "-o", out, "--patch", "12"},
      {"pack", imagePath_, "-o", out, "--extension", "1:" + imagePath_},
      {"pack", imagePath_, "-o", out, "--lzma-props", "9:0:0"},
      {"pack", imagePath_, "-o", out, "--method", "lzma2", "--hash", "none"},
      {"pack", imagePath_, "-o", out, "--method", "lzma2", "--lzma-props", "4:1:2"},
      {"pack", imagePath_, "-o", out, "--host", imagePath_, "--cab-stub"},
      {"pack", imagePath_, "-o", out, "--bogus"},
      {"pack", imagePath_, "extra", "-o", out},
      {"pack", imagePath_, "-o", imagePath_},
      {"pack", imagePath_, "-o", out, "--threads", "0"},
      {"pack", imagePath_, "-o", out, "--threads", "65"},
      {"info"},
      {"info", "--yaml", out},
  };
  for (const auto& row : rows) {
    std::string line;
    // Joins the arguments into one line so that a failing row can be told from the others in the
    // output.
    for (const auto& a : row) line += a + " ";
    EXPECT_EQ(Korvo(row), 2) << line;
  }
  // One check after the loop covers all the rows, because they share this output name and nothing
  // in the loop removes it.
  EXPECT_FALSE(packtest::Exists(out));
  // The reasons of the refusals that are not plain spelling: a container cannot go to a pipe,
  // and every command takes the same number of threads.
  const struct {
    std::vector<std::string> args;
    std::string says;
  } kReasons[] = {
      {{"pack", imagePath_, "-o", "-"},
       "korvo: -o - is not possible: a container is finished by writing back into its start, "
       "which a pipe cannot take; name a file\n"},
      {{"pack", imagePath_, "-o", out, "--threads", "65"},
       "korvo: invalid value '65' for --threads: it takes a number from 1 to 64\n"},
      {{"pack", imagePath_, "-o", out, "--split", "1.5K", "--force"},
       "korvo: --split 1.5K is 1536 bytes: parts must be at least 1M (1048576 bytes), or there "
       "would be thousands of them\n"},
      {{"pack", imagePath_, "-o", out, "--split", "200", "--force"},
       "korvo: --split 200 is 200 bytes: parts must be at least 1M (1048576 bytes), or there "
       "would be thousands of them\n"},
  };
  for (const auto& r : kReasons) {
    const korvotest::ToolRun run = korvotest::Korvo(r.args);
    EXPECT_EQ(run.code, 2);
    // Compares only the first line, so text printed after it may change freely. If there is no
    // line break at all, find gives npos, adding 1 wraps to 0, and the empty string that results
    // does not match.
    EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1), r.says);
  }
  // A dash taken as an ordinary file name would have left a file called "-" in the working
  // directory.
  EXPECT_FALSE(packtest::Exists("-"));
  // The upper end of the thread range is accepted, the counterpart of the row above that refuses
  // 65. It also shows that the output name itself was usable all along.
  EXPECT_EQ(Korvo({"pack", imagePath_, "-o", out, "--threads", "64", "--method", "store", "--force"}),
            0);
}

// An output name that names a file the pack reads, by whatever path, is a usage error naming
// both, found before anything is written: every input stays as it was.
TEST_F(PackCommand, RefusesAnOutputThatIsAnInput) {
  const std::string host = Path("setup.exe"), patch = Path("patch.bin"), ext = Path("ext.bin");
  const std::string stub = Path("stub.exe"), script = Path("texts.txt");
  packtest::Spit(host, packtest::MakeExecutable(false, 0x700, true));
  packtest::Spit(patch, Bytes(300, 0xAB));
  packtest::Spit(ext, Bytes(40, 0xCD));
  packtest::Spit(stub, Bytes(3000, 's'));
  packtest::Spit(script, Bytes(20, 'u'));
  // All six files are compared after each case, not just the one the case aims at, so damage to a
  // file named only as an extra argument shows up too.
  const std::vector<std::string> inputs = {imagePath_, host, patch, ext, stub, script};
  std::vector<Bytes> before;
  for (const std::string& in : inputs) before.push_back(packtest::Slurp(in));

  struct Case {
    const char* what;
    std::string link;    // made a link to `target` before the pack ("" for none)
    std::string target;  // the input the output reaches
    bool symbolic;
    std::string out;
    std::vector<std::string> extra;
    std::string message;
  };
  const std::string hard = Path("hard.iso"), soft = Path("soft.iso");
  // The expected words have two forms. When the output is typed with the input's own path, the
  // message names it once; when it is reached through a link, it reads 'output' is 'input'. The
  // row with o.002 passes no --split, yet the link under that part name is enough for a refusal,
  // although the output itself is called o.
  const std::vector<Case> cases = {
      {"the image by its own name",
       "",
       imagePath_,
       false,
       imagePath_,
       {},
       "the output would replace the image: '" + imagePath_ + "'"},
      {"a hard link to the image",
       hard,
       imagePath_,
       false,
       hard,
       {},
       "the output would replace the image: '" + hard + "' is '" + imagePath_ + "'"},
      {"a symbolic link to the image",
       soft,
       imagePath_,
       true,
       soft,
       {},
       "the output would replace the image: '" + soft + "' is '" + imagePath_ + "'"},
      {"a part name linked to the image",
       Path("o.002"),
       imagePath_,
       false,
       Path("o"),
       {},
       "the output would replace the image: '" + Path("o.002") + "' is '" + imagePath_ + "'"},
      {"the host",
       Path("h.exe"),
       host,
       false,
       Path("h.exe"),
       {"--host", host},
       "the output would replace the host executable: '" + Path("h.exe") + "' is '" + host + "'"},
      {"a patch file",
       "",
       patch,
       false,
       patch,
       {"--patch", "0x1000:" + patch},
       "the output would replace a patch file: '" + patch + "'"},
      {"an extension file",
       Path("e"),
       ext,
       false,
       Path("e"),
       {"--extension", "7:" + ext},
       "the output would replace an extension file: '" + Path("e") + "' is '" + ext + "'"},
      {"the launcher stub",
       "",
       stub,
       false,
       stub,
       {"--stub", stub},
       "the output would replace the launcher stub: '" + stub + "'"},
      {"the user-text script",
       Path("u.exe"),
       script,
       false,
       Path("u.exe"),
       {"--stub", stub, "--usertext", script},
       "the output would replace the user-text script: '" + Path("u.exe") + "' is '" + script +
           "'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    if (!c.link.empty()) {
      if (c.symbolic) {
        std::filesystem::create_symlink(c.target, c.link, ec);
        // The row is skipped before the pack runs, so there is no link to clean up on this path.
        if (ec) continue;  // no symbolic links here; the other rows still run
      } else {
        std::filesystem::create_hard_link(c.target, c.link, ec);
        // Hard links have no such way out: the test stops here if one cannot be made, since the
        // pack below would otherwise write to a fresh name and the row would mean nothing.
        ASSERT_FALSE(ec) << ec.message();
      }
    }
    std::vector<std::string> args = {"pack", imagePath_, "-o", c.out, "--force"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const korvotest::ToolRun run = korvotest::Korvo(args);
    EXPECT_EQ(run.code, 2) << run.err;
    // A result of 0 means the message opens the error output, with no warning or progress text in
    // front of it.
    EXPECT_EQ(run.err.find("korvo: " + c.message + "\n"), 0u) << run.err;
    for (size_t i = 0; i < inputs.size(); ++i) {
      EXPECT_TRUE(packtest::Slurp(inputs[i]) == before[i]) << inputs[i];
    }
    // Takes away the link and not the file behind it: a hard-linked input keeps its data under its
    // first name. Later rows then start with the inputs alone in the directory.
    if (!c.link.empty()) std::filesystem::remove(c.link, ec);
  }
  EXPECT_FALSE(packtest::Exists(Path("o")));
}

// A split container packed again into the name of one of its own parts: refused, and every part
// stays as it was.
TEST_F(PackCommand, RefusesAnOutputThatIsAPartOfTheImage) {
  const std::string split = Path("s.kvo");
  // Stored uncompressed, 2600000 bytes come to about 2.5 MiB, which gives three files: the plain
  // name, .001 and .002. The list of parts below relies on that count.
  ASSERT_EQ(Korvo({"pack", BigImage(2600000), "-o", split, "--block-size", "64K", "--method",
                   "store", "--split", "1M", "--force"}),
            0);
  ASSERT_TRUE(packtest::Exists(split + ".002"));
  const std::vector<std::string> parts = {split, split + ".001", split + ".002"};
  std::vector<Bytes> before;
  for (const std::string& p : parts) before.push_back(packtest::Slurp(p));
  // Only the first part is named as the image here; the command must find the other parts from it
  // to know that the output would hit one of them.
  for (const std::string& out : {split + ".001", split + ".002"}) {
    const korvotest::ToolRun run = korvotest::Korvo({"pack", split, "-o", out, "--force"});
    EXPECT_EQ(run.code, 2) << run.err;
    EXPECT_EQ(run.err.find("korvo: the output would replace a part of the image '" + split +
                           "': '" + out + "'\n"),
              0u)
        << run.err;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_TRUE(packtest::Slurp(parts[i]) == before[i]) << parts[i];
  }
  // The name a second part would get if the pack had gone ahead with s.kvo.001 as its output.
  EXPECT_FALSE(packtest::Exists(split + ".001.001"));
}

TEST_F(PackCommand, FailuresExitWith1) {
  const std::string out = Path("o");
  const std::string empty = Path("empty.iso");
  // An existing file of zero bytes, used both as an image and as a patch; each use has its own
  // message.
  packtest::Spit(empty, Bytes());
  const std::string text = Path("text.exe");
  packtest::Spit(text, Bytes(3000, 't'));
  const std::string nowhere = Path("no-such-dir") + "/" + "o";
  // In the patch row the image is 500000 bytes long, so a patch at 499999 has room for one byte
  // while the patch file is 500000 bytes. The last row stops its expected text at "(error ", which
  // leaves the number that follows open.
  const struct {
    std::vector<std::string> args;
    std::string line;  // what standard error holds: the file, what happened and the error
  } rows[] = {
      {{"pack", Path("missing.iso"), "-o", out},
       korvotest::FailureLine(Path("missing.iso"),
                              "cannot open the image" + testenv::SystemWords(std::strerror(ENOENT)),
                              kErrorFileNotFound)},
      {{"pack", empty, "-o", out},
       korvotest::FailureLine(empty, "the image is empty", kErrorInvalidParameter)},
      {{"pack", imagePath_, "-o", out, "--host", text, "--force"},
       korvotest::FailureLine(text, "is not a Windows executable that can carry a container",
                              kErrorBadFormat)},
      // The host that is not there is named, not the image.
      {{"pack", imagePath_, "-o", out, "--host", Path("nope.exe"), "--force"},
       korvotest::FailureLine(
           Path("nope.exe"),
           "cannot open the host executable" + testenv::SystemWords(std::strerror(ENOENT)),
           kErrorFileNotFound)},
      {{"pack", imagePath_, "-o", out, "--patch", "499999:" + imagePath_, "--force"},
       korvotest::FailureLine(imagePath_, "the patch at 499999 runs past the end of the image",
                              kErrorInvalidParameter)},
      {{"pack", imagePath_, "-o", out, "--patch", "0:" + empty, "--force"},
       korvotest::FailureLine(empty, "the patch file is empty", kErrorInvalidParameter)},
      {{"pack", imagePath_, "-o", nowhere, "--force"},
       "korvo: " + nowhere + ": cannot pack '" + imagePath_ + "' into it" +
           testenv::SystemWords(std::strerror(ENOENT)) + " (error "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Korvo(row.args), 1);
    // The capture has to be ended in each round before the next one starts, as GoogleTest allows
    // only one capture of a stream at a time.
    const std::string err = testing::internal::GetCapturedStderr();
    // Looks for the line anywhere in the output, so other messages may stand before or after it.
    EXPECT_NE(err.find(row.line), std::string::npos) << err;
  }
  EXPECT_FALSE(packtest::Exists(out));
}

}  // namespace

namespace {

// The launcher options: usage errors before anything is read, and what a packed launcher shows.
TEST_F(PackCommand, LauncherOptions) {
  const std::string out = Path("setup.exe");
  // Several rows give a launcher option without a launcher to carry it. Among the paths for
  // --run-exe, bin/../../x.exe is refused because it climbs out: the first pair of dots only
  // cancels bin, the second goes above the root. The version 1.70000 fails because 70000 does not
  // fit in the 16 bits a Windows version field has.
  const std::vector<std::vector<std::string>> usage = {
      {"pack", imagePath_, "-o", out, "--run-exe", "setup.exe"},
      {"pack", imagePath_, "-o", out, "--use-stderr"},
      {"pack", imagePath_, "-o", out, "--no-progress"},
      {"pack", imagePath_, "-o", out, "--launcher", "arm64"},
      {"pack", imagePath_, "-o", out, "--launcher", "gui"},
      {"pack", imagePath_, "-o", out, "--launcher", "x64", "--host", imagePath_},
      {"pack", imagePath_, "-o", out, "--launcher", "x64", "--cab-stub"},
      {"pack", imagePath_, "-o", out, "--launcher", "x64", "--run-exe", "..\\setup.exe"},
      {"pack", imagePath_, "-o", out, "--launcher", "x64", "--run-exe", "C:setup.exe"},
      {"pack", imagePath_, "-o", out, "--launcher", "x64", "--run-exe", "\\setup.exe"},
      {"pack", imagePath_, "-o", out, "--launcher", "x64", "--run-exe", "bin/../../x.exe"},
      {"pack", imagePath_, "-o", out, "--launcher", "x64", "--option", "=value"},
      {"pack", imagePath_, "-o", out, "--launcher", "x64", "--option", "NOVALUE"},
      {"pack", imagePath_, "-o", out, "--icon", imagePath_},
      {"pack", imagePath_, "-o", out, "--manifest-level", "asInvoker"},
      {"pack", imagePath_, "-o", out, "--version-info", "CompanyName=x"},
      {"pack", imagePath_, "-o", out, "--launcher", "x64", "--version-info", "InternalName=x"},
      {"pack", imagePath_, "-o", out, "--launcher", "x64", "--version-info", "CompanyName"},
      {"pack", imagePath_, "-o", out, "--launcher", "x64", "--version-info", "FileVersion=v2"},
      {"pack", imagePath_, "-o", out, "--launcher", "x64", "--version-info",
       "ProductVersion=1.70000"},
      {"pack", imagePath_, "-o", out, "--launcher", "x64", "--manifest-level", "admin"},
      {"pack", imagePath_, "-o", out, "--launcher", "x64", "--require-administrator",
       "--manifest-level", "asInvoker"},
      {"pack", imagePath_, "-o", out, "--wait", "child"},
      {"pack", imagePath_, "-o", out, "--launcher", "x64", "--wait", "grandchild"},
      {"pack", imagePath_, "-o", out, "--run-args", "/q"},
      {"pack", imagePath_, "-o", out, "--launcher", "x64", "--working-dir", "home"},
  };
  for (const auto& row : usage) {
    // The last two arguments hold the option at fault in most rows, so they serve as the label.
    // Indexing from the end is fine as long as a row has at least two arguments.
    EXPECT_EQ(Korvo(row), 2) << row[row.size() - 2] << " " << row.back();
  }
  EXPECT_FALSE(packtest::Exists(out));

  // A stub that is no executable, and one that cannot be read.
  const std::string text = Path("text.exe");
  packtest::Spit(text, Bytes(3000, 't'));
  EXPECT_EQ(Korvo({"pack", imagePath_, "-o", out, "--stub", text}), 1);
  EXPECT_EQ(Korvo({"pack", imagePath_, "-o", out, "--stub", Path("none.exe")}), 1);
  // An icon file that is none is a usage error; one that cannot be read a failure.
  const std::string stub = Path("stub.exe");
  packtest::Spit(stub, packtest::MakeExecutable(false, 0x700, false));
  // With --force the image no longer decides the result, so the exit code comes from the icon: 2
  // for contents that are not an icon here, and 1 for the missing file below.
  EXPECT_EQ(Korvo({"pack", imagePath_, "-o", out, "--stub", stub, "--icon", text, "--force"}), 2);
  EXPECT_EQ(
      Korvo({"pack", imagePath_, "-o", out, "--stub", stub, "--icon", Path("no.ico"), "--force"}),
      1);
  EXPECT_FALSE(packtest::Exists(out));
}

// Packs a launcher with many settings at once and reads them back through info, in both its JSON
// and its text form. The expected strings fix the order and layout of the fields, so a change to
// the output of info has to be made here too.
TEST_F(PackCommand, LauncherCarriesItsSettings) {
  const std::string stub = Path("stub.exe");
  packtest::Spit(stub, packtest::MakeExecutable(false, 0x700, false));
  const std::string script = Path("texts.scf");
  // These are 8 bytes, the length info reports for the script below.
  packtest::Spit(script, Bytes{'s', 'e', 't', ' ', 'x', ' ', '1', '\n'});
  const std::string icon = Path("app.ico");
  // Two pictures, one bitmap and one PNG, which is where the expected icon count of 2 comes from.
  packtest::Spit(icon, packtest::MakeIco({packtest::IcoBitmap(1, 100), packtest::IcoPng(10)}));
  const std::string out = Path("setup.exe");
  // The version name is typed in lower case on purpose and must be accepted. The greeting is given
  // as UTF-8 bytes, which info has to return unchanged.
  ASSERT_EQ(Korvo({"pack", imagePath_, "-o", out, "--stub", stub, "--run-exe", "bin\\setup.exe",
                   "--verify-media", "--no-progress", "--option", "GREETING=h\xC3\xA9llo",
                   "--usertext", script, "--icon", icon, "--version-info", "productname=Game", "--version-info",
                   "FileVersion=1.0", "--require-administrator", "--block-size", "64K",
                   "--wait", "child", "--run-args", "/q \"x y\"", "--working-dir", "folder", "--force"}),
            0);
  EXPECT_TRUE(ReadBack(out) == image_);
  testing::internal::CaptureStdout();
  EXPECT_EQ(Korvo({"info", "--json", out}), 0);
  const std::string json = testing::internal::GetCapturedStdout();
  // The options appear sorted by name and not in the order typed, and switches without a value
  // show up as "1". The quotes in /q "x y" must come back escaped for JSON, and so must the
  // backslash in bin\setup.exe. The manifest level is the result of --require-administrator, as no
  // level was named.
  EXPECT_NE(
      json.find("\"options\": {\"GREETING\": \"h\xC3\xA9llo\", \"NO_PROGRESS\": \"1\", "
                "\"REQUIRE_ADMINISTRATOR\": \"1\", \"RUN_ARGS\": \"/q \\\"x y\\\"\", "
                "\"RUN_EXE\": \"bin\\\\setup.exe\", \"VERIFY_MEDIA\": \"1\", \"WAIT\": \"child\", "
                "\"WORKING_DIR\": \"folder\"}, \"usertext\": {\"length\": 8}, \"subsystem\": 3, "
                "\"icon_images\": 2, \"manifest_level\": \"requireAdministrator\""),
      std::string::npos)
      << json;
  testing::internal::CaptureStdout();
  EXPECT_EQ(Korvo({"info", out}), 0);
  const std::string text = testing::internal::GetCapturedStdout();
  EXPECT_NE(text.find("user texts    a script of 8 bytes\nsubsystem     console\n"
                      "icon          2 image(s)\n"
                      "manifest      requireAdministrator\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("user texts    a script of 8 bytes"), std::string::npos) << text;
  // The text form is checked line by line here, so the order of these settings is left open, while
  // the block above it is matched as a whole.
  for (const char* line : {"RUN_ARGS = \"/q \\\"x y\\\"\"", "WAIT = \"child\"",
                           "WORKING_DIR = \"folder\""}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

// Only an image the launcher could extract is packed, in a launcher or a plain container: every
// hostile image is refused with its problem listed, and nothing is written; a sound one is packed
// unchanged.
TEST_F(PackCommand, RefusesAnImageTheLauncherCouldNotExtract) {
  const std::string stub = Path("stub.exe");
  packtest::Spit(stub, packtest::MakeExecutable(false, 0x700, false));
  const std::string out = Path("setup.exe");
  for (const hostile::Case& c : hostile::Cases()) {
    SCOPED_TRACE(c.what);
    // Overwrites the fixture's image for each case; from here on image_ no longer describes the
    // file, and later comparisons use the image of the row at hand.
    packtest::Spit(imagePath_, c.image);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Korvo({"pack", imagePath_, "-o", out, "--stub", stub}), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    // Two names are expected in the message: the image file first, then the entry inside the image
    // that cannot be extracted.
    EXPECT_NE(err.find("korvo: " + imagePath_ + ": '" + c.path + "': "), std::string::npos) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_NE(err.find("--force packs it anyway"), std::string::npos) << err;
    // The output name is shared by all the cases, so a file left by one of them would also fail
    // the ones after it.
    EXPECT_FALSE(packtest::Exists(out));
    // A plain container is refused alike: it would carry an image nobody can extract.
    const std::string plain = Path("plain.kvo");
    testing::internal::CaptureStderr();
    EXPECT_EQ(Korvo({"pack", imagePath_, "-o", plain}), 1);
    const std::string plainErr = testing::internal::GetCapturedStderr();
    EXPECT_NE(plainErr.find("korvo: " + imagePath_ + ": '" + c.path + "': "), std::string::npos)
        << plainErr;
    EXPECT_FALSE(packtest::Exists(plain));
  }
  struct Refused {
    const char* what;
    Bytes image;
    std::vector<std::string> more;
    const char* says;
  };
  // The last two rows use an image that is fine by itself; what stops the pack is the program to
  // run, which is either absent or a folder.
  const Refused refused[] = {
      {"not a disc image",
       image_,
       {},
       ": not a container or disc image: no container part header at its start and no volume "
       "descriptor at byte 32768 (error 11: "},
      {"a symbolic link",
       hostile::RockRidgeLinks(false),
       {},
       "'latest': it is a symbolic link, which"},
      {"no such program",
       hostile::SoundImage(),
       {"--run-exe", "setup.exe"},
       "'setup.exe', is not a file"},
      {"a folder to run", hostile::SoundImage(), {"--run-exe", "docs"}, "'docs', is not a file"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.what);
    packtest::Spit(imagePath_, r.image);
    std::vector<std::string> args = {"pack", imagePath_, "-o", out, "--stub", stub};
    args.insert(args.end(), r.more.begin(), r.more.end());
    testing::internal::CaptureStderr();
    EXPECT_EQ(Korvo(args), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(r.says), std::string::npos) << err;
    EXPECT_FALSE(packtest::Exists(out));
    // --force makes it anyway.
    args.push_back("--force");
    // The capture only keeps this run's messages out of the test log, and its text is dropped.
    // With --force the same arguments must succeed, and the container must hold the image exactly
    // as given.
    testing::internal::CaptureStderr();
    EXPECT_EQ(Korvo(args), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ReadBack(out) == r.image);
    // Clears the name for the next row, whose check that nothing was written would otherwise find
    // this file.
    std::remove(out.c_str());
  }

  const Bytes sound = hostile::SoundImage();
  packtest::Spit(imagePath_, sound);
  // Packed without --force, which is the point: a sound image must pass the check by itself, both
  // in a launcher and in a plain container.
  ASSERT_EQ(Korvo({"pack", imagePath_, "-o", out, "--stub", stub, "--block-size", "64K"}), 0);
  EXPECT_TRUE(ReadBack(out) == sound);
  ASSERT_EQ(Korvo({"pack", imagePath_, "-o", Path("sound.kvo"), "--block-size", "64K"}), 0);
  EXPECT_TRUE(ReadBack(Path("sound.kvo")) == sound);
}

// The summary's size is what lands on disk: the host and every part of the container.
TEST_F(PackCommand, SummaryCountsTheHost) {
  const std::string exe = Path("host.exe");
  packtest::Spit(exe, packtest::MakeExecutable(false, 0x700, false));
  struct Row {
    const char* name;
    std::vector<std::string> more;
    uint64_t host;  // bytes before the first part header
  };
  const std::string bigPath = BigImage(2600000);
  // The host sizes are what stands in front of the container: 0x700 is 1792 bytes for the
  // executable and 192 for the cabinet stub. The split row uses store so that 2600000 bytes really
  // spread over several files.
  const Row rows[] = {
      {"plain", {}, 0},
      {"exe", {"--host", exe}, 0x700},
      {"cab", {"--cab-stub"}, 192},
      {"split", {"--host", exe, "--split", "1M", "--method", "store"}, 0x700},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string out = Path(r.name);
    const std::string& image = std::string(r.name) == "split" ? bigPath : imagePath_;
    std::vector<std::string> args = {"pack",         image, "-o",     out,
                                     "--block-size", "64K", "--force"};
    args.insert(args.end(), r.more.begin(), r.more.end());
    const korvotest::ToolRun run = korvotest::Korvo(args);
    ASSERT_EQ(run.code, 0) << run.err;
    uint64_t total = packtest::Slurp(out).size();
    // Adds up the numbered parts as found on disk until one is missing, so unsplit rows skip the
    // loop. The host is counted once, as it sits in the first file only.
    for (int i = 1; packtest::Exists(out + ".00" + std::to_string(i)); ++i) {
      total += packtest::Slurp(out + ".00" + std::to_string(i)).size();
    }
    // For a total of N bytes behind the executable, the summary must read ": N bytes (host 1792,
    // container N-1792)". Without a host the brackets are left out.
    std::string says = ": " + std::to_string(total) + " bytes";
    if (r.host != 0) {
      says += " (host " + std::to_string(r.host) + ", container " + std::to_string(total - r.host) +
              ")";
    }
    // The comma and blank tie down what follows the size: for the plain row they show that no host
    // figure was printed after it.
    EXPECT_NE(run.out.find(says + ", "), std::string::npos) << says << "\n" << run.out;
  }
}

// An executable linked without -s keeps the names of its long-named sections in the string table
// of its COFF symbol table, which cannot stay where the container goes.
TEST_F(PackCommand, RefusesAHostWhoseSectionNamesNeedItsSymbolTable) {
  Bytes exe = packtest::MakeExecutable(false, 0x700, true);
  ::PeLayout pe;
  ASSERT_EQ(ParsePeLayout(ByteReader(exe.data(), exe.size()), &pe, nullptr), PeParse::kOk);
  // Rewrites the whole 8-byte name field of one section header. In COFF, a name of the form /4
  // means that the real name stands at offset 4 of the string table, which follows the symbol
  // table. The literal carries its own zero padding to fill the field.
  ByteWriter(exe.data(), exe.size()).Bytes(pe.Section(1) + kSecName, "/4\0\0\0\0\0\0", 8);
  const std::string host = Path("unstripped.exe");
  packtest::Spit(host, exe);
  const std::string out = Path("app.exe");
  const korvotest::ToolRun run =
      korvotest::Korvo({"pack", imagePath_, "-o", out, "--host", host, "--force"});
  // The exit code is 1 and not 2: the command line is in order, and the refusal comes from what
  // the host file contains. Passing --force does not lift it.
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("korvo: " + host +
                         ": is not a Windows executable that can carry a "
                         "container: it keeps section names in its COFF symbol table (it was "
                         "linked without -s)"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(packtest::Exists(out));
}

// A host that names a region end or a secondary region past the end of its file: info shows the
// region up to where the file ends, and says what was named.
TEST_F(PackCommand, InfoShowsNoRegionPastTheEndOfTheFile) {
  const std::string out = Path("stub.cab");
  ASSERT_EQ(Korvo({"pack", imagePath_, "-o", out, "--cab-stub", "--block-size", "64K", "--force"}),
            0);
  Bytes f = packtest::Slurp(out);
  const uint64_t size = f.size();
  // The region end is named 4096 bytes past the real end and the secondary region another 1024
  // beyond that, so the two wrong values can be told apart in the output. Both fields lie inside
  // the 192-byte stub in front of the container.
  const uint32_t end = static_cast<uint32_t>(size + 4096), secondary = end + 1024;
  ByteWriter(f.data(), f.size()).Le32(44, end);         // region end
  ByteWriter(f.data(), f.size()).Le32(184, secondary);  // secondary start
  packtest::Spit(out, f);

  const korvotest::ToolRun text = korvotest::Korvo({"info", out});
  EXPECT_EQ(text.code, 1);  // the trailer is not at the region end it names
  const std::string n = std::to_string(size);
  // The bounds shown stop at the file's size while the named value stands beside them. The data
  // starts at 288, which is 96 bytes after the region start at 192.
  EXPECT_NE(text.out.find("region from 192 to " + n + " (the file's end; " + std::to_string(end) +
                          " is named) (signed), a secondary region named at " +
                          std::to_string(secondary) + ", past the end of the file at " + n + "\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(
      text.out.find("  data 288-" + n + " (the file's end; " + std::to_string(end) + " is named)"),
      std::string::npos)
      << text.out;

  const korvotest::ToolRun json = korvotest::Korvo({"info", "--json", out});
  EXPECT_EQ(json.code, 1);
  // JSON has no room for the remark, so it gives only the limited end, and 0 for the secondary
  // region that lies outside the file.
  EXPECT_NE(json.out.find("\"start\": 192, \"end\": " + n + ", \"secondary\": 0,"),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"dataStart\": 288, \"dataEnd\": " + n + ","), std::string::npos)
      << json.out;
}

TEST_F(PackCommand, WarnsThatHashNoneCannotBeVerified) {
  const std::string out = Path("plain.kvo");
  testing::internal::CaptureStderr();
  // The missing protection is worth a warning but not a failure: the pack exits with 0, and the
  // image still reads back whole.
  ASSERT_EQ(
      Korvo({"pack", imagePath_, "-o", out, "--hash", "none", "--method", "store", "--force"}), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("warning: with --hash none no block can be checked"), std::string::npos)
      << err;
  EXPECT_TRUE(ReadBack(out) == image_);
}

#ifndef _WIN32
// Raises g_signal at the g_at-th read (or write, with g_onWrites) of the file layer made while the
// tool watches interrupts: before that the signal's usual course would end the test.
int g_signal = 0;
// g_at counts from 1. g_calls grows only for calls in the chosen direction while the tool is
// watching, so it has to be set back to 0 before each run.
uint64_t g_at = 0, g_calls = 0;
bool g_onWrites = false;
// The file layer's own functions, saved before the hooks go in. The hooks pass calls on through
// this copy; going through g_file_io would call the hook again without end.
file_io_t g_io{};

bool Watched() {
  struct sigaction now = {};
  // With a null pointer for the new action, sigaction only reports the current one and changes
  // nothing. SIGINT stands in for the other two signals here.
  sigaction(SIGINT, nullptr, &now);
  return now.sa_handler != SIG_DFL;
}

void MaybeRaise(bool write) {
  // The order of the conditions matters: a call counts only if its direction fits and the signals
  // are being watched. With reads and g_at at 4, three reads pass and the fourth raises. As the
  // count must be equal, later calls do not raise again.
  if (write == g_onWrites && Watched() && ++g_calls == g_at) raise(g_signal);
}

Status SignallingRead(FileHandle handle, void* buffer, uint32_t length, uint32_t* done) {
  MaybeRaise(false);
  // The signal comes first and the read then goes on as usual, so the tool sees no failed read and
  // has to notice the interrupt for itself.
  return g_io.read(handle, buffer, length, done);
}

Status SignallingWrite(FileHandle handle, const void* data, uint32_t length, uint32_t* done) {
  MaybeRaise(true);
  return g_io.write(handle, data, length, done);
}

// An interrupt at any point of the writing (reading the image, writing the container, just
// before the parts take their names) stops the pack: exit 130, the words, the old output byte
// for byte as it was, and no temporary file. Afterwards the signals take their usual course.
TEST_F(PackCommand, AnInterruptLeavesTheOldOutputAsItWas) {
  const std::string out = Path("old.kvo");
  const std::vector<std::string> args = {"pack",         BigImage(2600000), "-o",       out,
                                         "--block-size", "64K",             "--method", "store",
                                         "--split",      "1M",              "--force"};
  // The old output comes from another image and another method than the pack that gets
  // interrupted, so even a partial overwrite shows in the byte comparison.
  ASSERT_EQ(Korvo({"pack", imagePath_, "-o", out, "--method", "deflate", "--force"}), 0);
  const Bytes old = packtest::Slurp(out);
  const struct {
    bool onWrites;
    uint64_t at;
  } kPoints[] = {{false, 1}, {false, 4}, {false, 8}, {true, 1}, {true, 3}};
  // Three signals at five points make fifteen runs over the same old file; each run has to leave
  // it fit for the next.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    for (const auto& point : kPoints) {
      SCOPED_TRACE(std::to_string(signal) + (point.onWrites ? " at write " : " at read ") +
                   std::to_string(point.at));
      g_io = g_file_io;
      g_signal = signal;
      g_at = point.at;
      g_calls = 0;
      g_onWrites = point.onWrites;
      g_file_io.read = &SignallingRead;
      g_file_io.write = &SignallingWrite;
      const korvotest::ToolRun run = korvotest::Korvo(args);
      // Put back before the first assertion, because a failing ASSERT leaves the test at once and
      // the hooks would stay in place for the tests that follow.
      g_file_io = g_io;
      // Guards against a point that is never reached: if the pack made fewer reads or writes than
      // asked for, no signal was raised and the checks below would say nothing about interrupts.
      ASSERT_GE(g_calls, point.at) << "the signal was raised";
      EXPECT_EQ(run.code, 130) << run.err;
      const std::string line = "korvo: interrupted: nothing written, '" + out + "' unchanged\n";
      // Compares only the end of the output, so progress or other text may come before it. Taking
      // the smaller length keeps the subtraction from wrapping when the output is shorter than the
      // expected line.
      EXPECT_EQ(run.err.substr(run.err.size() - std::min(run.err.size(), line.size())), line)
          << run.err;
      EXPECT_TRUE(packtest::Slurp(out) == old);
      EXPECT_FALSE(packtest::Exists(out + ".001"));
      for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        EXPECT_EQ(entry.path().filename().u8string().find(".korvo-"), std::string::npos)
            << entry.path();
      }
      // The tool must have put the default handling back, or a later Ctrl-C would not end the test
      // program.
      EXPECT_FALSE(Watched());
    }
  }
  // The same arguments without a signal succeed, so the runs above failed because of the interrupt
  // and not because of their options.
  EXPECT_EQ(Korvo(args), 0);
  EXPECT_TRUE(ReadBack(out) == big_);
}

#ifdef KORVO_TOOL
// The names of the temporary files in `dir`.
std::vector<std::string> TemporaryFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // In C++17 u8string returns a std::string; from C++20 on it returns std::u8string, and this
    // line would no longer compile.
    const std::string name = entry.path().filename().u8string();
    if (name.find(".korvo-") != std::string::npos) names.push_back(name);
  }
  return names;
}

// A pack killed outright (SIGKILL: nothing of it runs any more) leaves the old output byte for
// byte as it was, beside its temporary file; the next pack of the same output removes that file.
TEST_F(PackCommand, AKilledPackLeavesTheOldOutputAndTheNextPackRemovesItsTemporaryFile) {
  const std::string out = Path("old.kvo");
  ASSERT_EQ(Korvo({"pack", imagePath_, "-o", out, "--method", "store", "--force"}), 0);
  const Bytes old = packtest::Slurp(out);
  // Large enough that the run is still writing when its temporary file is seen.
  const std::string big = Path("big.iso");
  // 48 MiB together with lzma, the method passed below, keep the child busy long enough to be
  // caught at work.
  packtest::Spit(big, packtest::MakeImage(48u << 20, 30000, 5));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Sends the child's standard output and error to /dev/null, so a run that is cut off leaves
  // nothing in the test log.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> words = {KORVO_TOOL, "pack",    big,        "-o",
                                    out,        "--force", "--method", "lzma"};
  std::vector<char*> argv;
  // The pointers lead into the strings in words, so that vector must neither change nor go away
  // before the spawn. The list has to end with a null pointer.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, KORVO_TOOL, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // Waits for the temporary file, however long the run takes to get there; a run that ends first
  // fails the test.
  bool killed = false;
  int status = 0;
  for (;;) {
    if (!TemporaryFiles(dir_).empty()) {
      kill(child, SIGKILL);
      killed = true;
      break;
    }
    // Without waiting, asks whether the child has ended. If so, this call has already collected
    // it, killed stays false, and the assertion after the loop stops the test before the second
    // waitpid, which would find no child.
    if (waitpid(child, &status, WNOHANG) == child) break;
    usleep(1000);
  }
  ASSERT_TRUE(killed) << "the pack ended before its temporary file was seen";
  // Waits until the killed process is really gone, so that nothing can still change the directory
  // while it is being checked, and no zombie is left behind.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Makes sure the signal ended the run. A child that finished between the sighting and the kill
  // would show a normal exit instead.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(packtest::Slurp(out) == old);
  EXPECT_EQ(TemporaryFiles(dir_).size(), 1u);
  EXPECT_FALSE(packtest::Exists(out + ".001"));

  // A much smaller pack to the same name is enough: what ties it to the leftover file is the
  // output name, not the image or the method.
  ASSERT_EQ(Korvo({"pack", imagePath_, "-o", out, "--method", "deflate", "--force"}), 0);
  EXPECT_TRUE(TemporaryFiles(dir_).empty());
  EXPECT_TRUE(ReadBack(out) == image_);
}
#endif
#endif

}  // namespace
