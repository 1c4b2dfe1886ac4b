/*
 * Runs short scripts against the built-in commands and compares what they print, what they report
 * as errors and the code they end with. Three tables feed parameterised suites whose single test
 * hands its row to ExpectCase; a row holds the script, the expected output, the expected error
 * text and the code. Two plain tests follow: one checks the order and sharing of the registered
 * keys, the other drives a parser directly to see how output is divided into calls.
 */
#include "scf/scf_keys.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "scf/scf_run.h"

namespace {

using scftest::ExpectCase;
using scftest::ScriptCase;

// The message quotes the word that was found, so the rows that use this text must have "otherwise"
// in that place.
const char kExpectingElse[] = "ERROR SCF: Expecting \"else\" but found \"otherwise\".\n";
const char kMissingElseBody[] = "ERROR SCF: Missing else body.\n";

// ---- Arithmetic and comparisons ---------------------------------------------------------------

class ScfArithmetic : public testing::TestWithParam<ScriptCase> {};
// Arithmetic is 64-bit and wraps: the largest value plus 1 gives the smallest, and 4294967296
// squared is 2^64, which leaves 0. Division cuts toward zero, so -7 / 2 is -3, and a remainder
// takes the sign of the left number: -7 % 3 is -1, 7 % -3 is 1.
TEST_P(ScfArithmetic, Runs) {
  ExpectCase(GetParam());
}

// Reading a number does not fail: "12abc" counts as 12, empty text as 0, words such as yes, true
// and on as 1, and 18446744073709551615 wraps to -1. Comparisons and logic print 0 or 1, so "&& 2
// -1" gives 1, not one of its operands. A wrong number of words is an error that ends the script
// with -1.
const ScriptCase kArithmeticCases[] = {
    {"+ 2 3", "5", "", 0},
    {"+ 9223372036854775807 1", "-9223372036854775808", "", 0},
    {"- -9223372036854775808 1", "9223372036854775807", "", 0},
    {"* 4294967296 4294967296", "0", "", 0},
    {"* -3 7", "-21", "", 0},
    {"% -7 3", "-1", "", 0},
    {"% 7 -3", "1", "", 0},
    {"/ -7 2", "-3", "", 0},
    {"/ 7 -2", "-3", "", 0},
    // Division by 0 and the one overflowing quotient never stop the process.
    {"/ 5 0", "0", "", 0},
    {"% 5 0", "0", "", 0},
    {"/ -9223372036854775808 -1", "-9223372036854775808", "", 0},
    {"% -9223372036854775808 -1", "0", "", 0},
    {"/ 9 -1", "-9", "", 0},
    // Numbers: hexadecimal, words, blanks, junk.
    {"+ 0x10 {  1  }", "17", "", 0},
    {"+ yes true", "2", "", 0},
    {"+ 12abc {}", "12", "", 0},
    {"+ 18446744073709551615 0", "-1", "", 0},
    {"- 5", "", "ERROR SCF: Too few arguments specified for - command.\n", -1},
    {"+ 1 2 3", "", "ERROR SCF: Too many arguments specified for + command.\n", -1},
    {"> -1 0", "0", "", 0},
    {">= 3 3", "1", "", 0},
    {"< -1 0", "1", "", 0},
    {"<= 4 3", "0", "", 0},
    {"= 0x10 16", "1", "", 0},
    {"= yes 1", "1", "", 0},
    {"!= 1 2", "1", "", 0},
    {"<> 2 2", "0", "", 0},
    {"&& on off", "0", "", 0},
    {"&& 2 -1", "1", "", 0},
    {"|| 0 no", "0", "", 0},
    {"|| 0 5", "1", "", 0},
    {"! 0", "1", "", 0},
    {"! enable", "0", "", 0},
    {"! {}", "1", "", 0},
    {"= 1", "", "ERROR SCF: Too few arguments specified for = command.\n", -1},
};
// Test names carry the row's index, so a row added in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Table, ScfArithmetic, testing::ValuesIn(kArithmeticCases));

// ---- Control flow -----------------------------------------------------------------------------

class ScfControl : public testing::TestWithParam<ScriptCase> {};
TEST_P(ScfControl, Runs) {
  ExpectCase(GetParam());
}

// A braced condition or body is substituted when it runs, not when "while" is read. In the
// counting loop "< $i 3" therefore prints 1 for 0, 1 and 2, then 0, which gives "012"; a condition
// that prints nothing is false. A broken "else" chain ends the script, so the "out x" after it
// does not run. Exit codes keep 32 bits: 4294967297 becomes 1. "exit" with too many words reports
// the error and still ends the script, with code 0.
const ScriptCase kControlCases[] = {
    {"if 1 {out a}", "a", "", 0},
    {"if 0 {out a}", "", "", 0},
    {"if 0 {out a} else {out b}", "b", "", 0},
    {"if 0 {out a} ELSE {out b}", "b", "", 0},
    {"if 0 {} else if 1 {out c}", "c", "", 0},
    {"if 0 {} else if 0 {} else if 1 {out d} else {out e}", "d", "", 0},
    {"if 0 {} else if 0 {} else {out f}", "f", "", 0},
    {"if 0 {} else out g h", "g h", "", 0},
    {"if ${= 1 1} {out yes} else {out no}", "yes", "", 0},
    // A true condition runs its body; later words are not examined.
    {"if 1 {out a} bogus", "a", "", 0},
    {"if 1 {out a} else", "a", "", 0},
    // The two messages of a broken chain.
    {"if 0 {} otherwise {}\nout x", "", kExpectingElse, -1},
    {"if 0 {} else\nout x", "", kMissingElseBody, -1},
    {"if 0 {} else if 0 {} otherwise {}", "", kExpectingElse, -1},
    {"if 0 {} else if 0 {} else", "", kMissingElseBody, -1},
    {"if 1", "", "ERROR SCF: Too few arguments specified for if command.\n", -1},
    // A chain link that is not a key: an unknown command.
    {"if 0 {} else nothing here", "", "ERROR SCF: Unknown command \"nothing\".\n", -1},
    // Bodies share the scope: exit in a body ends the scope.
    {"if 1 {exit 2}\nout x", "", "", 2},
    // while: the condition is a command whose printed value decides.
    {"set i 0\nwhile {< $i 3} {out $i; set i ${+ $i 1}}", "012", "", 0},
    {"while {} {out never}", "", "", 0},
    {"while {out 0} {out never}", "", "", 0},
    {"while {out 1} {out x; exit 4}\nout y", "x", "", 4},
    {"set i 0\nwhile {out ${< $i 2}} {set i ${+ $i 1}; out $i}", "12", "", 0},
    {"while {out 1}", "", "ERROR SCF: Too few arguments specified for while command.\n", -1},
    {"exit 3", "", "", 3},
    {"exit", "", "", 0},
    {"exit -1", "", "", -1},
    {"exit 4294967297", "", "", 1},
    {"exit 1 2\nout x", "", "ERROR SCF: Too many arguments specified for exit command.\n", 0},
    {"parse {out a; out b}", "ab", "", 0},
    {"parse", "", "ERROR SCF: Too few arguments specified for parse command.\n", -1},
};
INSTANTIATE_TEST_SUITE_P(Table, ScfControl, testing::ValuesIn(kControlCases));

// ---- Texts ------------------------------------------------------------------------------------

class ScfTexts : public testing::TestWithParam<ScriptCase> {};
TEST_P(ScfTexts, Runs) {
  ExpectCase(GetParam());
}

// Words are printed with one space between them, whatever the blanks in the script. Patterns must
// match the whole text: '?' needs exactly one character, so "a?c" fails on "ac", while '*' also
// accepts none. "cmp" gives -1, 0 or 1 and puts a prefix first. Case changes touch ASCII letters
// only, and "len" counts UTF-16 units, so the four-byte character gives 2. In new rows, a hex
// escape must not be followed directly by a letter from a to f, which C++ would read as part of
// it.
const ScriptCase kTextCases[] = {
    {"out", "", "", 0},
    {"out a", "a", "", 0},
    {"out a   b  c", "a b c", "", 0},
    {"err x  y", "", "x y", 0},
    {"set a 5\nget a", "5", "", 0},
    {"set a\nout [$a]", "[]", "", 0},
    {"get nope", "", "", 0},
    {"set a b c", "", "ERROR SCF: Too many arguments specified for set command.\n", -1},
    {"glob a*c abc", "1", "", 0},
    {"glob a?c ac", "0", "", 0},
    {"glob A* abc", "0", "", 0},
    {"asciiglobi A* abc", "1", "", 0},
    {"glob * {}", "1", "", 0},
    {"glob {} x", "0", "", 0},
    {"cmp b a", "1", "", 0},
    {"cmp a a", "0", "", 0},
    {"cmp ABC abc", "-1", "", 0},
    {"cmp ab abc", "-1", "", 0},
    {"asciicmpi ABC abc", "0", "", 0},
    {"asciicmpi b A", "1", "", 0},
    {"asciiupper1 hello", "Hello", "", 0},
    {"asciilower1 HELLO", "hELLO", "", 0},
    {"asciiupper h\xC3\xA9llo-1", "H\xC3\xA9LLO-1", "", 0},
    {"asciilower \xC3\x89T\xC3\x89", "\xC3\x89t\xC3\x89", "", 0},
    {"asciiupper1 {}", "", "", 0},
    {"asciiupper {}", "", "", 0},
    {"len {}", "0", "", 0},
    {"len h\xC3\xA9llo", "5", "", 0},
    {"len \xF0\x9F\x98\x80", "2", "", 0},
    {"out ${len ${asciiupper abc}}", "3", "", 0},
};
INSTANTIATE_TEST_SUITE_P(Table, ScfTexts, testing::ValuesIn(kTextCases));

TEST(ScfBuiltinKeys, RegistrationOrderAndSharedObjects) {
  size_t count = 0;
  const ScfBuiltinKey* keys = ScfBuiltinKeys(&count);
  const char16_t* const kNames[] = {
      u"exit", u"out",        u"err",        u"parse",      u"set",         u"get",
      u"if",   u"while",      u"!",          u"len",        u"cmp",         u"asciicmpi",
      u"glob", u"asciiglobi", u"asciiupper", u"asciilower", u"asciiupper1", u"asciilower1",
      u"=",    u"!=",         u"<>",         u">",          u">=",          u"<",
      u"<=",   u"+",          u"-",          u"*",          u"/",           u"%",
      u"&&",   u"||"};
  // Fatal, because the loop below uses count to index kNames and would run past its end if the
  // table were longer.
  ASSERT_EQ(count, sizeof(kNames) / sizeof(kNames[0]));
  std::set<const scf_key_i*> objects;
  for (size_t i = 0; i < count; ++i) {
    EXPECT_EQ(std::u16string(keys[i].name), kNames[i]) << i;
    objects.insert(keys[i].key);
  }
  // "!=" and "<>" share one object: 31 keys behind 32 names.
  EXPECT_EQ(keys[19].key, keys[20].key);
  // Positions 19 and 20 are the pair that shares; 31 distinct objects for 32 names means no other
  // two names do.
  EXPECT_EQ(objects.size(), 31u);
}

// A case key prints character by character, so the host sees one output per character.
TEST(ScfCaseKeys, PrintOneCharacterAtATime) {
  // Declared before the parser is created and still alive when it is released, since the parser is
  // given a pointer to it.
  scftest::RecordingHost host;
  scf_parser_i* parser = ScfParserCreate(&host);
  const std::u16string text = u"asciiupper ab; asciilower1 XYZ";
  parser->parse_scope(text.data(), text.size());
  parser->release();
  // "asciiupper" prints A and B separately. "asciilower1" prints the changed first letter alone
  // and the untouched rest, YZ, in one piece.
  EXPECT_EQ(host.outputs, (std::vector<std::string>{"A", "B", "x", "YZ"}));
}

}  // namespace
