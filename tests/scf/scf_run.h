// Runs SCF scripts for the tests and reports what the host saw, in UTF-8 for readable failures.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "base/text_codec.h"
#include "scf/scf_parser.h"

namespace scftest {

inline std::u16string U16(const std::string& s) {
  std::u16string out(utf8_to_utf16(nullptr, 0, s.data(), s.size()), u'\0');
  utf8_to_utf16(&out[0], out.size() + 1, s.data(), s.size());
  return out;
}

inline std::string U8(const std::u16string& s) {
  std::string out(utf16_to_utf8(nullptr, 0, s.data(), s.size()), '\0');
  utf16_to_utf8(&out[0], out.size() + 1, s.data(), s.size());
  return out;
}

// Records every call of the host interface.
class RecordingHost : public scf_parser_output_i {
 public:
  void output(const char16_t* text) override {
    out += U8(text);
    outputs.push_back(U8(text));
  }
  void error(const char16_t* text) override {
    err += U8(text);
    ++errors;
  }

  std::string out;
  std::vector<std::string> outputs;
  std::string err;
  int errors = 0;
};

struct Outcome {
  std::string out;
  std::string err;
  int code;
};

// Runs the script as a top-level scope of a fresh parser.
inline Outcome RunScript(const std::string& script, const ScfLimits* limits = nullptr) {
  RecordingHost host;
  scf_parser_i* parser =
      limits != nullptr ? ScfParserCreateLimited(&host, *limits) : ScfParserCreate(&host);
  const std::u16string text = U16(script);
  const int code = parser->parse_scope(text.data(), text.size());
  parser->release();
  return Outcome{host.out, host.err, code};
}

// One row of a script table: the script, what the host receives as output and as errors, and
// the exit code of the top-level scope.
struct ScriptCase {
  const char* script;
  const char* out;
  const char* err;
  int code;
};

inline void PrintTo(const ScriptCase& c, std::ostream* os) {
  *os << '"' << c.script << '"';
}

inline void ExpectCase(const ScriptCase& c) {
  const Outcome got = RunScript(c.script);
  EXPECT_EQ(got.out, c.out) << "script: " << c.script;
  EXPECT_EQ(got.err, c.err) << "script: " << c.script;
  EXPECT_EQ(got.code, c.code) << "script: " << c.script;
}

}  // namespace scftest
