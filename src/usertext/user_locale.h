// The user's language and regional settings: the portable rules (usertext/user_locale.cpp) and
// the queries of the platform (user_locale_win32.cpp, user_locale_posix.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

// The Windows three-letter language code for a POSIX locale name such as "de_DE.UTF-8" or
// "pt_BR@euro" (language_TERRITORY, then an optional codeset and modifier), or null for a name
// outside the common pairs.
const char16_t* UtLanguageCodeForLocale(const char* name);

// The "locale_neg_format" template for a negative-number mode (0 "(%1)", 2 "S %1", 3 "%1S",
// 4 "%1 S", with S the sign). False for mode 1 and unknown modes, which keep the default.
bool UtNegativeTemplate(uint32_t mode, char16_t sign, char16_t* out, size_t capacity);

// ---- Platform queries -------------------------------------------------------------------------

// The user's language code as a heap text (released with free()), or null when the system does
// not say. Windows: the registry value "sLanguage"; POSIX: the environment's locale, mapped.
char16_t* UtQueryLanguageCode();

// The value of an environment variable as it is now, as a heap text (free()), or null.
char16_t* UtQueryEnvironment(const char16_t* name);

// Regional settings of the user's default locale, each into a buffer of `capacity` units
// (terminated). False when the query fails.
enum class UtLocaleItem { kNegativeSign, kThousandsSeparator, kGrouping, kDecimal, kTimeSeparator };
bool UtQueryLocaleText(UtLocaleItem item, char16_t* buffer, size_t capacity);
// The negative-number mode (0 to 4 as above). False when the query fails.
bool UtQueryNegativeMode(uint32_t* mode);
