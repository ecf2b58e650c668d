#pragma once
// Builds ZIP and tar.gz packages in memory for tests, entry by entry, names taken verbatim (so
// that hostile names such as "../evil" can be written).

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_archives {

struct Entry {
  std::string name;
  std::string content;       // file content, or the target of a link
  unsigned type = AE_IFREG;  // AE_IFREG, AE_IFDIR or AE_IFLNK
  unsigned mode = 0644;
  std::string hardlink;      // tar only: a hard link to this earlier entry
};

inline Entry file(std::string name, std::string content, unsigned mode = 0644) {
  return {std::move(name), std::move(content), AE_IFREG, mode, {}};
}
inline Entry dir(std::string name) { return {std::move(name), {}, AE_IFDIR, 0755, {}}; }
inline Entry link(std::string name, std::string target) { return {std::move(name), std::move(target), AE_IFLNK, 0777, {}}; }

enum class Kind { Zip, TarGz };

/// `store`: ZIP entries uncompressed, so that a test can corrupt their bytes in place.
inline std::vector<std::uint8_t> build(Kind kind, const std::vector<Entry>& entries, bool store = false) {
  std::vector<std::uint8_t> out(16 * 1024 * 1024);
  size_t used = 0;
  archive* a = archive_write_new();
  if (kind == Kind::Zip) {
    archive_write_set_format_zip(a);
    if (store) archive_write_set_options(a, "zip:compression=store");
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  if (archive_write_open_memory(a, out.data(), out.size(), &used) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a));
  for (const auto& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_filetype(ae, e.type);
    archive_entry_set_perm(ae, e.mode);
    archive_entry_set_mtime(ae, 1700000000, 0);
    if (!e.hardlink.empty()) archive_entry_set_hardlink(ae, e.hardlink.c_str());
    if (e.type == AE_IFLNK) archive_entry_set_symlink(ae, e.content.c_str());
    const bool data = e.type == AE_IFREG && e.hardlink.empty();
    archive_entry_set_size(ae, data ? static_cast<la_int64_t>(e.content.size()) : 0);
    if (archive_write_header(a, ae) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    if (data && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

}  // namespace test_archives
