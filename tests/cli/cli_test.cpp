// The tool's dispatcher: its own options, and every command's --help.
#include "cli/cli.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/status.h"
#include "cli/korvo_run.h"

namespace {

using korvotest::Korvo;
using korvotest::ToolRun;

TEST(CliTest, DispatchesAndReportsUsage) {
  EXPECT_EQ(cli::Main({"korvo", "--version"}), cli::kExitOk);
  EXPECT_EQ(cli::Main({"korvo", "--help"}), cli::kExitOk);
  EXPECT_EQ(cli::Main({"korvo"}), cli::kExitUsage);
  EXPECT_EQ(cli::Main({"korvo", "no-such-command"}), cli::kExitUsage);
}

// Every command answers --help and -h on standard output with its synopsis and every option of
// its table, even where its operands are missing.
TEST(CliTest, EveryCommandTakesHelp) {
  const struct {
    const char* command;
    std::vector<std::string> lines;  // option lines the help must hold
  } kCases[] = {
      {"pack",
       {"-o, --output OUT", "--block-size SIZE", "--method store|deflate|lzma|lzma2", "--hash ",
        "--patch OFFSET:FILE...", "--extension TYPE:FILE...", "--cab-stub", "--deterministic",
        "--force"}},
      {"master", {"-o, --output IMAGE"}},
      {"info", {"--json"}},
      {"text", {"--lang CODE"}},
      {"ls", {"-l, --long", "--json"}},
      {"extract", {"-o, --output DIR", "--verify"}},
      {"verify", {"--strict"}},
      {"cat", {}},
  };
  const std::vector<const cli::Command*> commands = cli::Commands();
  ASSERT_EQ(commands.size(), std::size(kCases));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.command);
    const cli::Command* command = nullptr;
    for (const cli::Command* k : commands) {
      if (std::string(k->name) == c.command) command = k;
    }
    ASSERT_NE(command, nullptr);
    for (const char* help : {"--help", "-h"}) {
      const ToolRun r = Korvo({c.command, help});
      EXPECT_EQ(r.code, cli::kExitOk);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out.rfind(std::string("usage: korvo ") + command->usage + "\n", 0), 0u) << r.out;
      EXPECT_NE(r.out.find("  -h, --help"), std::string::npos) << r.out;
      for (const std::string& line : c.lines) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
      }
      for (size_t i = 0; i < command->options.count; ++i) {
        const std::string name = std::string("--") + command->options.options[i].name;
        EXPECT_NE(r.out.find(name), std::string::npos) << name << "\n" << r.out;
      }
    }
  }
}

// The shared parser's errors are the command's usage errors: exit 2, the message, then the
// command's synopsis.
TEST(CliTest, OptionErrorsAreUsageErrorsOfTheCommand) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } kCases[] = {
      {{"info", "--json=yes", "x"}, "korvo: option '--json' takes no value\nusage: korvo info "},
      {{"cat", "--bogus", "x", "y"}, "korvo: unknown option '--bogus'\nusage: korvo cat "},
      {{"text", "x", "--lang"}, "korvo: '--lang' needs a language code\nusage: korvo text "},
      {{"pack", "x", "--output"}, "korvo: '--output' needs a value: OUT\nusage: korvo pack "},
  };
  for (const auto& c : kCases) {
    const ToolRun r = Korvo(c.args);
    EXPECT_EQ(r.code, cli::kExitUsage) << c.err;
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    EXPECT_EQ(r.out, "");
  }
}

// The failure line: the failure's words, with the context added on their way up, when it has
// them, else the operation; the system's own words for every number the system uses, on every
// platform.
TEST(CliTest, FailureLineTellsTheWordsOrTheOperation) {
  const auto tail = [](uint32_t error) { return " (" + ErrorNumberText(error) + ")\n"; };
  const struct {
    std::string file;
    Status failure;
    std::string line;
  } kCases[] = {
      {"x.kvo", Status(kErrorFileNotFound), "korvo: x.kvo: cannot open" + tail(kErrorFileNotFound)},
      {"x.kvo", Status(kErrorBadFormat, "block 3 at image offset 6144 failed its CRC-32 check"),
       "korvo: x.kvo: block 3 at image offset 6144 failed its CRC-32 check" +
           tail(kErrorBadFormat)},
      {"x.kvo: 'docs/a.txt'",
       Status(kErrorBadFormat, "failed its CRC-32 check").Context("block 3").Context("part 2"),
       "korvo: x.kvo: 'docs/a.txt': part 2: block 3: failed its CRC-32 check" +
           tail(kErrorBadFormat)},
      // Context without words of the place where it arose: the context is what is known.
      {"x.kvo", Status(kErrorHandleEof).Context("part 2"),
       "korvo: x.kvo: part 2" + tail(kErrorHandleEof)},
      {"", Status(kErrorFileNotFound), "korvo: cannot open" + tail(kErrorFileNotFound)},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(cli::FailureLine(c.file, "cannot open", c.failure), c.line);
  }
  // The tool's own failure: its words are the whole line.
  EXPECT_EQ(cli::FailureLine("", Status(kErrorFileNotFound, "no launcher")),
            "korvo: no launcher" + tail(kErrorFileNotFound));
  for (uint32_t error : {kErrorFileNotFound, kErrorPathNotFound, kErrorAccessDenied,
                         kErrorBadFormat, kErrorInvalidData, kErrorOutOfMemory, kErrorHandleEof,
                         kErrorFileExists, kErrorInvalidParameter, kErrorBrokenPipe, kErrorDiskFull,
                         kErrorInvalidName, kErrorDirNotEmpty, kErrorAlreadyExists,
                         kErrorFilenameExcedRange, kErrorDirectory, kErrorUnknownRevision}) {
    SCOPED_TRACE(error);
    const std::string number = "error " + std::to_string(error) + ": ";
    const std::string full = ErrorNumberText(error);
    ASSERT_EQ(full.substr(0, number.size()), number);
    const std::string text = full.substr(number.size());
    EXPECT_NE(text, "unknown error");
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_NE(text.back(), '.');
  }
}

}  // namespace
