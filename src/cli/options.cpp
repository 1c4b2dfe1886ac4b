/*
 * Sorts a command's arguments into operands and option-value pairs by looking names and letters up
 * in the command's table, and prints that same table as help. The parsed pairs hold pointers to
 * Option entries, and later queries compare those pointers, so the table must outlive the
 * Arguments object. Help is built in: it needs no table entry and ends the parsing. Values stay
 * plain text until ReadThreadsOption or ParseSize checks and converts them.
 */
#include "cli/options.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "image/ciso_reader.h"

namespace cli {

namespace {

const Option kHelpOption = {"help", 'h', nullptr, "shows this help", false, nullptr};

const Option* ByName(OptionTable table, const std::string& name) {
  // The table is searched before the built-in help, here and in ByLetter, so a command that
  // declares its own "help" or 'h' gets that option instead.
  for (size_t i = 0; i < table.count; ++i) {
    if (name == table.options[i].name) return &table.options[i];
  }
  return name == kHelpOption.name ? &kHelpOption : nullptr;
}

const Option* ByLetter(OptionTable table, char letter) {
  for (size_t i = 0; i < table.count; ++i) {
    if (table.options[i].letter == letter) return &table.options[i];
  }
  return letter == kHelpOption.letter ? &kHelpOption : nullptr;
}

// True when every letter after the dash names a flag (an option without a value).
bool AllFlags(OptionTable table, const std::string& arg) {
  for (size_t k = 1; k < arg.size(); ++k) {
    const Option* o = ByLetter(table, arg[k]);
    // One letter that takes a value rejects the whole argument, so "-o5" is not read as -o with
    // the value 5 but ends as an unknown option.
    if (o == nullptr || o->value != nullptr) return false;
  }
  return true;
}

// "-o, --output DIR", "    --verify" or "    --patch OFFSET:FILE..." (given more than once).
std::string Spelling(const Option& o) {
  // The four spaces are as wide as "-o, ", which keeps the long names in one column.
  std::string s = o.letter != 0 ? std::string("-") + o.letter + ", " : std::string("    ");
  s += std::string("--") + o.name;
  if (o.value != nullptr) s += std::string(" ") + o.value;
  if (o.repeated) s += "...";
  return s;
}

}  // namespace

const Option* Arguments::Declared(const char* name) const {
  const Option* o = ByName(table_, name);
  // Asking for an option the table lacks is a fault of the command, never of its user.
  if (o == nullptr) std::abort();
  return o;
}

bool Arguments::Has(const char* name) const {
  const Option* o = Declared(name);
  for (const auto& g : given_) {
    if (g.first == o) return true;
  }
  return false;
}

bool Arguments::Get(const char* name, std::string* value) const {
  const Option* o = Declared(name);
  // Searching backwards makes the last one win: "--threads 2 --threads 4" gives 4. If the option
  // was not given, value is left untouched.
  for (auto it = given_.rbegin(); it != given_.rend(); ++it) {
    if (it->first == o) {
      *value = it->second;
      return true;
    }
  }
  return false;
}

std::vector<std::string> Arguments::Values(const char* name) const {
  const Option* o = Declared(name);
  std::vector<std::string> values;
  for (const auto& g : given_) {
    if (g.first == o) values.push_back(g.second);
  }
  return values;
}

ParseOutcome ParseArguments(OptionTable table, const std::vector<std::string>& args, Arguments* out,
                            std::string* error) {
  *out = Arguments(table);
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An empty argument and a lone "-" are operands too, as is everything after "--".
    if (optionsEnded || a.size() < 2 || a[0] != '-') {
      out->AddOperand(a);
      continue;
    }
    if (a == "--") {
      optionsEnded = true;
      continue;
    }
    std::string spelled = a;  // the option as written, without any "=value"
    std::string value;
    bool inlineValue = false;
    const Option* o = nullptr;
    if (a[1] == '-') {
      // Splits at the first '=', so the value may contain more of them. "--lang=" gives an empty
      // value but still counts as inline, so the next argument is not consumed.
      const size_t eq = a.find('=');
      if (eq != std::string::npos) {
        spelled = a.substr(0, eq);
        value = a.substr(eq + 1);
        inlineValue = true;
      }
      o = ByName(table, spelled.substr(2));
    } else if (a.size() == 2) {
      o = ByLetter(table, a[1]);
    } else if (AllFlags(table, a)) {
      // "-lR": several flags in one argument.
      for (size_t k = 1; k < a.size(); ++k) {
        const Option* flag = ByLetter(table, a[k]);
        if (flag == &kHelpOption) return ParseOutcome::kHelp;
        out->Add(flag, std::string());
      }
      continue;
    }
    if (o == nullptr) {
      *error = "unknown option '" + spelled + "'";
      return ParseOutcome::kUsageError;
    }
    // Tested before the value checks, so even "--help=x" shows the help, and mistakes later in the
    // line go unreported.
    if (o == &kHelpOption) return ParseOutcome::kHelp;
    if (o->value == nullptr) {
      if (inlineValue) {
        *error = "option '" + spelled + "' takes no value";
        return ParseOutcome::kUsageError;
      }
    } else if (!inlineValue) {
      if (i + 1 >= args.size()) {
        *error =
            "'" + spelled + "' needs " +
            (o->missing != nullptr ? std::string(o->missing) : "a value: " + std::string(o->value));
        return ParseOutcome::kUsageError;
      }
      // The next argument is taken whatever it looks like: "--lang --json" sets lang to "--json".
      // The increment keeps the loop from parsing it again.
      value = args[++i];
    }
    out->Add(o, value);
  }
  return ParseOutcome::kRun;
}

// The range in the help text is typed out, while ReadThreadsOption checks against kCisoMaxThreads;
// change the two together.
const Option kThreadsOption = {
    "threads", 0,
    "N",       "workers that decode blocks ahead, 1-64 (default: one per processor)",
    false,     "a number of threads"};

bool ReadThreadsOption(const Arguments& args, uint32_t* threads, std::string* error) {
  *threads = 0;
  std::string v;
  // Without the option, threads stays 0 and the call succeeds. An explicit 0 is refused below, so
  // 0 always means "not given".
  if (!args.Get(kThreadsOption.name, &v)) return true;
  uint64_t n = 0;
  // Three digits at most keep n below 1000, so it cannot overflow; "0008" is refused for its
  // length.
  bool digits = !v.empty() && v.size() <= 3;
  for (char c : v) {
    if (c < '0' || c > '9') digits = false;
    if (digits) n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (!digits || n < 1 || n > kCisoMaxThreads) {
    *error = "--threads takes a whole number from 1 to " + std::to_string(kCisoMaxThreads) +
             ", not '" + v + "'";
    return false;
  }
  *threads = static_cast<uint32_t>(n);
  return true;
}

std::string OptionHelp(OptionTable table) {
  // The help line is printed as well, so its width counts. As width is the maximum over all
  // printed spellings, the padding below cannot go negative.
  size_t width = Spelling(kHelpOption).size();
  for (size_t i = 0; i < table.count; ++i) {
    width = std::max(width, Spelling(table.options[i]).size());
  }
  std::string text = "Options:\n";
  auto line = [&](const Option& o) {
    const std::string s = Spelling(o);
    text += "  " + s + std::string(width - s.size() + 2, ' ') + o.help + "\n";
  };
  for (size_t i = 0; i < table.count; ++i) line(table.options[i]);
  line(kHelpOption);
  return text;
}

const char kSizeForms[] = "a size such as 4096, 64K, 20M, 20MB, 20MiB or 1.5G";

// Strips the unit, reads the whole part and then an optional fraction, and scales both by the
// unit's shift. Writes value only on success.
bool ParseSize(const std::string& text, uint64_t* value) {
  static const struct {
    char letter;
    unsigned shift;
  } kUnits[] = {{'K', 10}, {'M', 20}, {'G', 30}, {'T', 40}};
  std::string number = text;
  unsigned shift = 0;
  // The unit: a letter, then nothing, "B" or "iB", in any case.
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
  for (const auto& unit : kUnits) {
    for (const char* tail : {"", "B", "IB"}) {
      const std::string suffix = std::string(1, unit.letter) + tail;
      // At least one character must remain before the unit, so a bare "K" is not stripped and
      // fails later for want of digits.
      if (number.size() <= suffix.size()) continue;
      bool same = true;
      for (size_t i = 0; i < suffix.size(); ++i) {
        same = same && upper(number[number.size() - suffix.size() + i]) == suffix[i];
      }
      if (same) {
        number.resize(number.size() - suffix.size());
        shift = unit.shift;
        break;
      }
    }
    if (shift != 0) break;
  }
  // In a hex number the final B is a digit: "0x1B" is 27, not 1 byte.
  if (shift == 0 && number.size() > 1 && upper(number.back()) == 'B' && number[1] != 'x' &&
      number[1] != 'X') {
    number.pop_back();  // "512B": bytes
  }
  uint64_t whole = 0;
  size_t i = 0;
  const bool hex = number.size() > 2 && number[0] == '0' && (number[1] == 'x' || number[1] == 'X');
  if (hex) i = 2;
  const unsigned base = hex ? 16 : 10;
  const size_t digitsStart = i;
  for (; i < number.size(); ++i) {
    const char c = upper(number[i]);
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (hex && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      break;
    }
    // Tests before multiplying that whole * base + d still fits in 64 bits.
    if (whole > (UINT64_MAX - d) / base) return false;
    whole = whole * base + d;
  }
  if (i == digitsStart) return false;
  // The fraction, in decimal only: its digits as a numerator over a power of ten.
  uint64_t numerator = 0, denominator = 1;
  if (!hex && i < number.size() && number[i] == '.') {
    ++i;
    const size_t fractionStart = i;
    for (; i < number.size() && number[i] >= '0' && number[i] <= '9'; ++i) {
      if (denominator <= UINT64_MAX / 20) {  // later digits cannot matter any more
        numerator = numerator * 10 + static_cast<unsigned>(number[i] - '0');
        denominator *= 10;
      }
    }
    if (i == fractionStart) return false;
  }
  // Whatever is left over, such as a space or an unknown unit, makes the text invalid.
  if (i != number.size()) return false;
  if (whole > (UINT64_MAX >> shift)) return false;
  // floor(numerator * 2^shift / denominator) by long division, one bit at a time, so that
  // nothing overflows.
  uint64_t scaled = 0, remainder = numerator;
  // The remainder stays below the denominator, which is at most 10^18, so doubling it fits. For
  // "1.5K" the first step turns 5/10 into scaled 1 with remainder 0, and nine more doublings give
  // 512, so the result is 1024 + 512 = 1536. Without a unit the loop does not run and the fraction
  // is dropped: "1.5" is 1.
  for (unsigned bit = 0; bit < shift; ++bit) {
    remainder *= 2;
    scaled *= 2;
    if (remainder >= denominator) {
      remainder -= denominator;
      scaled += 1;
    }
  }
  const uint64_t bytes = whole << shift;
  if (bytes > UINT64_MAX - scaled) return false;
  *value = bytes + scaled;
  return true;
}

}  // namespace cli
