/*
 * Turns a release entry and its package into a staged folder under updates_dir. download_and_stage
 * fetches the bytes under a size cap and passes them to stage_release, which checks the digest,
 * empties the folder for that version, then writes an AppImage as a single file or unpacks a zip
 * or tar.gz and looks for the program in it. Unpacker handles entries one by one, sharing a
 * running total of unpacked bytes and a list of symbolic links that is resolved once all entries
 * exist. If a step fails after the folder was made, the folder is removed again.
 */
#include "orv_update/stage.hpp"

#include "orv_common/file_write.hpp"
#include "orv_common/i18n.hpp"
#include "sys_error.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

namespace orv_update::stage {

namespace fs = std::filesystem;
using orv_common::Error;
using orv_common::fail;
using orv_common::Result;

namespace {

using detail::sys_error;

std::string writing(const fs::path& out) { return tr("update.err.write_unpacked", {{"path", out.string()}}); }

// Extras that macOS tools put into archives. Counting them would make a package with one top
// folder look like one with several entries and stop the descent in locate_staged_app.
bool is_clutter(const fs::path& p) {
  const auto name = p.filename();
  return name == "__MACOSX" || name == ".DS_Store" || name == "._.DS_Store";
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view cut_query(std::string_view url) { return url.substr(0, url.find_first_of("?#")); }

// ---- unpacking ----

enum class Format { Zip, TarGz };

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Relative, inside-the-folder components of an entry name; none when it has a root or climbs out.
std::optional<std::vector<std::string>> safe_components(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    auto slash = name.find('/', start);
    auto part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Refused even where the path would stay inside, as in a/../b: with a link at a, the name
    // alone does not tell where it leads.
    if (part == "..") return std::nullopt;
    // a/./b//c gives a, b, c. An entry named ./ gives an empty list, which is not nullopt: it
    // stands for the root folder itself.
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

fs::path join(const fs::path& root, const std::vector<std::string>& parts, std::size_t count) {
  fs::path p = root;
  for (std::size_t i = 0; i < count; ++i) p /= parts[i];
  return p;
}

// Creates root/parts[0..count) one level at a time, refusing to pass through a symbolic link.
Result<void> make_dirs(const fs::path& root, const std::vector<std::string>& parts, std::size_t count) {
  fs::path cur = root;
  for (std::size_t i = 0; i < count; ++i) {
    // lstat does not follow links, so a link made by an earlier entry is seen as such at each
    // level; creating the whole path in one call would walk through it.
    cur /= parts[i];
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) {
      if (errno != ENOENT) return fail(sys_error(errno).context(tr("update.err.make_dir", {{"dir", cur.string()}})));
      // EEXIST is let through because the lstat after it judges whatever is there now.
      if (::mkdir(cur.c_str(), 0777) != 0 && errno != EEXIST)
        return fail(sys_error(errno).context(tr("update.err.make_dir", {{"dir", cur.string()}})));
      if (::lstat(cur.c_str(), &st) != 0)
        return fail(sys_error(errno).context(tr("update.err.make_dir", {{"dir", cur.string()}})));
    }
    if (S_ISLNK(st.st_mode)) return fail(tr("update.err.via_link_at", {{"path", cur.string()}}));
    if (!S_ISDIR(st.st_mode)) return fail(tr("update.err.not_dir", {{"path", cur.string()}}));
  }
  return {};
}

// A link target, resolved by name from the link's own folder, must not climb above the root.
bool link_stays_inside(const std::vector<std::string>& link_parts, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  std::vector<std::string_view> stack;
  // The last part is the link's own name and is left out. For bin/x, target ../lib/y pops bin and
  // ends at lib/y, while ../../y meets an empty stack and is refused.
  for (std::size_t i = 0; i + 1 < link_parts.size(); ++i) stack.emplace_back(link_parts[i]);
  std::size_t start = 0;
  while (start <= target.size()) {
    auto slash = target.find('/', start);
    auto part = target.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") {
      if (stack.empty()) return false;
      stack.pop_back();
    } else if (!part.empty() && part != ".") {
      stack.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

bool path_within(const fs::path& p, const fs::path& root) {
  auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  return r == root.end();
}

// Borrows the open archive from extract and carries the state that spans entries. written never
// exceeds limit, so limit - written cannot wrap; links is filled by entry and read by check_links
// after the last entry.
struct Unpacker {
  archive* a;
  fs::path root;
  Format format;
  std::uint64_t limit;  // most bytes all entries together may unpack to
  std::vector<fs::path> links;
  std::uint64_t written = 0;

  Error reader_error() const {
    const char* msg = archive_error_string(a);
    return Error(msg != nullptr ? msg : "archive error");
  }
  // Context for failures that are about the archive, not the disk.
  Error entry_error(Error e) const {
    return format == Format::Zip ? std::move(e).context(tr("update.err.zip_entry")) : std::move(e);
  }
  Error bad_name(std::string_view raw) const {
    return Error(tr("update.err.bad_path", {{"format", format == Format::Zip ? "zip" : "tar.gz"}, {"entry", std::string(raw)}}));
  }
  Error too_large(std::string_view raw) const {
    return Error(tr("update.err.unpack_too_large", {{"limit", std::to_string(limit)}, {"entry", std::string(raw)}}));
  }

  Result<void> write_file(archive_entry* e, const fs::path& out, std::string_view raw) {
    // A small archive can unpack to gigabytes: refuse what is declared too large, and stop an
    // entry whose data runs past the limit.
    if (archive_entry_size_is_set(e) && archive_entry_size(e) > 0 &&
        static_cast<std::uint64_t>(archive_entry_size(e)) > limit - written)
      return fail(too_large(raw));
    struct stat st {};
    // Looks at the last component, which make_dirs did not see, and gives a clear message.
    // O_NOFOLLOW below refuses a link at that place too.
    if (::lstat(out.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode))
        return fail(Error(tr("update.err.via_link")).context(writing(out)));
      if (S_ISDIR(st.st_mode))
        return fail(Error(tr("update.err.is_dir")).context(writing(out)));
    }
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return fail(sys_error(errno).context(writing(out)));
    std::array<char, 65536> buf;
    for (;;) {
      la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) {  // a bad CRC shows up only here
        Error err = entry_error(reader_error());
        ::close(fd);
        return fail(std::move(err));
      }
      // Tested before the block is written, so the files together do not pass limit, whatever size
      // the entry declared: with limit 100 and 60 written, a block of 50 is refused.
      if (static_cast<std::uint64_t>(n) > limit - written) {
        ::close(fd);
        return fail(too_large(raw));
      }
      written += static_cast<std::uint64_t>(n);
      for (la_ssize_t off = 0; off < n;) {
        ssize_t w = ::write(fd, buf.data() + off, static_cast<std::size_t>(n - off));
        if (w < 0) {
          Error err = sys_error(errno).context(writing(out));
          ::close(fd);
          return fail(std::move(err));
        }
        off += w;
      }
    }
    // Permission bits only: setuid, setgid and sticky never survive, nor does ownership.
    const mode_t perm = archive_entry_perm(e) & 0777;
    // fchmod is not subject to the umask, so the archive's bits apply as they are. A mode of 0 is
    // taken as not given and leaves the bits from open.
    if (perm != 0) ::fchmod(fd, perm);
    // Set after the last write, which would change the time again; UTIME_OMIT leaves the access
    // time alone.
    if (archive_entry_mtime_is_set(e)) {
      timespec times[2] = {{0, UTIME_OMIT}, {archive_entry_mtime(e), archive_entry_mtime_nsec(e)}};
      ::futimens(fd, times);
    }
    // Some file systems report a failed write only at close.
    if (::close(fd) != 0) return fail(sys_error(errno).context(writing(out)));
    return {};
  }

  // Routes one archive entry. The order of the tests matters: a hard link is known by its target
  // and not by its type, and only a folder entry may name the root itself. The folders above an
  // entry are made, and checked for links, before anything is created in them.
  Result<void> entry(archive_entry* e) {
    const char* raw_c = archive_entry_pathname_utf8(e);
    if (raw_c == nullptr) raw_c = archive_entry_pathname(e);
    const std::string raw = raw_c != nullptr ? raw_c : "";
    auto parts = safe_components(raw);
    if (!parts) return fail(bad_name(raw));
    const fs::path out = join(root, *parts, parts->size());
    const unsigned type = archive_entry_filetype(e);

    if (const char* hard = archive_entry_hardlink(e); hard != nullptr) {
      // A hard link target counts from the archive root, unlike a symbolic link's, which counts
      // from the link's folder.
      auto target = safe_components(hard);
      if (!target || target->empty()) return fail(bad_name(hard));
      if (parts->empty()) return fail(bad_name(raw));
      // Called for its check: no folder on the way to the target may be a symbolic link.
      if (auto r = make_dirs(root, *target, target->size() - 1); !r) return r;
      const fs::path from = join(root, *target, target->size());
      struct stat st {};
      // The target must already exist as a regular file, so the archive has to list it before its
      // links.
      if (::lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(bad_name(hard));
      if (auto r = make_dirs(root, *parts, parts->size() - 1); !r) return r;
      ::unlink(out.c_str());
      if (::link(from.c_str(), out.c_str()) != 0)
        return fail(sys_error(errno).context(writing(out)));
      return {};
    }
    // The folder's own mode is not applied; mkdir's 0777 less the umask stands.
    if (type == AE_IFDIR) return make_dirs(root, *parts, parts->size());
    if (parts->empty()) return fail(bad_name(raw));
    if (auto r = make_dirs(root, *parts, parts->size() - 1); !r) return r;
    if (type == AE_IFREG) return write_file(e, out, raw);
    if (type == AE_IFLNK) {
      const char* t = archive_entry_symlink_utf8(e);
      if (t == nullptr) t = archive_entry_symlink(e);
      const std::string target = t != nullptr ? t : "";
      if (!link_stays_inside(*parts, target))
        return fail(tr("update.err.link_outside", {{"link", raw + " -> " + target}}));
      struct stat st {};
      if (::lstat(out.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
          return fail(Error(tr("update.err.is_dir")).context(writing(out)));
        ::unlink(out.c_str());
      }
      if (::symlink(target.c_str(), out.c_str()) != 0)
        return fail(sys_error(errno).context(writing(out)));
      links.push_back(out);
      return {};
    }
    return fail(tr("update.err.entry_type", {{"entry", raw}}));
  }

  // Links checked one by one can still chain their way out; resolve each for real.
  Result<void> check_links() {
    std::error_code ec;
    // The root may itself be reached through a link, so it is resolved too; otherwise the
    // comparison would mix two spellings of one folder.
    const fs::path real_root = fs::canonical(root, ec);
    if (ec) return fail(sys_error(ec));
    // Example: a/b -> .. leads to the root and passes by name, as does c -> a/b/.., which looks
    // like a. Followed for real, c ends above the root, and canonical shows it.
    for (const auto& link : links) {
      if (!fs::exists(link, ec)) continue;  // dangling, and inside by name
      fs::path real = fs::canonical(link, ec);
      if (ec || !path_within(real, real_root))
        return fail(tr("update.err.link_outside", {{"link", link.lexically_relative(root).string()}}));
    }
    return {};
  }
};

Result<void> extract(std::span<const std::uint8_t> bytes, const fs::path& dir, Format format,
                     std::uint64_t max_unpacked) {
  // The archive reads from bytes without copying them, so they must stay in place until it is
  // freed. Only the chosen format is enabled, so content of another kind is not recognised.
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  if (format == Format::Zip) {
    // Seekable reading uses the central directory, which streaming cannot do for every method.
    archive_read_support_format_zip_seekable(a.get());
  } else {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  }
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    const char* msg = archive_error_string(a.get());
    Error e(msg != nullptr ? msg : "cannot open archive");
    return fail(format == Format::Zip ? std::move(e).context(tr("update.err.zip_corrupt")) : std::move(e));
  }
  Unpacker u{a.get(), dir, format, max_unpacked, {}};
  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return fail(u.entry_error(u.reader_error()));
    if (auto r = u.entry(e); !r) return r;
  }
  return u.check_links();
}

}  // namespace

std::uint64_t unpack_limit(const AppRelease& release, std::uint64_t package_bytes) {
  const std::uint64_t base = std::max<std::uint64_t>(release.size.value_or(0), package_bytes);
  // Divides before it multiplies: base * kUnpackFactor could overflow for a huge declared size, so
  // a base past the quotient goes straight to kMaxUnpacked. clamp then lifts small packages to
  // kMinUnpackLimit.
  const std::uint64_t scaled = base > kMaxUnpacked / kUnpackFactor ? kMaxUnpacked : base * kUnpackFactor;
  return std::clamp(scaled, kMinUnpackLimit, kMaxUnpacked);
}

std::uint64_t package_limit(const AppRelease& release) {
  // A size of 0 is treated like a missing one, not as a cap of 0 bytes.
  return release.size && *release.size > 0 ? *release.size : http::kDefaultMaxBody;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

Result<void> verify_sha256(std::span<const std::uint8_t> bytes, std::string_view expected) {
  const std::string actual = sha256_hex(bytes);
  const std::string_view want = manifest::trim(expected);
  // The expected text may have capitals or white space around it; only its letters are lowered, as
  // actual is already lowercase.
  if (want.size() != actual.size() || ascii_lower(want) != actual)
    return fail(tr("maint.err.sha_mismatch", {{"want", std::string(want)}, {"got", std::string(actual)}}));
  return {};
}

std::string staging_dir_name(std::string_view version) {
  version = manifest::trim(version);
  std::string out;
  for (std::size_t i = 0; i < version.size();) {
    const unsigned char c = static_cast<unsigned char>(version[i]);
    std::size_t len = 1;
    // The lead byte tells how many bytes a character takes, so one character becomes one
    // underscore: in 1.2+é the + and the é (C3 A9) give 1.2__. A slash is replaced too, which
    // keeps the result a single path component.
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    const bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
    out += keep ? static_cast<char>(c) : '_';
    i += std::min(len, version.size() - i);
  }
  // "." and ".." would name the update folder itself or its parent.
  if (out.empty() || out == "." || out == "..") return "unknown";
  return out;
}

std::optional<std::string> url_file_name(std::string_view url) {
  url = cut_query(url);
  auto slash = url.rfind('/');
  std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

Result<void> remove_tree(const Path& p) {
  struct stat st {};
  // lstat, so that a link at p is removed itself and not what it points to. A missing path counts
  // as done.
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(sys_error(errno));
  }
  std::error_code ec;
  if (S_ISDIR(st.st_mode)) fs::remove_all(p, ec);  // does not follow links inside
  else fs::remove(p, ec);
  if (ec) return fail(sys_error(ec));
  return {};
}

Result<void> extract_zip(std::span<const std::uint8_t> bytes, const Path& dir, std::uint64_t max_unpacked) {
  return extract(bytes, dir, Format::Zip, max_unpacked);
}

Result<void> extract_tar_gz(std::span<const std::uint8_t> bytes, const Path& dir, std::uint64_t max_unpacked) {
  auto r = extract(bytes, dir, Format::TarGz, max_unpacked);
  if (!r) return fail(std::move(r.error()).context(tr("update.err.tar_gz", {{"dir", dir.string()}})));
  return r;
}

Result<void> extract_package(std::span<const std::uint8_t> bytes, std::string_view url, const Path& dir,
                             std::uint64_t max_unpacked) {
  // The format is told by the address alone, not by the content; PKG.ZIP?dl=1 counts as zip once
  // the query is cut and the case lowered.
  const std::string u = ascii_lower(cut_query(url));
  if (u.ends_with(".zip")) return extract_zip(bytes, dir, max_unpacked);
  if (u.ends_with(".tar.gz") || u.ends_with(".tgz")) return extract_tar_gz(bytes, dir, max_unpacked);
  return fail(tr("update.err.package_format", {{"url", std::string(url)}}));
}

std::optional<Path> find_in_tree(const Path& dir, int depth, const std::function<bool(const Path&)>& test) {
  // depth counts levels: with 3, dir/a/b/c is still tested. It also ends the recursion where links
  // between folders form a loop.
  if (depth <= 0) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<Path> paths;
  for (const auto& entry : it) {
    if (!is_clutter(entry.path())) paths.push_back(entry.path());
  }
  // Directory order varies between file systems; sorting makes the choice repeatable. A level is
  // tested in full before its folders are entered, so a match there wins over matches below it.
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths)
    if (test(p)) return p;
  for (const auto& p : paths) {
    if (fs::is_directory(p, ec))
      if (auto hit = find_in_tree(p, depth - 1, test)) return hit;
  }
  return std::nullopt;
}

Result<LocatedApp> locate_staged_app(const Path& dir, PackageKind kind) {
  std::error_code ec;
  switch (kind) {
    case PackageKind::AppImage: return fail(tr("update.err.appimage_unpack"));
    case PackageKind::Installer: return fail(tr("update.err.installer_unpack"));
    case PackageKind::Bundle: {
      auto bundle = find_in_tree(dir, 3, [](const Path& p) {
        std::error_code e;
        return p.extension() == ".app" && fs::is_directory(p, e) && fs::is_directory(p / "Contents" / "MacOS", e);
      });
      if (!bundle) return fail(tr("update.err.no_bundle", {{"dir", dir.string()}}));
      Path exe = *bundle / "Contents" / "MacOS" / "orv-studio";
      if (!fs::is_regular_file(exe, ec)) return fail(tr("update.err.bundle_no_exe", {{"path", exe.string()}}));
      Path res = *bundle / "Contents" / "Resources" / "res";
      LocatedApp out{exe, std::nullopt, PackageKind::Bundle};
      if (fs::is_directory(res, ec)) out.res = res;
      return out;
    }
    case PackageKind::Portable:
    case PackageKind::Unknown: break;
  }
  Path cur = dir;
  // Steps through up to four folders that are the only entry at their level: orv/1.2/ holding
  // orv-studio and res is entered down to 1.2, where two entries end the walk.
  for (int i = 0; i < 4; ++i) {
    fs::directory_iterator it(cur, ec);
    if (ec) break;
    std::vector<Path> entries;
    for (const auto& entry : it)
      if (!is_clutter(entry.path())) entries.push_back(entry.path());
    if (entries.size() != 1 || !fs::is_directory(entries[0], ec)) break;
    cur = entries[0];
  }
  std::optional<Path> exe;
  // The search through subfolders is only the fallback, so a program at the top is not passed over
  // for one deeper down.
  if (fs::is_regular_file(cur / "orv-studio", ec)) exe = cur / "orv-studio";
  else if (fs::is_regular_file(cur / "orv-studio.exe", ec)) exe = cur / "orv-studio.exe";
  else exe = find_in_tree(cur, 3, [](const Path& p) {
    std::error_code e;
    return (p.filename() == "orv-studio" || p.filename() == "orv-studio.exe") && fs::is_regular_file(p, e);
  });
  if (!exe) return fail(tr("update.err.no_program", {{"dir", dir.string()}}));
  LocatedApp out{*exe, std::nullopt, PackageKind::Portable};
  if (fs::is_directory(exe->parent_path() / "res", ec)) out.res = exe->parent_path() / "res";
  return out;
}

Result<StagedRelease> stage_release(const AppRelease& release, std::span<const std::uint8_t> bytes,
                                    const Path& updates_dir) {
  const PackageKind kind = manifest::classify_kind(release.kind);
  if (kind == PackageKind::Unknown) return fail(tr("update.err.unknown_kind", {{"kind", release.kind}}));
  // Kind and digest are checked before the disk is touched, so a bad download leaves an earlier
  // staging of the same version in place.
  if (auto r = verify_sha256(bytes, release.sha256); !r) return std::unexpected(std::move(r.error()));

  const Path dir = updates_dir / staging_dir_name(release.version);
  // Files of an earlier attempt would otherwise mix with the new ones; versions that map to the
  // same folder name also replace each other here.
  if (auto r = remove_tree(dir); !r)
    return fail(std::move(r.error()).context(tr("update.err.old_staging", {{"dir", dir.string()}})));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(sys_error(ec).context(tr("update.err.staging_dir", {{"dir", dir.string()}})));

  // A lambda gathers the results, so that every failure inside it reaches the one cleanup below.
  auto staged = [&]() -> Result<StagedRelease> {
    if (kind == PackageKind::AppImage) {
      auto name = url_file_name(release.url).value_or("orv-studio.AppImage");
      // These would name the staging folder or its parent. A slash cannot occur, since
      // url_file_name cuts at the last one.
      if (name == "." || name == "..") name = "orv-studio.AppImage";
      const Path file = dir / name;
      const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      if (auto r = orv_common::files::replace_file(file, data, 0777); !r)
        return fail(std::move(r.error()).context(tr("update.err.appimage_write", {{"path", file.string()}})));
      struct stat st {};
      if (::stat(file.c_str(), &st) == 0) ::chmod(file.c_str(), (st.st_mode & 07777) | 0755);
      return StagedRelease{release.version, dir, file, std::nullopt, PackageKind::AppImage};
    }
    if (kind == PackageKind::Installer)
      return fail(tr("update.err.installer_manual", {{"url", release.url}}));
    if (auto r = extract_package(bytes, release.url, dir, unpack_limit(release, bytes.size())); !r)
      return std::unexpected(std::move(r.error()));
    auto located = locate_staged_app(dir, kind);
    if (!located) return std::unexpected(std::move(located.error()));
    // Archives made without Unix modes would install a program nobody can start.
    struct stat st {};
    // Among the permission bits this only adds: 0644 becomes 0755 and 0775 stays 0775.
    if (::stat(located->app.c_str(), &st) == 0) ::chmod(located->app.c_str(), (st.st_mode & 0777) | 0755);
    return StagedRelease{release.version, dir, located->app, located->res, located->kind};
  }();
  // The result is ignored so that the caller gets the error that caused the failure.
  if (!staged) (void)remove_tree(dir);
  return staged;
}

Result<StagedRelease> download_and_stage(const AppRelease& release, const Path& updates_dir,
                                         const http::ProgressFn& progress, const http::Options& options) {
  http::Options capped = options;
  // The lower of two caps applies: the caller's and the one package_limit derives from the
  // catalogue entry.
  capped.max_body = std::min(options.max_body, package_limit(release));
  auto bytes = http::http_get_with_progress(release.url, progress, capped);
  if (!bytes) return fail(std::move(bytes.error()).context(tr("update.err.download", {{"url", release.url}})));
  return stage_release(release, *bytes, updates_dir);
}

}  // namespace orv_update::stage
