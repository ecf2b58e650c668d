#pragma once
// The process's language for one scope: the update library's texts follow it.

#include <string>
#include <string_view>

#include "orv_common/i18n.hpp"

namespace test_support {

struct LocaleScope {
  std::string old = i18n::locale();
  explicit LocaleScope(std::string_view code) { i18n::set_locale(code); }
  ~LocaleScope() { i18n::set_locale(old); }
  LocaleScope(const LocaleScope&) = delete;
  LocaleScope& operator=(const LocaleScope&) = delete;
};

}  // namespace test_support
