/*
 * Translates locale names to three-letter language codes, builds the template for negative numbers
 * and copies the user's regional settings into the user-text table. UserLanguageCode settles on
 * one code and serves it from g_language from then on. UserTextApplyLocale replaces a stored text
 * only where a platform query succeeds, so the defaults must be registered before it runs.
 */
#include "usertext/user_locale.h"

#include <cstdlib>

#include "base/format.h"
#include "base/text_util.h"
#include "usertext/usertext.h"

namespace {

struct LocaleCode {
  const char* pair;  // language_TERRITORY
  const char16_t* code;
};

const LocaleCode kLocaleCodes[] = {
    {"en_US", u"ENU"}, {"en_GB", u"ENG"}, {"de_DE", u"DEU"}, {"fr_FR", u"FRA"}, {"es_ES", u"ESN"},
    {"it_IT", u"ITA"}, {"nl_NL", u"NLD"}, {"pt_BR", u"PTB"}, {"pt_PT", u"PTG"}, {"sv_SE", u"SVE"},
    {"da_DK", u"DAN"}, {"nb_NO", u"NOR"}, {"fi_FI", u"FIN"}, {"pl_PL", u"PLK"}, {"cs_CZ", u"CSY"},
    {"hu_HU", u"HUN"}, {"ru_RU", u"RUS"}, {"tr_TR", u"TRK"}, {"ja_JP", u"JPN"}, {"ko_KR", u"KOR"},
    {"zh_CN", u"CHS"}, {"zh_TW", u"CHT"},
};

const char16_t kDefaultLanguage[] = u"ENU";

char16_t* g_language = nullptr;

}  // namespace

const char16_t* UtLanguageCodeForLocale(const char* name) {
  if (name == nullptr) return nullptr;
  // Only the part before the codeset or modifier is compared: "de_DE.UTF-8" is cut to five
  // characters and gives "DEU", while "C" matches no pair.
  size_t length = 0;
  while (name[length] != 0 && name[length] != '.' && name[length] != '@') ++length;
  for (const LocaleCode& entry : kLocaleCodes) {
    if (text_cmp_ascii_i_n(name, length, entry.pair, kUntilNul) == 0) return entry.code;
  }
  return nullptr;
}

bool UtNegativeTemplate(uint32_t mode, char16_t sign, char16_t* out, size_t capacity) {
  const char16_t sign_text[2] = {sign, 0};
  const char16_t* format = nullptr;
  // The doubled percent comes out of the formatting as a single one, so mode 3 with '-' gives
  // "%1-".
  switch (mode) {
    case 0: format = u"(%%1)"; break;
    case 2: format = u"%s %%1"; break;
    case 3: format = u"%%1%s"; break;
    case 4: format = u"%%1 %s"; break;
    default: return false;
  }
  wtext_format(out, capacity, format, sign_text);
  return true;
}

const char16_t* UserLanguageCode() {
  char16_t* known = __atomic_load_n(&g_language, __ATOMIC_ACQUIRE);
  if (known != nullptr) return known;
  char16_t* queried = UtQueryLanguageCode();
  char16_t* mine = queried != nullptr ? queried : const_cast<char16_t*>(kDefaultLanguage);
  char16_t* expected = nullptr;
  // Threads may query at the same time. The first to publish wins; a loser frees its own copy and
  // returns the winner's, which the failed exchange left in `expected`. The published text is
  // never freed, as it may be the constant default.
  if (__atomic_compare_exchange_n(&g_language, &expected, mine, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE)) {
    return mine;
  }
  std::free(queried);
  return expected;
}

void UserTextApplyLocale() {
  char16_t buffer[50];
  char16_t sign = u'-';
  if (UtQueryLocaleText(UtLocaleItem::kNegativeSign, buffer, 50) && buffer[0] != 0) {
    sign = buffer[0];
  }
  uint32_t mode = 1;
  if (!UtQueryNegativeMode(&mode)) mode = 1;
  char16_t format[50];
  if (UtNegativeTemplate(mode, sign, format, 50)) UserTextSet(kUtLocaleNegFormat, format);

  // The separators are single characters.
  struct Item {
    UtLocaleItem item;
    const char16_t* key;
    bool first_only;
  };
  const Item items[] = {
      {UtLocaleItem::kThousandsSeparator, kUtLocaleThousSep, true},
      {UtLocaleItem::kGrouping, kUtLocaleThousGrouping, false},
      {UtLocaleItem::kDecimal, kUtLocaleDecimal, true},
      {UtLocaleItem::kTimeSeparator, kUtLocaleTimeSep, true},
  };
  for (const Item& item : items) {
    if (!UtQueryLocaleText(item.item, buffer, 50)) continue;
    // The grouping is exempt because a value such as "3;0" must stay whole.
    if (item.first_only && buffer[0] != 0) buffer[1] = 0;
    UserTextSet(item.key, buffer);
  }
}
