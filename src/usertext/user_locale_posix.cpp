// POSIX stand-ins for the user's language and regional settings: the locale that the environment
// names (LC_ALL, LC_MESSAGES / LC_NUMERIC / LC_TIME, LANG), read through the C library's locale
// data without touching the process's own locale.
#include <langinfo.h>
#include <locale.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <initializer_list>

#include "base/text_codec.h"
#include "base/text_util.h"
#include "usertext/user_locale.h"

namespace {

const char* FirstSet(const char* a, const char* b, const char* c) {
  for (const char* name : {a, b, c}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != 0) return value;
  }
  return nullptr;
}

char16_t* HeapCopy(const char16_t* text) {
  return wtext_dup_heap(text, kUntilNul);
}

// The user's locale as the environment names it; null when the C library cannot load it.
class UserLocale {
 public:
  UserLocale() : locale_(newlocale(LC_ALL_MASK, "", static_cast<locale_t>(0))) {}
  ~UserLocale() {
    if (locale_ != static_cast<locale_t>(0)) freelocale(locale_);
  }
  UserLocale(const UserLocale&) = delete;
  UserLocale& operator=(const UserLocale&) = delete;
  locale_t get() const { return locale_; }

 private:
  locale_t locale_;
};

// Makes the user's locale the calling thread's locale while it lives, so that localeconv and the
// multibyte conversions read it.
class ThreadLocale {
 public:
  explicit ThreadLocale(locale_t locale) : saved_(uselocale(locale)) {}
  ~ThreadLocale() { uselocale(saved_); }
  ThreadLocale(const ThreadLocale&) = delete;
  ThreadLocale& operator=(const ThreadLocale&) = delete;

 private:
  locale_t saved_;
};

// Converts a text of the thread locale's multibyte encoding to UTF-16. False for an empty text,
// which the stand-in treats as "the locale does not say".
bool ToUtf16(const char* text, char16_t* buffer, size_t capacity) {
  if (text == nullptr || text[0] == 0 || capacity == 0) return false;
  std::mbstate_t state{};
  size_t pos = 0;
  size_t length = std::strlen(text);
  while (length > 0) {
    wchar_t wc = 0;
    size_t used = std::mbrtowc(&wc, text, length, &state);
    if (used == 0) break;
    uint32_t cp = static_cast<uint32_t>(wc);
    if (used == static_cast<size_t>(-1) || used == static_cast<size_t>(-2)) {
      cp = 0xFFFD;
      used = 1;
      state = std::mbstate_t{};
    }
    const size_t before = pos;
    utf16_put(buffer, capacity - 1, &pos, cp);
    if (pos > capacity - 1) {
      pos = before;
      break;
    }
    text += used;
    length -= used;
  }
  buffer[pos] = 0;
  return pos != 0;
}

// The C library's grouping bytes in the Windows notation: "3;0" for groups of three repeated,
// "3" for a single group of three, "3;2;0" for three then twos.
bool GroupingText(const char* grouping, char16_t* buffer, size_t capacity) {
  if (grouping == nullptr || grouping[0] == 0 || grouping[0] == CHAR_MAX) return false;
  char narrow[50];
  size_t pos = 0;
  bool repeats = true;
  for (const char* g = grouping; *g != 0 && pos + 8 < sizeof(narrow); ++g) {
    if (*g == CHAR_MAX) {
      repeats = false;
      break;
    }
    if (pos != 0) narrow[pos++] = ';';
    pos += static_cast<size_t>(
        std::snprintf(narrow + pos, sizeof(narrow) - pos, "%d", static_cast<unsigned char>(*g)));
  }
  if (repeats) {
    narrow[pos++] = ';';
    narrow[pos++] = '0';
  }
  narrow[pos] = 0;
  return ToUtf16(narrow, buffer, capacity);
}

// The time separator: the first character after the hour in the locale's time format.
bool TimeSeparator(const char* format, char16_t* buffer, size_t capacity) {
  if (format == nullptr) return false;
  for (const char* f = format; *f != 0; ++f) {
    if (f[0] != '%' || f[1] == 0) continue;
    const char conversion = f[1];
    if (conversion == 'T' || conversion == 'R') return ToUtf16(":", buffer, capacity);
    if (conversion == 'H' || conversion == 'I' || conversion == 'k' || conversion == 'l') {
      const char* s = f + 2;
      if (*s == 0 || *s == '%') return false;
      char one[8] = {};
      std::mbstate_t state{};
      const size_t n = std::mbrlen(s, std::strlen(s), &state);
      std::memcpy(one, s, n > 0 && n < 8 ? n : 1);
      return ToUtf16(one, buffer, capacity);
    }
    ++f;
  }
  return false;
}

}  // namespace

char16_t* UtQueryLanguageCode() {
  const char16_t* code = UtLanguageCodeForLocale(FirstSet("LC_ALL", "LC_MESSAGES", "LANG"));
  return HeapCopy(code != nullptr ? code : u"ENU");
}

char16_t* UtQueryEnvironment(const char16_t* name) {
  char narrow[256];
  if (utf16_to_utf8(narrow, sizeof(narrow), name, kUntilNul) >= sizeof(narrow)) return nullptr;
  const char* value = std::getenv(narrow);
  if (value == nullptr) return nullptr;
  const size_t units = utf8_to_utf16(nullptr, 0, value, kUntilNul);
  char16_t* copy = wtext_buffer_heap(units + 1);
  if (copy != nullptr) utf8_to_utf16(copy, units + 1, value, kUntilNul);
  return copy;
}

bool UtQueryLocaleText(UtLocaleItem item, char16_t* buffer, size_t capacity) {
  UserLocale user;
  if (user.get() == static_cast<locale_t>(0)) return false;
  ThreadLocale scope(user.get());
  const lconv* conv = localeconv();
  switch (item) {
    case UtLocaleItem::kNegativeSign: return ToUtf16(conv->negative_sign, buffer, capacity);
    case UtLocaleItem::kThousandsSeparator: return ToUtf16(conv->thousands_sep, buffer, capacity);
    case UtLocaleItem::kGrouping: return GroupingText(conv->grouping, buffer, capacity);
    case UtLocaleItem::kDecimal: return ToUtf16(conv->decimal_point, buffer, capacity);
    case UtLocaleItem::kTimeSeparator:
      return TimeSeparator(nl_langinfo_l(T_FMT, user.get()), buffer, capacity);
  }
  return false;
}

bool UtQueryNegativeMode(uint32_t* mode) {
  UserLocale user;
  if (user.get() == static_cast<locale_t>(0)) return false;
  ThreadLocale scope(user.get());
  // The C library describes negative amounts of money only; its sign position is the closest
  // answer to the question of how negative numbers look.
  switch (localeconv()->n_sign_posn) {
    case 0: *mode = 0; return true;  // (1.1)
    case 1:
    case 3: *mode = 1; return true;  // -1.1
    case 2:
    case 4: *mode = 3; return true;  // 1.1-
    default: return false;
  }
}
