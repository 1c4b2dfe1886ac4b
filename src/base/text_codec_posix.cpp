// The ANSI code page of a POSIX system is UTF-8: the conversions take their UTF-8 path, and these
// per-character primitives follow the same rules for any caller that uses them directly.
#include "base/text_codec.h"

bool ansi_code_page_is_utf8() {
  return true;
}

bool ansi_is_lead_byte(unsigned char byte) {
  return byte >= 0xC0 && byte < 0xF8;
}

uint32_t ansi_bytes_to_unit(const char* bytes, size_t count) {
  size_t pos = 0;
  uint32_t cp = utf8_next(bytes, count, &pos);
  if (pos != count || cp == kInvalidCodePoint || cp > 0xFFFF) return kInvalidCodePoint;
  return cp;
}

size_t ansi_bytes_from_unit(char16_t unit, char* out) {
  if (unit >= 0xD800 && unit <= 0xDFFF) return 0;
  size_t n = 0;
  utf8_put(out, 6, &n, unit);
  return n;
}
