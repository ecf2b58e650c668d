#pragma once
// Task: the follow-up App::update hands the shell. At most one per update: a delayed message, a
// file dialog, closing the window, or operations on named widgets; Batch runs several at once.
// The shell carries tasks out without a nested event loop.

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "message.hpp"

/// The four file dialogs, in the order update serves their flags.
enum class FileDialogKind : std::uint8_t { TpdoLogSave = 0, EdsOpen = 1, ScratchSave = 2, ScratchOpen = 3 };

/// One file-name filter: its shown name and the pattern's extension ("*" for all files).
struct FileFilter {
  std::string name;
  std::string extension;
  bool operator==(const FileFilter&) const = default;
};

/// What a file dialog shows, with its filter names translated when it opens.
struct FileDialogSpec {
  bool save = false;                 ///< a save dialog, else open one existing file
  std::vector<FileFilter> filters;   ///< the named filter first, then all files
  std::string start_folder;          ///< "" = the user's documents folder
  std::string default_name;          ///< save dialogs: the proposed file name
  bool operator==(const FileDialogSpec&) const = default;
};

FileDialogSpec file_dialog_spec(FileDialogKind kind);
/// The answer message of a dialog. A save dialog adds its first filter's extension to a name
/// without any extension; an absent path (cancelled) stays absent.
Message file_dialog_answer(FileDialogKind kind, std::optional<std::string> path);

struct Task {
  struct None { bool operator==(const None&) const = default; };
  /// Delivers `message` after `delay` (the delayed close, the start-up update check).
  struct Delayed {
    std::chrono::milliseconds delay{};
    Message message;
    bool operator==(const Delayed&) const = default;
  };
  struct OpenFileDialog {
    FileDialogKind kind{};
    std::string start_folder{};  ///< "" = the kind's own (file_dialog_spec)
    bool operator==(const OpenFileDialog&) const = default;
  };
  struct CloseWindow { WindowId window = 0; bool operator==(const CloseWindow&) const = default; };
  /// Keyboard focus to the widget (every other widget loses it) and all of its text selected.
  struct FocusAndSelectAll { std::string widget; bool operator==(const FocusAndSelectAll&) const = default; };
  struct SelectAll { std::string widget; bool operator==(const SelectAll&) const = default; };
  /// Asks whether the widget has the keyboard focus; the answer is one of the two messages.
  struct QueryFocus {
    std::string widget;
    Message if_focused;
    Message if_not;
    bool operator==(const QueryFocus&) const = default;
  };
  /// Scrolls the widget to a vertical offset, keeping its horizontal one.
  struct ScrollTo {
    std::string widget;
    float y = 0;
    bool operator==(const ScrollTo&) const = default;
  };
  struct Batch { std::vector<Task> tasks; bool operator==(const Batch&) const = default; };

  using Variant = std::variant<None, Delayed, OpenFileDialog, CloseWindow, FocusAndSelectAll, SelectAll, QueryFocus,
                               ScrollTo, Batch>;
  Variant v = None{};

  Task() = default;
  template <class T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, Task>)
  Task(T&& x) : v(std::forward<T>(x)) {}

  template <class T>
  bool is() const { return std::holds_alternative<T>(v); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v); }
  bool none() const { return is<None>(); }
  bool operator==(const Task&) const = default;
};

inline constexpr std::chrono::milliseconds kCloseDelay{80};
inline constexpr std::chrono::milliseconds kUpdateCheckDelay{3000};

/// The close 80 ms after the request.
Task delayed_window_close(WindowId window);
/// The automatic update check 3 s after start.
Task delayed_update_check();
