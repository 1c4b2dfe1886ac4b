// The patterns of `extract` and `ls`: wildcards within names and across them, case, separators,
// and patterns that would take exponential time in a naive matcher.
#include "cli/glob.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PathPattern, MatchesAsTheTableSays) {
  const struct {
    const char* pattern;
    const char* path;
    bool matches;
  } kCases[] = {
      // Plain paths: names equal without regard to case, either separator, empty names dropped.
      {"docs", "docs", true},
      {"DOCS/Readme.TXT", "docs/readme.txt", true},
      {"/docs\\readme.txt/", "docs/readme.txt", true},
      {"docs//readme.txt", "docs/readme.txt", true},
      {"docs", "docs/readme.txt", false},
      {"docs/readme.txt", "docs", false},
      {"doc", "docs", false},
      // Simple case folding beyond ASCII, as tree paths compare.
      {"\xC3\x84RGER.TXT", "\xC3\xA4rger.txt", true},  // Ä / ä
      {"\xCE\xA3", "\xCF\x83", true},                   // Σ / σ
      {"\xC3\x84", "a", false},
      // * and ? stay within one name; ? is one character, not one byte.
      {"*", "readme.txt", true},
      {"*", "docs/readme.txt", false},
      {"*.txt", "readme.txt", true},
      {"*.txt", "readme.txt.bak", false},
      {"*.TXT", "a.txt", true},
      {"r*e*.t?t", "readme.txt", true},
      {"?", "\xC3\xA4", true},
      {"??", "\xC3\xA4", false},
      {"a?c", "a/c", false},
      {"docs/*", "docs/inner", true},
      {"docs/*", "docs/inner/x", false},
      {"*/*.bin", "docs/big.bin", true},
      {"***", "abc", true},
      {"a*", "a", true},
      {"*a", "", false},
      // ** as a whole name: any number of names, none included; inside a name it is *.
      {"**", "a", true},
      {"**", "a/b/c", true},
      {"**/*.log", "x.log", true},
      {"**/*.log", "a/b/x.log", true},
      {"**/*.log", "a/b/x.log/y", false},
      {"docs/**", "docs/a/b", true},
      {"docs/**/big.bin", "docs/big.bin", true},
      {"docs/**/big.bin", "docs/x/y/big.bin", true},
      {"docs/**/big.bin", "other/big.bin", false},
      {"**/**/b", "b", true},
      {"a/**/b/**/c", "a/x/b/y/z/c", true},
      {"a/**/b/**/c", "a/x/c/y/b", false},
      {"a**b", "axxb", true},
      {"a**b", "ax/xb", false},
      // A broken UTF-8 byte is a character of its own.
      {"?", "\xFF", true},
      {"\xFE", "\xFF", false},
      {"\xFF", "\xFF", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.path);
    EXPECT_EQ(cli::PathPattern(c.pattern).Matches(c.path), c.matches);
  }
}

// A NUL inside a name (which no tree path holds, but a caller could pass) is one character: the
// matcher moves past it instead of stopping there for ever.
TEST(PathPattern, ANulIsOneCharacter) {
  const std::string nul("a\0b", 3);
  EXPECT_TRUE(cli::PathPattern("a?b").Matches(nul));
  EXPECT_TRUE(cli::PathPattern("*").Matches(nul));
  EXPECT_FALSE(cli::PathPattern("ab").Matches(nul));
  EXPECT_TRUE(cli::PathPattern(nul).Matches(nul));
}

TEST(PathPattern, OneNameMatchesAnywhereWhenAsked) {
  const cli::PathPattern log("*.log", true);
  EXPECT_TRUE(log.Matches("a.log"));
  EXPECT_TRUE(log.Matches("x/y/a.log"));
  EXPECT_FALSE(log.Matches("x/a.log/y"));
  // A pattern of several names stays a path from the top.
  const cli::PathPattern deep("x/*.log", true);
  EXPECT_TRUE(deep.Matches("x/a.log"));
  EXPECT_FALSE(deep.Matches("y/x/a.log"));
}

TEST(PathPattern, TellsWildcards) {
  EXPECT_FALSE(cli::PathPattern("docs/readme.txt").HasWildcards());
  EXPECT_TRUE(cli::PathPattern("docs/*").HasWildcards());
  EXPECT_TRUE(cli::PathPattern("**").HasWildcards());
  EXPECT_TRUE(cli::PathPattern("a?").HasWildcards());
  EXPECT_TRUE(cli::HasWildcard("x*"));
  EXPECT_FALSE(cli::HasWildcard(".$media/volume01"));
}

// Stars that a backtracking matcher tries in every combination: the answers are still right,
// and they come in polynomial steps (a naive matcher would not finish these in a lifetime).
TEST(PathPattern, ManyStarsDoNotBacktrackWithoutEnd) {
  std::string stars, crossing, name(4000, 'a'), path;
  for (int i = 0; i < 60; ++i) stars += "*a";
  for (int i = 0; i < 60; ++i) {
    crossing += "**/a/";
    path += "a/";
  }
  EXPECT_FALSE(cli::PathPattern(stars + "b").Matches(name));
  EXPECT_TRUE(cli::PathPattern(stars).Matches(name));
  path += "a";
  EXPECT_FALSE(cli::PathPattern(crossing + "b").Matches(path));
  EXPECT_TRUE(cli::PathPattern(crossing + "**").Matches(path));
}

}  // namespace
