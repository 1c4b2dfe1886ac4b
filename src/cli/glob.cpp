#include "cli/glob.h"

#include "base/text_codec.h"

namespace cli {

namespace {

// Values no code point takes: the wildcards, and each byte of a broken UTF-8 sequence (so that
// two different broken bytes stay different).
constexpr uint32_t kStar = 0xFFFFFFF0u;
constexpr uint32_t kOne = 0xFFFFFFF1u;
constexpr uint32_t kBrokenByte = 0x80000000u;

// The folded code points of one name.
std::vector<uint32_t> Folded(const char* text, size_t length) {
  std::vector<uint32_t> units;
  size_t pos = 0;
  while (pos < length) {
    const size_t at = pos;
    uint32_t cp = utf8_next_folded(text, length, &pos);
    if (cp == kInvalidCodePoint) cp = kBrokenByte | static_cast<unsigned char>(text[at]);
    // The decoder stops at a NUL without moving on: a NUL is a character like any other here.
    if (pos == at) pos = at + 1;
    units.push_back(cp);
  }
  return units;
}

// The names of a path, split at '/' and '\', empty names dropped.
template <class F>
void ForEachName(const std::string& path, F&& take) {
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (i > start) take(path.data() + start, i - start);
      start = i + 1;
    }
  }
}

// The greedy match that remembers only the last star, which is exact for stars that each match
// any run, in at most |pattern| x |subject| steps: `isStar(i)` tells whether pattern item i is a
// star, `matches(i, j)` whether item i matches subject item j.
template <class IsStar, class Matches>
bool GreedyMatch(size_t patternSize, size_t subjectSize, IsStar&& isStar, Matches&& matches) {
  size_t p = 0, n = 0;
  size_t starP = SIZE_MAX, starN = 0;
  while (n < subjectSize) {
    if (p < patternSize && isStar(p)) {
      starP = p++;
      starN = n;
    } else if (p < patternSize && matches(p, n)) {
      ++p;
      ++n;
    } else if (starP != SIZE_MAX) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < patternSize && isStar(p)) ++p;
  return p == patternSize;
}

// One name against one name of the pattern.
bool NameMatches(const std::vector<uint32_t>& pattern, const std::vector<uint32_t>& name) {
  return GreedyMatch(
      pattern.size(), name.size(), [&](size_t i) { return pattern[i] == kStar; },
      [&](size_t i, size_t j) { return pattern[i] == kOne || pattern[i] == name[j]; });
}

}  // namespace

bool HasWildcard(const std::string& text) {
  return text.find_first_of("*?") != std::string::npos;
}

PathPattern::PathPattern(const std::string& text, bool anywhere) : text_(text) {
  ForEachName(text, [&](const char* name, size_t length) {
    Name n;
    if (length == 2 && name[0] == '*' && name[1] == '*') {
      n.crossing = true;
      wildcards_ = true;
    } else {
      const std::vector<uint32_t> folded = Folded(name, length);
      for (size_t i = 0; i < folded.size(); ++i) {
        const uint32_t c = folded[i];
        if (c == '*') {
          wildcards_ = true;
          // A run of stars is one star.
          if (n.units.empty() || n.units.back() != kStar) n.units.push_back(kStar);
        } else if (c == '?') {
          wildcards_ = true;
          n.units.push_back(kOne);
        } else {
          n.units.push_back(c);
        }
      }
    }
    // A run of crossing names is one.
    if (n.crossing && !names_.empty() && names_.back().crossing) return;
    names_.push_back(std::move(n));
  });
  if (anywhere && names_.size() == 1 && !names_[0].crossing) {
    Name crossing;
    crossing.crossing = true;
    names_.insert(names_.begin(), std::move(crossing));
  }
}

bool PathPattern::Matches(const std::string& path) const {
  std::vector<std::vector<uint32_t>> names;
  ForEachName(path, [&](const char* name, size_t length) { names.push_back(Folded(name, length)); });
  // The same greedy match one level up: a crossing name is a star over whole names, every other
  // name of the pattern matches exactly one name of the path.
  return GreedyMatch(
      names_.size(), names.size(), [&](size_t i) { return names_[i].crossing; },
      [&](size_t i, size_t j) { return NameMatches(names_[i].units, names[j]); });
}

}  // namespace cli
