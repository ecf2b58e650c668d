#pragma once
// The apply plan (pending.json) and result record (last_apply.json), and carrying out the plan's
// file operations with ".old" backups and rollback. Error texts are in the process's language;
// the ones quoted below are the Chinese ones.

#include "orv_common/error.hpp"
#include "orv_update/install.hpp"
#include "orv_update/stage.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv_update::apply {

using Path = std::filesystem::path;

struct FileOp {
  enum class Kind { ReplaceFile, ReplaceDir };  ///< "replace_file", "replace_dir"
  Kind kind = Kind::ReplaceFile;
  Path src;     ///< the staged new copy
  Path dst;     ///< the installed path that is replaced
  Path backup;  ///< backup_path(dst)

  bool operator==(const FileOp&) const = default;
};

struct ApplyPlan {
  std::string version;
  std::uint32_t parent_pid = 0;  ///< 0: nothing to wait for
  std::vector<FileOp> ops;       ///< applied in order
  Path launch;                   ///< started after a successful installation
  Path staged_dir;
  Path result_path;              ///< <updates>/last_apply.json

  bool operator==(const ApplyPlan&) const = default;
};

struct LastApply {
  std::string version;
  bool ok = false;
  std::optional<std::string> error;  ///< the whole error chain on one line
  std::string at;                    ///< "unix:<seconds>"; empty when the file had none

  bool operator==(const LastApply&) const = default;
};

/// Called before every step that changes the installation, with the step's name ("op0:copy",
/// "op0:backup", "op0:place", …). Lets tests stop a run between steps.
using StepHook = std::function<void(std::string_view step)>;

/// The plan for installing `staged` over `info`. A folder replacement (res) comes before the
/// executable, so that replacing the executable is the last step: an interrupted run leaves the
/// old program, which hands the plan to a helper again. `launch` is the executable's destination.
ApplyPlan build_plan(const stage::StagedRelease& staged, const install::InstallInfo& info, std::uint32_t parent_pid,
                     const Path& updates_dir);

Path plan_path(const Path& updates_dir);
Path last_apply_path(const Path& updates_dir);
/// The path with ".old" appended (orv-studio → orv-studio.old).
Path backup_path(const Path& p);
/// Where a new copy is placed beside `dst` before it is renamed into place (".orv-new" appended).
Path partial_path(const Path& dst);

/// The plan as pretty-printed JSON (2-space indent, keys in fixed order, no final newline).
/// Error "序列化 apply 计划失败" when a path is not valid UTF-8.
orv_common::Result<std::string> plan_to_json(const ApplyPlan& plan);
/// Parses a plan document by the reading rules. Error "解析 apply 计划失败" over the reader's message.
orv_common::Result<ApplyPlan> parse_plan(std::string_view text);
/// Writes pending.json (through a flushed temporary file and a rename). Errors: "创建计划目录失败: {}",
/// "序列化 apply 计划失败", "写入计划失败: {}".
orv_common::Result<Path> write_plan(const ApplyPlan& plan, const Path& updates_dir);
/// Errors: "读取计划失败: {}" over the system error, "解析 apply 计划失败" over the reader's message.
orv_common::Result<ApplyPlan> read_plan_file(const Path& file);
orv_common::Result<ApplyPlan> read_plan(const Path& updates_dir);
/// Deletes pending.json; a missing file is success; else "删除计划失败: {}".
orv_common::Result<void> remove_plan(const Path& updates_dir);

/// The record of last_apply.json, or none when missing or unreadable.
std::optional<LastApply> read_last_apply(const Path& updates_dir);
/// Writes the record (temporary file, flush, rename) stamped with `now`. Errors: "创建更新目录失败: {}",
/// "序列化 last_apply 失败", "写入 last_apply 失败: {}".
orv_common::Result<void> write_last_apply(const Path& record, std::string_view version, bool ok,
                                          const std::optional<std::string>& error,
                                          std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

/// Applies the operations in order. Each new copy is first placed beside its destination; the old
/// one is kept as its backup; the rename into place is atomic, so the destination is never missing.
/// On failure every operation done so far is rolled back, newest first, and the first error is
/// returned: "创建目标目录失败: {}", "清理旧备份失败: {}", "备份失败: {} -> {}", "落位目录失败: {} -> {}",
/// "落位文件失败: {} -> {}".
orv_common::Result<void> apply_ops(const std::vector<FileOp>& ops, const StepHook& hook = {});
/// Removes `dst` (and any partial copy) and moves an existing backup back; ignores every failure.
void rollback_op(const FileOp& op);
/// Removes the path itself (a link, never its target; a folder with its content). Missing: success.
orv_common::Result<void> remove_path(const Path& p);
/// Copies a folder tree; symbolic links are skipped. Errors: "创建目录失败: {}", "读取目录失败: {}",
/// "复制文件失败: {} -> {}".
orv_common::Result<void> copy_dir_recursive(const Path& from, const Path& to);

}  // namespace orv_update::apply
