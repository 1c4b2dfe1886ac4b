// The user's language from the registry and the regional settings from the user's default
// locale.
#include <cstdlib>
#include <cstring>

#include "base/text_util.h"
#include "base/win32_support.h"
#include "usertext/user_locale.h"

char16_t* UtQueryLanguageCode() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Control Panel\\International", 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS) {
    return nullptr;
  }
  wchar_t value[100] = {};
  DWORD type = 0;
  DWORD size = sizeof(value);
  const LSTATUS status =
      RegQueryValueExW(key, L"sLanguage", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  // A value too long for the array fails the query, so it gives null instead of a shortened code.
  if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return nullptr;
  // At most 99 characters, whether or not the stored value carries its terminator.
  size_t units = size / sizeof(wchar_t);
  if (units > 99) units = 99;
  return wtext_dup_heap(U(value), units);
}

char16_t* UtQueryEnvironment(const char16_t* name) {
  // Called without a buffer, the function returns the size including the terminator, but on
  // success it returns the length without it: "abc" gives 4 here and 3 below.
  const DWORD needed = GetEnvironmentVariableW(W(name), nullptr, 0);
  if (needed == 0) return nullptr;
  char16_t* value = wtext_buffer_heap(needed);
  if (value == nullptr) return nullptr;
  const DWORD got = GetEnvironmentVariableW(W(name), W(value), needed);
  // A result of `needed` or more means that the value grew between the two calls; 0 means that it
  // is gone or empty.
  if (got == 0 || got >= needed) {
    std::free(value);
    return nullptr;
  }
  return value;
}

bool UtQueryLocaleText(UtLocaleItem item, char16_t* buffer, size_t capacity) {
  LCTYPE type = 0;
  switch (item) {
    case UtLocaleItem::kNegativeSign: type = LOCALE_SNEGATIVESIGN; break;
    case UtLocaleItem::kThousandsSeparator: type = LOCALE_STHOUSAND; break;
    case UtLocaleItem::kGrouping: type = LOCALE_SGROUPING; break;
    case UtLocaleItem::kDecimal: type = LOCALE_SDECIMAL; break;
    case UtLocaleItem::kTimeSeparator: type = LOCALE_STIME; break;
  }
  // A capacity of 0 would turn the call into a size query that leaves the buffer unwritten, and
  // the upper bound keeps the cast to int positive.
  if (capacity == 0 || capacity > 0x7FFFFFFF) return false;
  const int got = GetLocaleInfoW(LOCALE_USER_DEFAULT, type, W(buffer), static_cast<int>(capacity));
  if (got <= 0) return false;
  buffer[static_cast<size_t>(got) < capacity ? static_cast<size_t>(got) : capacity - 1] = 0;
  return true;
}

bool UtQueryNegativeMode(uint32_t* mode) {
  DWORD value = 0;
  // With LOCALE_RETURN_NUMBER the call writes a DWORD instead of text, yet the size still counts
  // in wchar_t: 4 / 2 = 2.
  if (GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_INEGNUMBER | LOCALE_RETURN_NUMBER,
                     reinterpret_cast<LPWSTR>(&value), sizeof(value) / sizeof(wchar_t)) == 0) {
    return false;
  }
  *mode = value;
  return true;
}
