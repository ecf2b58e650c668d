/*
 * Routes all log output through one sink that either writes to standard error or collects lines
 * for the terminal UI. `init` creates the sink and attaches the default logger and the library's
 * named loggers to it, so switching the sink switches them all. Between `begin_capture` and
 * `end_capture` lines are stored and fetched with `take_captured`; both modes escape the message
 * text and translate the level. Before `init` the capture functions find no sink and do nothing.
 */
#include "logging.hpp"
#include "orv_common/terminal_text.hpp"

#include <spdlog/cfg/helpers.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "orv_common/i18n.hpp"

namespace orv_maintain_cli::logging {

namespace {

// The library's loggers, named after its modules; registering them lets ORV_LOG address each.
constexpr const char* kTargets[] = {"orv_maintain::device_manager", "orv_maintain::firmware", "orv_maintain::remote",
                                    "orv_maintain::runtime",        "orv_maintain::transport", "orv_maintain::worker"};
// Bounds the memory used when captured lines are not fetched.
constexpr std::size_t kMaxCaptured = 1000;

std::string level_text(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical: return tr("cli.log_level.critical");
    case spdlog::level::err: return tr("cli.log_level.error");
    case spdlog::level::warn: return tr("cli.log_level.warning");
    case spdlog::level::info: return tr("cli.log_level.info");
    case spdlog::level::debug: return tr("cli.log_level.debug");
    case spdlog::level::trace: return tr("cli.log_level.trace");
    // Covers values that are not message levels, such as `off`. The view's length is passed along
    // because a view need not end in a NUL.
    default: return std::string(spdlog::level::to_string_view(level).data(), spdlog::level::to_string_view(level).size());
  }
}

// The level in the UI's language for the standard error lines too.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string text = level_text(msg.level);
    dest.append(text.data(), text.data() + text.size());
  }
  // spdlog copies a formatter by cloning it, custom flags included.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// `base_sink` holds `mutex_` while it calls `sink_it_` and `flush_`, so these must not lock it
// again. `capture` and `take` are called from outside and lock it themselves.
class SwitchSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit SwitchSink(spdlog::color_mode mode)
      : stderr_(std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode)) {
    // spdlog's default pattern with the translated level.
    auto f = std::make_unique<spdlog::pattern_formatter>();
    // The flag has to be added before the pattern is set, since the pattern is compiled at that
    // point and "%*" would otherwise be unknown. "%^" and "%$" enclose the coloured part.
    f->add_flag<LevelFlag>('*').set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%*%$] %v");
    stderr_->set_formatter(std::move(f));
  }

  void capture(bool on) {
    std::lock_guard l(mutex_);
    capturing_ = on;
    // Cleared in both directions: a capture starts empty, and lines not taken before it ends are
    // dropped.
    captured_.clear();
  }
  std::vector<std::string> take() {
    std::lock_guard l(mutex_);
    return std::exchange(captured_, {});
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Paths and versions from files: no escape sequence or bidirectional override reaches the terminal.
    const std::string text = orv_common::terminal_text::escaped(std::string_view(msg.payload.data(), msg.payload.size()));
    if (!capturing_) {
      // The copy keeps time, level and logger name and swaps only the payload. That payload is a
      // view into `text`, which lives until `log` has returned.
      spdlog::details::log_msg safe(msg);
      safe.payload = text;
      stderr_->log(safe);
      return;
    }
    // Captured lines go into the UI's log: level and text only, the level in the UI's language.
    std::string line = fmt::format("[{}] {}", level_text(msg.level), text);
    // At the limit the oldest line makes room, so the latest 1000 are kept.
    if (captured_.size() >= kMaxCaptured) captured_.erase(captured_.begin());
    captured_.push_back(std::move(line));
  }
  void flush_() override {
    if (!capturing_) stderr_->flush();
  }

 private:
  std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> stderr_;
  bool capturing_ = false;
  std::vector<std::string> captured_;
};

// Empty until `init` assigns it, which is why the capture functions test it first.
std::shared_ptr<SwitchSink>& sink() {
  static std::shared_ptr<SwitchSink> s;
  return s;
}

spdlog::color_mode style_from_env() {
  const char* v = std::getenv(kStyleVariable);
  const std::string_view s = v ? v : "";
  // Only these two exact words have an effect; an unset variable or any other text leaves the
  // choice to spdlog's terminal detection.
  if (s == "always") return spdlog::color_mode::always;
  if (s == "never") return spdlog::color_mode::never;
  return spdlog::color_mode::automatic;
}

}  // namespace

void init() {
  auto s = std::make_shared<SwitchSink>(style_from_env());
  sink() = s;
  // Registering a name twice makes spdlog throw, so the registry is emptied first; this also
  // allows `init` to run again.
  spdlog::drop_all();
  auto root = std::make_shared<spdlog::logger>("orv-maintain-cli", s);
  spdlog::set_default_logger(root);
  for (const char* name : kTargets) spdlog::register_logger(std::make_shared<spdlog::logger>(name, s));
  const char* level = std::getenv(kLevelVariable);
  // The general level comes first because it overwrites every registered logger. The variable's
  // settings then refine it, for instance "orv_maintain::worker=debug" for one logger.
  spdlog::set_level(spdlog::level::info);
  if (level && *level) spdlog::cfg::helpers::load_levels(level);
}

void limit_to_warnings() {
  auto raise = [](const std::shared_ptr<spdlog::logger>& l) {
    // Only ever raises the threshold: a logger at info moves to warn, one already at error stays
    // there.
    if (l->level() < spdlog::level::warn) l->set_level(spdlog::level::warn);
  };
  spdlog::apply_all(raise);
  raise(spdlog::default_logger());
}

void begin_capture() {
  if (auto& s = sink()) s->capture(true);
}

std::vector<std::string> take_captured() {
  if (auto& s = sink()) return s->take();
  return {};
}

void end_capture() {
  if (auto& s = sink()) s->capture(false);
}

}  // namespace orv_maintain_cli::logging
