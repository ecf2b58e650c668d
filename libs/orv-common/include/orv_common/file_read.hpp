#pragma once
// Bounded reads of small files that other people or programs put in our folders: a FIFO, a
// folder or a device under a file's name must neither block nor throw.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orv_common::files {

enum class ReadFailure {
  Missing,     ///< no such file
  NotRegular,  ///< a folder, FIFO, device or socket
  TooLarge,    ///< more than the caller's bound
  Io,          ///< open or read failed otherwise
};

struct ReadError {
  ReadFailure kind;
  int err;           ///< errno for Missing and Io; EISDIR, EINVAL or EFBIG otherwise
  std::string text;  ///< the system's text ("Is a directory", "not a regular file", …)
};

/// The whole content of the regular file at `path`, opened without blocking; fails when it
/// holds more than `max_bytes`.
std::expected<std::string, ReadError> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

/// Whether a TOML document nests its tables no deeper than `max_parts`: dotted keys, table
/// headers and inline tables all count, together. The TOML reader recurses once per part, so a
/// document past a few dozen is refused before it is parsed. Strings and comments are skipped.
bool toml_depth_within(std::string_view document, std::size_t max_parts);

/// The bound callers pass to `toml_depth_within`: far above any real file.
inline constexpr std::size_t kMaxTomlDepth = 32;

/// A TOML reader's error where it happened, in the session's language; `description` is the
/// reader's own text, as it gives it.
std::string toml_error_text(std::string_view description, std::uint32_t line, std::uint32_t column);

}  // namespace orv_common::files
