#include "cli/cli_text.h"

#include "base/text_codec.h"

namespace cli {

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

enum class Escape { kJson, kC };

// The text in double quotes with quotes, backslashes and control characters escaped: the JSON way
// (\u00XX) or the C way (\xXX, DEL included).
std::string EscapedString(const std::string& s, Escape style) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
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

}  // namespace cli
