// Patterns that name entries of a file tree: the operands of `extract` and `ls` and the values
// of their -x. A pattern is a tree path whose names may hold wildcards:
//   *    any run of characters within one name (none included)
//   ?    exactly one character of a name
//   **   as a whole name: any number of names, none included ("docs/**/*.txt", "**/*.log");
//        inside a name it is the same as *
// '/' and '\' both separate names, empty names are dropped (a leading or trailing '/' means
// nothing) and there is no escape: a '*' or '?' in a name is matched by a wildcard. Names compare
// as tree paths do, without regard to case, by the same simple case folding. Matching is bounded:
// at most (pattern length x path length) steps within a name and (pattern names x path names)
// name comparisons, whatever the pattern, so no pattern makes it take exponential time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

class PathPattern {
 public:
  // The pattern of `text`; `anywhere` makes a pattern of one name match that name at any depth
  // (as -x takes "*.log"), as if it began with "**/". A pattern of no names ("", "/") matches the
  // top of the tree only.
  explicit PathPattern(const std::string& text, bool anywhere = false);

  // True when the tree path (names joined with '/', as the tree spells them) matches.
  bool Matches(const std::string& path) const;

  // The pattern as given.
  const std::string& text() const { return text_; }
  // True when it holds a wildcard; a pattern without one names one path.
  bool HasWildcards() const { return wildcards_; }

 private:
  // One name of the pattern: folded code points, with kStar and kOne for the wildcards; a name
  // that is just `**` is kept as `crossing`.
  struct Name {
    std::vector<uint32_t> units;
    bool crossing = false;
  };

  std::string text_;
  std::vector<Name> names_;
  bool wildcards_ = false;
};

// True when the text holds a wildcard character ('*' or '?').
bool HasWildcard(const std::string& text);

}  // namespace cli
