// Outside input as an SCF script (UTF-8, as the user-text resource carries it), run in a fresh
// parser with the built-in keys and one key that walks the parser interface with the words it is
// given.
//
// SCF has unbounded loops ("while") and recursion through procedures, so a script of a few bytes
// can run forever or double a variable until memory is gone. The parser's own limits bound every
// run here: a budget of dispatched commands (every loop iteration and every procedure call
// dispatches at least one) and of characters gathered into words, captures and variables. Its
// fixed nesting bound keeps recursion off the end of the stack. Within those limits each input
// runs in well under a second.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/text_codec.h"
#include "base/text_util.h"
#include "scf/scf_parser.h"

namespace {

constexpr size_t kMaxInput = 4096;
constexpr ScfLimits kLimits{20000, 1u << 20};

void Check(bool ok) {
  if (!ok) std::abort();
}

// Reads every text the parser hands over, so that a text left unterminated shows.
class Host : public scf_parser_output_i {
 public:
  void output(const char16_t* text) override { total += wtext_len(text); }
  void error(const char16_t* text) override { total += wtext_len(text); }
  size_t total = 0;
};

// "probe WORDS...": every accessor of the running command, and the variable interface.
class ProbeKey : public scf_key_i {
 public:
  void run(scf_parser_i* p) override {
    const size_t count = p->arg_count();
    for (size_t i = 0; i <= count; ++i) {
      const char16_t* data = p->arg_data(i);
      const size_t length = p->arg_len(i);
      const char16_t* text = p->arg(i);
      Check((data == nullptr) == (i == count));
      if (text != nullptr) Check(wtext_len(text) == length);
    }
    if (count >= 2) {
      const char16_t* value = p->get_var(p->arg(1));
      if (value != nullptr) p->out_n(value, wtext_len(value));
      p->out_format(u"[%s|%i]", p->arg(1), static_cast<int>(count));
    }
    if (count >= 3) p->set_var_n(p->arg_data(1), p->arg_len(1), p->arg_data(2), p->arg_len(2));
  }
};

ProbeKey g_probe;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const char* bytes = reinterpret_cast<const char*>(data);
  const size_t units = utf8_to_utf16(nullptr, 0, bytes, size);
  char16_t* script = wtext_buffer_heap(units + 1);
  if (script == nullptr) return 0;
  utf8_to_utf16(script, units + 1, bytes, size);

  Host host;
  scf_parser_i* parser = ScfParserCreateLimited(&host, kLimits);
  if (parser != nullptr) {
    parser->set_var(u"langid", u"ENU");
    parser->add_key(u"probe", &g_probe);
    parser->parse_scope(script, units);
    int32_t code = 0;
    Check(!parser->get_exit(&code) && code == 0);
    parser->release();
  }
  std::free(script);
  return 0;
}
