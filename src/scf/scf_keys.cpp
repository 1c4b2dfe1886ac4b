/*
 * Carries out the built-in commands of the script parser. A table pairs each command name with a
 * shared key object, whose `run` gets the parser and reads the command's words from it by index,
 * word 0 being the name, so the limits given to `check_args` count the name too. Results go back
 * through the parser as printed text, a variable, an exit code or a nested parse. Numbers are
 * 64-bit signed, and truth is printed as "1" or "0" with any non-zero number taken as true.
 * Comparison and arithmetic keys share one `run` per group and supply just `test` or `eval`.
 */
#include "scf/scf_keys.h"

#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "base/text_util.h"
#include "scf/scf_parser_imp.h"

namespace {

// The keys only ever run inside the parser that found them.
ScfParserImp* Imp(scf_parser_i* parser) {
  // The cast is unchecked, so a parser of another class must not reach the keys that use it.
  return static_cast<ScfParserImp*>(parser);
}

// The word must exist: callers check the argument count first.
int64_t Number(scf_parser_i* parser, size_t index) {
  return wtext_to_number(parser->arg_data(index), parser->arg_len(index));
}

void PrintFlag(scf_parser_i* parser, bool flag) {
  parser->out(flag ? u"1" : u"0");
}

void PrintSigned(scf_parser_i* parser, int64_t value) {
  // Room for the most negative value, "-9223372036854775808", and the terminator.
  char16_t digits[24];
  wtext_from_int(digits, 24, value, true);
  parser->out(digits);
}

void PrintOrder(scf_parser_i* parser, int order) {
  // Reduces a comparison result to its sign, so scripts see -1, 0 or 1 whatever its size: -7
  // prints "-1".
  parser->out(order < 0 ? u"-1" : order > 0 ? u"1" : u"0");
}

// Words 1 to n - 1 joined with one space, handed to `send` once; nothing without words.
template <typename Send>
void SendJoined(scf_parser_i* parser, Send send) {
  const size_t count = parser->arg_count();
  // Also keeps `count - 2` below from wrapping around, as it is unsigned.
  if (count < 2) return;
  // A single word is passed on as it is, without a copy.
  if (count == 2) {
    send(parser->arg(1));
    return;
  }
  // Starts with the number of separators. For "out a bc d" count is 4: 2 spaces and 4 characters
  // make 6, and the buffer gets 7 with the terminator.
  size_t total = count - 2;
  for (size_t i = 1; i < count; ++i) total += parser->arg_len(i);
  char16_t* text = wtext_buffer_heap(total + 1);
  // When memory runs out nothing is sent, rather than part of the text.
  if (text == nullptr) return;
  size_t pos = 0;
  for (size_t i = 1; i < count; ++i) {
    if (i > 1) text[pos++] = u' ';
    const size_t length = parser->arg_len(i);
    std::memcpy(text + pos, parser->arg_data(i), length * sizeof(char16_t));
    pos += length;
  }
  text[pos] = 0;
  // `send` has to be done with the text when it returns, since the buffer is freed next.
  send(text);
  std::free(text);
}

// Changes only a to z, which lie 0x20 above their capitals: 'k' (0x6B) becomes 'K' (0x4B). Other
// characters, accented letters included, pass unchanged.
char16_t AsciiUpper(char16_t c) {
  return c >= u'a' && c <= u'z' ? c - 0x20 : c;
}
char16_t AsciiLower(char16_t c) {
  return c >= u'A' && c <= u'Z' ? c + 0x20 : c;
}

template <char16_t (*Convert)(char16_t)>
void PrintConverted(scf_parser_i* parser) {
  if (!parser->check_args(2, 2)) return;
  const char16_t* text = parser->arg_data(1);
  const size_t length = parser->arg_len(1);
  // Converted and printed one character at a time, so no buffer is needed and the parser's word
  // stays as it was.
  for (size_t i = 0; i < length; ++i) {
    const char16_t c = Convert(text[i]);
    parser->out_n(&c, 1);
  }
}

template <char16_t (*Convert)(char16_t)>
void PrintConvertedFirst(scf_parser_i* parser) {
  if (!parser->check_args(2, 2)) return;
  // An empty word has no first character: going on would print its terminator and then read past
  // it.
  if (parser->arg_len(1) == 0) return;
  const char16_t* text = parser->arg(1);
  if (text == nullptr) return;
  const char16_t first = Convert(text[0]);
  parser->out_n(&first, 1);
  // The rest follows unchanged: "word" prints "W", then "ord".
  parser->out(text + 1);
}

}  // namespace

void ScfExitKey::run(scf_parser_i* parser) {
  int32_t code = 0;
  if (parser->check_args(1, 2) && parser->arg_count() > 1) {
    // Keeps the low 32 bits: 4294967295 becomes -1 and 4294967296 becomes 0.
    code = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(Number(parser, 1))));
  }
  parser->set_exit(code);
}

void ScfOutKey::run(scf_parser_i* parser) {
  SendJoined(parser, [parser](const char16_t* text) { parser->out(text); });
}

void ScfErrKey::run(scf_parser_i* parser) {
  SendJoined(parser, [parser](const char16_t* text) { parser->err(text); });
}

void ScfParseKey::run(scf_parser_i* parser) {
  if (!parser->check_args(2, 2)) return;
  parser->parse(parser->arg_data(1), parser->arg_len(1));
}

void ScfSetKey::run(scf_parser_i* parser) {
  if (!parser->check_args(2, 3)) return;
  if (parser->arg_count() == 3) {
    parser->set_var_n(parser->arg_data(1), parser->arg_len(1), parser->arg_data(2),
                      parser->arg_len(2));
  } else {
    // Without a value word the variable gets a text of length zero.
    parser->set_var_n(parser->arg_data(1), parser->arg_len(1), u"", 0);
  }
}

void ScfGetKey::run(scf_parser_i* parser) {
  if (!parser->check_args(2, 2)) return;
  const char16_t* value = nullptr;
  size_t length = 0;
  // An unknown variable prints nothing. The value is only borrowed, so it is not freed here.
  if (Imp(parser)->get_var_n(parser->arg_data(1), parser->arg_len(1), &value, &length)) {
    parser->out_n(value, length);
  }
}

void ScfIfKey::run(scf_parser_i* parser) {
  if (!parser->check_args(3, kScfNoMaximum)) return;
  // When the condition holds, the words after the body are not looked at, so a wrong "else" there
  // goes unreported.
  if (Number(parser, 1) != 0) {
    parser->parse(parser->arg_data(2), parser->arg_len(2));
    return;
  }
  const size_t count = parser->arg_count();
  // Three words and a false condition: there is no other branch, so nothing happens.
  if (count < 4) return;
  // Letter case does not matter: "ELSE" is accepted too.
  if (wtext_cmp_ascii_i_n(parser->arg_data(3), parser->arg_len(3), u"else", 4) != 0) {
    parser->err_format(u"ERROR SCF: Expecting \"else\" but found \"%s\".\n", parser->arg(3));
    parser->set_exit(-1);
    return;
  }
  if (count == 4) {
    parser->err(u"ERROR SCF: Missing else body.\n");
    parser->set_exit(-1);
    return;
  }
  if (count == 5) {
    parser->parse(parser->arg_data(4), parser->arg_len(4));
    return;
  }
  // "else" followed by a command of its own, usually another "if".
  Imp(parser)->next_command = 4;
}

void ScfWhileKey::run(scf_parser_i* parser) {
  if (!parser->check_args(3, 3)) return;
  ScfParserImp* imp = Imp(parser);
  for (;;) {
    ScfWord condition{};
    // The condition is a script, run anew on every pass with its output captured instead of
    // printed; this is how a change made by the body can end the loop.
    imp->parse_captured(parser->arg_data(1), parser->arg_len(1), &condition);
    // The text is in `buffer` when that is set and in `view` otherwise. It must be read before
    // `free_word` releases it.
    const int64_t value = wtext_to_number(
        condition.buffer != nullptr ? condition.buffer : condition.view, condition.length);
    ScfParserImp::free_word(&condition);
    // An exit raised in the body ends the loop: the next condition run produces no text.
    if (value == 0) break;
    parser->parse(parser->arg_data(2), parser->arg_len(2));
  }
}

void ScfNotKey::run(scf_parser_i* parser) {
  if (!parser->check_args(2, 2)) return;
  PrintFlag(parser, Number(parser, 1) == 0);
}

void ScfLenKey::run(scf_parser_i* parser) {
  if (!parser->check_args(2, 2)) return;
  char16_t digits[24];
  // The length counts UTF-16 units, so a character outside the basic plane counts as 2. Printed as
  // unsigned.
  wtext_from_int(digits, 24, static_cast<int64_t>(parser->arg_len(1)), false);
  parser->out(digits);
}

void ScfCmpKey::run(scf_parser_i* parser) {
  if (!parser->check_args(3, 3)) return;
  PrintOrder(parser, wtext_cmp_n(parser->arg_data(1), parser->arg_len(1), parser->arg_data(2),
                                 parser->arg_len(2)));
}

void ScfAsciiCmpiKey::run(scf_parser_i* parser) {
  if (!parser->check_args(3, 3)) return;
  PrintOrder(parser, wtext_cmp_ascii_i_n(parser->arg_data(1), parser->arg_len(1),
                                         parser->arg_data(2), parser->arg_len(2)));
}

void ScfGlobKey::run(scf_parser_i* parser) {
  if (!parser->check_args(3, 3)) return;
  PrintFlag(parser, wtext_glob(parser->arg_data(1), parser->arg_len(1), parser->arg_data(2),
                               parser->arg_len(2)));
}

void ScfAsciiGlobiKey::run(scf_parser_i* parser) {
  if (!parser->check_args(3, 3)) return;
  PrintFlag(parser, wtext_glob_ascii_i(parser->arg_data(1), parser->arg_len(1), parser->arg_data(2),
                                       parser->arg_len(2)));
}

void ScfAsciiUpperKey::run(scf_parser_i* parser) {
  PrintConverted<AsciiUpper>(parser);
}
void ScfAsciiLowerKey::run(scf_parser_i* parser) {
  PrintConverted<AsciiLower>(parser);
}
void ScfAsciiUpper1Key::run(scf_parser_i* parser) {
  PrintConvertedFirst<AsciiUpper>(parser);
}
void ScfAsciiLower1Key::run(scf_parser_i* parser) {
  PrintConvertedFirst<AsciiLower>(parser);
}

void ScfBoolKey::run(scf_parser_i* parser) {
  if (!parser->check_args(3, 3)) return;
  // Both words are turned into numbers before `test` runs, so "&&" and "||" do not skip their
  // second operand.
  PrintFlag(parser, test(Number(parser, 1), Number(parser, 2)));
}

void ScfEvalKey::run(scf_parser_i* parser) {
  if (!parser->check_args(3, 3)) return;
  PrintSigned(parser, eval(Number(parser, 1), Number(parser, 2)));
}

bool ScfEqKey::test(int64_t u, int64_t v) const {
  return u == v;
}
bool ScfNeqKey::test(int64_t u, int64_t v) const {
  return u != v;
}
bool ScfGtKey::test(int64_t u, int64_t v) const {
  return u > v;
}
bool ScfGteKey::test(int64_t u, int64_t v) const {
  return u >= v;
}
bool ScfLtKey::test(int64_t u, int64_t v) const {
  return u < v;
}
bool ScfLteKey::test(int64_t u, int64_t v) const {
  return u <= v;
}
bool ScfAndKey::test(int64_t u, int64_t v) const {
  // Logical, not bitwise: 2 and 4 give true although they share no bit.
  return u != 0 && v != 0;
}
bool ScfOrKey::test(int64_t u, int64_t v) const {
  return u != 0 || v != 0;
}

int64_t ScfAddKey::eval(int64_t u, int64_t v) const {
  // Computed unsigned, where overflow is defined and wraps around: 9223372036854775807 + 1 gives
  // -9223372036854775808. Subtraction and multiplication below do the same.
  return static_cast<int64_t>(static_cast<uint64_t>(u) + static_cast<uint64_t>(v));
}
int64_t ScfSubKey::eval(int64_t u, int64_t v) const {
  return static_cast<int64_t>(static_cast<uint64_t>(u) - static_cast<uint64_t>(v));
}
int64_t ScfMulKey::eval(int64_t u, int64_t v) const {
  return static_cast<int64_t>(static_cast<uint64_t>(u) * static_cast<uint64_t>(v));
}
int64_t ScfDivKey::eval(int64_t u, int64_t v) const {
  // Division by zero gives 0 instead of stopping the process.
  if (v == 0) return 0;
  // The most negative value has no positive counterpart, so dividing it by -1 would overflow.
  // Negating it unsigned returns the same value; 5 becomes -5 as usual.
  if (v == -1) return static_cast<int64_t>(0 - static_cast<uint64_t>(u));
  return u / v;
}
int64_t ScfModKey::eval(int64_t u, int64_t v) const {
  // The remainder for -1 is 0 anyway, but the most negative value would overflow in `%`. Otherwise
  // the sign follows the dividend: -7 % 3 is -1.
  if (v == 0 || v == -1) return 0;
  return u % v;
}

namespace {

// One object per key for the whole program; the `run` methods here keep their working state in
// locals and in the parser.
ScfExitKey g_exit_key;
ScfOutKey g_out_key;
ScfErrKey g_err_key;
ScfParseKey g_parse_key;
ScfSetKey g_set_key;
ScfGetKey g_get_key;
ScfIfKey g_if_key;
ScfWhileKey g_while_key;
ScfNotKey g_not_key;
ScfLenKey g_len_key;
ScfCmpKey g_cmp_key;
ScfAsciiCmpiKey g_ascii_cmpi_key;
ScfGlobKey g_glob_key;
ScfAsciiGlobiKey g_ascii_globi_key;
ScfAsciiUpperKey g_ascii_upper_key;
ScfAsciiLowerKey g_ascii_lower_key;
ScfAsciiUpper1Key g_ascii_upper1_key;
ScfAsciiLower1Key g_ascii_lower1_key;
ScfEqKey g_eq_key;
ScfNeqKey g_neq_key;
ScfGtKey g_gt_key;
ScfGteKey g_gte_key;
ScfLtKey g_lt_key;
ScfLteKey g_lte_key;
ScfAddKey g_add_key;
ScfSubKey g_sub_key;
ScfMulKey g_mul_key;
ScfDivKey g_div_key;
ScfModKey g_mod_key;
ScfAndKey g_and_key;
ScfOrKey g_or_key;

// Names and keys need not match one to one: "!=" and "<>" lead to the same object.
const ScfBuiltinKey kBuiltinKeys[] = {
    {u"exit", &g_exit_key},
    {u"out", &g_out_key},
    {u"err", &g_err_key},
    {u"parse", &g_parse_key},
    {u"set", &g_set_key},
    {u"get", &g_get_key},
    {u"if", &g_if_key},
    {u"while", &g_while_key},
    {u"!", &g_not_key},
    {u"len", &g_len_key},
    {u"cmp", &g_cmp_key},
    {u"asciicmpi", &g_ascii_cmpi_key},
    {u"glob", &g_glob_key},
    {u"asciiglobi", &g_ascii_globi_key},
    {u"asciiupper", &g_ascii_upper_key},
    {u"asciilower", &g_ascii_lower_key},
    {u"asciiupper1", &g_ascii_upper1_key},
    {u"asciilower1", &g_ascii_lower1_key},
    {u"=", &g_eq_key},
    {u"!=", &g_neq_key},
    {u"<>", &g_neq_key},
    {u">", &g_gt_key},
    {u">=", &g_gte_key},
    {u"<", &g_lt_key},
    {u"<=", &g_lte_key},
    {u"+", &g_add_key},
    {u"-", &g_sub_key},
    {u"*", &g_mul_key},
    {u"/", &g_div_key},
    {u"%", &g_mod_key},
    {u"&&", &g_and_key},
    {u"||", &g_or_key},
};

}  // namespace

// The count comes from the array's size, so a new row needs no other change here. The table is
// static and the caller must not free it; `count` must not be null.
const ScfBuiltinKey* ScfBuiltinKeys(size_t* count) {
  *count = sizeof(kBuiltinKeys) / sizeof(kBuiltinKeys[0]);
  return kBuiltinKeys;
}
