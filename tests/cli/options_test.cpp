// The option parser every korvo command shares, on a table of its own.
#include "cli/options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

namespace {

using cli::Arguments;
using cli::ParseOutcome;

// The columns are the long name, the short letter (0 for none), the value's name (nullptr for a
// flag), the help text, whether help marks it as repeatable, and how an error describes the value.
// With nullptr there, the error falls back to the value's name: '--level' "needs a value: N",
// '--output' "needs a folder".
const cli::Option kOptions[] = {
    {"output", 'o', "DIR", "where to", false, "a folder"},
    {"level", 0, "N", "how hard", false, nullptr},
    {"patch", 0, "SPEC", "a patch", true, nullptr},
    {"quiet", 'q', nullptr, "says less", false, nullptr},
};
const cli::OptionTable kTable = {kOptions, std::size(kOptions)};

struct Parsed {
  ParseOutcome outcome;
  Arguments args;
  std::string error;
};

// Each call starts from empty Arguments, so nothing carries over between command lines. The
// initial kRun is a placeholder that the parser's answer replaces.
Parsed Parse(const std::vector<std::string>& argv) {
  Parsed p{ParseOutcome::kRun, Arguments(), std::string()};
  p.outcome = cli::ParseArguments(kTable, argv, &p.args, &p.error);
  return p;
}

TEST(Options, ValuesComeInlineOrFromTheNextArgument) {
  const std::vector<std::vector<std::string>> kSpellings = {
      {"--output", "d", "x"}, {"--output=d", "x"}, {"-o", "d", "x"}, {"x", "-o", "d"}};
  for (const auto& argv : kSpellings) {
    SCOPED_TRACE(argv[0] + " " + argv[1]);
    const Parsed p = Parse(argv);
    ASSERT_EQ(p.outcome, ParseOutcome::kRun) << p.error;
    std::string value;
    EXPECT_TRUE(p.args.Get("output", &value));
    EXPECT_EQ(value, "d");
    EXPECT_EQ(p.args.operands(), std::vector<std::string>{"x"});
    EXPECT_FALSE(p.args.Has("quiet"));
    // An option that was not given returns false and leaves the destination alone, so the "d" from
    // the lookup above must survive.
    EXPECT_FALSE(p.args.Get("level", &value));
    EXPECT_EQ(value, "d");  // untouched
  }
  // An inline value may be empty or hold '=' and leading dashes itself.
  const Parsed p = Parse({"--output=", "--level=--=3"});
  ASSERT_EQ(p.outcome, ParseOutcome::kRun) << p.error;
  // The preset text shows that an empty value is really written and not treated as missing.
  std::string value = "unset";
  EXPECT_TRUE(p.args.Get("output", &value));
  EXPECT_EQ(value, "");
  EXPECT_TRUE(p.args.Get("level", &value));
  EXPECT_EQ(value, "--=3");
}

// Values keeps command-line order across both spellings, here a then b. Level is not marked
// repeatable, yet giving it twice is no error: Get answers with the later 2.
TEST(Options, RepeatedOptionsKeepEveryValueAndTheLastOneWins) {
  const Parsed p = Parse({"--patch", "a", "--level", "1", "--patch=b", "-q", "--level=2"});
  ASSERT_EQ(p.outcome, ParseOutcome::kRun) << p.error;
  EXPECT_EQ(p.args.Values("patch"), (std::vector<std::string>{"a", "b"}));
  std::string level;
  EXPECT_TRUE(p.args.Get("level", &level));
  EXPECT_EQ(level, "2");
  EXPECT_TRUE(p.args.Has("quiet"));
  EXPECT_TRUE(p.args.Values("output").empty());
}

// Only the first "--" is swallowed; the second stands behind the end of the options and is an
// operand like the rest.
TEST(Options, DoubleDashEndsTheOptions) {
  const Parsed p = Parse({"-q", "--", "-o", "--help", "--", "-"});
  ASSERT_EQ(p.outcome, ParseOutcome::kRun) << p.error;
  EXPECT_EQ(p.args.operands(), (std::vector<std::string>{"-o", "--help", "--", "-"}));
  EXPECT_FALSE(p.args.Has("output"));
  // A lone dash is an operand anywhere (standard input, by custom).
  EXPECT_EQ(Parse({"-", "-q"}).args.operands(), std::vector<std::string>{"-"});
}

// Arguments are judged from left to right and the first decision stands, so an unknown option
// behind -h is not reported.
TEST(Options, HelpIsAnsweredUnlessAnErrorComesBeforeIt) {
  EXPECT_EQ(Parse({"x", "--help"}).outcome, ParseOutcome::kHelp);
  EXPECT_EQ(Parse({"-h", "--bogus"}).outcome, ParseOutcome::kHelp);
  EXPECT_EQ(Parse({"--bogus", "-h"}).outcome, ParseOutcome::kUsageError);
}

// The message drops an inline value ("--bogus=1" reports '--bogus') but keeps the short or long
// form used. A group with a letter that needs a value, as in "-oq", is quoted whole.
TEST(Options, UsageErrorsNameTheOptionAsWritten) {
  const struct {
    std::vector<std::string> argv;
    std::string error;
  } kCases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--bogus=1"}, "unknown option '--bogus'"},
      {{"-x"}, "unknown option '-x'"},
      {{"-oq"}, "unknown option '-oq'"},
      {{"--out", "d"}, "unknown option '--out'"},  // no abbreviations
      {{"--quiet=yes"}, "option '--quiet' takes no value"},
      {{"x", "--level"}, "'--level' needs a value: N"},
      {{"-o"}, "'-o' needs a folder"},
      {{"--output"}, "'--output' needs a folder"},
  };
  for (const auto& c : kCases) {
    const Parsed p = Parse(c.argv);
    EXPECT_EQ(p.outcome, ParseOutcome::kUsageError) << c.error;
    EXPECT_EQ(p.error, c.error);
  }
}

// OptionHelp adds the help row itself, as kTable has none. The dots after SPEC come from the
// repeatable column, and options without a letter are indented so the long names line up.
TEST(Options, HelpListsEveryOptionOnceWithItsValue) {
  const std::string help = cli::OptionHelp(kTable);
  EXPECT_EQ(help,
            "Options:\n"
            "  -o, --output DIR     where to\n"
            "      --level N        how hard\n"
            "      --patch SPEC...  a patch\n"
            "  -q, --quiet          says less\n"
            "  -h, --help           shows this help\n");
}

TEST(Options, ThreadsTakeAWholeNumberFromOneTo64) {
  const cli::Option kReaderOptions[] = {cli::kThreadsOption};
  const cli::OptionTable table = {kReaderOptions, std::size(kReaderOptions)};
  const struct {
    std::vector<std::string> argv;
    bool ok;
    uint32_t threads;
  } kCases[] = {
      {{"f"}, true, 0},  // not given: the reader's default
      {{"f", "--threads", "1"}, true, 1},
      {{"f", "--threads=64"}, true, 64},
      {{"f", "--threads", "0"}, false, 0},
      {{"f", "--threads", "65"}, false, 0},
      {{"f", "--threads", "-2"}, false, 0},
      {{"f", "--threads", "4x"}, false, 0},
      {{"f", "--threads="}, false, 0},
      {{"f", "--threads", "99999999999999999999"}, false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.argv.back());
    Arguments args;
    std::string error;
    // Parsing only stores the text, so even "0" or "4x" gives kRun here; the range is checked when
    // the option is read.
    ASSERT_EQ(cli::ParseArguments(table, c.argv, &args, &error), ParseOutcome::kRun);
    // 99 is outside the legal range, so the first case proves that 0 is written when the option is
    // absent.
    uint32_t threads = 99;
    EXPECT_EQ(cli::ReadThreadsOption(args, &threads, &error), c.ok);
    if (c.ok) {
      EXPECT_EQ(threads, c.threads);
    } else {
      EXPECT_NE(error.find("--threads"), std::string::npos) << error;
    }
  }
}

// Several flags may share one dash; a letter that takes a value may not hide among them.
TEST(Options, FlagsMayShareOneDash) {
  const cli::Option kFlags[] = {
      {"long", 'l', nullptr, "", false, nullptr},
      {"recursive", 'R', nullptr, "", false, nullptr},
      {"output", 'o', "DIR", "", false, nullptr},
  };
  const cli::OptionTable table = {kFlags, std::size(kFlags)};
  Arguments args;
  std::string error;
  ASSERT_EQ(cli::ParseArguments(table, {"-lR", "x"}, &args, &error), ParseOutcome::kRun) << error;
  EXPECT_TRUE(args.Has("long"));
  EXPECT_TRUE(args.Has("recursive"));
  EXPECT_EQ(args.operands(), std::vector<std::string>{"x"});
  // The built-in help letter counts inside a group too. A value letter does not, even in last
  // place with its value following.
  EXPECT_EQ(cli::ParseArguments(table, {"-Rh"}, &args, &error), ParseOutcome::kHelp);
  EXPECT_EQ(cli::ParseArguments(table, {"-lo", "d"}, &args, &error), ParseOutcome::kUsageError);
  EXPECT_EQ(error, "unknown option '-lo'");
}

// K, M, G and T are powers of 1024: 1.5G is 1.5 * 2^30 = 3 * 2^29. Fractions are cut, not rounded:
// the long 15.99...T case gives 2^44 - 1, where arithmetic in double would round up to 2^44.
TEST(Sizes, UsualFormsAreBinaryMultiples) {
  const struct {
    const char* text;
    uint64_t bytes;
  } kGood[] = {
      {"0", 0},
      {"4096", 4096},
      {"0x1000", 4096},
      {"512B", 512},
      {"64K", 65536},
      {"64k", 65536},
      {"64KB", 65536},
      {"64kib", 65536},
      {"20M", 20u << 20},
      {"20MB", 20u << 20},
      {"20MiB", 20u << 20},
      {"20mb", 20u << 20},
      {"1.5G", 3ull << 29},
      {"1.5GiB", 3ull << 29},
      {"0.5K", 512},
      {"1.0009765625K", 1025},  // exactly 1025 bytes
      {"1.3K", 1331},           // 1331.2, rounded down
      {"2T", 2ull << 40},
      {"0x10K", 16384},
      {"15.99999999999999999999T", 17592186044415ull},
      {"16777215T", 16777215ull << 40},
  };
  for (const auto& c : kGood) {
    SCOPED_TRACE(c.text);
    uint64_t v = 1234;
    ASSERT_TRUE(cli::ParseSize(c.text, &v));
    EXPECT_EQ(v, c.bytes);
  }
  // 16777216T is 2^24 * 2^40 = 2^64, just beyond uint64_t, while 16777215T above still fits. A
  // fraction needs digits on both sides of its point and cannot be combined with hex.
  const char* const kBad[] = {"",       "M",    "K20",    "-1",        "1,5M",
                              "1.M",    ".5M",  "1.5.5M", "20 M",      "20MM",
                              "0x1.8M", "20Mi", "3P",     "16777216T", "18446744073709551616",
                              "1e6"};
  for (const char* text : kBad) {
    SCOPED_TRACE(text);
    uint64_t v = 1234;
    EXPECT_FALSE(cli::ParseSize(text, &v));
    // A refused text leaves the destination as it was.
    EXPECT_EQ(v, 1234u);
  }
}

}  // namespace
