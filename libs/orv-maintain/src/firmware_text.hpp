#pragma once
// Small text helpers shared by the package reader and the remote fetch.

#include <spdlog/spdlog.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace orv_maintain::firmware::detail {

/// The path in double quotes, with quotes, backslashes and control characters escaped.
std::string quote(const std::filesystem::path& path);
bool is_utf8(std::string_view text);
/// Unicode white space removed at both ends.
std::string_view trim(std::string_view text);
/// Digits in `radix` with an optional leading '+'; the error is the reason.
std::expected<std::uint32_t, std::string> parse_u32(std::string_view digits, int radix);
/// "0x"/"0X" followed by hexadecimal digits, else decimal digits (no blanks).
std::expected<std::uint32_t, std::string> parse_prefixed_u32(std::string_view text);

/// The logger registered under `target` when the program set one up, else the default logger.
std::shared_ptr<spdlog::logger> logger(const std::string& target);

}  // namespace orv_maintain::firmware::detail
