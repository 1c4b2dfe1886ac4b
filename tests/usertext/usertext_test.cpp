/*
 * Exercises the user text table, its script commands, its output sinks and the lookup of the
 * user's language and regional settings. Tests on the UserText fixture share one global table,
 * released before and after each test so that no entry reaches the next one. Texts go in through
 * direct calls or a script passed to Run, and come back through Get, which expands them with the
 * arguments and converts them to UTF-8 for comparison. Tests that swap a global sink or file
 * function put the old one back themselves, while environment changes are undone by EnvGuard.
 */
#include "usertext/usertext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/pool.h"
#include "base/text_codec.h"
#include "support/test_env.h"
#include "usertext/env_guard.h"
#include "usertext/user_locale.h"
#include "usertext/ut_map.h"

namespace {

// Converts in two passes: the first call has no buffer and only measures, the second fills the
// string. The capacity of size() + 1 counts the string's own terminator slot. Null becomes
// "<null>", so it can be told from an empty text.
std::string U8(const char16_t* s) {
  if (s == nullptr) return "<null>";
  std::string out(utf16_to_utf8(nullptr, 0, s, kUntilNul), '\0');
  utf16_to_utf8(&out[0], out.size() + 1, s, kUntilNul);
  return out;
}

// A sink that keeps every write with its newline flag.
class RecordingSink : public UtOut {
 public:
  // U8 makes a copy, so the recorded line stays valid after the caller reuses or frees its buffer.
  void write(const char16_t* text, bool newline) override { lines.push_back({U8(text), newline}); }
  std::vector<std::pair<std::string, bool>> lines;
};

// An allocator that has no memory.
struct EmptyAllocator : malloc_i {
  // The base gets only the address of the static table, so one kOps serves each instance.
  EmptyAllocator() : malloc_i{&kOps} {}
  static void* Fail(malloc_i*, uint32_t) { return nullptr; }
  static const malloc_i_ops kOps;
};
const malloc_i_ops EmptyAllocator::kOps = {&EmptyAllocator::Fail};

// Every test starts from an empty table, without test mode, and leaves none behind.
class UserText : public testing::Test {
 protected:
  // The variable goes first and the table second, so the table that the test builds starts without
  // test mode.
  void SetUp() override {
    env_.Set("KORVO_USERTEXTTESTMODE", nullptr);
    UserTextRelease();
  }
  // Runs before env_ is destroyed, so the table is gone by the time the old variable value
  // returns.
  void TearDown() override { UserTextRelease(); }

  // Expanded results are allocated in pool_ and live as long as the fixture; the returned string
  // is an independent copy.
  std::string Get(const char16_t* key, std::vector<const char16_t*> args = {}) {
    return U8(UserTextGetN(&pool_, key, args.size(), args.data()));
  }
  // Returns the number of errors the script produced. The length is passed explicitly, so the
  // script needs no terminator.
  uint32_t Run(const std::string& script, const char16_t* language = u"ENU",
               UtOut* sink = nullptr) {
    return UserTextAddData(sink, language, script.data(), script.size());
  }

  uttest::EnvGuard env_;
  UtPool pool_;
};

// The accented key matches with "T" for "t", but U+00C9 is not folded to U+00E9, so that lookup
// finds nothing and gets its own key back.
TEST_F(UserText, KeysIgnoreAsciiCaseAndTheLatestDefinitionWins) {
  UserTextDefault(u"verify_title", "Verifying Media");
  EXPECT_EQ(Get(u"Verify_Title"), "Verifying Media");
  UserTextSet(u"VERIFY_TITLE", u"Checking");
  EXPECT_EQ(Get(u"verify_title"), "Checking");
  // Only ASCII letters fold.
  UserTextSet(u"\u00E9t\u00E9", u"lower");
  EXPECT_EQ(Get(u"\u00E9T\u00E9"), "lower");
  EXPECT_EQ(Get(u"\u00C9T\u00C9"), U8(u"\u00C9T\u00C9"));
  // An unknown key is its own text.
  EXPECT_EQ(Get(u"no_such_key"), "no_such_key");
  // Defaults longer than the local conversion buffer survive whole.
  const std::string long_text(300, 'L');
  UserTextDefault(u"long", long_text.c_str());
  EXPECT_EQ(Get(u"long"), long_text);
}

struct ExpandCase {
  const char16_t* text;
  std::vector<const char16_t*> args;
  const char* expected;
};

TEST_F(UserText, ExpandsPlaceholdersAndReferences) {
  // These entries are the targets of the %(name) references below; "self" refers to itself, and
  // "ping" and "pong" to each other.
  UserTextSet(u"other", u"<%1>");
  UserTextSet(u"hundred", u"100%");
  UserTextSet(u"self", u"x%(self)");
  UserTextSet(u"ping", u"A%(pong)");
  UserTextSet(u"pong", u"B%(ping)");
  // In "a%3b" the third argument does not exist, so the text of the key "missing_arg" is inserted;
  // that key is undefined here and yields its own name. A null argument counts as missing too.
  // "%x" drops the percent sign and keeps the "x". An unclosed "%(oth" takes the rest of the text
  // as the key. A referenced text sees the caller's arguments, which is how "%(other)" with "arg"
  // becomes "<arg>".
  const ExpandCase cases[] = {
      {u"a%3b", {u"1", u"2"}, "amissing_argb"},
      {u"%1 and %2", {u"x", u"y"}, "x and y"},
      {u"%1%1%9", {u"r"}, "rrmissing_arg"},
      {u"[%1]", {nullptr}, "[missing_arg]"},
      {u"%%", {}, "%"},
      {u"%x%0", {}, "x0"},
      {u"abc%", {}, "abc"},
      {u"no placeholder", {}, "no placeholder"},
      {u"%(other)", {u"arg"}, "<arg>"},
      {u"%(OTHER)!", {}, "<missing_arg>!"},
      {u"%(unknown_key).", {}, "unknown_key."},
      {u"%(oth", {u"q"}, "oth"},
      {u"%(other", {u"q"}, "<q>"},
      {u"%()", {}, ""},
      {u"got %(hundred) done", {}, "got 100 done"},
      // A text that names itself expands six levels deep and then stands as stored.
      {u"%(self)", {}, "xxxxxx%(self)"},
      {u"%(ping)", {}, "ABABAB%(ping)"},
  };
  for (const ExpandCase& c : cases) {
    UserTextSet(u"case", c.text);
    EXPECT_EQ(Get(u"case", c.args), c.expected) << U8(c.text);
  }
  // One "x" more than through "%(self)" above: the text looked up supplies the first, and the six
  // nested references supply one each.
  EXPECT_EQ(Get(u"self"), "xxxxxxx%(self)");

  // Once "missing_arg" has a text, it fills the holes.
  EXPECT_EQ(Run("text missing_arg ?"), 0u);
  // The loop left its last text under "case", so the placeholder text has to be stored again.
  UserTextSet(u"case", u"a%3b");
  EXPECT_EQ(Get(u"case", {u"1", u"2"}), "a?b");
}

TEST_F(UserText, ShortAndLongResults) {
  UserTextSet(u"plain", u"stored as is");
  UtPool pool;
  const char16_t* first = UserTextGet(&pool, u"plain");
  // Compares addresses, not characters: a text without '%' is returned as a pointer to the stored
  // text, whatever the case of the key.
  EXPECT_EQ(first, UserTextGet(&pool, u"PLAIN"));
  EXPECT_EQ(pool.head, nullptr);  // no allocation for a text without '%'
  const char16_t* unknown = u"unknown";
  // The caller's own pointer comes back for an unknown key, so such a result lives only as long as
  // the key passed in.
  EXPECT_EQ(UserTextGet(&pool, unknown), unknown);

  UserTextSet(u"wrap", u"%1");
  // Covers an empty argument, a very long one and the neighbouring lengths 98 to 101 one by one,
  // so a result cut short or one character off shows up.
  for (size_t n : {size_t{0}, size_t{98}, size_t{99}, size_t{100}, size_t{101}, size_t{5000}}) {
    const std::u16string arg(n, u'z');
    EXPECT_EQ(UserTextGet1(&pool, u"wrap", arg.c_str()), arg) << n;
  }
  // No such key exists, so the key serves as the text, and its placeholders are still expanded.
  EXPECT_EQ(U8(UserTextGet2(&pool, u"%2-%1", u"a", u"b")), "b-a");

  // Without memory: null for a short result, "usertext_error" for a long one.
  EmptyAllocator none;
  // "wrap" holds a placeholder, so its result has to be allocated, unlike a plain text that could
  // be returned as stored.
  EXPECT_EQ(UserTextGet1(&none, u"wrap", u"short"), nullptr);
  const std::u16string big(150, u'b');
  EXPECT_EQ(U8(UserTextGet1(&none, u"wrap", big.c_str())), "usertext_error");
}

TEST_F(UserText, TestModeMarksEveryTextWithItsKey) {
  for (const char* on : {"1", "yes", "TRUE", "0x10"}) {
    uttest::EnvGuard env;
    env.Set("KORVO_USERTEXTTESTMODE", on);
    // The release must follow the change of the variable, so that the table built by the next call
    // starts under the new value.
    UserTextRelease();
    UserTextDefault(u"verify_title", "Verifying Media");
    EXPECT_EQ(Get(u"verify_title"), "(verify_title) Verifying Media") << on;
    EXPECT_EQ(Run("text Greeting {Hello %1}"), 0u);
    // The mark shows the key as it was spelled in the definition, "Greeting", not as in the
    // lookup.
    EXPECT_EQ(Get(u"greeting", {u"you"}), "(Greeting) Hello you") << on;
  }
  // An unrecognised word such as "maybe" leaves test mode off. The empty value removes the
  // variable on Windows and sets it to an empty string elsewhere; both must count as off.
  for (const char* off : {"0", "no", "", "maybe"}) {
    uttest::EnvGuard env;
    env.Set("KORVO_USERTEXTTESTMODE", off);
    UserTextRelease();
    UserTextDefault(u"verify_title", "Verifying Media");
    EXPECT_EQ(Get(u"verify_title"), "Verifying Media") << off;
  }
}

// ---- Scripts ----------------------------------------------------------------------------------

TEST_F(UserText, TheTextCommand) {
  // Separate words are joined with one space each, while braces keep the inner spaces. A key
  // without words gets an empty text, which differs from an undefined key. "Caps" and "caps" are
  // the same entry, so the later "y" stays.
  EXPECT_EQ(Run("text only_key\n"
                "text spaced a    b\n"
                "text braced {a    b}\n"
                "text many one two  three\n"
                "text Caps x\n"
                "text caps y\n"),
            0u);
  EXPECT_EQ(Get(u"only_key"), "");
  EXPECT_EQ(Get(u"spaced"), "a b");
  EXPECT_EQ(Get(u"braced"), "a    b");
  EXPECT_EQ(Get(u"many"), "one two three");
  EXPECT_EQ(Get(u"CAPS"), "y");

  RecordingSink sink;
  EXPECT_EQ(Run("text", u"ENU", &sink), 1u);
  ASSERT_EQ(sink.lines.size(), 1u);
  EXPECT_EQ(sink.lines[0].first, "ERROR SCF: Too few arguments specified for text command.");
  EXPECT_TRUE(sink.lines[0].second);
}

TEST_F(UserText, ScriptsSeeTheLanguageAndChooseByIt) {
  // The comparison ignores case, so "DEU" matches "deu" and yields 0, which selects the first
  // branch. The literal is split after \xBC because a hex escape takes in all hex digits that
  // follow, and the "fe" of "fen" would become part of it.
  const std::string script =
      "if ${= ${asciicmpi $langid deu} 0} {\n"
      "  text verify_title {Medien pr\xC3\xBC"
      "fen}\n"
      "} else {\n"
      "  text verify_title {Verifying Media}\n"
      "}\n"
      "text lang $langid\n";
  EXPECT_EQ(Run(script, u"DEU"), 0u);
  EXPECT_EQ(Get(u"verify_title"),
            "Medien pr\xC3\xBC"
            "fen");
  EXPECT_EQ(Get(u"lang"), "DEU");
  // Runs against the same table, so the else branch also has to replace the German text left by
  // the first run.
  EXPECT_EQ(Run(script, u"FRA"), 0u);
  EXPECT_EQ(Get(u"verify_title"), "Verifying Media");
  // The launcher hands over the user's language code.
  EXPECT_EQ(Run(script, UserLanguageCode()), 0u);
  EXPECT_EQ(Get(u"lang"), U8(UserLanguageCode()));
}

TEST_F(UserText, ErrorsAreCountedAndStopTheScript) {
  RecordingSink sink;
  // The err command adds to the count but lets the script go on, so both lines arrive, without the
  // newline flag.
  EXPECT_EQ(Run("err a\nerr b", u"ENU", &sink), 2u);
  EXPECT_EQ(sink.lines, (std::vector<std::pair<std::string, bool>>{{"a", false}, {"b", false}}));

  sink.lines.clear();
  // Here the unknown command ends the run: "kept" was stored before it, while "lost" is never
  // defined and reads back as its own key. The line break inside the braces reaches the sink as
  // the newline flag, not as a character.
  EXPECT_EQ(Run("text kept one\nout {hi\n}\nbogus\ntext lost two", u"ENU", &sink), 1u);
  EXPECT_EQ(Get(u"kept"), "one");
  EXPECT_EQ(Get(u"lost"), "lost");
  EXPECT_EQ(sink.lines, (std::vector<std::pair<std::string, bool>>{
                            {"hi", true}, {"ERROR SCF: Unknown command \"bogus\".", true}}));

  // Without a sink the errors are still counted; the exit code of the script is not reported.
  EXPECT_EQ(Run("err x\nexit 5"), 1u);
  EXPECT_EQ(Run("}"), 1u);
}

TEST_F(UserText, ScriptBytesEndAtTheLengthOrAZeroByte) {
  const char bytes[] = "text a 1\0text b 2";
  // The length leaves out only the array's final terminator and so covers both commands; the zero
  // byte between them is what ends the script.
  EXPECT_EQ(UserTextAddData(nullptr, u"ENU", bytes, sizeof(bytes) - 1), 0u);
  EXPECT_EQ(Get(u"a"), "1");
  EXPECT_EQ(Get(u"b"), "b");
  // Eight bytes cover "text c 1", so the remaining digits must not be read even though they follow
  // directly in memory.
  EXPECT_EQ(UserTextAddData(nullptr, u"ENU", "text c 12345", 8), 0u);
  EXPECT_EQ(Get(u"c"), "1");
  // Broken UTF-8 reads as U+FFFF, not as an error.
  EXPECT_EQ(Run("text d x\xFFy"), 0u);
  // Index 1 is the place of the bad byte, between "x" and "y".
  EXPECT_EQ(UserTextGet(&pool_, u"d")[1], 0xFFFF);
  EXPECT_EQ(UserTextAddData(nullptr, u"ENU", nullptr, 0), 0u);
}

TEST_F(UserText, TheWatcherSeesEveryTextCommand) {
  std::vector<std::string> keys;
  UtScriptOptions options{};
  // The lambda captures nothing, so it can serve as a plain callback; the vector reaches it
  // through context.
  options.on_text = [](void* context, const char16_t* key) {
    static_cast<std::vector<std::string>*>(context)->push_back(U8(key));
  };
  options.context = &keys;
  const std::string script = "text a 1; text B 2; out x; text a 3";
  EXPECT_EQ(UserTextAddDataEx(nullptr, u"ENU", script.data(), script.size(), options), 0u);
  // Keys arrive in script order, as spelled and with repeats; the out command is not reported.
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "B", "a"}));

  // The options hold only a pointer to the limits, so these must outlive the call. The loop
  // condition yields 1 each time, so it takes the limits to end the run, which counts as one
  // error.
  const ScfLimits limits{100, 0};
  options.limits = &limits;
  const std::string loop = "while {out 1} {}";
  EXPECT_EQ(UserTextAddDataEx(nullptr, u"ENU", loop.data(), loop.size(), options), 1u);
}

// ---- Sinks ------------------------------------------------------------------------------------

TEST_F(UserText, LinesToSinks) {
  struct LinesCase {
    const char16_t* text;
    std::vector<std::pair<std::string, bool>> lines;
  };
  // A line break ends a line and does not open another, so "a\n" is one write. Just one CR before
  // the LF is removed: "x\r\r\n\n" gives "x\r" and then an empty line. Null behaves like an empty
  // text, which still produces one write.
  const LinesCase cases[] = {
      {u"", {{"", false}}},
      {nullptr, {{"", false}}},
      {u"a", {{"a", false}}},
      {u"a\n", {{"a", true}}},
      {u"\n", {{"", true}}},
      {u"a\nb\r\nc", {{"a", true}, {"b", true}, {"c", false}}},
      {u"x\r\r\n\n", {{"x\r", true}, {"", true}}},
  };
  for (const LinesCase& c : cases) {
    RecordingSink sink;
    UserTextWriteLines(&sink, c.text);
    EXPECT_EQ(sink.lines, c.lines) << U8(c.text);
  }
  const std::u16string long_line(1000, u'w');
  RecordingSink sink;
  UserTextWriteLines(&sink, (long_line + u"\n").c_str());
  ASSERT_EQ(sink.lines.size(), 1u);
  EXPECT_EQ(sink.lines[0].first.size(), 1000u);

  // Diagnostic lines go wherever the error sink points.
  UtOut* saved = g_ut_error_sink;
  RecordingSink diagnostics;
  g_ut_error_sink = &diagnostics;
  UserTextWriteError(u"error 2 mounting media\n");
  // Restored before the checks, because the global would otherwise point to a local object after
  // the test.
  g_ut_error_sink = saved;
  EXPECT_EQ(diagnostics.lines,
            (std::vector<std::pair<std::string, bool>>{{"error 2 mounting media", true}}));
  UserTextWriteLines(nullptr, u"nowhere");
  g_ut_out_nul.write(u"nothing", true);
}

// The console sinks write the text in the ANSI code page with CR LF, through the file layer.
TEST_F(UserText, ConsoleSinksWriteCrLfLines) {
  // Static because a lambda without captures cannot reach a local variable. It keeps its contents
  // if the test is repeated in the same process, hence the clear.
  static std::vector<std::pair<FileHandle, std::string>> writes;
  writes.clear();
  const file_io_t saved = g_file_io;
  g_file_io.write = [](FileHandle h, const void* data, uint32_t length, uint32_t* done) {
    writes.push_back({h, std::string(static_cast<const char*>(data), length)});
    *done = length;
    return Status::Ok();
  };
  const std::u16string long_line(500, u'x');
  g_ut_out_stderr.write(u"line one", true);
  g_ut_out_stderr.write(u"tail", false);
  g_ut_out_stderr.write(long_line.c_str(), true);
  g_ut_out_stdout.write(u"out", true);
  // Put back before the checks, since a failing ASSERT leaves the function at once and would keep
  // the replacement in place.
  g_file_io = saved;

  FileHandle out = kInvalidFile;
  FileHandle err = kInvalidFile;
  ASSERT_EQ(GetStandardHandle(kStandardOutput, &out), 0u);
  ASSERT_EQ(GetStandardHandle(kStandardError, &err), 0u);
  const std::vector<std::pair<FileHandle, std::string>> expected = {
      {err, "line one\r\n"},
      {err, "tail"},
      {err, std::string(500, 'x') + "\r\n"},
      {out, "out\r\n"}};
  // Comparing whole entries also requires that each text and its CR LF arrive in a single file
  // write, even for 500 characters.
  EXPECT_EQ(writes, expected);
}

// ---- Language and regional settings -----------------------------------------------------------

TEST(UserLocale, LanguageCodesForLocaleNames) {
  // An encoding after '.' or a modifier after '@' does not affect the match.
  const std::pair<const char*, const char*> cases[] = {
      {"en_US", "ENU"},       {"en_US.UTF-8", "ENU"},   {"en_GB.UTF-8", "ENG"},
      {"de_DE.UTF-8", "DEU"}, {"de_DE@euro", "DEU"},    {"fr_FR", "FRA"},
      {"es_ES", "ESN"},       {"it_IT", "ITA"},         {"nl_NL", "NLD"},
      {"pt_BR", "PTB"},       {"pt_PT", "PTG"},         {"sv_SE", "SVE"},
      {"da_DK", "DAN"},       {"nb_NO", "NOR"},         {"fi_FI", "FIN"},
      {"pl_PL", "PLK"},       {"cs_CZ", "CSY"},         {"hu_HU", "HUN"},
      {"ru_RU", "RUS"},       {"tr_TR", "TRK"},         {"ja_JP.eucJP", "JPN"},
      {"ko_KR", "KOR"},       {"zh_CN.GB18030", "CHS"}, {"zh_TW", "CHT"},
  };
  for (const auto& c : cases) EXPECT_EQ(U8(UtLanguageCodeForLocale(c.first)), c.second) << c.first;
  // Language and region must both match in full: "en" has no region, and "en_USA" is not accepted
  // for its "en_US" beginning.
  for (const char* none : {"C", "POSIX", "C.UTF-8", "en", "de_AT", "", "en_USA"}) {
    EXPECT_EQ(UtLanguageCodeForLocale(none), nullptr) << none;
  }
  EXPECT_EQ(UtLanguageCodeForLocale(nullptr), nullptr);
}

TEST(UserLocale, LanguageCodeFromTheEnvironment) {
  const char16_t* code = UserLanguageCode();
  ASSERT_NE(code, nullptr);
  // Equal addresses show that the result is kept, so later environment changes cannot alter it.
  // The cases below therefore call UtQueryLanguageCode, which looks again each time.
  EXPECT_EQ(UserLanguageCode(), code);  // computed once
  EXPECT_NE(code[0], 0);
  if (testenv::IsWindows()) GTEST_SKIP() << "the registry decides on Windows";

  struct EnvCase {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    const char* expected;
  };
  // The first non-empty variable decides, in the order LC_ALL, LC_MESSAGES, LANG. An empty LC_ALL
  // gives way to "sv_SE.UTF-8", but "C" does not: it wins over the German LANG and ends in the
  // fallback "ENU".
  const EnvCase cases[] = {
      {nullptr, nullptr, nullptr, "ENU"},   {"", "", "", "ENU"},
      {nullptr, nullptr, "C.UTF-8", "ENU"}, {"de_DE.UTF-8", "fr_FR", "ja_JP", "DEU"},
      {"", "sv_SE.UTF-8", "ja_JP", "SVE"},  {nullptr, nullptr, "pt_BR.UTF-8", "PTB"},
      {"C", nullptr, "de_DE.UTF-8", "ENU"},
  };
  for (const EnvCase& c : cases) {
    uttest::EnvGuard env;
    env.Set("LC_ALL", c.lc_all);
    env.Set("LC_MESSAGES", c.lc_messages);
    env.Set("LANG", c.lang);
    char16_t* queried = UtQueryLanguageCode();
    EXPECT_EQ(U8(queried), c.expected);
    // The queried code belongs to the caller and is released with free.
    std::free(queried);
  }
}

TEST(UserLocale, NegativeNumberTemplates) {
  char16_t out[50];
  const std::pair<uint32_t, const char*> cases[] = {
      {0, "(%1)"}, {2, "- %1"}, {3, "%1-"}, {4, "%1 -"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(UtNegativeTemplate(c.first, u'-', out, 50));
    EXPECT_EQ(U8(out), c.second);
  }
  // The sign is taken from the argument, so format 3 with '~' gives "%1~".
  ASSERT_TRUE(UtNegativeTemplate(3, u'~', out, 50));
  EXPECT_EQ(U8(out), "%1~");
  // Formats 1 and 5 yield no template, which the false result reports.
  EXPECT_FALSE(UtNegativeTemplate(1, u'-', out, 50));
  EXPECT_FALSE(UtNegativeTemplate(5, u'-', out, 50));
}

TEST_F(UserText, RegionalSettingsReplaceTheLocaleTexts) {
  if (!testenv::IsWindows()) {
    // The C locale names no thousands separator, grouping or negative sign: those keep their
    // defaults.
    env_.Set("LC_ALL", "C");
  }
  UserTextDefault(kUtLocaleDecimal, ".");
  UserTextDefault(kUtLocaleNegFormat, "-%1");
  UserTextDefault(kUtLocaleThousGrouping, "3;0");
  UserTextDefault(kUtLocaleThousSep, ",");
  UserTextDefault(kUtLocaleTimeSep, ":");
  UserTextApplyLocale();
  const char16_t* one_char[] = {kUtLocaleDecimal, kUtLocaleThousSep, kUtLocaleTimeSep};
  // On Windows the values depend on the user's settings, so only their length is checked for both
  // platforms.
  for (const char16_t* key : one_char) {
    EXPECT_EQ(std::u16string(UserTextGet(&pool_, key)).size(), 1u) << U8(key);
  }
  EXPECT_NE(std::u16string(UserTextGet(&pool_, kUtLocaleThousGrouping)).size(), 0u);
  if (!testenv::IsWindows()) {
    EXPECT_EQ(Get(kUtLocaleDecimal), ".");
    EXPECT_EQ(Get(kUtLocaleThousSep), ",");
    EXPECT_EQ(Get(kUtLocaleTimeSep), ":");
    EXPECT_EQ(Get(kUtLocaleThousGrouping), "3;0");
    // Read straight from the map, because Get would expand the stored "%1" and return
    // "-missing_arg".
    EXPECT_EQ(U8(UtMapGet()->lookup(kUtLocaleNegFormat)), "-%1");
  }
}

}  // namespace
