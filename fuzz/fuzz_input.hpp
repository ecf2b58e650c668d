#pragma once
// The fuzzers' reader of their input: numbers taken from the front, zeros once it runs out.

#include <cstddef>
#include <cstdint>

#include "orv_common/i18n.hpp"

namespace fuzz {

struct Input {
  const std::uint8_t* p;
  std::size_t n;
  bool more() const { return n != 0; }
  std::uint8_t u8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | u8() << 8); }
  std::uint32_t u32() { return u16() | static_cast<std::uint32_t>(u16()) << 16; }
};

/// The texts the checks compare with are the English ones.
inline void english() {
  static const bool once = [] {
    i18n::set_locale("en");
    return true;
  }();
  (void)once;
}

}  // namespace fuzz
