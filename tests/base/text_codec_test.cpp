/*
 * Checks conversion between UTF-8, UTF-16 and the ANSI code page, plus simple case folding. The
 * tests build up in layers: single characters decoded and encoded through a position the caller
 * holds, then whole strings written to fixed buffers or allocated memory, then the code page and
 * folding. One table of code points serves both the UTF-8 and the UTF-16 encoder, and feeds the
 * result back through the matching decoder. Tests tied to a particular code page probe the active
 * one first and skip themselves when it differs, so a single run does not exercise them all.
 */
#include "base/text_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/pool.h"

namespace {

using Bytes = std::string;

std::u16string Hex16(std::initializer_list<char16_t> units) {
  return std::u16string(units);
}

// ---- Character codecs -------------------------------------------------------------------------

struct Utf8DecodeCase {
  const char* name;
  Bytes bytes;    // the text; may hold bytes past `length`
  size_t length;  // kUntilNul: up to the NUL
  uint32_t cp;
  // Bytes consumed: the whole form for a good character, but 1 for a bad sequence, so decoding
  // resumes right after the offending byte.
  size_t advance;
};

TEST(Utf8Next, DecodesOneCharacterOrOneBadByte) {
  // Worked row: E2 82 AC carries the bits 2, 02 and 2C, giving 0x2000 + 0x80 + 0x2C = 0x20AC.
  // Literals such as "\xE9" "A" are split because a hex escape would swallow the following A. Rows
  // with an embedded NUL pass an explicit size, or the string would end there.
  const Utf8DecodeCase cases[] = {
      {"ascii", "A", 1, 0x41, 1},
      {"two bytes", "\xC3\xA9", 2, 0xE9, 2},
      {"lone lead byte", "\xE9", 1, kInvalidCodePoint, 1},
      {"lead byte then ascii",
       "\xE9"
       "A",
       2, kInvalidCodePoint, 1},
      {"three bytes", "\xE2\x82\xAC", 3, 0x20AC, 3},
      {"four bytes", "\xF0\x9F\x98\x80", 4, 0x1F600, 4},
      {"largest four-byte form", "\xF7\xBF\xBF\xBF", 4, 0x1FFFFF, 4},
      {"highest code point", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF, 4},
      {"stray continuation byte",
       "\x80"
       "A",
       2, kInvalidCodePoint, 1},
      {"five-byte lead", "\xF8\x88\x80\x80\x80", 5, kInvalidCodePoint, 1},
      {"FF", "\xFF", 1, kInvalidCodePoint, 1},
      {"cut by the length", "\xC3\xA9", 1, kInvalidCodePoint, 1},
      {"four bytes cut by the length", "\xF0\x9F\x98\x80", 3, kInvalidCodePoint, 1},
      {"cut by a NUL", Bytes("\xE2\x82\0", 3), kUntilNul, kInvalidCodePoint, 1},
      {"counted text stops at a NUL", Bytes("\xC3\0\xA9", 3), 3, kInvalidCodePoint, 1},
      {"overlong slash is accepted", "\xC0\xAF", 2, 0x2F, 2},
      {"encoded surrogate is accepted", "\xED\xA0\x80", 3, 0xD800, 3},
      {"until NUL", "\xC3\xA9", kUntilNul, 0xE9, 2},
  };
  for (const auto& c : cases) {
    size_t pos = 0;
    // The kUntilNul rows rely on the terminator that std::string keeps behind data().
    EXPECT_EQ(utf8_next(c.bytes.data(), c.length, &pos), c.cp) << c.name;
    EXPECT_EQ(pos, c.advance) << c.name;
  }
}

// Zero doubles as the end mark. Because the position stays put, asking again at the end gives zero
// again instead of running past the text.
TEST(Utf8Next, EndAndNulGiveZeroWithoutMoving) {
  size_t pos = 1;
  EXPECT_EQ(utf8_next("a", 1, &pos), 0u);
  EXPECT_EQ(pos, 1u);
  pos = 1;
  // A NUL ends the text even when the given length reaches beyond it.
  EXPECT_EQ(utf8_next("a\0b", 3, &pos), 0u);
  EXPECT_EQ(pos, 1u);
  pos = 0;
  EXPECT_EQ(utf8_next(nullptr, kUntilNul, &pos), 0u);
  EXPECT_EQ(pos, 0u);
}

struct EncodeCase {
  uint32_t cp;
  Bytes utf8;
  std::u16string utf16;
};

// Rows sit where a form changes length: 0x7FF is the last two-byte character, 0x800 the first of
// three, 0x10000 the first of four and the first surrogate pair. For 0x1F600, subtracting 0x10000
// leaves 0xF600, whose upper ten bits 0x3D give D83D and lower ten 0x200 give DE00. Above 0x10FFFF
// UTF-16 has no form and yields a single FFFF, while UTF-8 goes on to five and six bytes.
const EncodeCase kEncodeCases[] = {
    {0x41, "A", u"A"},
    {0xE9, "\xC3\xA9", u"\u00E9"},
    {0x7FF, "\xDF\xBF", u"\u07FF"},
    {0x800, "\xE0\xA0\x80", u"\u0800"},
    {0xFFFF, "\xEF\xBF\xBF", Hex16({0xFFFF})},
    {0x10000, "\xF0\x90\x80\x80", Hex16({0xD800, 0xDC00})},
    {0x1F600, "\xF0\x9F\x98\x80", Hex16({0xD83D, 0xDE00})},
    {0x10FFFF, "\xF4\x8F\xBF\xBF", Hex16({0xDBFF, 0xDFFF})},
    {0x110000, "\xF4\x90\x80\x80", Hex16({0xFFFF})},
    {0x200000, "\xF8\x88\x80\x80\x80", Hex16({0xFFFF})},
    {0x4000000, "\xFC\x84\x80\x80\x80\x80", Hex16({0xFFFF})},
    {0x7FFFFFFE, "\xFD\xBF\xBF\xBF\xBF\xBE", Hex16({0xFFFF})},
    {0x7FFFFFFF, "\xFF", Hex16({0xFFFF})},
    {kInvalidCodePoint, "\xFF", Hex16({0xFFFF})},
};

TEST(Utf8Put, EncodesEveryFormAndDecodesBack) {
  for (const auto& c : kEncodeCases) {
    char buf[8] = {};
    size_t pos = 0;
    utf8_put(buf, sizeof buf, &pos, c.cp);
    EXPECT_EQ(Bytes(buf, pos), c.utf8) << std::hex << c.cp;
    // A four-byte form holds 21 bits, so 0x1FFFFF is the largest value that comes back. The
    // decoder refuses five-byte leads, so longer forms are write-only.
    if (c.cp < 0x200000) {
      size_t in = 0;
      EXPECT_EQ(utf8_next(c.utf8.data(), c.utf8.size(), &in), c.cp) << std::hex << c.cp;
    }
  }
}

TEST(Utf16Put, EncodesEveryFormAndDecodesBack) {
  for (const auto& c : kEncodeCases) {
    char16_t buf[4] = {};
    size_t pos = 0;
    utf16_put(buf, 4, &pos, c.cp);
    EXPECT_EQ(std::u16string(buf, pos), c.utf16) << std::hex << c.cp;
    // Beyond this limit the encoder wrote FFFF, from which the original value cannot be recovered.
    if (c.cp <= 0x10FFFF) {
      size_t in = 0;
      EXPECT_EQ(utf16_next(c.utf16.data(), c.utf16.size(), &in), c.cp) << std::hex << c.cp;
    }
  }
}

TEST(Encoders, WriteOnlyBelowTheCapacityAndCountTheWholeForm) {
  char bytes[5] = {'x', 'x', 'x', 'x', 'x'};
  size_t pos = 1;
  // The euro sign needs bytes 1 to 3 but the capacity is 3: E2 and 82 are stored, AC is dropped,
  // and the position still moves from 1 to 4.
  utf8_put(bytes, 3, &pos, 0x20AC);
  EXPECT_EQ(pos, 4u);
  EXPECT_EQ(Bytes(bytes, 5), "x\xE2\x82xx");
  // With the position already past the capacity, or with no buffer at all, each call only counts:
  // 4, then 5, then 6.
  utf8_put(bytes, 3, &pos, 'A');
  utf8_put(nullptr, 100, &pos, 'A');
  EXPECT_EQ(pos, 6u);
  EXPECT_EQ(Bytes(bytes, 5), "x\xE2\x82xx");

  char16_t units[3] = {'x', 'x', 'x'};
  pos = 1;
  // A single-character encoder may store half a pair: the high surrogate fits at index 1, the low
  // one is merely counted. Keeping characters whole is left to the bulk conversions.
  utf16_put(units, 2, &pos, 0x1F600);
  EXPECT_EQ(pos, 3u);
  EXPECT_EQ(units[1], 0xD83D);
  EXPECT_EQ(units[2], u'x');
}

struct Utf16DecodeCase {
  const char* name;
  std::u16string units;
  size_t length;
  uint32_t cp;
  size_t advance;
};

TEST(Utf16Next, DecodesUnitsPairsAndUnpairedSurrogates) {
  // An unpaired surrogate costs one unit only, so the unit behind it is still decoded in its own
  // right and a NUL there still ends the text.
  const Utf16DecodeCase cases[] = {
      {"unit", u"A", 1, 0x41, 1},
      {"last unit before surrogates", Hex16({0xD7FF}), 1, 0xD7FF, 1},
      {"first unit after surrogates", Hex16({0xE000}), 1, 0xE000, 1},
      {"pair", Hex16({0xD83D, 0xDE00}), 2, 0x1F600, 2},
      {"highest pair", Hex16({0xDBFF, 0xDFFF}), 2, 0x10FFFF, 2},
      {"lone low surrogate", Hex16({0xDC00, 0xD800}), 2, kInvalidCodePoint, 1},
      {"high surrogate then unit", Hex16({0xD800, 0x41}), 2, kInvalidCodePoint, 1},
      {"pair cut by the length", Hex16({0xD83D, 0xDE00}), 1, kInvalidCodePoint, 1},
      {"high surrogate then NUL", Hex16({0xD83D, 0}), kUntilNul, kInvalidCodePoint, 1},
      {"two high surrogates", Hex16({0xD800, 0xDBFF}), 2, kInvalidCodePoint, 1},
  };
  for (const auto& c : cases) {
    size_t pos = 0;
    EXPECT_EQ(utf16_next(c.units.c_str(), c.length, &pos), c.cp) << c.name;
    EXPECT_EQ(pos, c.advance) << c.name;
  }
  size_t pos = 0;
  EXPECT_EQ(utf16_next(u"", kUntilNul, &pos), 0u);
  EXPECT_EQ(utf16_next(nullptr, 5, &pos), 0u);
  EXPECT_EQ(pos, 0u);
}

// ---- Bulk conversions -------------------------------------------------------------------------

struct BulkCase {
  const char* name;
  Bytes utf8;
  std::u16string utf16;
};

TEST(BulkConversion, ValidTextsConvertBothWays) {
  const BulkCase cases[] = {
      {"empty", "", u""},
      {"ascii", "hello", u"hello"},
      {"mixed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z",
       Hex16({'a', 0xE9, 0x20AC, 0xD83D, 0xDE00, 'z'})},
  };
  for (const auto& c : cases) {
    char16_t wide[32];
    EXPECT_EQ(utf8_to_utf16(wide, 32, c.utf8.c_str(), kUntilNul), c.utf16.size()) << c.name;
    EXPECT_EQ(std::u16string(wide), c.utf16) << c.name;
    // With no buffer and zero capacity the call just measures. The size leaves out the terminator,
    // so a caller needs one unit more: the mixed row is 11 bytes in UTF-8 and 6 units in UTF-16.
    EXPECT_EQ(utf8_to_utf16(nullptr, 0, c.utf8.c_str(), kUntilNul), c.utf16.size()) << c.name;

    char narrow[32];
    EXPECT_EQ(utf16_to_utf8(narrow, 32, c.utf16.c_str(), c.utf16.size()), c.utf8.size()) << c.name;
    EXPECT_EQ(Bytes(narrow), c.utf8) << c.name;
  }
}

TEST(BulkConversion, InvalidSequencesBecomeReplacementUnits) {
  char16_t wide[8];
  EXPECT_EQ(utf8_to_utf16(wide, 8, "\xE9", kUntilNul), 1u);
  EXPECT_EQ(std::u16string(wide), Hex16({0xFFFF}));
  // Two replacements, not one: E2 fails and is skipped alone, then 82 is met as a stray
  // continuation byte.
  EXPECT_EQ(utf8_to_utf16(wide, 8, "a\xE2\x82z", kUntilNul), 4u);
  EXPECT_EQ(std::u16string(wide), Hex16({'a', 0xFFFF, 0xFFFF, 'z'}));

  char narrow[8];
  const char16_t lone_low[] = {0xDC00, 'a', 0};
  // Towards UTF-8 the lone surrogate becomes the single byte FF, not the three-byte form of
  // U+FFFF.
  EXPECT_EQ(utf16_to_utf8(narrow, 8, lone_low, kUntilNul), 2u);
  EXPECT_EQ(Bytes(narrow),
            "\xFF"
            "a");
}

TEST(BulkConversion, SmallBufferKeepsWholeCharactersAndReportsTheFullSize) {
  char16_t wide[4] = {'x', 'x', 'x', 'x'};
  // Capacity 3 holds two units and the terminator. The return value is the size needed, so a
  // result at or above the capacity tells the caller the text was cut.
  EXPECT_EQ(utf8_to_utf16(wide, 3, "abcde", kUntilNul), 5u);
  EXPECT_EQ(std::u16string(wide, 4), Hex16({'a', 'b', 0, 'x'}));

  // A surrogate pair that would leave no room for the terminator is left out whole.
  EXPECT_EQ(utf8_to_utf16(wide, 3, "a\xF0\x9F\x98\x80", kUntilNul), 3u);
  // The pair would fill indexes 1 and 2, so the terminator moves up to index 1 while the reported
  // size stays 3.
  EXPECT_EQ(wide[0], u'a');
  EXPECT_EQ(wide[1], 0);
  EXPECT_EQ(wide[3], u'x');

  char narrow[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(utf16_to_utf8(narrow, 3, u"a\u00E9", kUntilNul), 3u);
  EXPECT_EQ(narrow[0], 'a');
  EXPECT_EQ(narrow[1], 0);
  EXPECT_EQ(narrow[3], 'x');

  // With zero capacity not even the terminator may be written, so the 'a' from the previous call
  // must survive.
  EXPECT_EQ(utf16_to_utf8(narrow, 0, u"abc", kUntilNul), 3u);
  EXPECT_EQ(narrow[0], 'a');
}

TEST(BulkConversion, LengthNulAndNullTextEndTheSource) {
  char16_t wide[8];
  EXPECT_EQ(utf8_to_utf16(wide, 8, "abcdef", 3), 3u);
  EXPECT_EQ(std::u16string(wide), u"abc");
  EXPECT_EQ(utf8_to_utf16(wide, 8, "ab\0cd", 5), 2u);
  EXPECT_EQ(std::u16string(wide), u"ab");
  // Seeded so that the zero checked below can only come from the call, which must terminate the
  // buffer even for null text.
  wide[0] = 'x';
  EXPECT_EQ(utf8_to_utf16(wide, 8, nullptr, kUntilNul), 0u);
  EXPECT_EQ(wide[0], 0);
  char narrow[8] = {'x'};
  EXPECT_EQ(utf16_to_utf8(narrow, 8, nullptr, 4), 0u);
  EXPECT_EQ(narrow[0], 0);
}

// An allocator that refuses everything.
struct RefusingAllocator : malloc_i {
  static void* Refuse(malloc_i*, uint32_t) { return nullptr; }
  // Static, so the table outlives every allocator object that points to it.
  static constexpr malloc_i_ops kOps = {&Refuse};
  RefusingAllocator() { ops = &kOps; }
};

TEST(ConvertAlloc, ShortAndLongTextsAndFailure) {
  zr_mp_c pool;
  // Length 0 must still give a valid, empty string, since null is reserved for failure. At 250
  // characters the source is 500 bytes and the result 250 units plus the terminator.
  for (size_t n : {0, 1, 99, 100, 101, 250}) {
    // Two-byte characters, so that the source is twice as long as the result.
    Bytes text;
    std::u16string expected;
    for (size_t i = 0; i < n; ++i) {
      text += "\xC3\xA9";
      expected += u'\u00E9';
    }
    char16_t* got = utf8_to_utf16_alloc(&pool, text.c_str(), kUntilNul);
    ASSERT_NE(got, nullptr) << n;
    EXPECT_EQ(std::u16string(got), expected) << n;
    // The temporary string lives until the end of the full expression, so its pointer stays valid
    // throughout the call.
    got = ansi_to_utf16_alloc(&pool, Bytes(n, 'q').c_str(), kUntilNul);
    ASSERT_NE(got, nullptr) << n;
    EXPECT_EQ(std::u16string(got), std::u16string(n, u'q')) << n;
  }
  EXPECT_EQ(pool.failure_count(), 0u);

  RefusingAllocator refusing;
  EXPECT_EQ(utf8_to_utf16_alloc(&refusing, "abc", kUntilNul), nullptr);
  EXPECT_EQ(ansi_to_utf16_alloc(&refusing, "abc", kUntilNul), nullptr);
}

// ---- ANSI code page ---------------------------------------------------------------------------

// The Western European Windows code page, told apart by its euro sign at 0x80.
bool AnsiIsWindows1252() {
  // These two bytes are the ones the 1252 test converts later. UTF-8 is ruled out first, since
  // neither byte is a character there on its own.
  return !ansi_code_page_is_utf8() && ansi_bytes_to_unit("\x80", 1) == 0x20AC &&
         ansi_bytes_to_unit("\xE9", 1) == 0xE9;
}

Bytes ToAnsi(const std::u16string& text, size_t capacity = 32) {
  std::vector<char> buf(capacity + 1, 'x');
  size_t n = utf16_to_ansi(buf.data(), capacity, text.c_str(), kUntilNul);
  // A size at or above the capacity would mean cut text, and the caller's comparison would then
  // fail for a misleading reason.
  EXPECT_LT(n, capacity) << "buffer too small for this helper";
  return Bytes(buf.data());
}

std::u16string FromAnsi(const Bytes& text, size_t length = kUntilNul) {
  char16_t buf[32];
  size_t n = ansi_to_utf16(buf, 32, text.c_str(), length);
  EXPECT_LT(n, 32u);
  return std::u16string(buf);
}

TEST(Ansi, AsciiPassesBothWays) {
  EXPECT_EQ(ToAnsi(u"Hello, world!"), "Hello, world!");
  EXPECT_EQ(FromAnsi("Hello, world!"), u"Hello, world!");
  char narrow[16];
  EXPECT_EQ(ansi_to_utf8(narrow, 16, "abc", kUntilNul), 3u);
  EXPECT_EQ(Bytes(narrow), "abc");
  EXPECT_EQ(FromAnsi("abcdef", 2), u"ab");
}

TEST(Ansi, UnpairedSurrogateAndSmallBuffer) {
  // The ANSI direction marks an unconvertible character with 7F, unlike the FF that utf16_to_utf8
  // writes.
  EXPECT_EQ(ToAnsi(Hex16({'a', 0xDC00, 'b'})),
            "a\x7F"
            "b");
  char buf[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(utf16_to_ansi(buf, 3, u"abcde", kUntilNul), 5u);
  // Compared with an explicit size of 4 to cover both the terminator and the untouched byte behind
  // it.
  EXPECT_EQ(Bytes(buf, 4), Bytes("ab\0x", 4));
  EXPECT_EQ(utf16_to_ansi(nullptr, 0, u"abcde", 4), 4u);
}

TEST(Ansi, Windows1252RefusesWhatItLacks) {
  if (!AnsiIsWindows1252()) GTEST_SKIP() << "the ANSI code page is not 1252";
  EXPECT_EQ(ToAnsi(u"\u00E9\u20AC"), "\xE9\x80");
  EXPECT_EQ(FromAnsi("\xE9\x80"), u"\u00E9\u20AC");
  // No ideographs, no supplementary characters, and no best-fit 'A' for A-macron.
  EXPECT_EQ(ToAnsi(u"a\u4E00b"),
            "a\x7F"
            "b");
  // One 7F for the whole surrogate pair: replacement counts characters, not units.
  EXPECT_EQ(ToAnsi(u"\U0001F600"), "\x7F");
  EXPECT_EQ(ToAnsi(u"\u0100"), "\x7F");
  char narrow[8];
  EXPECT_EQ(ansi_to_utf8(narrow, 8, "\xE9", kUntilNul), 2u);
  EXPECT_EQ(Bytes(narrow), "\xC3\xA9");
}

// The Japanese double-byte code page (a wine prefix started under a ja_JP locale has it).
bool AnsiIsShiftJis() {
  // Other double-byte code pages also use 0x82 as a lead byte, so the lead test alone would not
  // tell them apart; the pair must also decode to U+3042.
  return !ansi_code_page_is_utf8() && ansi_is_lead_byte(0x82) &&
         ansi_bytes_to_unit("\x82\xA0", 2) == 0x3042;
}

TEST(Ansi, DoubleByteCodePage) {
  if (!AnsiIsShiftJis()) GTEST_SKIP() << "the ANSI code page is not 932";
  // A trail byte may look like a backslash; it belongs to its lead byte.
  EXPECT_EQ(FromAnsi("\x82\xA0\x95\x5C\xB1"), u"\u3042\u8868\uFF71");
  EXPECT_EQ(ToAnsi(u"\u3042\u8868\u4E00"), "\x82\xA0\x95\x5C\x88\xEA");
  // A lead byte without its trail byte, cut by the length or by the NUL.
  EXPECT_EQ(FromAnsi("a\x82\xA0", 2), Hex16({'a', 0xFFFF}));
  EXPECT_EQ(FromAnsi("a\x82"), Hex16({'a', 0xFFFF}));
  // A pair the code page rejects costs only its lead byte.
  EXPECT_EQ(FromAnsi("\x82\x20z"), Hex16({0xFFFF, ' ', 'z'}));
  // No best-fit 'e' for e-acute.
  EXPECT_EQ(ToAnsi(u"\u00E9"), "\x7F");
  char narrow[8];
  // The length changes on the way through Unicode: two bytes in the code page, one unit U+3042,
  // three bytes in UTF-8.
  EXPECT_EQ(ansi_to_utf8(narrow, 8, "\x82\xA0", kUntilNul), 3u);
  EXPECT_EQ(Bytes(narrow), "\xE3\x81\x82");
}

TEST(Ansi, Utf8CodePage) {
  if (!ansi_code_page_is_utf8()) GTEST_SKIP() << "the ANSI code page is not UTF-8";
  EXPECT_EQ(ToAnsi(u"a\u4E00\U0001F600"), "a\xE4\xB8\x80\xF0\x9F\x98\x80");
  EXPECT_EQ(FromAnsi("\xC3\xA9\xF0\x9F\x98\x80"), u"\u00E9\U0001F600");
  EXPECT_EQ(FromAnsi("\xE9"), Hex16({0xFFFF}));
  EXPECT_EQ(FromAnsi("a\xC3\xA9", 2), Hex16({'a', 0xFFFF}));

  // A broken sequence is an unconvertible character: U+FFFF, not a byte passed through.
  char narrow[16];
  // Seven bytes: one for a, three for U+FFFF, one for z and two for e-acute.
  EXPECT_EQ(ansi_to_utf8(narrow, 16, "a\xE9z\xC3\xA9", kUntilNul), 7u);
  EXPECT_EQ(Bytes(narrow), "a\xEF\xBF\xBFz\xC3\xA9");

  EXPECT_TRUE(ansi_is_lead_byte(0xC3));
  EXPECT_FALSE(ansi_is_lead_byte('a'));
  // A9 is a continuation byte, which can only follow a lead.
  EXPECT_FALSE(ansi_is_lead_byte(0xA9));
  EXPECT_EQ(ansi_bytes_to_unit("\xC3\xA9", 2), 0xE9u);
  // Given just the lead byte, the sequence is incomplete and must be reported as invalid, not read
  // past the stated length.
  EXPECT_EQ(ansi_bytes_to_unit("\xC3\xA9", 1), kInvalidCodePoint);
}

// ---- Case folding -----------------------------------------------------------------------------

TEST(UnicodeFold, SimpleFoldings) {
  // '@' and '[' border the capital letters and must stay unchanged. U+0130 stays too, as it has no
  // simple folding outside the Turkic rules. Folding can change the encoded size: U+023A takes two
  // bytes in UTF-8 but its folding U+2C65 three, and U+212A shrinks from three to one. Values past
  // 0x10FFFF, the invalid mark included, pass through.
  const struct {
    uint32_t cp, folded;
  } cases[] = {
      {'A', 'a'},           {'Z', 'z'},           {'a', 'a'},
      {'0', '0'},           {'@', '@'},           {'[', '['},
      {0xC0, 0xE0},         {0xDF, 0xDF},         {0xB5, 0x3BC},
      {0x178, 0xFF},        {0x17F, 's'},         {0x130, 0x130},
      {0x23A, 0x2C65},      {0x3A3, 0x3C3},       {0x3C2, 0x3C3},
      {0x410, 0x430},       {0x7FF, 0x7FF},       {0x1E9E, 0xDF},
      {0x1F88, 0x1F80},     {0x2126, 0x3C9},      {0x212A, 'k'},
      {0xAB70, 0x13A0},     {0x13A0, 0x13A0},     {0x4E00, 0x4E00},
      {0xFF21, 0xFF41},     {0xFFFF, 0xFFFF},     {0x10400, 0x10428},
      {0x10428, 0x10428},   {0x1E900, 0x1E922},   {0x1F600, 0x1F600},
      {0x10FFFF, 0x10FFFF}, {0x110000, 0x110000}, {kInvalidCodePoint, kInvalidCodePoint},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_fold(c.cp), c.folded) << std::hex << c.cp;
}

// Folding is idempotent, so a lookup that lands on a neighbouring entry shows up here; the count
// is that of the committed tables (Unicode 15.0, statuses C and S).
TEST(UnicodeFold, WholeRangeIsStable) {
  size_t changed = 0;
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    uint32_t f = unicode_fold(cp);
    if (f != cp) {
      ++changed;
      // A fatal check, so a damaged table stops at the first bad code point instead of reporting
      // thousands.
      ASSERT_EQ(unicode_fold(f), f) << std::hex << cp;
    }
  }
  // Catches lost entries, which the stability check cannot: a capital that wrongly folds to itself
  // looks stable.
  EXPECT_EQ(changed, 1454u);
}

TEST(NextFolded, DecodesLikeTheDecodersAndFolds) {
  size_t pos = 0;
  // C3 84 decodes to 0xC4 and only then folds to 0xE4; the position moves by the two source bytes.
  EXPECT_EQ(utf8_next_folded("\xC3\x84x", kUntilNul, &pos), 0xE4u);
  EXPECT_EQ(pos, 2u);
  EXPECT_EQ(utf8_next_folded("\xC3\x84x", kUntilNul, &pos), uint32_t{'x'});
  EXPECT_EQ(utf8_next_folded("\xC3\x84x", kUntilNul, &pos), 0u);
  pos = 0;
  EXPECT_EQ(utf8_next_folded("\xC3", kUntilNul, &pos), kInvalidCodePoint);
  EXPECT_EQ(pos, 1u);

  // D801 DC00 combine to 0x10400, which folds to 0x10428, so folding must see the joined code
  // point and not each unit. The second DC00 has no partner and stays invalid after folding.
  const char16_t deseret[] = {0xD801, 0xDC00, 'Q', 0xDC00, 0};
  pos = 0;
  EXPECT_EQ(utf16_next_folded(deseret, kUntilNul, &pos), 0x10428u);
  EXPECT_EQ(pos, 2u);
  EXPECT_EQ(utf16_next_folded(deseret, kUntilNul, &pos), uint32_t{'q'});
  EXPECT_EQ(utf16_next_folded(deseret, kUntilNul, &pos), kInvalidCodePoint);
  EXPECT_EQ(utf16_next_folded(deseret, kUntilNul, &pos), 0u);
  EXPECT_EQ(pos, 4u);
}

}  // namespace
