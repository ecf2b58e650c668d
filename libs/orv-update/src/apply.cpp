/*
 * Replaces installed files with a staged release and keeps the records of that work. build_plan
 * turns a release into replace operations, write_plan stores them as JSON in the updates folder,
 * and the read functions bring them back under strict type checks. apply_ops then works through
 * the list: copy beside the target, set the old content aside as a backup, rename the copy into
 * place. If an operation fails, rollback_op takes the finished ones back in reverse order. After
 * success the backups stay on disk, so the caller has to delete them.
 */
#include "orv_update/apply.hpp"

#include "json_strict.hpp"
#include "log.hpp"
#include "orv_common/file_read.hpp"
#include "orv_common/file_write.hpp"
#include "orv_common/i18n.hpp"
#include "sys_error.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <limits>
#include <system_error>

namespace orv_update::apply {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using orv_common::Error;
using orv_common::fail;
using orv_common::Result;

namespace {

using detail::sys_error;

// The suffix joins the last name itself; operator/ would add a component and give `res/.old`
// instead of `res.old`.
Path append(const Path& p, const char* suffix) { return Path(p.native() + suffix); }

// Follows symlinks, so a dangling link counts as absent. A file system error also comes back as
// false instead of being thrown.
bool exists_following(const Path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

Result<void> make_parent(const Path& file, std::string_view message_key) {
  std::error_code ec;
  const Path dir = file.parent_path();
  // A bare file name has no parent to create; ec then stays clear and the call succeeds.
  if (!dir.empty()) fs::create_directories(dir, ec);
  if (ec) return fail(sys_error(ec).context(i18n::translate(message_key, {{"dir", dir.string()}})));
  return {};
}

// Content and permission bits (never setuid/setgid/sticky), flushed before the caller renames it.
Result<void> copy_regular_file(const Path& from, const Path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(sys_error(errno));
  struct stat st {};
  // Checks the open descriptor, not the name, so the file tested is the file copied even if the
  // name changes meanwhile.
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(in);
    return fail(sys_error(err));
  }
  // O_NOFOLLOW makes a symlink at the target an error instead of writing through it. The file
  // stays at 0600 until its content is complete.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return fail(sys_error(err));
  }
  std::array<char, 65536> buf;
  int err = 0;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) err = errno;
    if (n <= 0) break;
    // write() may take less than it was given: with 65536 bytes read and 40000 written, off
    // becomes 40000 and the next call gets the remaining 25536.
    for (ssize_t off = 0; off < n && err == 0;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<std::size_t>(n - off));
      if (w < 0) err = errno;
      else off += w;
    }
    if (err != 0) break;
  }
  // The mask turns 04755 into 0755. fchmod sets the bits regardless of the umask, which a mode
  // passed to open() would be subject to.
  if (err == 0 && ::fchmod(out, st.st_mode & 0777) != 0) err = errno;
  if (err == 0 && ::fsync(out) != 0) err = errno;
  ::close(in);
  // close() can report a late write error, so it counts as a failure too, unless an earlier error
  // is already held.
  if (::close(out) != 0 && err == 0) err = errno;
  if (err != 0) return fail(sys_error(err));
  return {};
}

// ---- JSON ----

std::string path_text(const Path& p) { return p.native(); }

// Counterpart of read_op: the key names and the two kind strings have to change in both places
// together.
ordered_json op_json(const FileOp& op) {
  ordered_json j;
  j["op"] = op.kind == FileOp::Kind::ReplaceFile ? "replace_file" : "replace_dir";
  j["src"] = path_text(op.src);
  j["dst"] = path_text(op.dst);
  j["backup"] = path_text(op.backup);
  return j;
}

// Returns a reference into obj, so obj must outlive it. These readers signal bad input by
// throwing, and parse_plan and read_last_apply call them inside a try block.
const nlohmann::json& member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw detail::ReadError(fmt::format("missing field `{}`", key));
  return *it;
}

std::string string_member(const nlohmann::json& obj, const char* key) {
  const auto& v = member(obj, key);
  if (!v.is_string()) throw detail::ReadError(fmt::format("invalid type for `{}`: expected a string", key));
  return v.get<std::string>();
}

FileOp read_op(const nlohmann::json& j) {
  if (!j.is_object()) throw detail::ReadError("invalid type: expected a file operation object");
  FileOp op;
  const std::string kind = string_member(j, "op");
  // An unknown kind is refused rather than given a default, because the kind decides how apply_ops
  // copies and swaps the target.
  if (kind == "replace_file") op.kind = FileOp::Kind::ReplaceFile;
  else if (kind == "replace_dir") op.kind = FileOp::Kind::ReplaceDir;
  else throw detail::ReadError(fmt::format("unknown variant `{}`, expected `replace_file` or `replace_dir`", kind));
  op.src = string_member(j, "src");
  op.dst = string_member(j, "dst");
  op.backup = string_member(j, "backup");
  return op;
}

ApplyPlan read_plan_json(const nlohmann::json& j) {
  if (!j.is_object()) throw detail::ReadError("invalid type: expected an apply plan object");
  ApplyPlan plan;
  plan.version = string_member(j, "version");
  const auto& pid = member(j, "parent_pid");
  // The type test comes first, so the conversion runs on an unsigned integer. -1 and 1.0 fail the
  // type test, and 4294967296 fails the range test because it would not fit the 32-bit field.
  if (!pid.is_number_unsigned() || pid.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
    throw detail::ReadError("invalid value for `parent_pid`: expected an integer from 0 to 4294967295");
  plan.parent_pid = static_cast<std::uint32_t>(pid.get<std::uint64_t>());
  const auto& ops = member(j, "ops");
  if (!ops.is_array()) throw detail::ReadError("invalid type for `ops`: expected an array");
  // Array order is kept: apply_ops runs the operations in this order and the helper compares them
  // by position.
  for (const auto& o : ops) plan.ops.push_back(read_op(o));
  plan.launch = string_member(j, "launch");
  plan.staged_dir = string_member(j, "staged_dir");
  plan.result_path = string_member(j, "result_path");
  return plan;
}

// Far above any plan or record this program writes.
constexpr std::size_t kMaxRecordBytes = 1u << 20;

// Regular files only, opened without blocking: a folder made the stream throw (an abort at every
// start) and a FIFO held the start-up.
Result<std::string> read_text(const Path& file) {
  auto text = orv_common::files::read_regular_file(file, kMaxRecordBytes);
  if (!text) return fail(Error(text.error().text));
  return std::move(*text);
}

// Whole seconds since the epoch, with the fraction dropped: 1999 ms gives `unix:1`. A clock set
// before 1970 gives `unix:0`.
std::string at_text(std::chrono::system_clock::time_point now) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return fmt::format("unix:{}", secs < 0 ? 0 : secs);
}

}  // namespace

// Depends on nothing but its arguments. The helper relies on that: it rebuilds the plan through
// this function and refuses a stored one whose operations differ, so a change to the paths or
// their order here also affects plans already on disk.
ApplyPlan build_plan(const stage::StagedRelease& staged, const install::InstallInfo& info, std::uint32_t parent_pid,
                     const Path& updates_dir) {
  using install::InstallLayout;
  // The installed name wins, so a program the user has renamed keeps its name after the update.
  // The staged name and the fixed one are fallbacks for a path without a file name.
  Path name = info.path.has_filename() ? info.path.filename()
              : staged.app.has_filename() ? staged.app.filename()
                                          : Path("orv-studio");
  ApplyPlan plan;
  plan.version = staged.version;
  plan.parent_pid = parent_pid;
  plan.staged_dir = staged.staged_dir;
  plan.result_path = last_apply_path(updates_dir);
  auto add = [&](FileOp::Kind kind, const Path& src, const Path& dst) {
    plan.ops.push_back({kind, src, dst, backup_path(dst)});
  };
  Path exe_dst;
  std::optional<Path> res_dst;
  switch (info.layout) {
    // An AppImage is one file, so res_dst stays empty and a staged res folder gets no operation.
    case InstallLayout::AppImage: exe_dst = info.path; break;
    case InstallLayout::Bundle:
      exe_dst = info.target / "Contents" / "MacOS" / name;
      res_dst = info.target / "Contents" / "Resources" / "res";
      break;
    case InstallLayout::Portable:
    case InstallLayout::NotWritable:
      // With target /opt/orv and name orv-studio, the destinations are /opt/orv/orv-studio and
      // /opt/orv/res.
      exe_dst = info.target / name;
      res_dst = info.target / "res";
      break;
  }
  // Resources go first and the program last, so a failure while placing the resources finds the
  // old program still at its place.
  if (staged.res && res_dst) add(FileOp::Kind::ReplaceDir, *staged.res, *res_dst);
  add(FileOp::Kind::ReplaceFile, staged.app, exe_dst);
  plan.launch = exe_dst;
  return plan;
}

Path plan_path(const Path& updates_dir) { return updates_dir / "pending.json"; }
Path last_apply_path(const Path& updates_dir) { return updates_dir / "last_apply.json"; }
// restore_backups in the helper gets the target back by cutting these four characters off, so the
// suffix must match there.
Path backup_path(const Path& p) { return append(p, ".old"); }
// Sits in the target's own folder, so putting it in place is a rename and not a copy between file
// systems.
Path partial_path(const Path& dst) { return append(dst, ".orv-new"); }

Result<std::string> plan_to_json(const ApplyPlan& plan) {
  try {
    ordered_json j;
    j["version"] = plan.version;
    j["parent_pid"] = plan.parent_pid;
    j["ops"] = ordered_json::array();
    for (const auto& op : plan.ops) j["ops"].push_back(op_json(op));
    j["launch"] = path_text(plan.launch);
    j["staged_dir"] = path_text(plan.staged_dir);
    j["result_path"] = path_text(plan.result_path);
    // dump() throws on text that is not valid UTF-8, so a path with such bytes ends in the error
    // below instead of a damaged plan.
    return j.dump(2);
  } catch (const std::exception& e) {
    return fail(Error(e.what()).context(tr("update.err.plan_serialise")));
  }
}

// Returns the path of the written plan. The folder is made first, because a first update may find
// no updates folder yet.
Result<Path> write_plan(const ApplyPlan& plan, const Path& updates_dir) {
  const Path file = plan_path(updates_dir);
  if (auto r = make_parent(file, "update.err.plan_dir"); !r) return std::unexpected(std::move(r.error()));
  auto text = plan_to_json(plan);
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto r = orv_common::files::replace_file(file, *text); !r)
    return fail(std::move(r.error()).context(tr("update.err.plan_write", {{"path", file.string()}})));
  return file;
}

Result<ApplyPlan> read_plan_file(const Path& file) {
  auto text = read_text(file);
  if (!text) return fail(std::move(text.error()).context(tr("update.err.plan_read", {{"path", file.string()}})));
  return parse_plan(*text);
}

Result<ApplyPlan> parse_plan(std::string_view text) {
  try {
    // An exception from parsing or from the field readers becomes an error Result here, so callers
    // need no try of their own.
    return read_plan_json(detail::parse_strict(text));
  } catch (const std::exception& e) {
    return fail(Error(e.what()).context(tr("update.err.plan_parse")));
  }
}

Result<ApplyPlan> read_plan(const Path& updates_dir) { return read_plan_file(plan_path(updates_dir)); }

Result<void> remove_plan(const Path& updates_dir) {
  const Path file = plan_path(updates_dir);
  // A plan that is already gone counts as removed, so the call can be repeated.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    return fail(sys_error(errno).context(tr("update.err.plan_remove", {{"path", file.string()}})));
  return {};
}

// Gives nullopt for a missing, unreadable or malformed record alike, so a caller can't tell these
// apart and treats each as having no known result. `version` and `ok` are required; `error` and
// `at` may be absent.
std::optional<LastApply> read_last_apply(const Path& updates_dir) {
  auto text = read_text(last_apply_path(updates_dir));
  if (!text) return std::nullopt;
  try {
    auto j = detail::parse_strict(*text);
    if (!j.is_object()) return std::nullopt;
    LastApply rec;
    rec.version = string_member(j, "version");
    const auto& ok = member(j, "ok");
    if (!ok.is_boolean()) return std::nullopt;
    rec.ok = ok.get<bool>();
    // write_last_apply stores null when there was no error, so null reads the same as a missing
    // field. `at` gets no such allowance: null there rejects the record.
    if (auto it = j.find("error"); it != j.end() && !it->is_null()) {
      if (!it->is_string()) return std::nullopt;
      rec.error = it->get<std::string>();
    }
    if (auto it = j.find("at"); it != j.end()) {
      if (!it->is_string()) return std::nullopt;
      rec.at = it->get<std::string>();
    }
    return rec;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Replaces the previous record, so the file holds the latest result and no history.
Result<void> write_last_apply(const Path& record, std::string_view version, bool ok,
                              const std::optional<std::string>& error, std::chrono::system_clock::time_point now) {
  if (auto r = make_parent(record, "update.err.record_dir"); !r) return r;
  std::string text;
  try {
    ordered_json j;
    j["version"] = std::string(version);
    j["ok"] = ok;
    j["error"] = error ? ordered_json(*error) : ordered_json(nullptr);
    j["at"] = at_text(now);
    text = j.dump(2);
  } catch (const std::exception& e) {
    return fail(Error(e.what()).context(tr("update.err.record_serialise")));
  }
  if (auto r = orv_common::files::replace_file(record, text); !r)
    return fail(std::move(r.error()).context(tr("update.err.record_write", {{"path", record.string()}})));
  return {};
}

Result<void> remove_path(const Path& p) { return stage::remove_tree(p); }

// Copies the tree depth first and stops at the first error, leaving what was copied so far for the
// caller to remove. apply_ops does that through its partial path.
Result<void> copy_dir_recursive(const Path& from, const Path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return fail(sys_error(ec).context(tr("update.err.make_dir", {{"dir", to.string()}})));
  fs::directory_iterator it(from, ec);
  if (ec) return fail(sys_error(ec).context(tr("update.err.read_dir", {{"dir", from.string()}})));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(sys_error(ec));
    const fs::directory_entry& entry = *it;
    // symlink_status looks at the link itself. Following it could pull in content from outside the
    // tree or loop through a link to a parent folder.
    const auto status = entry.symlink_status(ec);
    if (ec) return fail(sys_error(ec));
    const Path dest = to / entry.path().filename();
    if (fs::is_symlink(status)) {
      detail::facade("orv_update::apply")->warn(tr("update.log.symlink_skipped", {{"path", entry.path().string()}}));
    } else if (fs::is_directory(status)) {
      if (auto r = copy_dir_recursive(entry.path(), dest); !r) return r;
    } else if (auto r = copy_regular_file(entry.path(), dest); !r) {
      return fail(std::move(r.error()).context(
          tr("update.err.copy_file", {{"from", entry.path().string()}, {"to", dest.string()}})));
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if finished.
  // Without this check a partly read folder would pass as a full copy.
  if (ec) return fail(sys_error(ec));
  return {};
}

// Restores dst from its backup. With no backup it deletes dst, on the assumption that nothing was
// there before the operation. Calling it for an operation that has not yet set its original aside
// would therefore delete that original. It reports no errors.
void rollback_op(const FileOp& op) {
  (void)remove_path(partial_path(op.dst));
  if (exists_following(op.backup)) {
    // A file goes back with one atomic rename; a folder needs the new one out of the way first.
    if (::rename(op.backup.c_str(), op.dst.c_str()) == 0) {
      // rename() between two links of one file succeeds without doing anything.
      struct stat a {}, b {};
      // This happens when the backup is a hard link to dst and the new file was not renamed over
      // it: both names remain, so the extra one is removed. After an ordinary rename the backup
      // name is gone, lstat fails and nothing is unlinked.
      if (::lstat(op.backup.c_str(), &a) == 0 && ::lstat(op.dst.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
          a.st_ino == b.st_ino)
        ::unlink(op.backup.c_str());
      return;
    }
    (void)remove_path(op.dst);
    ::rename(op.backup.c_str(), op.dst.c_str());
  } else {
    (void)remove_path(op.dst);
  }
}

// Runs the operations as one unit: either the whole list is in place, or the finished ones are
// rolled back and the first error is returned. The hook is told of steps by names such as
// `op0:copy`, `op0:backup` and `op0:place`.
Result<void> apply_ops(const std::vector<FileOp>& ops, const StepHook& hook) {
  std::vector<const FileOp*> applied;
  auto step = [&](std::size_t i, const char* name) {
    if (hook) hook(fmt::format("op{}:{}", i, name));
  };
  auto undo_all = [&] {
    // Newest first, so the installation passes back through the same states it came from.
    for (auto it = applied.rbegin(); it != applied.rend(); ++it) rollback_op(**it);
  };

  for (std::size_t i = 0; i < ops.size(); ++i) {
    const FileOp& op = ops[i];
    const bool is_dir = op.kind == FileOp::Kind::ReplaceDir;
    const std::string placing = tr(is_dir ? "update.err.place_dir" : "update.err.place_file",
                                     {{"from", op.src.string()}, {"to", op.dst.string()}});
    const Path partial = partial_path(op.dst);
    // A backup already there was made by an unfinished run of this plan (a helper killed
    // between its operations): it holds the only copy of the original, so it is kept and this
    // operation rolls back to it, whatever `dst` holds now.
    const bool resumed = exists_following(op.backup);
    auto failed = [&](Error e, bool undo_this) {
      // Pass undo_this as true only once the original has been set aside or dst was absent, since
      // rollback_op deletes a dst that has no backup. A resumed operation has its backup from the
      // start, so it rolls back at whatever step it fails.
      if (undo_this || resumed) rollback_op(op);
      else (void)remove_path(partial);
      undo_all();
      return fail(std::move(e));
    };

    step(i, "copy");
    std::error_code ec;
    if (const Path parent = op.dst.parent_path(); !parent.empty()) {
      fs::create_directories(parent, ec);
      if (ec) return failed(sys_error(ec).context(tr("update.err.target_dir", {{"dir", parent.string()}})), false);
    }
    (void)remove_path(partial);
    // The slow part, and the one likely to run out of space, happens beside the target while dst
    // is still untouched.
    auto copied = is_dir ? copy_dir_recursive(op.src, partial) : copy_regular_file(op.src, partial);
    if (!copied) return failed(std::move(copied.error()).context(placing), false);

    step(i, "backup");
    if (resumed) {
      step(i, "place");
      // What the unfinished run left at dst goes; the backup stays as it is.
      bool placed = false;
      // A rename can't replace a folder that has content, so an existing one is swapped out or
      // deleted first. A file needs neither, as rename replaces it in one step.
      if (is_dir && exists_following(op.dst)) {
        if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, op.dst.c_str(), RENAME_EXCHANGE) == 0) {
          // After the swap the partial name holds the leftover folder, so it is deleted and the
          // rename below is skipped.
          placed = true;
          (void)remove_path(partial);
        } else if (auto r = remove_path(op.dst); !r) {
          return failed(std::move(r.error()).context(placing), true);
        }
      }
      if (!placed && ::rename(partial.c_str(), op.dst.c_str()) != 0)
        return failed(sys_error(errno).context(placing), true);
      // Counts as applied like a fresh operation, so a later failure also brings this one back to
      // the old backup.
      applied.push_back(&op);
      continue;
    }
    // No backup was seen above, but a dangling symlink would have looked absent too, and it would
    // occupy the name.
    if (auto r = remove_path(op.backup); !r)
      return failed(std::move(r.error()).context(tr("update.err.old_backup", {{"path", op.backup.string()}})), false);
    // When nothing was there, no backup is made, and a rollback removes the new content again.
    const bool had_dst = exists_following(op.dst);
    const std::string backing = tr("update.err.backup", {{"from", op.dst.string()}, {"to", op.backup.string()}});
    bool exchanged = false;
    if (had_dst && !is_dir) {
      // A hard link keeps the old program at its place until the new one is renamed over it.
      if (::link(op.dst.c_str(), op.backup.c_str()) != 0 && ::rename(op.dst.c_str(), op.backup.c_str()) != 0)
        return failed(sys_error(errno).context(backing), false);
    }

    step(i, "place");
    if (had_dst && is_dir) {
      // Swap both folders in one step where the file system can; else move the old one aside first.
      if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, op.dst.c_str(), RENAME_EXCHANGE) == 0) {
        exchanged = true;
        // After the swap the partial name holds the old folder, and this rename makes it the
        // backup.
        if (::rename(partial.c_str(), op.backup.c_str()) != 0) {
          // Saved now because the next call may overwrite errno.
          int err = errno;
          ::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, op.dst.c_str(), RENAME_EXCHANGE);
          return failed(sys_error(err).context(backing), false);
        }
      } else if (::rename(op.dst.c_str(), op.backup.c_str()) != 0) {
        return failed(sys_error(errno).context(backing), false);
      }
    }
    // Reached for files, for targets that did not exist and for folders moved aside in two steps.
    // For a hard-linked file it repoints the dst name, while the backup name still leads to the
    // old content.
    if (!exchanged && ::rename(partial.c_str(), op.dst.c_str()) != 0)
      return failed(sys_error(errno).context(placing), true);
    applied.push_back(&op);
  }
  return {};
}

}  // namespace orv_update::apply
