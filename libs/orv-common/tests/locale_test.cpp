/*
 * Checks how the interface language is chosen from a locale code, from the environment and from a
 * configured value. The environment tests change variables of the whole process and put them back
 * through a guard. The system locale is detected once and then kept, so the tests compare with its
 * value at run time instead of a fixed language.
 */
#include "orv_common/locale.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "orv_common/config.hpp"
#include "test_support.hpp"

using orv_common::UiLocale;
using orv_test::EnvGuard;
namespace loc = orv_common::locale;

TEST(LocaleFromCode, OnlyAZhLanguagePartIsChinese) {
  // The language part must be exactly "zh", in upper or lower case, and ends at '_', '-', '@' or
  // the end of the code. "zho" is thus another language, and the leading space in " zh_CN" makes
  // its part " zh".
  const std::pair<const char*, UiLocale> cases[] = {
      {"zh_CN.UTF-8", UiLocale::ZhCn}, {"zh_TW.Big5", UiLocale::ZhCn}, {"zh-Hans", UiLocale::ZhCn},
      {"ZH", UiLocale::ZhCn},          {"zh@pinyin", UiLocale::ZhCn},  {"Zh_cn", UiLocale::ZhCn},
      {"zh", UiLocale::ZhCn},          {"zho", UiLocale::En},          {"en_US.UTF-8", UiLocale::En},
      {"C", UiLocale::En},             {"POSIX", UiLocale::En},        {"", UiLocale::En},
      {" zh_CN", UiLocale::En},        {"z", UiLocale::En},            {"C.UTF-8", UiLocale::En},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(loc::locale_from_code(code), want) << '"' << code << '"';
}

struct EnvCase {
  const char* what;
  // nullopt unsets the variable, while an empty string leaves it set but blank.
  std::optional<std::string> lc_all, lc_messages, lang;
  UiLocale want;
};

TEST(DetectSystemLocale, FirstVariableThatCountsDecides) {
  using std::nullopt;
  // A blank or undecodable value passes the decision on to the next variable, but any other value
  // ends the search. " zh_CN" is not blank, so it decides, and its untrimmed space makes it
  // English.
  const EnvCase cases[] = {
      {"nothing set", nullopt, nullopt, nullopt, UiLocale::En},
      {"LANG only", nullopt, nullopt, "zh_CN.UTF-8", UiLocale::ZhCn},
      {"empty LC_ALL is passed over", "", nullopt, "zh_CN.UTF-8", UiLocale::ZhCn},
      {"blank LC_ALL is passed over", " \t", nullopt, "zh_CN.UTF-8", UiLocale::ZhCn},
      {"ideographic space is blank", "\u3000", nullopt, "zh_CN.UTF-8", UiLocale::ZhCn},
      {"undecodable LC_ALL is passed over", "zh\xff", "en_GB", nullopt, UiLocale::En},
      {"LC_ALL wins", "en_US.UTF-8", "zh_CN", "zh_CN", UiLocale::En},
      {"LC_MESSAGES before LANG", nullopt, "zh_CN", "en_US", UiLocale::ZhCn},
      {"blank LC_MESSAGES", nullopt, "  ", "zh_TW", UiLocale::ZhCn},
      {"value is not trimmed", nullopt, nullopt, " zh_CN", UiLocale::En},
      {"all blank", "", " ", "", UiLocale::En},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All three variables are set or cleared for each case, so settings of the machine running the
    // test cannot reach the result.
    EnvGuard env{{"LC_ALL", c.lc_all}, {"LC_MESSAGES", c.lc_messages}, {"LANG", c.lang}};
    EXPECT_EQ(loc::detect_system_locale(), c.want);
  }
}

TEST(SystemLocale, IsDetectedOnceForTheProcess) {
  const UiLocale first = loc::system_locale();
  // The opposite of the kept value, so that a second detection would show up as a change.
  const UiLocale other = first == UiLocale::En ? UiLocale::ZhCn : UiLocale::En;
  EnvGuard env{{"LC_ALL", std::nullopt},
               {"LC_MESSAGES", std::nullopt},
               {"LANG", other == UiLocale::ZhCn ? "zh_CN.UTF-8" : "en_US.UTF-8"}};
  EXPECT_EQ(loc::detect_system_locale(), other);
  EXPECT_EQ(loc::system_locale(), first);
}

TEST(NormalizeLocale, OnlyTheExactCodesAreTaken) {
  // Near misses such as "zh-cn" and "zh_CN" count as unknown and give the system locale, which
  // depends on the machine and so is asked for here.
  const UiLocale sys = loc::system_locale();
  const std::pair<const char*, UiLocale> cases[] = {
      {"en", UiLocale::En}, {"zh-CN", UiLocale::ZhCn}, {"zh-cn", sys}, {"zh_CN", sys},
      {"EN", sys},          {" en", sys},              {"system", sys}, {"", sys},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(orv_common::config::normalize_locale(code), want) << code;
}

TEST(LocaleCodes, NamesAndCodesOfBothLanguages) {
  EXPECT_EQ(loc::code(UiLocale::En), "en");
  EXPECT_EQ(loc::code(UiLocale::ZhCn), "zh-CN");
  EXPECT_EQ(loc::language_display_name(UiLocale::En), "English");
  EXPECT_EQ(loc::language_display_name(UiLocale::ZhCn), "中文");
}
