#pragma once
// A chain of context messages, outermost first, shown joined with ": ".
// The maintenance tool carries its process exit code inside the chain.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv_common {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  /// Adds an outer context message: Error("eof").context("reading info") shows "reading info: eof".
  Error& context(std::string outer) & {
    chain_.insert(chain_.begin(), std::move(outer));
    return *this;
  }
  Error&& context(std::string outer) && { return std::move(context(std::move(outer))); }

  Error& with_exit_code(int code) & {
    exit_code_ = code;
    return *this;
  }
  Error&& with_exit_code(int code) && { return std::move(with_exit_code(code)); }

  /// The whole chain joined with ": ".
  std::string to_string() const;
  /// The innermost (root-cause) message, or "" for an empty error.
  std::string_view root() const { return chain_.empty() ? std::string_view{} : chain_.back(); }
  const std::vector<std::string>& chain() const { return chain_; }
  std::optional<int> exit_code() const { return exit_code_; }

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> chain_;
  std::optional<int> exit_code_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

/// Shorthand for returning an error: `return orv_common::fail("bad header");`
inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace orv_common
