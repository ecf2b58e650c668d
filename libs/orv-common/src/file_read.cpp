#include "orv_common/file_read.hpp"
#include "orv_common/file_write.hpp"
#include "orv_common/i18n.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace orv_common::files {

namespace {

// In the user's language, as the file writes say theirs.
std::string errno_text(int err) { return errno_message(err); }

std::unexpected<ReadError> failure(ReadFailure kind, int err, std::string text) {
  return std::unexpected(ReadError{kind, err, std::move(text)});
}

}  // namespace

std::expected<std::string, ReadError> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    return failure(err == ENOENT ? ReadFailure::Missing : ReadFailure::Io, err, errno_text(err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return failure(ReadFailure::Io, err, errno_text(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return failure(ReadFailure::NotRegular, EISDIR, errno_text(EISDIR));
    return failure(ReadFailure::NotRegular, EINVAL, tr("files.not_regular"));
  }
  std::string text;
  if (static_cast<std::uintmax_t>(st.st_size) <= max_bytes) text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return failure(ReadFailure::Io, err, errno_text(err));
    }
    if (n == 0) break;
    // The size may change under us: the bound applies to what is read, not to st_size.
    if (text.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      return failure(ReadFailure::TooLarge, EFBIG, tr("files.too_large", {{"max", std::to_string(max_bytes)}}));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::string toml_error_text(std::string_view description, std::uint32_t line, std::uint32_t column) {
  return tr("files.toml_error_at",
            {{"what", std::string(description)}, {"line", std::to_string(line)}, {"column", std::to_string(column)}});
}

bool toml_depth_within(std::string_view doc, std::size_t max_parts) {
  // A small scanner, not a parser: it follows where keys stand (line starts, headers, after "{"
  // and after "," inside an inline table) and skips strings and comments, so that dots inside
  // values never count.
  enum class Open : char { Array, Inline };
  struct Frame {
    Open kind;
    std::size_t depth;  // table depth inside this inline table
  };
  std::vector<Frame> stack;
  std::size_t header_depth = 0;
  const std::size_t n = doc.size();
  std::size_t i = 0;

  const auto skip_blank = [&] {
    while (i < n && (doc[i] == ' ' || doc[i] == '\t')) ++i;
  };
  // Skips a string starting at i (quote at doc[i]); multi-line forms included.
  const auto skip_string = [&] {
    const char q = doc[i];
    const bool multi = doc.substr(i, 3) == std::string_view(q == '"' ? "\"\"\"" : "'''");
    i += multi ? 3 : 1;
    while (i < n) {
      if (q == '"' && doc[i] == '\\') {
        i += 2;
        continue;
      }
      if (!multi && doc[i] == '\n') return;
      if (doc[i] == q && (!multi || doc.substr(i, 3) == std::string_view(q == '"' ? "\"\"\"" : "'''"))) {
        i += multi ? 3 : 1;
        // Up to two more quotes may close a multi-line string ("""a"""").
        while (multi && i < n && doc[i] == q) ++i;
        return;
      }
      ++i;
    }
  };
  // Reads a (dotted) key at i and gives its number of parts (0 when there is none).
  const auto key_parts = [&]() -> std::size_t {
    std::size_t parts = 0;
    for (;;) {
      skip_blank();
      if (i >= n) return parts;
      const char c = doc[i];
      if (c == '"' || c == '\'') {
        skip_string();
      } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
        while (i < n && ((doc[i] >= 'A' && doc[i] <= 'Z') || (doc[i] >= 'a' && doc[i] <= 'z') ||
                         (doc[i] >= '0' && doc[i] <= '9') || doc[i] == '_' || doc[i] == '-'))
          ++i;
      } else {
        return parts;
      }
      ++parts;
      skip_blank();
      if (i >= n || doc[i] != '.') return parts;
      ++i;
    }
  };
  const auto inline_depth = [&] { return stack.empty() ? header_depth : stack.back().depth; };

  bool expect_key = true;  // at a line start, or after "{" / "," in an inline table
  while (i < n) {
    if (expect_key) {
      expect_key = false;
      skip_blank();
      if (i < n && doc[i] == '[' && stack.empty()) {
        ++i;
        if (i < n && doc[i] == '[') ++i;
        header_depth = key_parts();
        if (header_depth > max_parts) return false;
        continue;
      }
      const std::size_t parts = key_parts();
      if (inline_depth() + parts > max_parts) return false;
      if (parts > 0) {
        skip_blank();
        if (i < n && doc[i] == '=') ++i;
        // A value that opens an inline table starts one level below the key.
        skip_blank();
        if (i < n && doc[i] == '{') {
          ++i;
          stack.push_back({Open::Inline, inline_depth() + parts});
          if (stack.size() > max_parts) return false;
          expect_key = true;
        }
      }
      continue;
    }
    const char c = doc[i];
    if (c == '"' || c == '\'') {
      skip_string();
    } else if (c == '#') {
      while (i < n && doc[i] != '\n') ++i;
    } else if (c == '\n') {
      ++i;
      if (stack.empty()) expect_key = true;
    } else if (c == '[') {
      ++i;
      stack.push_back({Open::Array, inline_depth() + 1});
      if (stack.size() > max_parts) return false;
    } else if (c == '{') {
      ++i;
      stack.push_back({Open::Inline, inline_depth() + 1});
      if (stack.size() > max_parts || stack.back().depth > max_parts) return false;
      expect_key = true;
    } else if (c == ']' || c == '}') {
      ++i;
      if (!stack.empty()) stack.pop_back();
    } else if (c == ',') {
      ++i;
      if (!stack.empty() && stack.back().kind == Open::Inline) expect_key = true;
    } else {
      ++i;
    }
  }
  return true;
}

}  // namespace orv_common::files
