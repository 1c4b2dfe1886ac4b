// The tool's dispatcher: its own options, and every command's --help.
#include "cli/cli.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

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
      {"verify", {}},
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

}  // namespace
