#include "extract/names.h"

#include "base/text_util.h"

namespace Extract {

namespace {

// The characters Windows keeps out of a name, besides the control characters.
bool IsReservedCharacter(char16_t c) {
  switch (c) {
    case u'<':
    case u'>':
    case u':':
    case u'"':
    case u'/':
    case u'\\':
    case u'|':
    case u'?':
    case u'*': return true;
    default: return false;
  }
}

bool IsDeviceDigit(char16_t c) {
  // Windows takes the superscript digits one to three for device numbers too.
  return (c >= u'0' && c <= u'9') || c == u'\u00B9' || c == u'\u00B2' || c == u'\u00B3';
}

// The stem (the name up to its first dot, trailing spaces dropped) is a device name.
bool IsDeviceName(const char16_t* name, size_t length) {
  size_t stem = 0;
  while (stem < length && name[stem] != u'.') ++stem;
  while (stem > 0 && name[stem - 1] == u' ') --stem;
  static const char16_t* const kPlain[] = {u"CON", u"PRN", u"AUX", u"NUL"};
  if (stem == 3) {
    for (const char16_t* device : kPlain) {
      if (wtext_cmp_ascii_i_n(name, 3, device, 3) == 0) return true;
    }
    return false;
  }
  if (stem == 4 && IsDeviceDigit(name[3])) {
    return wtext_cmp_ascii_i_n(name, 3, u"COM", 3) == 0 ||
           wtext_cmp_ascii_i_n(name, 3, u"LPT", 3) == 0;
  }
  // The console's own two, which open the console whatever follows their dot.
  if (stem == 6) return wtext_cmp_ascii_i_n(name, 6, u"CONIN$", 6) == 0;
  if (stem == 7) return wtext_cmp_ascii_i_n(name, 7, u"CONOUT$", 7) == 0;
  return false;
}

}  // namespace

bool IsSafeEntryName(const char16_t* name, size_t length) {
  if (name == nullptr || length == 0) return false;
  for (size_t i = 0; i < length; ++i) {
    const char16_t c = name[i];
    if (c < 0x20 || c == 0x7F || IsReservedCharacter(c)) return false;
  }
  // Also refuses "." and "..": Windows drops trailing dots and spaces, so "x." and "x " would
  // land on "x".
  const char16_t last = name[length - 1];
  if (last == u'.' || last == u' ') return false;
  return !IsDeviceName(name, length);
}

bool IsEntryNameAllowed(const char16_t* name, size_t length, NameRule rule) {
  if (HostNameRule() != kNamesHost || rule != kNamesHost) return IsSafeEntryName(name, length);
  if (name == nullptr || length == 0) return false;
  for (size_t i = 0; i < length; ++i) {
    // The path layer takes '\\' for a separator on every platform, so "..\\x" would leave too.
    if (name[i] == 0 || name[i] == u'/' || name[i] == u'\\') return false;
  }
  if (name[0] == u'.' && (length == 1 || (length == 2 && name[1] == u'.'))) return false;
  return true;
}

}  // namespace Extract
