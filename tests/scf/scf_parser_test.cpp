#include "scf/scf_parser.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "scf/scf_run.h"

namespace {

using scftest::ExpectCase;
using scftest::RunScript;
using scftest::ScriptCase;
using scftest::U16;
using scftest::U8;

const char kUnknownFoo[] = "ERROR SCF: Unknown command \"foo\".\n";
const char kOpenBrace[] = "ERROR SCF: Unmatched open brace.\n";
const char kCloseBrace[] = "ERROR SCF: Unmatched close brace.\n";

// ---- Tokens, words and commands ---------------------------------------------------------------

class ScfSyntax : public testing::TestWithParam<ScriptCase> {};
TEST_P(ScfSyntax, Runs) {
  ExpectCase(GetParam());
}

const ScriptCase kSyntaxCases[] = {
    // Commands end at a line feed or ';'; empty commands do nothing.
    {"out a; out b", "ab", "", 0},
    {"out a\nout b\n", "ab", "", 0},
    {";;out a;;\n\n;out b", "ab", "", 0},
    {"out a   \t  b", "a b", "", 0},
    // Comments only where a command would begin.
    {"# note\nout a#b", "a#b", "", 0},
    {"  # indented note\nout a # b", "a # b", "", 0},
    {"out a; # rest\nout b", "ab", "", 0},
    // Brace groups: verbatim, nested, no substitution, no command end inside.
    {"out {a {b} c}", "a {b} c", "", 0},
    {"set v 1\nout {$v ${out x} # ; z}", "$v ${out x} # ; z", "", 0},
    {"out {a\nb}", "a\nb", "", 0},
    {"out x{y}z{}", "xyz", "", 0},
    {"out {} b", " b", "", 0},
    // Literal braces.
    {"out $(x$)", "{x}", "", 0},
    {"out $)$(", "}{", "", 0},
    // Brace group without its leading line end.
    {"out $-{\nline\n}", "line\n", "", 0},
    {"out $-{\r\nline}", "line", "", 0},
    {"out $-{\n}", "", "", 0},
    {"out $-{x}", "-x", "", 0},
    // Command substitution, nested.
    {"set v 3\nout ${+ $v 4}", "7", "", 0},
    {"out <${out a${out b}c}>", "<abc>", "", 0},
    {"out ${out a; out b}${out c}", "abc", "", 0},
    {"out ${}x", "x", "", 0},
    {"out ${err e}", "", "e", 0},
    // Variables: the longest run of letters, digits and '_'; missing ones give nothing.
    {"set a_1 x\nout <$a_1.$a_1>", "<x.x>", "", 0},
    {"out x$nope.y$nope z", "x.y z", "", 0},
    {"set v 1\nout a$-b$", "a-b", "", 0},
    {"set Var 1\nout $VAR $var", "1 1", "", 0},
    {"set {} empty\nout <$>", "<empty>", "", 0},
    // Line continuations between words and inside a word.
    {"out a $\nb", "a b", "", 0},
    {"out a $\r\nb", "a b", "", 0},
    {"out a$\nb", "ab", "", 0},
    {"out a$\r\nb", "ab", "", 0},
    {"out a $ b", "a b", "", 0},
    {"out a $\n $\n b\nout c", "a bc", "", 0},
    // Blanks: space, tab, carriage return and the byte-order mark.
    {"\xEF\xBB\xBFout a\r\nout\xEF\xBB\xBF"
     "b\r\n",
     "ab", "", 0},
    // Command names ignore ASCII case.
    {"OUT x; Out y", "xy", "", 0},
    // Unknown commands and unmatched braces end the script.
    {"out a\nfoo x\nout b", "a", kUnknownFoo, -1},
    {"{}", "", "ERROR SCF: Unknown command \"\".\n", -1},
    {"out a\nout b}\nout c", "a", kCloseBrace, -1},
    {"out a\nout {b\nout c", "a", kOpenBrace, -1},
    {"out ${out a", "", kOpenBrace, -1},
    {"out $-{\n", "", kOpenBrace, -1},
    {"out ${foo} x\nout b", "", kUnknownFoo, -1},
    {"out ${exit 5}x\nout b", "", "", 5},
    {"out a $\n}", "", kCloseBrace, -1},
};
INSTANTIATE_TEST_SUITE_P(Table, ScfSyntax, testing::ValuesIn(kSyntaxCases));

// ---- Scopes, procedures and positional references ---------------------------------------------

class ScfScopes : public testing::TestWithParam<ScriptCase> {};
TEST_P(ScfScopes, Runs) {
  ExpectCase(GetParam());
}

const ScriptCase kScopeCases[] = {
    // A variable's value runs as a procedure with the caller's words as $0, $1, ...
    {"set p {out $1}\np hello", "hello", "", 0},
    {"set p {out $0}\np hello", "p", "", 0},
    {"set P {out $0}\np x", "p", "", 0},
    {"set p {out $1-$2-$3.}\np a b", "a-b-.", "", 0},
    {"set p {out $12}\np 1 2 3 4 5 6 7 8 9 10 11 twelve", "twelve", "", 0},
    {"set 012 z\nset p {out $012}\np a", "z", "", 0},
    {"set p {get 2}\np a {b c}", "b c", "", 0},
    // At top level there is no calling command.
    {"out <$0$1>", "<>", "", 0},
    // A procedure called from another sees its own caller's words.
    {"set q {out $1}\nset p {q $1$1}\np ab", "abab", "", 0},
    // Procedures run in a scope of their own; parse and bodies share the current one.
    {"set v outer\nset p {set v inner; out $v}\np\nout $v", "innerouter", "", 0},
    {"parse {set v inner}\nout $v", "inner", "", 0},
    {"if 1 {set v x}; out $v", "x", "", 0},
    {"set p {out $v}\nset v seen\np", "seen", "", 0},
    // Output of a procedure inside a substitution goes to the caller's capture.
    {"set p {out x}\nout [${p}]", "[x]", "", 0},
    // exit ends the scope; a non-zero code also ends the caller's scope.
    {"out a\nexit 3\nout b", "a", "", 3},
    {"set p {exit 3; out x}\np\nout after", "", "", 3},
    {"set p {exit 0; out x}\np\nout after", "after", "", 0},
    {"set q {exit 7}\nset p {q; out x}\np\nout y", "", "", 7},
    // Errors end every scope up to the top with -1.
    {"set p {foo}\np\nout after", "", kUnknownFoo, -1},
    // Runaway recursion is an error, not a crash.
    {"set p {p}\np\nout after", "", "ERROR SCF: Nesting too deep.\n", -1},
    {"set p {out ${p}}\np", "", "ERROR SCF: Nesting too deep.\n", -1},
    {"set p {p; p}\np", "", "ERROR SCF: Nesting too deep.\n", -1},
};
INSTANTIATE_TEST_SUITE_P(Table, ScfScopes, testing::ValuesIn(kScopeCases));

// ---- The parser interface as keys see it ------------------------------------------------------

// A key that runs a callback, for tests that look at the interface from inside a command.
class LambdaKey : public scf_key_i {
 public:
  explicit LambdaKey(std::function<void(scf_parser_i*)> fn) : fn_(std::move(fn)) {}
  void run(scf_parser_i* parser) override { fn_(parser); }

 private:
  std::function<void(scf_parser_i*)> fn_;
};

struct ParserFixture : testing::Test {
  ParserFixture() : parser(ScfParserCreate(&host)) {}
  ~ParserFixture() override { parser->release(); }
  int Run(const std::string& script) {
    const std::u16string text = U16(script);
    return parser->parse_scope(text.data(), text.size());
  }
  scftest::RecordingHost host;
  scf_parser_i* parser;
};

TEST_F(ParserFixture, WordsOfTheRunningCommand) {
  std::vector<std::string> seen;
  size_t count = 0;
  LambdaKey key([&](scf_parser_i* p) {
    count = p->arg_count();
    for (size_t i = 0; i < count; ++i) {
      seen.push_back(U8(std::u16string(p->arg_data(i), p->arg_len(i))));
      EXPECT_EQ(U8(p->arg(i)), seen.back());
    }
    EXPECT_EQ(p->arg(count), nullptr);
    EXPECT_EQ(p->arg_data(count), nullptr);
    EXPECT_EQ(p->arg_len(count), 0u);
  });
  parser->add_key(u"show", &key);
  EXPECT_EQ(Run("set v val\nSHOW a{b c}$v {} ${out x}"), 0);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(seen, (std::vector<std::string>{"SHOW", "ab cval", "", "x"}));
}

TEST_F(ParserFixture, CheckArgsMessagesNameTheCommand) {
  int result = -1;
  LambdaKey key([&](scf_parser_i* p) { result = p->check_args(2, 3); });
  parser->add_key(u"two_or_three", &key);
  EXPECT_EQ(Run("two_or_three a b"), 0);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(Run("two_or_three\nout not_reached"), -1);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Run("Two_Or_Three a b c\nout not_reached"), -1);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(host.err,
            "ERROR SCF: Too few arguments specified for two_or_three command.\n"
            "ERROR SCF: Too many arguments specified for Two_Or_Three command.\n");
  EXPECT_EQ(host.out, "");
}

TEST_F(ParserFixture, NewestKeyWinsAndKeysAddedDuringACommandVanish) {
  LambdaKey loud([](scf_parser_i* p) { p->out(u"LOUD"); });
  LambdaKey define([&](scf_parser_i* p) {
    p->add_key(u"temp", &loud);
    p->parse(p->arg_data(1), p->arg_len(1));
  });
  parser->add_key(u"out", &loud);
  parser->add_key(u"define", &define);
  EXPECT_EQ(Run("out x\ndefine {temp}\ntemp"), -1);
  EXPECT_EQ(host.out, "LOUDLOUD");
  EXPECT_EQ(host.err, "ERROR SCF: Unknown command \"temp\".\n");
}

TEST_F(ParserFixture, VariablesThroughTheInterface) {
  parser->set_var(u"a", u"1");
  parser->set_var(u"n", nullptr);
  EXPECT_EQ(U8(parser->get_var(u"A")), "1");
  ASSERT_NE(parser->get_var(u"n"), nullptr);
  EXPECT_EQ(U8(parser->get_var(u"n")), "");
  EXPECT_EQ(parser->get_var(u"missing"), nullptr);
  parser->set_var_n(u"abc", 2, u"xyz", 1);
  EXPECT_EQ(U8(parser->get_var(u"ab")), "x");
  // Replacing a variable may take its value from the old one.
  parser->set_var(u"a", parser->get_var(u"a"));
  EXPECT_EQ(U8(parser->get_var(u"a")), "1");

  std::string positional;
  bool missing_is_null = false;
  LambdaKey key([&](scf_parser_i* p) {
    positional = U8(p->get_var(u"1"));
    missing_is_null = p->get_var(u"7") == nullptr;
  });
  parser->add_key(u"probe", &key);
  EXPECT_EQ(Run("set p {probe}\np first"), 0);
  EXPECT_EQ(positional, "first");
  EXPECT_TRUE(missing_is_null);
  // The variable set in the script's scope is gone with it; the ones set before stay.
  EXPECT_EQ(parser->get_var(u"p"), nullptr);
  EXPECT_NE(parser->get_var(u"a"), nullptr);
}

TEST_F(ParserFixture, ExitStateAndCountedTexts) {
  int32_t code = 0;
  EXPECT_FALSE(parser->get_exit(&code));
  LambdaKey key([&](scf_parser_i* p) {
    p->out_n(u"abcdef", 3);
    p->out_format(u"<%s:%i>", u"f", 42);
    p->err_format(u"E%u", 7u);
    p->set_exit(9);
    EXPECT_TRUE(p->get_exit(&code));
  });
  parser->add_key(u"k", &key);
  EXPECT_EQ(Run("k\nout no"), 9);
  EXPECT_EQ(code, 9);
  EXPECT_FALSE(parser->get_exit(&code));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(host.out, "abc<f:42>");
  EXPECT_EQ(host.err, "E7");
  // A counted script ends at its count.
  const std::u16string text = u"out a; out b";
  parser->parse(text.data(), 5);
  EXPECT_EQ(host.out, "abc<f:42>a");
}

TEST(ScfParser, WithoutHostOutputIsDropped) {
  scf_parser_i* parser = ScfParserCreate(nullptr);
  const std::u16string text = u"out a; err b; foo";
  EXPECT_EQ(parser->parse_scope(text.data(), text.size()), -1);
  parser->release();
}

TEST(ScfParser, LimitsEndRunawayScripts) {
  const char kLimits[] = "ERROR SCF: Script exceeds its limits.\n";
  const ScfLimits commands{1000, 0};
  scftest::Outcome r = RunScript("while {out 1} {}\nout after", &commands);
  EXPECT_EQ(r.err, kLimits);
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.out, "");

  const ScfLimits chars{0, 100000};
  r = RunScript("set a x\nwhile {out 1} {set a $a$a}", &chars);
  EXPECT_EQ(r.err, kLimits);
  EXPECT_EQ(r.code, -1);

  // Within the limits nothing changes.
  r = RunScript("set i 0\nwhile {< $i 3} {out $i; set i ${+ $i 1}}", &commands);
  EXPECT_EQ(r.out, "012");
  EXPECT_EQ(r.err, "");
}

}  // namespace
