#pragma once
// The window icon: 256 x 256 RGBA pixels drawn at compile time and compiled in.

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr std::size_t kWindowIconSide = 256;
inline constexpr std::size_t kWindowIconBytes = kWindowIconSide * kWindowIconSide * 4;

/// The icon's pixels, row by row, R G B A.
std::span<const std::uint8_t, kWindowIconBytes> window_icon_rgba();
