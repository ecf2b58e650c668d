#pragma once
// Whole-file writes for both programs: a file is replaced in one step, so a crash, a full disk or
// a planted link leaves either the old file or the whole new one, and never writes elsewhere.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "orv_common/error.hpp"

namespace orv_common::files {

/// Replaces the file at `target` with `bytes`:
///  1. creates a new temporary file exclusively in the target's folder (a hidden name ending in
///     ".tmp"), never through a link, and writes and syncs it;
///  2. gives it the permission bits of the regular file it replaces, and that file's owner and group
///     where the process may; a new file gets `new_file_mode` (before the umask);
///  3. renames it over the target and syncs the folder.
/// A link at `target` is replaced as a name: the file it points to is not touched (callers that
/// mean the linked file resolve the link first). The folder must exist.
/// Errors: every step's reason, naming the file ("creating temporary file beside /a/b: Permission
/// denied"), in the user's language; the temporary file is removed on every failure before the rename.
Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes, mode_t new_file_mode = 0666);

/// The same steps, but the new file stays open: returns its descriptor (write-only, positioned
/// after `bytes`, close-on-exec), which the caller owns and closes. For a file that starts with a
/// whole part (a log's header) and then grows.
Result<int> replace_file_keep_open(const std::filesystem::path& target, std::string_view bytes,
                                   mode_t new_file_mode = 0666);

/// The system error `err` (an errno value) in the user's language.
std::string errno_message(int err);

}  // namespace orv_common::files
