// The tool's dispatcher: its own options, and every command's --help.
#include "cli/cli.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/error_detail.h"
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
       {"-o, --output OUT", "--block-size SIZE", "--method store|deflate|lzma", "--hash ",
        "--patch OFFSET:FILE...", "--extension TYPE:FILE...", "--cab-stub", "--deterministic",
        "--force"}},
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

// The failure line: the recorded detail when there is one (and it is taken), else the operation;
// the system's own words for every number the system uses, on every platform.
TEST(CliTest, FailureLineTellsTheDetailOrTheOperation) {
  ClearErrorDetail();
  EXPECT_EQ(cli::FailureLine("x.kvo", "cannot open", kErrorFileNotFound),
            "korvo: x.kvo: cannot open (error 2: " + SystemErrorText(kErrorFileNotFound) + ")\n");
  SetErrorDetail("block 3 at image offset 6144 failed its CRC-32 check");
  EXPECT_EQ(cli::FailureLine("x.kvo", "cannot open", kErrorBadFormat),
            "korvo: x.kvo: block 3 at image offset 6144 failed its CRC-32 check (error 11: " +
                SystemErrorText(kErrorBadFormat) + ")\n");
  EXPECT_EQ(PeekErrorDetail(), "");
  EXPECT_EQ(cli::FailureLine("", "no launcher", kErrorFileNotFound),
            "korvo: no launcher (error 2: " + SystemErrorText(kErrorFileNotFound) + ")\n");
  for (uint32_t error : {kErrorFileNotFound, kErrorPathNotFound, kErrorAccessDenied,
                         kErrorBadFormat, kErrorInvalidData, kErrorOutOfMemory, kErrorHandleEof,
                         kErrorFileExists, kErrorInvalidParameter, kErrorBrokenPipe, kErrorDiskFull,
                         kErrorInvalidName, kErrorDirNotEmpty, kErrorAlreadyExists,
                         kErrorFilenameExcedRange, kErrorDirectory, kErrorUnknownRevision}) {
    SCOPED_TRACE(error);
    const std::string text = SystemErrorText(error);
    EXPECT_NE(text, "unknown error");
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_NE(text.back(), '.');
  }
}

}  // namespace
