/*
 * Checks narrow and UTF-16 text helpers on ordinary, counted, null and badly formed input. Most
 * groups run a table of cases through one loop, which prints the case's name or input when it
 * fails. Copy and append work on buffers filled with 'x', so the exact units written can be seen.
 * The wildcard matcher is also compared on random input with two small matchers defined here:
 * plain recursion for short patterns, and a model with a 50-point stack for long runs of '*'. The
 * tests share no mutable state, so they can run in any order.
 */
#include "base/text_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/pool.h"

namespace {

// ---- Basics -----------------------------------------------------------------------------------

TEST(TextBasics, LengthsEmptinessAndNull) {
  EXPECT_EQ(text_len(nullptr), 0u);
  EXPECT_EQ(wtext_len(nullptr), 0u);
  EXPECT_EQ(text_len("abc"), 3u);
  EXPECT_EQ(wtext_len(u"\u00E9t\u00E9"), 3u);
  EXPECT_EQ(text_nlen("abcdef", 4), 4u);
  // A NUL ends the text even when the count reaches past it: five units are allowed, but the
  // length is 2.
  EXPECT_EQ(wtext_nlen(u"ab\0cd", 5), 2u);
  EXPECT_EQ(wtext_nlen(u"abc", kUntilNul), 3u);
  EXPECT_EQ(wtext_nlen(nullptr, 5), 0u);

  EXPECT_TRUE(text_is_empty(nullptr));
  EXPECT_TRUE(wtext_is_empty(u""));
  EXPECT_FALSE(wtext_is_empty(u"a"));
  EXPECT_STREQ(text_or_empty(nullptr), "");
  const char16_t* w = u"x";
  // Comparing the pointers shows that a non-null argument comes back itself, not as a copy.
  EXPECT_EQ(wtext_or_empty(w), w);
  ASSERT_NE(wtext_or_empty(nullptr), nullptr);
  EXPECT_EQ(wtext_or_empty(nullptr)[0], 0);
}

TEST(TextMove, OverlapsNullSourceAndNullDestination) {
  char16_t buf[] = u"abcdef";
  // The destination overlaps the end of the source. Copying upwards one unit at a time would
  // overwrite the 'a' to 'c' still to be read and give "ababaf" instead of "ababcf".
  wtext_move(buf + 2, buf, 3);
  EXPECT_EQ(std::u16string(buf), u"ababcf");
  // The opposite overlap: here copying downwards would spread the 'c' and give "cccccf".
  wtext_move(buf, buf + 1, 4);
  EXPECT_EQ(std::u16string(buf), u"babccf");
  // A null source zeroes the range instead of leaving it alone. The check below passes a length of
  // 6 because the result now holds NULs.
  wtext_move(buf + 1, nullptr, 2);
  EXPECT_EQ(std::u16string(buf, 6), std::u16string(u"b\0\0ccf", 6));
  // Nothing can be compared after this call; the test is that a null destination returns without a
  // crash.
  wtext_move(nullptr, u"zz", 2);

  char narrow[] = "hello";
  text_move(narrow + 1, narrow, 4);
  EXPECT_STREQ(narrow, "hhell");
}

// The buffer is one guard unit longer than the capacity, so that a write past it shows.
struct CopyCase {
  const char* name;
  std::u16string dst;  // initial contents (the rest of the buffer is 'x')
  const char16_t* src;
  size_t count;
  // Counted in units and including the terminator, so a capacity of 4 holds at most three
  // characters of text.
  size_t capacity;
  std::u16string expected;  // the first capacity + 1 units afterwards
  // Length of the text now in the buffer, without its terminator. For an append this is the total,
  // not the number added: "abc" plus "de" gives 5.
  size_t result;
};

TEST(WtextCopy, CutsToFitAndTerminates) {
  const std::u16string x4 = u"xxxx";
  const CopyCase cases[] = {
      {"cut to capacity", u"", u"abcdef", kUntilNul, 4, std::u16string(u"abc\0x", 5), 3},
      {"fits", u"", u"ab", kUntilNul, 4, std::u16string(u"ab\0xx", 5), 2},
      {"exactly one short", u"", u"abc", kUntilNul, 4, std::u16string(u"abc\0x", 5), 3},
      {"count limits", u"", u"abcdef", 2, 4, std::u16string(u"ab\0xx", 5), 2},
      {"NUL inside count", u"", u"a\0bc", 4, 4, std::u16string(u"a\0xxx", 5), 1},
      {"capacity one", u"", u"abc", kUntilNul, 1, std::u16string(u"\0x", 2), 0},
      {"capacity zero", u"", u"abc", kUntilNul, 0, u"x", 0},
      {"null source", u"", nullptr, kUntilNul, 3, std::u16string(u"\0xxx", 4), 0},
  };
  for (const auto& c : cases) {
    // Eight units are enough for the largest capacity in the table plus the guard. The 'x' filling
    // also shows that the tail is not zeroed: "ab" into capacity 4 leaves "ab", a NUL and then
    // 'x'.
    std::u16string buf(8, u'x');
    size_t n = wtext_copy(&buf[0], c.capacity, c.src, c.count);
    EXPECT_EQ(n, c.result) << c.name;
    EXPECT_EQ(buf.substr(0, c.capacity + 1), c.expected) << c.name;
  }
  EXPECT_EQ(wtext_copy(nullptr, 4, u"abc"), 0u);

  // Starts without any terminator, so the NUL found at index 3 must come from the copy, and the
  // 'x' at index 4 is the guard.
  char narrow[5] = {'x', 'x', 'x', 'x', 'x'};
  EXPECT_EQ(text_copy(narrow, 4, "abcdef"), 3u);
  EXPECT_EQ(std::string(narrow, 5), std::string("abc\0x", 5));
}

TEST(WtextAppend, AppendsWithinTheCapacity) {
  const CopyCase cases[] = {
      {"cut to capacity", u"abc", u"de", kUntilNul, 5, std::u16string(u"abcd\0x", 6), 4},
      {"fits", u"abc", u"de", kUntilNul, 8, std::u16string(u"abcde\0xxx", 9), 5},
      {"counted source", u"abc", u"defg", 1, 8, std::u16string(u"abcd\0xxxx", 9), 4},
      {"to empty", u"", u"de", kUntilNul, 8, std::u16string(u"de\0xxxxxx", 9), 2},
      {"already full", u"abcd", u"e", kUntilNul, 5, std::u16string(u"abcd\0x", 6), 4},
      // No terminator within capacity - 1: the destination is cut to make room for one.
      {"unterminated", u"abcdef", u"g", kUntilNul, 4, std::u16string(u"abc\0e", 5), 3},
      {"capacity zero", u"abc", u"de", kUntilNul, 0, u"a", 0},
  };
  for (const auto& c : cases) {
    std::u16string buf(12, u'x');
    // Replaces as many units as it inserts, so the buffer stays 12 units long.
    buf.replace(0, c.dst.size(), c.dst);
    // Terminates the short starting texts. The six-unit "abcdef" is left without a NUL on purpose:
    // with capacity 4 the append finds none in the first three units, cuts the text to "abc" and
    // returns 3, while the 'e' at index 4 stays.
    if (c.dst.size() < 6) buf[c.dst.size()] = 0;
    size_t n = wtext_append(&buf[0], c.capacity, c.src, c.count);
    EXPECT_EQ(n, c.result) << c.name;
    EXPECT_EQ(buf.substr(0, c.capacity + 1), c.expected) << c.name;
  }
}

TEST(BufferHeap, FirstAndLastUnitsZeroed) {
  EXPECT_EQ(text_buffer_heap(0), nullptr);
  EXPECT_EQ(wtext_buffer_heap(0), nullptr);
  // SIZE_MAX units of two bytes each do not fit in a size_t byte count, so the request must fail
  // rather than wrap round to a small block.
  EXPECT_EQ(wtext_buffer_heap(SIZE_MAX), nullptr);
  char16_t* w = wtext_buffer_heap(7);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w[0], 0);
  EXPECT_EQ(w[6], 0);
  // The caller owns the buffer and releases it with std::free, so it has to come from the malloc
  // family.
  std::free(w);
  // With one unit the first and the last are the same, the smallest size that still holds a
  // terminator.
  char* n = text_buffer_heap(1);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n[0], 0);
  std::free(n);
}

// ---- Duplicates -------------------------------------------------------------------------------

struct RefusingAllocator : malloc_i {
  static void* Refuse(malloc_i*, uint32_t) { return nullptr; }
  // Static, so the table outlives each allocator object whose ops pointer refers to it.
  static constexpr malloc_i_ops kOps = {&Refuse};
  RefusingAllocator() { ops = &kOps; }
};

TEST(Duplicates, AllocatorAndHeap) {
  zr_mp_c pool;
  char16_t* w = wtext_dup_alloc(&pool, u"abcdef", 3);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(std::u16string(w), u"abc");
  // Through an allocator a null source becomes an empty string, so a null result there means that
  // the allocation failed. The heap form below differs: null in, null out.
  w = wtext_dup_alloc(&pool, nullptr);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w[0], 0);
  char* n = text_dup_alloc(&pool, "hello");
  ASSERT_NE(n, nullptr);
  EXPECT_STREQ(n, "hello");
  EXPECT_EQ(pool.failure_count(), 0u);

  // Every request to this allocator fails, which shows that the duplicates pass the failure on as
  // null instead of writing through it.
  RefusingAllocator refusing;
  EXPECT_EQ(wtext_dup_alloc(&refusing, u"abc"), nullptr);
  EXPECT_EQ(text_dup_alloc(&refusing, "abc"), nullptr);

  EXPECT_EQ(wtext_dup_heap(nullptr), nullptr);
  // The NUL at index 2 ends the source before the count of 4, so 'z' is not copied.
  char16_t* h = wtext_dup_heap(u"xy\0z", 4);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(std::u16string(h), u"xy");
  std::free(h);
  h = wtext_dup_heap(u"");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h[0], 0);
  std::free(h);
}

// ---- Comparisons ------------------------------------------------------------------------------

using WideCmp = int (*)(const char16_t*, size_t, const char16_t*, size_t);

struct WideCmpCase {
  const char* name;
  WideCmp cmp;
  std::u16string a;
  std::u16string b;
  // Exactly -1, 0 or 1, since the loop compares for equality and not just for the sign.
  int expected;
};

TEST(WideComparisons, Table) {
  // U+10000 as a surrogate pair. By units 0xD800 would sort before 0xFFFF; by code point 0x10000
  // sorts after it, which is the order the table expects.
  const char16_t pair_10000[] = {0xD800, 0xDC00, 0};
  const char16_t lone_low[] = {0xDC00, 0};
  const WideCmpCase cases[] = {
      {"ascii_i equal", wtext_cmp_ascii_i_n, u"ABC", u"abc", 0},
      {"ascii_i prefix first", wtext_cmp_ascii_i_n, u"ab", u"abc", -1},
      {"ascii_i longer last", wtext_cmp_ascii_i_n, u"ABCD", u"abc", 1},
      // a-z map to upper case, so '_' (0x5F) sorts after letters of either case.
      {"ascii_i maps to upper", wtext_cmp_ascii_i_n, u"_", u"a", 1},
      {"ascii_i leaves accents", wtext_cmp_ascii_i_n, u"\u00C9", u"\u00E9", -1},
      {"exact upper first", wtext_cmp_n, u"ABC", u"abc", -1},
      {"exact equal", wtext_cmp_n, u"abc", u"abc", 0},
      {"empty first", wtext_cmp_n, u"", u"a", -1},
      {"code points, not units", wtext_cmp_n, pair_10000, u"\uFFFF", 1},
      {"invalid sorts last", wtext_cmp_n, lone_low, pair_10000, 1},
      {"fold sharp s", wtext_cmp_fold_n, u"Stra\u00DFe", u"STRA\u00DFE", 0},
      {"fold capital sharp s", wtext_cmp_fold_n, u"\u1E9E", u"\u00DF", 0},
      {"fold is simple", wtext_cmp_fold_n, u"\u00DF", u"ss", 1},
      {"fold accents", wtext_cmp_fold_n, u"\u00C4\u00D6\u00DC", u"\u00E4\u00F6\u00FC", 0},
      {"fold supplementary", wtext_cmp_fold_n, u"\U00010400", u"\U00010428", 0},
      {"fold differs", wtext_cmp_fold_n, u"abc", u"ABD", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.cmp(c.a.c_str(), kUntilNul, c.b.c_str(), kUntilNul), c.expected) << c.name;
    // Swapping the arguments must flip the sign, so each row also covers the opposite order and
    // equal rows stay 0.
    EXPECT_EQ(c.cmp(c.b.c_str(), kUntilNul, c.a.c_str(), kUntilNul), -c.expected) << c.name;
  }
  EXPECT_EQ(wtext_cmp(u"ABC", u"abc"), -1);
  EXPECT_EQ(wtext_cmp_ascii_i(u"ABC", u"abc"), 0);
  EXPECT_EQ(wtext_cmp_fold(u"Stra\u00DFe", u"STRA\u00DFE"), 0);
  // Null compares as an empty string, so it equals "" and sorts before "a".
  EXPECT_EQ(wtext_cmp(nullptr, u""), 0);
  EXPECT_EQ(wtext_cmp_fold(nullptr, u"a"), -1);
}

TEST(WideComparisons, CountedForms) {
  EXPECT_EQ(wtext_cmp_n(u"abcX", 3, u"abc", kUntilNul), 0);
  EXPECT_EQ(wtext_cmp_n(u"abc", kUntilNul, u"abcX", 3), 0);
  EXPECT_EQ(wtext_cmp_n(u"abcX", 4, u"abc", 3), 1);
  // The NUL at index 3 ends the left text although its count is 5, so the 'D' never takes part.
  EXPECT_EQ(wtext_cmp_ascii_i_n(u"ABC\0D", 5, u"abc", 3), 0);
  EXPECT_EQ(wtext_cmp_fold_n(u"\u00C4x", 1, u"\u00E4y", 1), 0);
  // A count that cuts a surrogate pair leaves a broken character, which sorts last.
  EXPECT_EQ(wtext_cmp_n(u"\U0001F600", 1, u"\U0001F600", 2), 1);
}

using NarrowCmp = int (*)(const char*, size_t, const char*, size_t);

// Bytes must be compared as unsigned: 0xC3 is negative in a signed char and would sort before 'z'.
// The sharp s literals are split in two because a hex escape takes in every hex digit after it,
// and the 'e' or 'E' would become part of it.
TEST(NarrowComparisons, Table) {
  const struct {
    const char* name;
    NarrowCmp cmp;
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"exact", text_cmp_n, "ABC", "abc", -1},
      {"by code point", text_cmp_n, "\xC3\xA9", "\xC3\xA8", 1},
      {"invalid sorts last", text_cmp_n, "\xFF", "\xF4\x8F\xBF\xBF", 1},
      {"ascii_i", text_cmp_ascii_i_n, "Hello", "hELLO", 0},
      {"ascii_i unsigned bytes", text_cmp_ascii_i_n, "\xC3", "z", 1},
      {"ascii_i prefix", text_cmp_ascii_i_n, "ab", "ABC", -1},
      {"fold", text_cmp_fold_n,
       "Stra\xC3\x9F"
       "e",
       "STRA\xC3\x9F"
       "E",
       0},
      {"fold micro sign", text_cmp_fold_n, "\xC2\xB5", "\xCE\xBC", 0},
      {"fold differs", text_cmp_fold_n, "a", "B", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.cmp(c.a, kUntilNul, c.b, kUntilNul), c.expected) << c.name;
    EXPECT_EQ(c.cmp(c.b, kUntilNul, c.a, kUntilNul), -c.expected) << c.name;
  }
  EXPECT_EQ(text_cmp("a", "b"), -1);
  EXPECT_EQ(text_cmp_ascii_i("A", "a"), 0);
  EXPECT_EQ(text_cmp_fold("\xC3\x84", "\xC3\xA4"), 0);
  // The strings differ only at index 2, just past both counts.
  EXPECT_EQ(text_cmp_n("abc", 2, "abd", 2), 0);
  EXPECT_EQ(text_cmp(nullptr, nullptr), 0);
}

// ---- Searching --------------------------------------------------------------------------------

TEST(StartsWith, AsciiCaseInsensitivePrefix) {
  EXPECT_TRUE(wtext_starts_with_ascii_i(u"Program Files", kUntilNul, u"PROG"));
  EXPECT_TRUE(wtext_starts_with_ascii_i(u"abc", kUntilNul, u""));
  EXPECT_TRUE(wtext_starts_with_ascii_i(u"abc", kUntilNul, u"ABC"));
  EXPECT_FALSE(wtext_starts_with_ascii_i(u"ab", kUntilNul, u"ABC"));
  EXPECT_FALSE(wtext_starts_with_ascii_i(u"abcdef", 2, u"ABC"));
  // The last argument limits the prefix: only "AB" has to match, so 'X' against 'C' does not
  // matter.
  EXPECT_TRUE(wtext_starts_with_ascii_i(u"abX", kUntilNul, u"ABC", 2));
  EXPECT_FALSE(wtext_starts_with_ascii_i(nullptr, kUntilNul, u"a"));
}

TEST(Find, FirstAndLast) {
  // The accented letter takes two bytes, so the first '/' is at offset 2. Results are positions in
  // bytes, not in characters.
  const char* path = "\xC3\xA9/b/c";
  EXPECT_EQ(text_find(path, kUntilNul, '/'), path + 2);
  EXPECT_EQ(text_find(path, 2, '/'), nullptr);
  EXPECT_EQ(text_find(path, kUntilNul, 'z'), nullptr);
  // Characters are decoded, so the tail byte of a sequence is not a match.
  EXPECT_EQ(text_find(path, kUntilNul, '\xA9'), nullptr);
  EXPECT_EQ(text_find(nullptr, kUntilNul, 'a'), nullptr);

  // The emoji takes units 0 and 1, which puts 'x' at 2 and the backslashes at 3 and 5. Searching
  // for 0xD83D, the first half of the pair, finds nothing because the pair is read as one
  // character.
  const char16_t* w = u"\U0001F600x\\y\\z";
  EXPECT_EQ(wtext_find(w, kUntilNul, u'x'), w + 2);
  EXPECT_EQ(wtext_find(w, kUntilNul, 0xD83D), nullptr);
  EXPECT_EQ(wtext_find(w, 2, u'x'), nullptr);
  EXPECT_EQ(wtext_find_last(w, kUntilNul, u'\\'), w + 5);
  // Five units cover indexes 0 to 4, so the backslash at 5 is out of reach and the one at 3 is the
  // last.
  EXPECT_EQ(wtext_find_last(w, 5, u'\\'), w + 3);
  EXPECT_EQ(wtext_find_last(w, kUntilNul, u'q'), nullptr);
  // The NUL at index 2 ends the search before the count does, so the backslash behind it is not
  // found.
  const char16_t* cut = u"a\\\0\\";
  EXPECT_EQ(wtext_find_last(cut, 4, u'\\'), cut + 1);
}

// ---- Wildcards --------------------------------------------------------------------------------

struct GlobCase {
  std::u16string pattern;
  std::u16string text;
  // This and the next field are the results expected from wtext_glob and wtext_glob_ascii_i for
  // the same input, not options passed to them.
  bool exact;
  bool ascii_i;
};

TEST(Glob, Table) {
  const GlobCase cases[] = {
      {u"a*b?d", u"aXXbcd", true, true},
      {u"a*b?d", u"abd", false, false},
      {u"***", u"", true, true},
      {u"*", u"anything", true, true},
      {u"", u"", true, true},
      {u"", u"a", false, false},
      {u"?", u"", false, false},
      // A surrogate pair is one character, but two units for the ASCII form.
      {u"?", u"\U0001F600", true, false},
      {u"??", u"\U0001F600", false, true},
      {u"*.txt", u"notes.txt", true, true},
      {u"*.txt", u"notes.txt.bak", false, false},
      {u"*.TXT", u"notes.txt", false, true},
      {u"*ab", u"aab", true, true},
      {u"a*a*a", u"aaa", true, true},
      {u"a*a*a", u"aa", false, false},
      {u"*x*", u"abc", false, false},
      {u"\u00C9*", u"\u00E9t\u00E9", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wtext_glob(c.pattern.c_str(), kUntilNul, c.text.c_str(), kUntilNul), c.exact)
        << std::string(c.pattern.begin(), c.pattern.end());
    EXPECT_EQ(wtext_glob_ascii_i(c.pattern.c_str(), kUntilNul, c.text.c_str(), kUntilNul),
              c.ascii_i)
        << std::string(c.pattern.begin(), c.pattern.end());
  }
  EXPECT_TRUE(wtext_glob(u"a*c", 3, u"abcX", 3));
  EXPECT_TRUE(wtext_glob(nullptr, kUntilNul, u"", kUntilNul));
  EXPECT_TRUE(wtext_glob(u"*", kUntilNul, nullptr, kUntilNul));
}

// Each '*' holds at most one backtrack point at a time; the 51st '*' gets none and so can only
// match the empty run.
TEST(Glob, FiftyBacktrackPoints) {
  const std::u16string fifty(50, u'*');
  // 49 stars and the one after 'a' make 50, so that last one still gets a point and can absorb the
  // 'b'.
  EXPECT_TRUE(wtext_glob((fifty.substr(1) + u"a*c").c_str(), kUntilNul, u"abc", kUntilNul));
  // Here the star after 'a' is the 51st. It can only match the empty run, so 'c' meets 'b', and no
  // earlier star can help because the text has just one 'a'.
  EXPECT_FALSE(wtext_glob((fifty + u"a*c").c_str(), kUntilNul, u"abc", kUntilNul));
  EXPECT_FALSE(wtext_glob((fifty + u"a*").c_str(), kUntilNul, u"abc", kUntilNul));
  EXPECT_TRUE(wtext_glob((fifty + u"a*").c_str(), kUntilNul, u"a", kUntilNul));
}

// Unbounded reference matcher.
bool RefGlob(const std::u16string& p, size_t i, const std::u16string& t, size_t j) {
  if (i == p.size()) return j == t.size();
  // A star either matches nothing more and is dropped, or absorbs one character and stays. Each
  // call advances i or j, so the recursion ends, but its cost grows exponentially and it suits
  // only short inputs.
  if (p[i] == u'*') return RefGlob(p, i + 1, t, j) || (j < t.size() && RefGlob(p, i, t, j + 1));
  return j < t.size() && (p[i] == u'?' || p[i] == t[j]) && RefGlob(p, i + 1, t, j + 1);
}

// Backtracking over a stack of at most 50 points (a '*' and the text position after the character
// it absorbed last); a '*' met while 50 are held only matches the empty run.
bool StackGlob(const std::u16string& p, const std::u16string& t) {
  std::vector<std::pair<size_t, size_t>> points;
  size_t i = 0, j = 0;
  for (;;) {
    // Zero stands for the end of either string, which works because the generated inputs contain
    // no NUL.
    char16_t pc = i < p.size() ? p[i] : 0;
    char16_t tc = j < t.size() ? t[j] : 0;
    if (pc == u'*') {
      // The point keeps i on the star itself, so resuming there pushes the next point, one
      // character further on. For "*b" on "ab": push (0,1), 'b' fails on 'a', pop, push (0,2),
      // then 'b' matches and both strings end. At the end of the text there is nothing to absorb,
      // so no point is kept.
      if (tc != 0 && points.size() < 50) points.push_back({i, j + 1});
      ++i;
    } else if (pc != 0 && (tc == pc || (pc == u'?' && tc != 0))) {
      ++i, ++j;
    } else if (pc == 0 && tc == 0) {
      return true;
    } else if (points.empty()) {
      return false;
    } else {
      // Copies the newest point before pop_back destroys it. The pop also frees a place, so the
      // resumed star can always store its next point.
      std::tie(i, j) = points.back();
      points.pop_back();
    }
  }
}

// Cuts each unit to a char, which loses nothing here because the random inputs hold only 'a', 'b',
// '*' and '?'.
std::string Narrow(const std::u16string& s) {
  return std::string(s.begin(), s.end());
}

TEST(Glob, AgreesWithBacktrackingOnRandomInputs) {
  // The fixed seed gives the same inputs on every run, so a failure can be repeated.
  std::mt19937 rng(12345);
  // The order matters: a remainder by 2 picks only the letters, by 3 adds '*', and by 4 also '?'.
  const char16_t chars[] = u"ab*?";
  for (int round = 0; round < 20000; ++round) {
    std::u16string p, t;
    // The length is drawn once, in the loop's initializer, and is 0 to 7. So few stars cannot
    // reach the limit of 50 points, which is why the unbounded matcher is a valid reference here.
    for (int n = rng() % 8; n > 0; --n) p += chars[rng() % 4];
    for (int n = rng() % 8; n > 0; --n) t += chars[rng() % 2];
    ASSERT_EQ(wtext_glob(p.c_str(), kUntilNul, t.c_str(), kUntilNul), RefGlob(p, 0, t, 0))
        << Narrow(p) << " / " << Narrow(t);
  }
  // Patterns around the limit of 50 points: a run of 48 to 53 '*' and a short tail.
  for (int round = 0; round < 400; ++round) {
    // Beyond 50 stars the bounded and unbounded answers can differ, so these rounds compare with
    // StackGlob instead of RefGlob.
    std::u16string p(48 + rng() % 6, u'*'), t;
    for (int n = rng() % 5; n > 0; --n) p += chars[rng() % 3];
    for (int n = rng() % 4; n > 0; --n) t += chars[rng() % 2];
    ASSERT_EQ(wtext_glob(p.c_str(), kUntilNul, t.c_str(), kUntilNul), StackGlob(p, t))
        << Narrow(p) << " / " << Narrow(t);
  }
}

// Retrying every earlier '*' would take minutes here.
TEST(Glob, ManyStarsAgainstALongTextFinish) {
  // Twelve 'a's can be placed among 40 in about 5.6 billion ways, and without a 'b' in the text
  // all of them fail. No time limit is asserted; a matcher that tries them all would show up as a
  // hang.
  std::u16string p;
  for (int i = 0; i < 12; ++i) p += u"*a";
  const std::u16string t(40, u'a');
  EXPECT_FALSE(wtext_glob((p + u"*b").c_str(), kUntilNul, t.c_str(), kUntilNul));
  EXPECT_TRUE(wtext_glob((p + u"*").c_str(), kUntilNul, t.c_str(), kUntilNul));
}

// ---- Wiping and classes -----------------------------------------------------------------------

TEST(Wipe, ZeroesUpToTheNul) {
  // The 'k' behind the NUL shows that wiping stops at the terminator and does not clear the whole
  // array.
  char16_t secret[] = {'p', 'w', 'd', 0, 'k'};
  EXPECT_EQ(wtext_wipe(secret), 3u);
  EXPECT_EQ(std::u16string(secret, 5), std::u16string(u"\0\0\0\0k", 5));
  // The text now starts with a NUL, so a second call finds nothing to wipe and returns 0.
  EXPECT_EQ(wtext_wipe(secret), 0u);
  EXPECT_EQ(wtext_wipe(nullptr), 0u);
}

TEST(CharacterClasses, Table) {
  const struct {
    // Wide enough for whole code points. The rows include the neighbours of each ASCII range, such
    // as '@' and '[' around the capitals, and 0x141, whose low byte is 'A' and would pass as a
    // letter if the value were cut to eight bits.
    uint32_t c;
    bool alpha, alnum, hex, blank;
    uint32_t lower;
  } cases[] = {
      {'a', true, true, true, false, 'a'},      {'Z', true, true, false, false, 'z'},
      {'F', true, true, true, false, 'f'},      {'g', true, true, false, false, 'g'},
      {'0', false, true, true, false, '0'},     {'9', false, true, true, false, '9'},
      {'@', false, false, false, false, '@'},   {'[', false, false, false, false, '['},
      {'`', false, false, false, false, '`'},   {'{', false, false, false, false, '{'},
      {'/', false, false, false, false, '/'},   {':', false, false, false, false, ':'},
      {' ', false, false, false, true, ' '},    {'\t', false, false, false, true, '\t'},
      {'\n', false, false, false, true, '\n'},  {'\v', false, false, false, true, '\v'},
      {'\r', false, false, false, true, '\r'},  {'\f', false, false, false, false, '\f'},
      {0xC9, false, false, false, false, 0xC9}, {0x141, false, false, false, false, 0x141},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_ascii_alpha(c.c), c.alpha) << c.c;
    EXPECT_EQ(is_ascii_alnum(c.c), c.alnum) << c.c;
    EXPECT_EQ(is_hex_digit(c.c), c.hex) << c.c;
    EXPECT_EQ(is_blank(c.c), c.blank) << c.c;
    EXPECT_EQ(ascii_lower(c.c), c.lower) << c.c;
  }
}

}  // namespace
