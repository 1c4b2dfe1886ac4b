// The built-in command set of SCF: output, variables, control flow, string tests and 64-bit
// integer arithmetic. Every parser made by ScfParserCreate carries these keys.
//
// Commands that compute a value print it, so that a script obtains the value as a word through a
// "${...}" substitution (if ${= $n 1} {...}). Numbers are read with wtext_to_number
// (base/format.h): yes/true/on/enable words give 1, no/false/off/disable words give 0, then decimal
// or 0x hexadecimal digits with an optional sign, wrapping in 64 bits; anything else, a missing
// word and an empty word give 0. Word counts include the command word and are checked with
// `check_args`.
//
// Each key is one process-wide object without state, shared by all parsers and never destroyed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "scf/scf_parser.h"

#define SCF_PLAIN_KEY(Name)                  \
  class Name final : public scf_key_i {      \
   public:                                   \
    constexpr Name() = default;              \
    void run(scf_parser_i* parser) override; \
  }

SCF_PLAIN_KEY(ScfExitKey);         // exit [code]: ends the scope with the code (0 without one)
SCF_PLAIN_KEY(ScfOutKey);          // out words...: the words joined with one space, printed
SCF_PLAIN_KEY(ScfErrKey);          // err words...: the same, sent as an error message
SCF_PLAIN_KEY(ScfParseKey);        // parse script: runs the script in the current scope
SCF_PLAIN_KEY(ScfSetKey);          // set name [value]
SCF_PLAIN_KEY(ScfGetKey);          // get name: prints the value
SCF_PLAIN_KEY(ScfIfKey);           // if cond body [else body | else command...]
SCF_PLAIN_KEY(ScfWhileKey);        // while condition-script body
SCF_PLAIN_KEY(ScfNotKey);          // ! value
SCF_PLAIN_KEY(ScfLenKey);          // len text: length in UTF-16 units
SCF_PLAIN_KEY(ScfCmpKey);          // cmp a b: -1, 0 or 1 by code points
SCF_PLAIN_KEY(ScfAsciiCmpiKey);    // asciicmpi a b: by units, ASCII case ignored
SCF_PLAIN_KEY(ScfGlobKey);         // glob pattern text: 1 or 0
SCF_PLAIN_KEY(ScfAsciiGlobiKey);   // asciiglobi pattern text: ASCII case ignored
SCF_PLAIN_KEY(ScfAsciiUpperKey);   // asciiupper text
SCF_PLAIN_KEY(ScfAsciiLowerKey);   // asciilower text
SCF_PLAIN_KEY(ScfAsciiUpper1Key);  // asciiupper1 text: first character only
SCF_PLAIN_KEY(ScfAsciiLower1Key);  // asciilower1 text: first character only

#undef SCF_PLAIN_KEY

// Comparison keys: exactly two operands, printed as 1 or 0.
class ScfBoolKey : public scf_key_i {
 public:
  void run(scf_parser_i* parser) override;
  virtual bool test(int64_t u, int64_t v) const = 0;

 protected:
  constexpr ScfBoolKey() = default;
  ~ScfBoolKey() = default;
};

// Arithmetic keys: exactly two operands, the result printed in signed decimal.
class ScfEvalKey : public scf_key_i {
 public:
  void run(scf_parser_i* parser) override;
  virtual int64_t eval(int64_t u, int64_t v) const = 0;

 protected:
  constexpr ScfEvalKey() = default;
  ~ScfEvalKey() = default;
};

#define SCF_DERIVED_KEY(Name, Base, Op, Type)     \
  class Name final : public Base {                \
   public:                                        \
    constexpr Name() = default;                   \
    Type Op(int64_t u, int64_t v) const override; \
  }

SCF_DERIVED_KEY(ScfEqKey, ScfBoolKey, test, bool);
SCF_DERIVED_KEY(ScfNeqKey, ScfBoolKey, test, bool);
SCF_DERIVED_KEY(ScfGtKey, ScfBoolKey, test, bool);
SCF_DERIVED_KEY(ScfGteKey, ScfBoolKey, test, bool);
SCF_DERIVED_KEY(ScfLtKey, ScfBoolKey, test, bool);
SCF_DERIVED_KEY(ScfLteKey, ScfBoolKey, test, bool);
SCF_DERIVED_KEY(ScfAndKey, ScfBoolKey, test, bool);
SCF_DERIVED_KEY(ScfOrKey, ScfBoolKey, test, bool);
SCF_DERIVED_KEY(ScfAddKey, ScfEvalKey, eval, int64_t);  // wraps around in 64 bits
SCF_DERIVED_KEY(ScfSubKey, ScfEvalKey, eval, int64_t);  // wraps around in 64 bits
SCF_DERIVED_KEY(ScfMulKey, ScfEvalKey, eval, int64_t);  // low 64 bits of the product
// Truncated toward zero. Division by 0 gives 0, and the most negative value divided by -1 gives
// the most negative value, so that no operand can stop the process.
SCF_DERIVED_KEY(ScfDivKey, ScfEvalKey, eval, int64_t);
// Remainder with the sign of u; 0 for a divisor of 0 and for the most negative value and -1.
SCF_DERIVED_KEY(ScfModKey, ScfEvalKey, eval, int64_t);

#undef SCF_DERIVED_KEY

// The built-in keys in registration order: exit, out, err, parse, set, get, if, while, !, len,
// cmp, asciicmpi, glob, asciiglobi, asciiupper, asciilower, asciiupper1, asciilower1, =, !=, <>
// (the same object as !=), >, >=, <, <=, +, -, *, /, %, &&, ||.
struct ScfBuiltinKey {
  const char16_t* name;
  scf_key_i* key;
};
const ScfBuiltinKey* ScfBuiltinKeys(size_t* count);
