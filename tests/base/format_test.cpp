#include "base/format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/text_codec.h"

namespace {

// One formatting call, run for either engine with any buffer.
template <typename Unit>
using Run = size_t (*)(Unit* buf, size_t capacity);

// Checks one call against its expected output: the measured length, the full output, and for
// every smaller capacity a terminated prefix with nothing written at or beyond the capacity.
template <typename Unit>
void ExpectOutput(const std::basic_string<Unit>& expected, Run<Unit> run) {
  const size_t length = expected.size();
  EXPECT_EQ(run(nullptr, 0), length);
  EXPECT_EQ(run(nullptr, 50), length);
  const Unit kUntouched = 0x7E;
  for (size_t capacity = 0; capacity <= length + 2; ++capacity) {
    std::vector<Unit> buf(capacity + 4, kUntouched);
    ASSERT_EQ(run(buf.data(), capacity), length) << "capacity " << capacity;
    if (capacity > 0) {
      const size_t end = std::min(length, capacity - 1);
      EXPECT_EQ(std::basic_string<Unit>(buf.data(), end), expected.substr(0, end))
          << "capacity " << capacity;
      EXPECT_EQ(buf[end], Unit{0}) << "capacity " << capacity;
    }
    for (size_t i = capacity; i < buf.size(); ++i) {
      ASSERT_EQ(buf[i], kUntouched) << "written at " << i << " with capacity " << capacity;
    }
  }
}

struct Case {
  const char* format;  // as written, for the failure message
  std::string narrow_expected;
  std::u16string wide_expected;
  Run<char> narrow;    // null: the case is for the wide engine only
  Run<char16_t> wide;  // null: the case is for the narrow engine only
};

// The same format and arguments through both engines (arguments must mean the same to both:
// numbers, and strings with an explicit width h or l).
// clang-format off
#define BOTH(expected, fmt, ...)                                                  \
  Case{#fmt, expected, u"" expected,                                              \
       [](char* b, size_t n) { return text_format(b, n, fmt, __VA_ARGS__); },     \
       [](char16_t* b, size_t n) { return wtext_format(b, n, u"" fmt, __VA_ARGS__); }}
#define NARROW(expected, fmt, ...)                                                \
  Case{#fmt, expected, u"",                                                       \
       [](char* b, size_t n) { return text_format(b, n, fmt, __VA_ARGS__); }, nullptr}
#define WIDE(expected, fmt, ...)                                                  \
  Case{#fmt, "", expected, nullptr,                                               \
       [](char16_t* b, size_t n) { return wtext_format(b, n, fmt, __VA_ARGS__); }}
// clang-format on

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    if (c.narrow != nullptr) ExpectOutput(c.narrow_expected, c.narrow);
    if (c.wide != nullptr) ExpectOutput(c.wide_expected, c.wide);
  }
}

TEST(FormatTest, ScanningAndUnknownConversions) {
  RunCases({
      BOTH("abc", "abc", 0), BOTH("100%", "100%%", 0), BOTH("%|%", "%%|%%", 0),
      BOTH("abc", "abc%", 0), BOTH("a", "a%-05.", 0),  // the format ends inside a conversion
      BOTH("ab", "a%kb", 0),  // an unknown conversion vanishes, no argument used
      BOTH("x|7", "x%W|%i", 7),
      BOTH("6d|7", "%I6d|%i", 7),  // "I6" is no size: 'I' is the (unknown) conversion
      BOTH("xy", "x%Iy", 0),
      BOTH("d|7", "%hhd|%i", 7),  // one size only: the second 'h' is the conversion
      BOTH("i|5", "%lLi|%i", 5), BOTH("é", "é", 0),  // literal text is copied as is
  });
}

TEST(FormatTest, Integers) {
  RunCases({
      BOTH("05", "%02i", 5),
      BOTH("007", "%03i", 7),
      BOTH("12345", "%02i", 12345),
      BOTH("7   |", "%-4i|", 7),
      BOTH("+3", "%+i", 3),
      BOTH(" 3", "% i", 3),
      BOTH("+3", "% +i", 3),
      BOTH("-3", "%+i", -3),
      BOTH("+0", "%+d", 0),
      BOTH("3|3", "%+u|% u", 3u, 3u),  // unsigned conversions have no sign
      BOTH("-2147483648", "%i", INT_MIN),
      BOTH("4294967295", "%u", -1),
      BOTH("ffffffff|FFFFFFFF", "%x|%X", -1, -1),
      BOTH("0xff", "%#x", 255),
      BOTH("0XFF", "%#X", 255),
      BOTH("FF", "%X", 255),
      BOTH("00", "%#o", 0),
      BOTH("010", "%#o", 8),
      BOTH("0x0", "%#x", 0),
      BOTH("255", "%#u", 255),
      // Precision: the minimum number of digits.
      BOTH("007", "%.3i", 7),
      BOTH("0", "%.0i", 0),
      BOTH("5", "%.i", 5),
      BOTH("  007", "%5.3i", 7),
      BOTH("-007   |", "%-7.3i|", -7),
      BOTH("0x00ff", "%#.4x", 255),
      // Zero fill goes between the sign or prefix and the digits and keeps the width.
      BOTH("+0003", "%+05i", 3),
      BOTH(" 0003", "% 05i", 3),
      BOTH("-0042", "%05i", -42),
      BOTH("0x00ff", "%#06x", 255),
      BOTH("00000007", "%08.3i", 7),
      BOTH("00007", "%-05i", 7),
      // Width and precision from the arguments.
      BOTH("   42", "%*i", 5, 42),
      BOTH("1   |", "%-*i|", 4, 1),
      BOTH("42", "%*i", -3, 42),
      BOTH("005", "%.*i", 3, 5),
      BOTH("5", "%.*i", -1, 5),
      BOTH("   005|", "%*.*i|", 6, 3, 5),
      BOTH("                   1", "%20i", 1),
  });
}

TEST(FormatTest, IntegerSizes) {
  RunCases({
      // 8- and 16-bit values come from a full slot: sign- or zero-extended from their own width.
      BOTH("-1|65535", "%hi|%hu", 65535, -1),
      BOTH("-32768|32768", "%I16i|%I16u", 0x18000, 0x18000),
      BOTH("-1|255|34", "%I8i|%I8u|%I8x", 255, -1, 0x1234),
      BOTH("-1|4294967295", "%li|%Lu", -1, -1),
      BOTH("-1|4294967295", "%I32i|%I32u", -1, -1),
      // 64-bit values (two slots on 32-bit x86: the argument after them must still be right).
      BOTH("-9223372036854775808|1", "%I64i|%i", INT64_MIN, 1),
      BOTH("18446744073709551615|2", "%I64u|%i", UINT64_MAX, 2),
      BOTH("1000000000000000000|3", "%lli|%i", int64_t{1000000000000000000}, 3),
      BOTH("-5000000000|4", "%Lli|%i", int64_t{-5000000000}, 4),
      BOTH("123456789abcdef0|5", "%I64x|%i", uint64_t{0x123456789abcdef0}, 5),
      BOTH("1|-4294967296|2", "%i|%I64i|%i", 1, int64_t{-4294967296}, 2),
      BOTH("   -4294967296", "%14I64d", int64_t{-4294967296}),
      // %p is a 32-bit value whatever the size says.
      BOTH("deadbeef|ABC", "%p|%P", 0xDEADBEEFu, 0xABCu),
      BOTH("10|3", "%I64p|%i", 0x10u, 3),
      BOTH("0000001f", "%08p", 0x1Fu),
  });
}

TEST(FormatTest, Characters) {
  RunCases({
      BOTH("A|B", "%c|%w", 'A', 'B'),
      BOTH("A|", "%5c|", 'A'),  // no padding for characters
      BOTH("A|", "%-5c|", 'A'),
      BOTH("é", "%hc", 0x1E9),  // 8-bit: only the low byte, as code point 0-255
      BOTH("é", "%I8c", 0xE9),
      BOTH("€", "%lc", 0x120AC),  // 16-bit
      BOTH("€", "%I16c", 0x20AC),
      BOTH("😀", "%I32c", 0x1F600),
      BOTH("|3", "%llc|%i", int64_t{0x41}, 3),  // no 64-bit characters: consumed, nothing printed
      BOTH("|4", "%I64c|%i", int64_t{0x41}, 4),
      // Native width: a byte in the narrow engine, a UTF-16 unit in the wide one; C the other.
      NARROW("\xC3\xA9", "%c", 0x1E9),
      NARROW("\xE2\x82\xAC", "%C", 0x20AC),
      WIDE(u"\u20AC", u"%c", 0x120AC),
      WIDE(u"\u00E9", u"%C", 0x1E9),
  });
}

const char16_t kLoneLow[] = {0xDC00, u'x', 0};

TEST(FormatTest, Strings) {
  RunCases({
      BOTH("  abc", "%5hs", "abc"),
      BOTH("abc  |", "%-5hs|", "abc"),
      BOTH("ab", "%.2hs", "abc"),
      BOTH("abc", "%.hs", "abc"),
      BOTH("|", "%.0hs|", "abc"),
      BOTH("abc", "%2hs", "abc"),
      BOTH("  abc", "%5.2hs", "abc"),  // a width above the limit raises the limit
      BOTH("abc", "%3.1hs", "abcdef"),
      BOTH("ab   |", "%-5.2hs|", "ab"),
      BOTH("|", "%hs|", static_cast<const char*>(nullptr)),
      BOTH("   |", "%3ls|", static_cast<const char16_t*>(nullptr)),
      BOTH("wide", "%ls", u"wide"),
      BOTH("wide", "%I16s", u"wide"),
      BOTH("narrow", "%I8s", "narrow"),
      // Other sizes: the pointer is consumed and nothing printed.
      BOTH("|5", "%I32s|%i", "abc", 5),
      BOTH("|6", "%I64s|%i", "abc", 6),
      BOTH("|7", "%5llS|%i", "abc", 7),
      // The width counts source units, the limit characters.
      BOTH("  é|", "%4hs|", "\xC3\xA9"),
      BOTH("   é|", "%4ls|", u"\u00E9"),
      BOTH("éè", "%.2hs", "\xC3\xA9\xC3\xA8\xC3\xA0"),
      BOTH("😀", "%.1ls", u"\U0001F600x"),
      BOTH("😀é", "%hs", "\xF0\x9F\x98\x80\xC3\xA9"),
      BOTH("😀é", "%ls", u"\U0001F600\u00E9"),
      // Broken sources are re-encoded as the invalid character of the output.
      NARROW("\xFF"
             "a",
             "%hs",
             "\xE9"
             "a"),
      WIDE(u"\xFFFF"
           u"a",
           u"%hs",
           "\xE9"
           "a"),
      NARROW("\xFF"
             "x",
             "%ls", kLoneLow),
      WIDE(u"\xFFFF"
           u"x",
           u"%ls", kLoneLow),
      // Native width: narrow strings in the narrow engine, wide ones in the wide; S the other.
      NARROW("name-1234567890123", "%s-%I64i", "name", int64_t{1234567890123}),
      WIDE(u"name-1234567890123", u"%s-%I64i", u"name", int64_t{1234567890123}),
      NARROW("  abc|ab", "%5s|%.2s", "abc", "abc"),
      WIDE(u"abc  |abc", u"%-5s|%.s", u"abc", u"abc"),
      NARROW("n|w", "%s|%S", "n", u"w"),
      WIDE(u"w|n", u"%s|%S", u"w", "n"),
  });
}

const unsigned char kGuid[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
const unsigned char kGuidHigh[16] = {0xF0, 0xDE, 0xBC, 0x9A, 0x0F, 0xAB, 0x01, 0x80,
                                     0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xA7};

TEST(FormatTest, Guids) {
  RunCases({
      BOTH("00112233-4455-6677-8899-aabbccddeeff", "%r", kGuid),
      BOTH("00112233-4455-6677-8899-AABBCCDDEEFF", "%R", kGuid),
      BOTH("9abcdef0-ab0f-8001-0001-0203040506a7", "%r", kGuidHigh),
      BOTH("00112233|", "%.8r|", kGuid),
      BOTH("    00112233-4455-6677-8899-aabbccddeeff", "%40r", kGuid),
      BOTH("|1", "%r|%i", static_cast<const void*>(nullptr), 1),
  });
}

TEST(FormatTest, Dates) {
  RunCases({
      BOTH("1601-01-01 00:00:00.000", "%T", int64_t{0}),
      BOTH("1970-01-01 00:00:00", "%t", int64_t{0}),
      BOTH("2000-02-29 00:00:00", "%t", int64_t{951782400}),
      BOTH("2000-02-28 23:59:59", "%t", int64_t{951782399}),
      BOTH("2024-01-31 23:59:58", "%t", int64_t{1706745598}),
      BOTH("2024-02-29 06:07:08", "%t", int64_t{1709186828}),
      BOTH("1900-02-28 23:59:59", "%t", int64_t{-2203891201}),  // 1900 is no leap year
      BOTH("1900-03-01 00:00:00", "%t", int64_t{-2203891200}),
      BOTH("2100-03-01 12:00:00", "%t", int64_t{4107585600}),  // nor is 2100
      BOTH("1969-12-31 23:59:59", "%t", int64_t{-1}),
      BOTH("1601-01-01 00:00:00", "%t", int64_t{-11644473600}),
      BOTH("1600-12-31 23:59:59", "%t", int64_t{-11644473601}),
      BOTH("1600-02-29 00:00:00", "%t", int64_t{-11670998400}),
      BOTH("0000-01-01 00:00:00", "%t", int64_t{253402300800}),  // the year modulo 10000
      // 32-bit sizes take one int argument (the next argument must still be right).
      BOTH("2000-02-29 00:00:00|5", "%I32t|%i", 951782400, 5),
      BOTH("1969-12-31 23:59:59|6", "%lt|%i", -1, 6),
      BOTH("1970-01-01 00:00:00|7", "%ht|%i", 0, 7),
      BOTH("2038-01-19 03:14:08|8", "%I64t|%i", int64_t{2147483648}, 8),
      // File times: milliseconds, truncated.
      BOTH("1601-01-01 00:00:00.001", "%T", int64_t{10000}),
      BOTH("1601-01-01 00:00:00.000", "%T", int64_t{9999}),
      BOTH("2000-02-29 12:34:56.789|9", "%T|%i", int64_t{125963012967890000}, 9),
      BOTH("1600-12-31 23:59:59.999", "%T", int64_t{-1}),
      // Then a string: width and limit apply.
      BOTH("      1970-01-01 00:00:00", "%25t", int64_t{0}),
      BOTH("1970-01-01|", "%.10t|", int64_t{0}),
  });
}

int32_t g_count32;
int16_t g_count16[2];
int8_t g_count8[2];
int64_t g_count64;

TEST(FormatTest, CountStores) {
  g_count16[1] = 0x7777;
  g_count8[1] = 0x77;
  RunCases({
      BOTH("abc|de", "abc%n|de", &g_count32),
      BOTH("x", "x%n", static_cast<int*>(nullptr)),  // skipped, no store
      BOTH("abcde", "ab%hncde", g_count16),
      BOTH("abcd", "abcd%I8n", g_count8),
      BOTH("       5", "%8i%lln", 5, &g_count64),
  });
  EXPECT_EQ(g_count32, 3);
  EXPECT_EQ(g_count16[0], 2);
  EXPECT_EQ(g_count16[1], 0x7777);  // a 16-bit store only
  EXPECT_EQ(g_count8[0], 4);
  EXPECT_EQ(g_count8[1], 0x77);
  EXPECT_EQ(g_count64, 8);

  // The count is in output units and includes what did not fit.
  int32_t narrow = 0;
  int32_t wide = 0;
  char small[2];
  EXPECT_EQ(text_format(small, sizeof(small), "\xC3\xA9%I32c%n", 0x1F600, &narrow), 6u);
  EXPECT_EQ(narrow, 6);
  EXPECT_EQ(wtext_format(nullptr, 0, u"\u00E9%I32c%n", 0x1F600, &wide), 3u);
  EXPECT_EQ(wide, 3);
}

TEST(FormatTest, BuffersAndNullFormat) {
  char narrow[8];
  std::memset(narrow, 'x', sizeof(narrow));
  EXPECT_EQ(text_format(narrow, 4, "abcdef"), 6u);
  EXPECT_STREQ(narrow, "abc");
  EXPECT_EQ(narrow[4], 'x');

  char16_t wide[8];
  EXPECT_EQ(wtext_format(wide, 4, u"abcdef"), 6u);
  EXPECT_EQ(std::u16string(wide), u"abc");

  // A capacity of 0 writes nothing, not even a terminator.
  narrow[0] = 'x';
  EXPECT_EQ(text_format(narrow, 0, "abc"), 3u);
  EXPECT_EQ(narrow[0], 'x');

  // A null format is the empty format.
  narrow[0] = 'x';
  EXPECT_EQ(text_format(narrow, sizeof(narrow), nullptr), 0u);
  EXPECT_EQ(narrow[0], 0);
  wide[0] = u'x';
  EXPECT_EQ(wtext_format(wide, 8, nullptr), 0u);
  EXPECT_EQ(wide[0], 0);

  // A surrogate pair cut by the capacity leaves a terminated prefix.
  std::memset(wide, 0x55, sizeof(wide));
  EXPECT_EQ(wtext_format(wide, 2, u"%I32c", 0x1F600), 2u);
  EXPECT_EQ(wide[1], 0);

  // Huge widths are counted, not walked.
  EXPECT_EQ(text_format(narrow, sizeof(narrow), "%2147483647i", 1), 2147483647u);
  EXPECT_STREQ(narrow, "       ");
}

// The v-forms must leave the caller's list usable: format twice from one list.
size_t FormatTwice(char* buf, size_t capacity, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const size_t first = text_vformat(nullptr, 0, fmt, ap);
  const size_t second = text_vformat(buf, capacity, fmt, ap);
  va_end(ap);
  EXPECT_EQ(first, second);
  return second;
}

TEST(FormatTest, VariadicListIsNotConsumed) {
  char buf[32];
  EXPECT_EQ(FormatTwice(buf, sizeof(buf), "%s=%I64i", "k", int64_t{-7}), 4u);
  EXPECT_STREQ(buf, "k=-7");
}

// An allocator that counts requests and can be told to refuse.
struct CountingAllocator : malloc_i {
  int requests = 0;
  bool refuse = false;
  zr_mp_c pool;
  static void* Alloc(malloc_i* self, uint32_t size) {
    auto* me = static_cast<CountingAllocator*>(self);
    ++me->requests;
    return me->refuse ? nullptr : me->pool.alloc(size);
  }
  static const malloc_i_ops kOps;
  CountingAllocator() : malloc_i{&kOps} {}
};
const malloc_i_ops CountingAllocator::kOps = {&CountingAllocator::Alloc};

TEST(FormatTest, AllocVariant) {
  CountingAllocator alloc;
  char16_t* text = wtext_format_alloc(&alloc, u"%i-%s", 42, u"x");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::u16string(text), u"42-x");
  EXPECT_EQ(alloc.requests, 1);

  // Around the local buffer of 100 units: 99 is copied, 100 and more are formatted again.
  for (int width : {99, 100, 101, 1000}) {
    text = wtext_format_alloc(&alloc, u"%*i|", width - 1, 7);
    ASSERT_NE(text, nullptr);
    const std::u16string expected = std::u16string(width - 2, u' ') + u"7|";
    EXPECT_EQ(std::u16string(text), expected) << width;
  }
  EXPECT_EQ(wtext_format_alloc(&alloc, nullptr)[0], 0);

  alloc.refuse = true;
  EXPECT_EQ(wtext_format_alloc(&alloc, u"short"), nullptr);
  EXPECT_EQ(wtext_format_alloc(&alloc, u"%200i", 1), nullptr);
  EXPECT_EQ(wtext_format_alloc(nullptr, u"x"), nullptr);

  // A result larger than any block is refused by the allocator itself, which counts it.
  zr_mp_c pool;
  EXPECT_EQ(wtext_format_alloc(&pool, u"%2147483647i", 1), nullptr);
  EXPECT_EQ(pool.failure_count(), 1u);
}

TEST(FormatTest, FromInt) {
  struct {
    int64_t value;
    bool is_signed;
    const char16_t* expected;
  } const cases[] = {
      {0, true, u"0"},
      {0, false, u"0"},
      {42, true, u"42"},
      {-1, true, u"-1"},
      {-1, false, u"18446744073709551615"},
      {INT64_MIN, true, u"-9223372036854775808"},
      {INT64_MAX, true, u"9223372036854775807"},
      {-120, false, u"18446744073709551496"},
  };
  for (const auto& c : cases) {
    char16_t buf[32];
    const std::u16string expected = c.expected;
    EXPECT_EQ(wtext_from_int(buf, 32, c.value, c.is_signed), expected.size());
    EXPECT_EQ(std::u16string(buf), expected);
    EXPECT_EQ(wtext_from_int(nullptr, 0, c.value, c.is_signed), expected.size());
  }
  char16_t small[4] = {u'x', u'x', u'x', u'x'};
  EXPECT_EQ(wtext_from_int(small, 3, -12345, true), 6u);
  EXPECT_EQ(std::u16string(small), u"-1");
  EXPECT_EQ(small[3], u'x');
}

TEST(FormatTest, ToNumber) {
  struct {
    const char16_t* text;
    size_t count;
    int64_t expected;
  } const cases[] = {
      {u"42", kUntilNul, 42},
      {u" \t\r\n\v42 \t\r\n\v", kUntilNul, 42},
      {u"\f42", kUntilNul, 0},  // form feed is not a blank
      {u"-0x10", kUntilNul, -16},
      {u"+0X1f", kUntilNul, 31},
      {u"0x", kUntilNul, 0},
      {u"0xg", kUntilNul, 0},
      {u"0x1g", kUntilNul, 1},
      {u"12abc", kUntilNul, 12},
      {u"1 2", kUntilNul, 1},
      {u"-5", kUntilNul, -5},
      {u"+7", kUntilNul, 7},
      {u"--5", kUntilNul, 0},
      {u"- 5", kUntilNul, 0},
      {u"18446744073709551615", kUntilNul, -1},
      {u"99999999999999999999", kUntilNul, 7766279631452241919},
      {u"0xFFFFFFFFFFFFFFFF", kUntilNul, -1},
      {u"0x10000000000000001", kUntilNul, 1},
      {u"-9223372036854775808", kUntilNul, INT64_MIN},
      {u"", kUntilNul, 0},
      {u"   ", kUntilNul, 0},
      {nullptr, kUntilNul, 0},
      // Counted texts: the count and a NUL both end the text.
      {u"123456", 3, 123},
      {u"12\0 34", 6, 12},
      {u"0x10", 3, 1},
      {u"yes", 2, 0},
      {u"42", 0, 0},
      // Words.
      {u"Yes", kUntilNul, 1},
      {u"yesterday", kUntilNul, 1},
      {u"y", kUntilNul, 1},
      {u"  y  ", kUntilNul, 1},
      {u"ya", kUntilNul, 0},
      {u"t", kUntilNul, 1},
      {u"TRUE", kUntilNul, 1},
      {u"tr", kUntilNul, 0},
      {u"E", kUntilNul, 1},
      {u"enabled", kUntilNul, 1},
      {u"Enable", kUntilNul, 1},
      {u"enab", kUntilNul, 0},
      {u"e5", kUntilNul, 0},
      {u"On", kUntilNul, 1},
      {u"one", kUntilNul, 1},
      {u"o", kUntilNul, 0},
      {u"off", kUntilNul, 0},
      {u"offline", kUntilNul, 0},
      {u"n", kUntilNul, 0},
      {u"No", kUntilNul, 0},
      {u"f", kUntilNul, 0},
      {u"False", kUntilNul, 0},
      {u"Disabled", kUntilNul, 0},
      {u"d", kUntilNul, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wtext_to_number(c.text, c.count), c.expected)
        << (c.text != nullptr ? testing::PrintToString(std::u16string(c.text)) : "null") << " / "
        << c.count;
  }
}

}  // namespace
