/*
 * Turns page messages into edits of a block workspace, runs of its interpreter and requests for
 * file dialogs. update() handles the messages and run_step() advances a run; both hand the
 * resulting actions back to the caller instead of carrying them out. refresh_preflight() fills the
 * issue list that Run consults, so a Run is judged by the latest refresh. Loading and clearing
 * replace the workspace and drop the preflight key, which forces the next refresh to check again.
 * Run state, issues and the last error meet in update_highlights(), which rebuilds the marks the
 * editor shows.
 */
#include "scratch/scratch_page.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <system_error>

#include "orv_common/file_write.hpp"
#include "orv_common/i18n.hpp"
#include "scratch/document/document.hpp"

namespace scratch {

namespace {

using editor::EditorEvent;
namespace ev = editor::event;

// 16 MiB, or 16777216 bytes; a file of exactly this size is still accepted.
constexpr std::size_t kMaxDocumentBytes = 16u << 20;

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Walks the text one sequence at a time: the lead byte gives the length, and the bytes after it
// must have the form 10xxxxxx.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The top bits select the length: 0xC3 >> 5 is 0x6, so two bytes. A stray continuation byte
    // such as 0x80 matches no case and gives 0.
    const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    // The bounds test comes before the inner loop, so a sequence cut off at the end of the text is
    // refused without reading past it.
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

/// Reads a regular file whole; FIFOs, folders and devices are refused instead of blocking.
std::expected<std::string, std::string> read_document(const std::filesystem::path& path) {
  // O_NONBLOCK matters at the open itself: opening a FIFO for reading would otherwise wait for a
  // writer before fstat could reject it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  struct stat st {};
  // The check uses the open descriptor, not the path, so it describes the same file that is read
  // below even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string("not a regular file"));
  }
  // Refuses a large file before any of it is read into memory.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxDocumentBytes) {
    ::close(fd);
    return std::unexpected(std::string("file too large"));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data arrived; this is no failure, so try again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Keep errno before close(), which may overwrite it.
      const int e = errno;
      ::close(fd);
      return std::unexpected(errno_text(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // The file can grow after fstat, so the limit is also enforced on what was really read.
    if (text.size() > kMaxDocumentBytes) {
      ::close(fd);
      return std::unexpected(std::string("file too large"));
    }
  }
  ::close(fd);
  if (!valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

// Falls back to an empty workspace if the built-in sample does not parse.
document::Workspace sample_workspace() {
  if (auto doc = document::from_json(document::kSampleDocument)) return std::move(doc->workspace);
  return {};
}

/// The path's UTF-8 text: the last component, else the whole path, else "?".
std::string display_name(const std::filesystem::path& path) {
  // A path that ends in a slash has an empty filename, so the whole path is used for it.
  const std::string name = path.filename().string();
  if (!name.empty() && valid_utf8(name)) return name;
  const std::string whole = path.string();
  return valid_utf8(whole) ? whole : std::string("?");
}

}  // namespace

// Order matters: each byte is xored in and the result multiplied, wrapping at 64 bits. The same
// ids in another order normally give another hash, and an empty list gives the start value.
std::uint64_t hash_node_ids(std::span<const std::uint8_t> ids) {
  std::uint64_t h = 0x14650fb0739d0383ull;
  for (const auto b : ids) h = (h ^ b) * 0x100000001b3ull;
  return h;
}

std::string_view monitor_state_name(std::uint16_t sw) {
  // The mask keeps bits 0 to 3, 5 and 6, so the other bits do not affect the name. For example,
  // 0x0637 & 0x6F is 0x27, which reads "OP".
  switch (sw & 0x6F) {
    case 0x00: return "NRDY";
    case 0x40: return "DIS";
    case 0x21: return "RDY";
    case 0x23: return "SON";
    case 0x27: return "OP";
    case 0x07: return "QSTOP";
    case 0x0F: return "FLT-R";
    case 0x08: return "FLT";
    default: return "?";
  }
}

std::string load_failed_notice(const std::filesystem::path& path, std::string_view reason) {
  return i18n::translate("scratch.notice.load_failed", {{"file", display_name(path)}, {"reason", std::string(reason)}});
}

ScratchPage::ScratchPage() { editor.set_workspace(sample_workspace()); }

// Warnings do not count, so a program that has only warnings can still run.
bool ScratchPage::has_errors() const {
  return std::any_of(issues.begin(), issues.end(), [](const PreflightIssue& i) { return i.error; });
}

void ScratchPage::log(std::string line) const {
  if (log_sink) log_sink(std::move(line));
}

namespace {
// Appends the object index, when there is one, as at least four hex digits: 0x1A becomes "
// (0x001A)".
std::string issue_text(const PreflightIssue& issue) {
  auto text = i18n::translate(issue.key);
  if (issue.object) text += fmt::format(" (0x{:04X})", *issue.object);
  return text;
}
}  // namespace

// Reports just the first error in list order, and does nothing when there is none.
void ScratchPage::report_refusal() {
  const auto it = std::find_if(issues.begin(), issues.end(), [](const PreflightIssue& i) { return i.error; });
  if (it == issues.end()) return;
  const auto text = fmt::format("{}: {}", i18n::translate("scratch.report.run_refused"), issue_text(*it));
  // Must be set before refresh_monitor(), which appends this text to the monitor line.
  monitor.report_text = text;
  refresh_monitor();
  log("[SCRATCH] " + text);
}

// Gives one line per issue of the block, or nullopt when it has none. During a run it is always
// nullopt, matching update_highlights(), which hides issues then too.
std::optional<std::string> ScratchPage::block_problems(editor::BlockId block) const {
  if (running()) return std::nullopt;
  std::string text;
  for (const auto& issue : issues) {
    if (issue.block != block) continue;
    if (!text.empty()) text += '\n';
    text += issue_text(issue);
  }
  if (text.empty()) return std::nullopt;
  return text;
}

// The caller must pass on the returned actions; nothing here executes them.
std::vector<interp::ScratchAction> ScratchPage::stop_run() {
  auto actions = interpreter.stop_all();
  update_highlights();
  return actions;
}

void ScratchPage::clear_workspace() {
  editor.set_workspace(document::Workspace{});
  modified = true;
  // Without a key the next refresh_preflight() cannot take its early exit, so the issues are
  // computed for the new workspace.
  preflight_key.reset();
  update_highlights();
}

// Returns the actions that stopping a run produced; the other messages leave the list empty.
// Dialogs are not opened here but requested through dialog_request and confirm.
std::vector<interp::ScratchAction> ScratchPage::update(const ScratchMessage& message) {
  using M = ScratchMessage;
  std::vector<interp::ScratchAction> actions;
  // The height is set before the event is handled, so the position is interpreted against the
  // canvas size it was sent with.
  const auto canvas = [this](float h, const EditorEvent& e) {
    editor.set_canvas_height(h);
    return editor.handle_event(e);
  };
  // A return inside the visitor leaves only the visitor; update() still returns the actions
  // gathered so far.
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, M::CanvasPressed>) {
          if (canvas(m.height, ev::Pressed{m.x, m.y, m.button})) modified = true;
        } else if constexpr (std::is_same_v<T, M::CanvasReleased>) {
          if (canvas(m.height, ev::Released{m.x, m.y, m.button})) modified = true;
        } else if constexpr (std::is_same_v<T, M::CanvasMoved>) {
          canvas(m.height, ev::Moved{m.x, m.y});
        } else if constexpr (std::is_same_v<T, M::CanvasWheel>) {
          canvas(m.height, ev::Wheel{modifiers.ctrl, modifiers.shift, m.x, m.y, m.dx, m.dy});
        } else if constexpr (std::is_same_v<T, M::Key>) {
          // Stored for releases and modifier changes as well, because wheel messages carry no
          // modifiers and use these.
          modifiers = m.modifiers;
          if (m.kind != M::Key::Kind::Pressed) return;
          bool changed = editor.handle_event(ev::KeyPress{m.key});
          // The call stands left of || so that the text is delivered even when the key press
          // already changed something.
          if (!m.text.empty()) changed = editor.handle_event(ev::Text{m.text}) || changed;
          if (changed) modified = true;
        } else if constexpr (std::is_same_v<T, M::Run>) {
          // A second Run while running would orphan the streams of the first.
          if (interpreter.running || !interp::has_run_script(editor.workspace)) return;
          if (has_errors()) {
            report_refusal();
            return;
          }
          // What the previous run left behind is cleared before the interpreter starts, including
          // the report of a refused Run.
          last_read.reset();
          setpoints.clear();
          engine_flag = false;
          monitor.report_text.reset();
          interpreter.start(editor.workspace);
          update_highlights();
        } else if constexpr (std::is_same_v<T, M::Stop>) {
          engine_flag = false;
          if (interpreter.running) actions = stop_run();
        } else if constexpr (std::is_same_v<T, M::Save>) {
          if (file_path)
            save(*file_path);
          else
            dialog_request = FileDialogRequest::Save;
        } else if constexpr (std::is_same_v<T, M::SaveAs>) {
          dialog_request = FileDialogRequest::Save;
        } else if constexpr (std::is_same_v<T, M::Load>) {
          // Unsaved changes need a confirmation first; ConfirmOk then raises the same dialog
          // request.
          if (modified)
            confirm = ConfirmKind::Load;
          else
            dialog_request = FileDialogRequest::Load;
        } else if constexpr (std::is_same_v<T, M::Clear>) {
          if (!editor.workspace.blocks().empty())
            confirm = ConfirmKind::Clear;
          else
            clear_workspace();
        } else if constexpr (std::is_same_v<T, M::ConfirmOk>) {
          // Takes the pending question and closes it in one step. With no question open, c is
          // empty and neither branch runs.
          const auto c = std::exchange(confirm, std::nullopt);
          if (c == ConfirmKind::Clear) {
            engine_flag = false;
            // Stop while the old workspace is still in place, and keep the actions for the caller.
            if (interpreter.running) actions = stop_run();
            clear_workspace();
          } else if (c == ConfirmKind::Load) {
            dialog_request = FileDialogRequest::Load;
          }
        } else if constexpr (std::is_same_v<T, M::ConfirmCancel>) {
          confirm.reset();
        } else if constexpr (std::is_same_v<T, M::CloseNotice>) {
          notice.reset();
        } else if constexpr (std::is_same_v<T, M::MonitorHover>) {
          hover = m.hovered;
        } else if constexpr (std::is_same_v<T, M::FadeFrame>) {
          const float t = fade_target();
          // Each frame covers 28% of the remaining distance: from 0 towards 1 it goes 0.28, then
          // about 0.48.
          fade += (t - fade) * 0.28f;
          // The steps keep shrinking, so the last bit is snapped to the target; a fade from 0 to 1
          // ends on frame 17.
          if (std::fabs(fade - t) < 0.005f) fade = t;
        }
      },
      message.v);
  return actions;
}

// Highlights are refreshed even when nothing runs, which keeps the pulse moving for error and
// warning marks.
std::vector<interp::ScratchAction> ScratchPage::run_step(const interp::ScratchFeedback& feedback) {
  std::vector<interp::ScratchAction> actions;
  if (interpreter.running) actions = interpreter.tick(editor.workspace, feedback);
  update_highlights();
  return actions;
}

// file_path and modified change only after the write succeeded, so a failed save leaves the
// document marked as it was.
void ScratchPage::save(const std::filesystem::path& path) {
  const auto text = document::to_pretty_json(editor.workspace);
  if (!text) {
    log(tr("scratch.log.serialize_failed", {{"err", text.error()}}));
    file_status = FileStatus::SaveFailed;
    file_error = text.error();
    return;
  }
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);  // a failure shows at the write
  }
  if (auto written = orv_common::files::replace_file(path, *text); !written) {
    log(tr("scratch.log.save_failed", {{"path", path.string()}}));
    file_status = FileStatus::SaveFailed;
    file_error = written.error().to_string();
    return;
  }
  log(tr("scratch.log.saved", {{"path", path.string()}}));
  file_path = path;
  modified = false;
  file_status = FileStatus::Saved;
}

// The file is read and parsed completely before the editor is touched; on failure the current
// workspace, path and modified flag stay.
void ScratchPage::load(const std::filesystem::path& path) {
  notice.reset();
  const auto text = read_document(path);
  if (!text) {
    log(tr("scratch.log.read_failed", {{"path", path.string()}, {"err", text.error()}}));
    file_status = FileStatus::LoadFailed;
    notice = load_failed_notice(path, text.error());
    return;
  }
  auto doc = document::from_json(*text);
  if (!doc) {
    log(tr("scratch.log.parse_failed", {{"err", doc.error()}}));
    file_status = FileStatus::LoadFailed;
    notice = load_failed_notice(path, doc.error());
    return;
  }
  log(tr("scratch.log.loaded", {{"path", path.string()}}));
  editor.set_workspace(std::move(doc->workspace));
  file_path = path;
  // A version 1 file therefore counts as modified at once, and another Load asks for confirmation
  // first.
  modified = doc->version < 2;  // the next save writes the current version
  preflight_key.reset();
  update_highlights();
  file_status = FileStatus::Loaded;
}

void ScratchPage::refresh_preflight(std::span<const data::OdEntry> entries, std::optional<std::uint32_t> supported,
                                    std::span<const std::uint8_t> node_ids) {
  const PreflightCacheKey key{supported, editor.workspace.revision(), entries.size(), hash_node_ids(node_ids)};
  // Cheap to call repeatedly: an unchanged key keeps the existing issues.
  if (preflight_key == key) return;
  // A change of node ids or of the supported value alone reruns the check but keeps the error
  // mark.
  if (preflight_key && preflight_key->revision != key.revision) {
    // An edit clears the red mark of the last failed run.
    interpreter.error_block.reset();
    interpreter.error_text.reset();
  }
  preflight_key = key;
  issues = editor::preflight(editor.workspace, entries, supported, node_ids);
  update_highlights();
}

// Drops the feedback and mode of the previous node, so its values are not shown under the new
// number. The 0 for a missing node is not displayed, since node_present is tested first.
void ScratchPage::set_monitor_node(std::optional<std::uint8_t> node) {
  monitor.node_present = node.has_value();
  monitor.node = node.value_or(0);
  monitor.feedback = false;
  monitor.mode_known = false;
}

// Node 5 with statusword 0x0637 and known mode 8 gives "#5 0x0637 OP · M8".
void ScratchPage::refresh_monitor() {
  std::string line;
  if (!monitor.node_present) {
    line = i18n::translate("scratch.monitor.no_node");
  } else if (!monitor.feedback) {
    line = i18n::translate("scratch.monitor.no_feedback");
  } else {
    // A mode the drive did not send is not shown as its own: "M?" until a frame carries it.
    line = fmt::format("#{} 0x{:04X} {} · M{}", monitor.node, monitor.statusword, monitor_state_name(monitor.statusword),
                       monitor.mode_known ? std::to_string(monitor.mode_display) : std::string("?"));
    if (monitor.fifo_full > 0)
      line += " · " + i18n::translate("scratch.monitor.fifo_full", {{"n", std::to_string(monitor.fifo_full)}});
  }
  // The report shows without a node or feedback too: a refused Run says why there.
  if (monitor.report_text && !monitor.report_text->empty()) line += " · " + *monitor.report_text;
  // A line equal to the newest one is not added, so a steady state does not push older lines out.
  if (!monitor.lines.empty() && monitor.lines.back() == line) return;
  monitor.lines.push_back(std::move(line));
  // Drops the oldest lines from the front until kMaxLines remain.
  if (monitor.lines.size() > MonitorState::kMaxLines)
    monitor.lines.erase(monitor.lines.begin(),
                        monitor.lines.begin() + static_cast<std::ptrdiff_t>(monitor.lines.size() - MonitorState::kMaxLines));
}

void ScratchPage::update_highlights() {
  // Advances per call, not by clock time; about 20 calls make one cycle.
  phase = std::fmod(phase + 0.05f, 1.0f);
  // A triangle wave from 0 to 1 and back: phase 0.25 gives 0.5, phase 0.5 gives 1, phase 0.75
  // gives 0.5 again.
  editor.pulse = 2 * std::min(phase, 1 - phase);

  // Holds one entry per block. When several causes meet, Error wins over the rest, and Waiting
  // wins over Running.
  std::vector<editor::Highlight> list;
  const auto find = [&list](document::BlockId id) {
    return std::find_if(list.begin(), list.end(), [id](const editor::Highlight& h) { return h.block == id; });
  };
  if (interpreter.running) {
    for (const auto& t : interpreter.threads) {
      // A waiting thread has moved its cursor past the block it waits in.
      const auto block = t.wait ? t.last_block : t.current;
      if (t.done || !block) continue;
      const auto kind = t.wait ? HighlightKind::Waiting : HighlightKind::Running;
      if (auto it = find(*block); it == list.end())
        list.push_back({*block, kind});
      else if (kind == HighlightKind::Waiting && it->kind == HighlightKind::Running)
        it->kind = HighlightKind::Waiting;
    }
  }
  // Comes after the threads so that it can override their marks; it also applies once the run has
  // ended.
  if (interpreter.error_block) {
    if (auto it = find(*interpreter.error_block); it == list.end())
      list.push_back({*interpreter.error_block, HighlightKind::Error});
    else
      it->kind = HighlightKind::Error;
  }
  // Issues are marked only between runs. A warning never replaces an existing mark, while an error
  // does.
  if (!interpreter.running) {
    for (const auto& issue : issues) {
      if (!issue.block) continue;
      const auto kind = issue.error ? HighlightKind::Error : HighlightKind::Warning;
      if (auto it = find(*issue.block); it == list.end())
        list.push_back({*issue.block, kind});
      else if (kind == HighlightKind::Error)
        it->kind = HighlightKind::Error;
    }
  }
  editor.highlights = std::move(list);
}

// Unlike stop_run() it returns no actions. The workspace, file state and issues stay, so issue
// marks reappear with the refresh at the end.
void ScratchPage::reset_run() {
  interpreter.reset();
  engine_flag = false;
  last_read.reset();
  setpoints.clear();
  monitor.node_present = false;
  monitor.feedback = false;
  monitor.report_text.reset();
  monitor.lines.clear();
  update_highlights();
}

}  // namespace scratch
