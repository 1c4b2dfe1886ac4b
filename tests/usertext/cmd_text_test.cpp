// korvo text, run through the tool's dispatcher on script files.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/error.h"
#include "cli/cli.h"
#include "cli/korvo_run.h"
#include "support/test_env.h"
#include "usertext/env_guard.h"
#include "usertext/usertext.h"

namespace {

using korvotest::ToolRun;

// Runs the text command on scripts written to a new temporary folder. UserTextRelease is called
// before and after each test, so that none depends on the state another left.
class KorvoText : public testing::Test {
 protected:
  void SetUp() override {
    env_.Set("KORVO_USERTEXTTESTMODE", nullptr);
    UserTextRelease();
    dir_ = testenv::NewTempDir("korvo-text");
  }
  void TearDown() override { UserTextRelease(); }

  std::string Script(const std::string& name, const std::string& content) {
    const std::string path = testenv::Native(dir_ + "/" + name);
    // Binary mode keeps each \n as one byte on Windows. The temporary stream closes at the end of
    // this statement, so the file is complete before the tool reads it.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  ToolRun Tool(cli::Args args) {
    args.insert(args.begin(), "text");
    return korvotest::Korvo(args);
  }

  uttest::EnvGuard env_;
  std::string dir_;
};

TEST_F(KorvoText, ShowsOutputThenEveryDefinedText) {
  // The literal is split before "fen" because a hex escape takes in every hex digit after it, and
  // f and e are such digits.
  const std::string script = Script("de.scf",
                                    "if ${= ${asciicmpi $langid deu} 0} {\n"
                                    "  text verify_title {Medien pr\xC3\xBC"
                                    "fen}\n"
                                    "} else {\n"
                                    "  text verify_title {Verifying Media}\n"
                                    "}\n"
                                    "text Greeting {Hello \"%1\"\n}\n"
                                    "text verify_title_again {%(verify_title)!}\n"
                                    "text VERIFY_TITLE_AGAIN {%(verify_title)?}\n"
                                    "out checking $langid\n");
  // DEU matches the script's deu because asciicmpi ignores case, yet $langid prints as it was
  // given. The second verify_title_again differs only in case, so it replaces the first: one line
  // comes out, with the first spelling and the later value.
  ToolRun r = Tool({script, "--lang", "DEU"});
  EXPECT_EQ(r.code, cli::kExitOk);
  EXPECT_EQ(r.out,
            "checking DEU\n"
            "verify_title = \"Medien pr\xC3\xBC"
            "fen\"\n"
            "Greeting = \"Hello \\\"missing_arg\\\"\\n\"\n"
            "verify_title_again = \"Medien pr\xC3\xBC"
            "fen?\"\n");
  EXPECT_EQ(r.err, "");

  // Naming keys limits the listing to them, and an undefined key shows its own name without
  // failing the run.
  r = Tool({script, "--lang=FRA", "verify_title", "no_such_key"});
  EXPECT_EQ(r.code, cli::kExitOk);
  EXPECT_EQ(r.out,
            "checking FRA\n"
            "verify_title = \"Verifying Media\"\n"
            "no_such_key = \"no_such_key\"\n");

  // After "--", keys may look like options.
  r = Tool({"--lang=FRA", script, "--", "--lang"});
  EXPECT_EQ(r.code, cli::kExitOk) << r.err;
  EXPECT_EQ(r.out, "checking FRA\n--lang = \"--lang\"\n");
}

// The unknown command ends the script, so "lost" is never defined, while "kept" from before it is
// still listed. The err line counts as an error too, which makes two.
TEST_F(KorvoText, ErrorsGoToStandardErrorAndFailTheRun) {
  const std::string script =
      Script("bad.scf", "text kept one\nerr {first\n}\nbogus\ntext lost two\n");
  const ToolRun r = Tool({script});
  EXPECT_EQ(r.code, cli::kExitFailure);
  EXPECT_EQ(r.out, "kept = \"one\"\n");
  EXPECT_EQ(r.err,
            "first\nERROR SCF: Unknown command \"bogus\".\nkorvo: 2 errors in '" + script + "'\n");
}

// A missing script argument, an option without its value and an unknown option are usage errors; a
// script that cannot be read is a failure instead.
TEST_F(KorvoText, UsageAndMissingFiles) {
  EXPECT_EQ(Tool({}).code, cli::kExitUsage);
  EXPECT_EQ(Tool({"--lang"}).code, cli::kExitUsage);
  EXPECT_EQ(Tool({"--bogus", "x.scf"}).code, cli::kExitUsage);
  const ToolRun r = Tool({testenv::Native(dir_ + "/none.scf")});
  EXPECT_EQ(r.code, cli::kExitFailure);
  EXPECT_EQ(r.err, korvotest::FailureLine(
                       testenv::Native(dir_ + "/none.scf"),
                       "cannot read the script" + testenv::SystemWords("No such file or directory"),
                       kErrorFileNotFound));
}

}  // namespace
