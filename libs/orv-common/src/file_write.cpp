#include "orv_common/file_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "orv_common/i18n.hpp"

namespace orv_common::files {

namespace fs = std::filesystem;

namespace {

std::unexpected<Error> sys_fail(const std::string& what, int err) {
  return std::unexpected(Error(errno_message(err)).context(what));
}

// Closes a descriptor on every path that does not hand it on.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  /// Closes now and reports close's own failure (NFS reports a failed write only here).
  int close() {
    const int r = ::close(std::exchange(fd_, -1));
    return r == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// A name nobody can guess ahead: a planted file or link under it can only make the create fail.
std::string temp_name(const std::string& target_name) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937 rng{std::random_device{}()};
  return fmt::format(".{}.{}-{}-{:08x}.tmp", target_name, ::getpid(), counter.fetch_add(1), rng());
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

Result<int> replace(const fs::path& target, std::string_view bytes, mode_t new_file_mode, bool keep_open) {
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..")
    return fail(tr("files.not_a_file_name", {{"path", target.string()}}));
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  // Every step works inside this one folder, even if its path is moved meanwhile.
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) return sys_fail(tr("files.opening_folder", {{"path", dir.string()}}), errno);

  struct stat old {};
  const bool replaces_file =
      ::fstatat(dfd.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
  // Created with the final bits already (as far as the umask allows): a private file's content is
  // never readable by others, not even for a moment.
  const mode_t create_mode = replaces_file ? (old.st_mode & 0777) : (new_file_mode & 0777);

  std::string tmp;
  int fd = -1;
  int err = EEXIST;
  for (int attempt = 0; fd < 0 && err == EEXIST && attempt < 16; ++attempt) {
    tmp = temp_name(name);
    fd = ::openat(dfd.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode);
    if (fd < 0) err = errno;
  }
  if (fd < 0) return sys_fail(tr("files.creating_temp", {{"path", target.string()}}), err);
  Fd file(fd);
  // Failures name the file the caller asked for: the temporary name means nothing to a user.
  auto give_up = [&](const std::string& what, int e) {
    if (file.get() >= 0) file.close();
    ::unlinkat(dfd.get(), tmp.c_str(), 0);
    return sys_fail(what, e);
  };

  if (const int e = write_all(file.get(), bytes)) return give_up(tr("files.writing", {{"path", target.string()}}), e);
  if (replaces_file) {
    // Owner first: a change of owner clears the set-ID bits that fchmod then sets. Another owner
    // needs privileges; the group alone may still be ours to give.
    if (::fchown(file.get(), old.st_uid, old.st_gid) != 0) (void)::fchown(file.get(), static_cast<uid_t>(-1), old.st_gid);
    if (::fchmod(file.get(), old.st_mode & 07777) != 0)
      return give_up(tr("files.setting_mode", {{"path", target.string()}}), errno);
  }
  if (::fsync(file.get()) != 0) return give_up(tr("files.syncing", {{"path", target.string()}}), errno);
  if (!keep_open) {
    if (const int e = file.close()) return give_up(tr("files.closing", {{"path", target.string()}}), e);
  }
  if (::renameat(dfd.get(), tmp.c_str(), dfd.get(), name.c_str()) != 0)
    return give_up(tr("files.writing", {{"path", target.string()}}), errno);
  // The rename is only durable once the folder is; a file system that cannot sync folders says EINVAL.
  if (::fsync(dfd.get()) != 0 && errno != EINVAL)
    return sys_fail(tr("files.syncing_folder", {{"dir", dir.string()}, {"path", target.string()}}), errno);
  return keep_open ? file.release() : -1;
}

}  // namespace

std::string errno_message(int err) {
  switch (err) {
    case EACCES:
    case EPERM: return tr("files.errno.access");
    case ENOSPC: return tr("files.errno.no_space");
    case EROFS: return tr("files.errno.read_only");
    case ENOENT: return tr("files.errno.missing");
    case ENOTDIR: return tr("files.errno.not_dir");
    case EISDIR: return tr("files.errno.is_dir");
    case EDQUOT: return tr("files.errno.quota");
    case EEXIST: return tr("files.errno.exists");
    case EIO: return tr("files.errno.io");
    default:
      // The system's own text is English: other languages get the number.
      if (i18n::locale() == "en") return std::error_code(err, std::generic_category()).message();
      return tr("files.errno.other", {{"code", std::to_string(err)}});
  }
}

Result<void> replace_file(const fs::path& target, std::string_view bytes, mode_t new_file_mode) {
  auto r = replace(target, bytes, new_file_mode, false);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

Result<int> replace_file_keep_open(const fs::path& target, std::string_view bytes, mode_t new_file_mode) {
  return replace(target, bytes, new_file_mode, true);
}

}  // namespace orv_common::files
