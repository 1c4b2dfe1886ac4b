#include "cli/cli_text.h"

#include "base/text_codec.h"

namespace cli {

// The first call has no buffer and only yields the length. The second may use size() + 1 units,
// because the string keeps a terminator behind its characters.
std::u16string Wide(const std::string& s) {
  std::u16string out(utf8_to_utf16(nullptr, 0, s.data(), s.size()), u'\0');
  utf8_to_utf16(&out[0], out.size() + 1, s.data(), s.size());
  return out;
}

std::string Narrow(const char16_t* s) {
  if (s == nullptr) return std::string();
  std::string out(utf16_to_utf8(nullptr, 0, s, kUntilNul), '\0');
  utf16_to_utf8(&out[0], out.size() + 1, s, kUntilNul);
  return out;
}

namespace {

// Needs v below 100: 7 gives "07", but 100 would give ':' as its first character.
std::string Two(unsigned v) {
  return std::string(1, static_cast<char>('0' + v / 10)) + static_cast<char>('0' + v % 10);
}

enum class Escape { kJson, kC };

// The text in double quotes with quotes, backslashes and control characters escaped: the JSON way
// (\u00XX) or the C way (\xXX, DEL included).
std::string EscapedString(const std::string& s, Escape style) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || (style == Escape::kC && c == 0x7F)) {
          out += style == Escape::kJson ? "\\u00" : "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::string JsonString(const std::string& s) {
  return EscapedString(s, Escape::kJson);
}

std::string Quoted(const std::string& s) {
  return EscapedString(s, Escape::kC);
}

// A FILETIME as "YYYY-MM-DD HH:MM:SS" in UTC (separator 'T' and a 'Z' with the fraction of a
// second, when there is one, for JSON).
std::string FormatTime(uint64_t filetime, bool iso) {
  const uint64_t seconds = filetime / 10000000;
  const uint32_t fraction = static_cast<uint32_t>(filetime % 10000000);
  // Days since 1970-01-01 (negative before it), then the civil date of that day.
  const int64_t unixSeconds = static_cast<int64_t>(seconds) - 11644473600LL;
  // Rounds down, also before 1970: second -1 gives day -1 and second 86399 of it, where plain
  // division would give day 0 and second -1.
  int64_t days = unixSeconds >= 0 ? unixSeconds / 86400 : (unixSeconds - 86399) / 86400;
  const int64_t secondOfDay = unixSeconds - days * 86400;
  // Moves day 0 to 1 March of year 0, so that a leap day ends its year. 1970-01-01 becomes day
  // 719468: era 4, year 369 of it, day 306, mp 10, hence January 1.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t mp = (5 * dayOfYear + 2) / 153;
  const unsigned day = static_cast<unsigned>(dayOfYear - (153 * mp + 2) / 5 + 1);
  const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close a year that began in March, so they belong to the next calendar
  // year: 369 + 1600 + 1 = 1970.
  const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  std::string out = std::to_string(year) + "-" + Two(month) + "-" + Two(day) + (iso ? "T" : " ") +
                    Two(static_cast<unsigned>(secondOfDay / 3600)) + ":" +
                    Two(static_cast<unsigned>(secondOfDay / 60 % 60)) + ":" +
                    Two(static_cast<unsigned>(secondOfDay % 60));
  if (iso) {
    if (fraction != 0) {
      std::string digits = std::to_string(fraction);
      // Leading zeros keep the place value: 1234 ticks of 100 ns become ".0001234".
      out += "." + std::string(7 - digits.size(), '0') + digits;
    }
    out += "Z";
  }
  return out;
}

std::string JsonTime(uint64_t filetime) {
  return filetime == 0 ? std::string("null") : "\"" + FormatTime(filetime, true) + "\"";
}

}  // namespace cli
