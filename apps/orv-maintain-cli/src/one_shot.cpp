/*
 * Connects a command to a worker on a locked interface, folds the worker's events into a device
 * table, and renders rows, progress and outcomes as text or JSON. Control starts in connect(),
 * which hands back the events drained before and with the connection; a command folds those first
 * and then polls drain_events(), so early devices are not lost. The waits for the connection and
 * for a log line poll against steady-clock deadlines. InterruptScope and Env::standard's
 * interrupted share one process-wide signal flag, so two scopes must not overlap.
 */
#include "one_shot.hpp"

#include "orv_common/terminal_text.hpp"

#include <fmt/format.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <iostream>
#include <thread>

#include "json.hpp"
#include "orv_common/i18n.hpp"
#include "orv_maintain/firmware.hpp"
#include "orv_maintain/worker_options.hpp"
#include "can_driver/socketcan.hpp"

namespace orv_maintain_cli::one_shot {

namespace {

std::string hex_uuid(std::uint32_t uuid) { return orv_maintain::model::uuid_text(uuid); }

// Code points of one UTF-8 text; a stray byte counts as one narrow character.
template <typename F>
void for_each_code_point(std::string_view s, F&& f) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte alone gives the length: 110xxxxx is two bytes, 1110xxxx three, 11110xxx four.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text is read as single bytes, which keeps the loop
    // below from reading past the view.
    if (i + n > s.size()) n = 1;
    // The mask drops the length bits of the lead byte. For E2 96 88, n is 3 and the mask 0x0F, so
    // cp goes 0x2, 0x96, 0x2588.
    char32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    f(cp);
    i += n;
  }
}

// The signal that asked the update to stop, 0 while none did.
std::atomic<int> g_interrupted{0};
// Does nothing but store to an atomic, because very little else is allowed inside a signal
// handler. The waiting code notices the value by polling.
extern "C" void on_update_interrupt(int sig) { g_interrupted.store(sig); }

// Ctrl+C, SIGTERM from `timeout` or a service manager, and SIGHUP from a closed terminal or ssh
// session.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

}  // namespace

// Entry i is the old action of kStopSignals[i]; constructor and destructor both rely on that
// order.
struct InterruptScope::Saved {
  struct sigaction old[std::size(kStopSignals)] {};
};

InterruptScope::InterruptScope() : saved_(std::make_unique<Saved>()) {
  // Cleared before the handlers go in: a signal from an earlier scope is forgotten, while one that
  // arrives right after installation is kept.
  g_interrupted.store(0);
  // Zero-initialised, so SA_RESTART is not set and a blocking system call hit by one of these
  // signals may return with EINTR.
  struct sigaction sa {};
  sa.sa_handler = on_update_interrupt;
  sigemptyset(&sa.sa_mask);
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    ::sigaction(kStopSignals[i], nullptr, &saved_->old[i]);
    // Ignored by whoever started us (nohup, a background job): it stays ignored.
    if (saved_->old[i].sa_handler != SIG_IGN) ::sigaction(kStopSignals[i], &sa, nullptr);
  }
}

// Puts back all saved actions, including the ignored ones that were never replaced. The flag
// itself is left alone, so Env::standard's interrupted keeps answering yes until the next scope
// clears it.
InterruptScope::~InterruptScope() {
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) ::sigaction(kStopSignals[i], &saved_->old[i], nullptr);
}

int InterruptScope::signal() const { return g_interrupted.load(); }

// The code travels inside the error, so a command can return it through Result like any other
// failure and still choose the exit status.
Error fail(std::uint8_t code, std::string message) { return Error(std::move(message)).with_exit_code(code); }

SpawnWorker WorkerJoin::wrap(SpawnWorker spawn) {
  // The lambda holds the list by shared_ptr, so the wrapped spawner and its copies add to the list
  // join() reads, even if they outlive this object.
  return [finished = finished_, spawn = std::move(spawn)](const std::filesystem::path& dir) {
    auto handle = spawn(dir);
    // A failed spawn has no thread to wait for and adds nothing.
    if (handle) finished->push_back(handle->finished_flag());
    return handle;
  };
}

// Returns at once when no worker was started. There is no time limit: a worker whose handle is
// still held may never be told to end, and this would then wait for ever.
void WorkerJoin::join() const {
  for (const auto& f : *finished_)
    while (!f->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

Env Env::standard() {
  Env env;
  env.out = &std::cout;
  env.err = &std::cerr;
  env.spawn_worker = [](const std::filesystem::path& dir) {
    // A command asks the network only for a catalogue the user configured.
    orv_maintain::worker::Options options;
    options.fetch_default_catalogue = false;
    return WorkerHandle::spawn_inner(dir, std::nullopt, std::move(options));
  };
  env.list_interfaces = [] { return can_driver::list_available_interfaces(); };
  env.keep_monitoring = [] { return true; };
  // Reads the flag that on_update_interrupt sets; it can change only while an InterruptScope has
  // that handler installed.
  env.interrupted = [] { return g_interrupted.load() != 0; };
  env.progress_line = ::isatty(STDOUT_FILENO) == 1;
  return env;
}

void println(std::ostream& os, std::string_view line) {
  // Names, versions and texts from files and devices: no escape sequence or bidirectional
  // override reaches the terminal (in a JSON string "\u202e" is the same character).
  os << orv_common::terminal_text::escaped(line, true) << '\n';
  // Flushed per line, so that a program reading a pipe sees each JSON event when it happens and
  // not when the buffer fills.
  os.flush();
}

void pause(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

std::filesystem::path firmware_dir(const GlobalArgs& args) {
  if (args.firmware_dir) return std::filesystem::path(*args.firmware_dir);
  return orv_maintain::firmware::default_firmware_dir();
}

std::string display_path(const std::filesystem::path& path) {
  // The JSON writer replaces invalid UTF-8 by U+FFFD; reading its output back gives the clean text.
  return json::Json::parse(json::compact(json::Json(path.string()))).get<std::string>();
}

std::vector<std::string> sorted_interfaces(const Env& env) {
  std::vector<std::string> names;
  if (env.list_interfaces) {
    if (auto listed = env.list_interfaces()) names = std::move(*listed);
  }
  // Sorting makes connect()'s choice of the first name repeatable. The order is by bytes, so can10
  // comes before can2.
  std::sort(names.begin(), names.end());
  return names;
}

Clock::time_point wait_deadline(std::uint64_t wait, std::uint64_t at_least) {
  const auto now = Clock::now();
  const auto secs = std::max(wait, at_least);
  // Whole seconds left before the clock's largest value. Comparing against this first keeps the
  // addition below from overflowing, and a value under it also fits the signed cast.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  if (secs >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
  return now + std::chrono::seconds(static_cast<std::int64_t>(secs));
}

Result<Connection> connect(const Env& env, const GlobalArgs& args) {
  std::string iface;
  if (args.interface) {
    iface = *args.interface;
  } else {
    // Without an interface argument the first name in sorted order is used, even when several
    // exist.
    auto names = sorted_interfaces(env);
    if (names.empty()) return std::unexpected(Error(tr("cli.no_interface")));
    iface = names.front();
  }
  // Locked before the worker starts. Locals and the members of Connection are destroyed in reverse
  // order, so the worker's handle goes first and the lock is released after it.
  auto lock = InterfaceLock::acquire(iface);
  if (!lock) return std::unexpected(fail(kGeneral, lock.error().to_string()));
  auto worker = env.spawn_worker(firmware_dir(args));
  if (!worker) return std::unexpected(worker.error());
  worker->send(Action::Connect{iface, args.baudrate});

  const auto deadline = Clock::now() + env.timing.connect;
  std::vector<Event> pending;
  for (;;) {
    // Drained before the deadline is checked, so a Connected that arrived during the last pause
    // still counts. Events of earlier rounds stay in pending.
    auto step = fold_connect_batch(worker->drain_events(), pending);
    if (step.kind == ConnectStep::Kind::Connected)
      return Connection{iface, std::move(*lock), std::move(*worker), std::move(pending)};
    if (step.kind == ConnectStep::Kind::Failed) return std::unexpected(Error(std::move(step.error)));
    if (Clock::now() >= deadline) return std::unexpected(Error(tr("cli.connect_timeout", {{"iface", iface}})));
    pause(env.timing.poll);
  }
}

// Order within the batch decides. For Log, Connected, DeviceAdded, Error the result is Connected
// and the other three go to pending; with an Error before Connected the result is Failed.
ConnectStep fold_connect_batch(std::vector<Event> batch, std::vector<Event>& pending) {
  ConnectStep step;
  for (auto& event : batch) {
    if (step.kind == ConnectStep::Kind::Connected) {
      // The rest of the batch still matters (devices, log lines): keep it.
      pending.push_back(std::move(event));
    } else if (event.is<Event::Connected>()) {
      step.kind = ConnectStep::Kind::Connected;
    } else if (auto* e = event.get_if<Event::Error>()) {
      // Ends at once and drops the rest of the batch, since connect() gives up and discards
      // pending as well.
      return {ConnectStep::Kind::Failed, e->text};
    } else {
      pending.push_back(std::move(event));
    }
  }
  return step;
}

void upsert(DeviceTable& table, DeviceSnapshot snapshot) {
  // Keyed by the snapshot's own UUID, so a device announced twice updates its row and does not get
  // a second one.
  auto it = table.find(snapshot.uuid);
  if (it != table.end()) {
    it->second.update_from(snapshot);
  } else {
    table.emplace(snapshot.uuid, DeviceUi::from_snapshot(snapshot));
  }
}

// The hash table has no useful order, so without the sort rows could change places between two
// printouts. The rows are copies, which lets monitor erase table entries while it walks the
// result.
std::vector<DeviceUi> sorted_rows(const DeviceTable& table) {
  std::vector<DeviceUi> rows;
  rows.reserve(table.size());
  for (const auto& [_, row] : table) rows.push_back(row);
  std::sort(rows.begin(), rows.end(), [](const DeviceUi& a, const DeviceUi& b) { return a.uuid < b.uuid; });
  return rows;
}

// Has to see each event before it is moved elsewhere, and in arrival order, because the error
// explaining a loss comes before Disconnected. Nothing resets lost_, so each command uses a fresh
// watch.
void BusWatch::see(const Event& event) {
  if (auto* e = event.get_if<Event::Error>()) last_error_ = e->text;
  if (event.is<Event::Disconnected>()) lost_ = true;
}

std::string BusWatch::cause() const {
  return last_error_.empty() ? tr("maint.err.update_disconnected") : last_error_;
}

bool apply_event(const Env& env, DeviceTable& table, Event event, OutputMode mode) {
  // ErrorStream keeps worker messages out of standard output, where scan and jump print only their
  // result. Json wraps them as log events, so that each output line stays valid JSON.
  auto print_line = [&](const std::string& text) {
    switch (mode) {
      case OutputMode::ErrorStream: println(*env.err, text); break;
      case OutputMode::Text: println(*env.out, text); break;
      case OutputMode::Json: println(*env.out, json::compact(json::NdEvent::log(text).to_json())); break;
    }
  };
  // The event was taken by value, so the device can be moved out of it. The returned bool drives
  // scan's quiet timer.
  return std::visit(
      [&](auto&& e) -> bool {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Event::DeviceAdded> || std::is_same_v<E, Event::DeviceUpdated> ||
                      std::is_same_v<E, Event::DeviceProgress>) {
          upsert(table, std::move(e.device));
          return true;
        } else if constexpr (std::is_same_v<E, Event::DeviceRemoved>) {
          // Counts as a change even when the UUID was not in the table.
          table.erase(e.uuid);
          return true;
        } else if constexpr (std::is_same_v<E, Event::Error> || std::is_same_v<E, Event::Log>) {
          print_line(e.text);
          return false;
        } else {
          // Connected, Disconnected and UpdateFinished end up here without effect; callers that
          // care look at them themselves, for a lost bus through BusWatch.
          return false;
        }
      },
      event.kind);
}

Result<std::uint32_t> parse_uuid(std::string_view text) {
  auto invalid = [&] { return std::unexpected(Error(tr("cli.invalid_uuid", {{"uuid", std::string(text)}}))); };
  std::string_view s = text;
  // The prefix is taken off before the sign, so "0x+1f" parses but "+0x1f" fails at the x.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // A bare "0x" or "+" leaves nothing and is refused. Leading zeros are accepted up to 64 digits
  // in total.
  if (s.empty() || s.size() > 64) return invalid();
  std::uint64_t value = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return invalid();
    value = value * 16 + static_cast<std::uint64_t>(d);
    // Checked after each digit, so value is at most 0xFFFFFFFF before the next multiplication and
    // 64 bits cannot overflow. "100000000" is refused at its ninth digit.
    if (value > 0xFFFF'FFFFull) return invalid();
  }
  return static_cast<std::uint32_t>(value);
}

LogMatch wait_log_match(const Env& env, const WorkerHandle& worker, std::string_view expected,
                        std::string_view failure_prefix) {
  const auto deadline = Clock::now() + env.timing.outcome;
  BusWatch bus;
  for (;;) {
    // Events that are neither the outcome nor the loss are discarded here, device updates
    // included, so a caller's table does not advance during this wait. The first deciding event
    // wins: a match followed by Disconnected in one batch is still a match.
    for (auto& event : worker.drain_events()) {
      bus.see(event);
      if (bus.lost()) return {LogMatch::Kind::BusLost, bus.cause()};
      const auto* log = event.get_if<Event::Log>();
      if (!log) continue;
      if (log->text == expected) return {LogMatch::Kind::Matched, {}};
      if (log->text.starts_with(failure_prefix)) return {LogMatch::Kind::Failed, log->text};
    }
    if (Clock::now() >= deadline) return {LogMatch::Kind::TimedOut, {}};
    pause(env.timing.poll);
  }
}

// Sends nothing itself: the caller must have sent the action just before, and must not drain
// events in between, or the outcome line could be lost.
Result<void> confirm_command(const Env& env, const GlobalArgs& args, const WorkerHandle& worker,
                             std::uint32_t uuid, std::string_view ok_key, std::string_view fail_key,
                             std::uint8_t code) {
  const std::string u = orv_maintain::model::uuid_text(uuid);
  // The worker's outcome is recognised by its translated text, so both sides have to build it from
  // the same key in the same language.
  const std::string expected = tr(ok_key, {{"uuid", u}});
  // With an empty error the text ends where the error would begin. This works as a prefix only if
  // translations keep the error at the end.
  const std::string prefix = tr(fail_key, {{"uuid", u}, {"err", ""}});
  auto match = wait_log_match(env, worker, expected, prefix);
  switch (match.kind) {
    case LogMatch::Kind::Matched:
      if (args.json) println(*env.out, json::compact(json::ResultOutput{uuid, true, std::nullopt, std::nullopt}.to_json()));
      else println(*env.out, expected);
      return {};
    case LogMatch::Kind::Failed:
    // For a failure this is the worker's own log line, for a lost bus its cause; both end with the
    // caller's exit code.
    case LogMatch::Kind::BusLost: return std::unexpected(fail(code, match.line));
    case LogMatch::Kind::TimedOut: break;
  }
  return std::unexpected(fail(code, tr("cli.operation_timeout", {{"uuid", u}})));
}

std::size_t display_width(std::string_view text) {
  std::size_t w = 0;
  // Bytes would not do for aligning columns: "—" is three bytes but one column, while a CJK
  // ideograph is three bytes and two columns.
  for_each_code_point(text, [&](char32_t cp) { w += cp >= 0x2E80 ? 2 : 1; });
  return w;
}

std::string pad(std::string_view text, std::size_t width) {
  std::string s(text);
  const auto w = display_width(text);
  // The test also protects the unsigned subtraction, which would wrap to a huge count for a text
  // wider than the column.
  if (w < width) s.append(width - w, ' ');
  return s;
}

// 500 gives "500K" and 1000 gives "1M"; an unknown rate shows as a dash.
std::string format_baud(std::optional<std::uint32_t> kbps) {
  if (!kbps) return "—";
  if (*kbps == 1000) return "1M";
  return fmt::format("{}K", *kbps);
}

std::string protocol_label(std::optional<std::uint32_t> protocol) {
  if (!protocol) return "—";
  if (*protocol == 0) return "CiA402";
  if (*protocol == 1) return "KLIPPER";
  return fmt::format("0x{:02X}", *protocol);
}

std::string status_text(const DeviceUi& row) {
  using S = orv_maintain::model::DeviceStatus;
  // Some texts need more than the status: the version comes from row.available_firmware and the
  // failure reason from row.error, both blank when unset. The last branch has no test, so a newly
  // added status would read as failed until it gets its own.
  return std::visit(
      [&](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, S::Connecting>) return tr("device.status.connecting");
        else if constexpr (std::is_same_v<K, S::Online>) return tr("status.online");
        else if constexpr (std::is_same_v<K, S::Updatable>)
          return tr("status.updatable", {{"ver", row.available_firmware ? row.available_firmware->version : ""}});
        else if constexpr (std::is_same_v<K, S::UpToDate>) return tr("status.up_to_date");
        else if constexpr (std::is_same_v<K, S::Updating>)
          return tr("status.updating", {{"percent", fmt::format("{:.1f}", k.percent)}});
        else if constexpr (std::is_same_v<K, S::Verifying>) return tr("status.verifying");
        else if constexpr (std::is_same_v<K, S::Upgrading>) return tr("status.upgrading");
        else if constexpr (std::is_same_v<K, S::Completed>) return tr("status.completed");
        else return tr("status.failed", {{"err", row.error.value_or("")}});
      },
      row.status.kind);
}

std::string device_table(const std::vector<DeviceUi>& rows) {
  // The status comes last and unpadded because its length varies. An overlong cell elsewhere
  // pushes the rest of its row to the right, as pad() never cuts.
  auto line = [](const std::array<std::string, 8>& c) {
    return fmt::format("{} {} {} {} {} {} {} {}\n", pad(c[0], 12), pad(c[1], 6), pad(c[2], 6), pad(c[3], 8),
                       pad(c[4], 7), pad(c[5], 8), pad(c[6], 8), c[7]);
  };
  std::string s = line({"UUID", tr("device.node"), tr("device.version"), tr("device.product"), tr("device.can_id"),
                        tr("device.baudrate"), tr("device.protocol"), tr("device.status")});
  for (const auto& r : rows) {
    s += line({hex_uuid(r.uuid), r.node_id ? fmt::format("{}", *r.node_id) : "—", r.version_text,
               fmt::format("0x{:04X}", r.product_id), r.can_id ? fmt::format("{}", *r.can_id) : "—",
               format_baud(r.can_baudrate), protocol_label(r.protocol), status_text(r)});
  }
  return s;
}

double progress_percent(const orv_maintain::client::IAPClientProgress& p) {
  // The device counts whole pages: a finished image rarely fills the last one.
  if (p.state == orv_maintain::client::state::Completed) return 100.0;
  if (p.bytes_total == 0) return 0.0;
  return static_cast<double>(p.bytes_written) / static_cast<double>(p.bytes_total) * 100.0;
}

namespace {
std::string state_label(std::uint8_t state) {
  switch (state) {
    case 4: return tr("cli.state.writing");
    case 5: return tr("cli.state.verifying");
    case 6: return tr("cli.state.upgrading");
    case 7: return tr("cli.state.completed");
    case 8: return tr("cli.state.error");
    default: return "?";
  }
}
}  // namespace

void ProgressLine::show(std::uint32_t uuid, const orv_maintain::client::IAPClientProgress& progress) {
  constexpr int kBar = 20;
  const double percent = progress_percent(progress);
  // Rounds to the nearest of 20 cells: 37.6 % is 7.52, plus 0.5 is 8.02, so 8 are filled. The
  // clamp keeps the count in range if the written bytes exceed the total.
  const int filled = std::clamp(static_cast<int>(percent / 100.0 * kBar + 0.5), 0, kBar);
  std::string bar;
  for (int i = 0; i < kBar; ++i) bar += i < filled ? "█" : "░";
  std::string part = fmt::format("{} {} {} {:.1f}%", hex_uuid(uuid), state_label(progress.state), bar, percent);
  // A short list searched by UUID, not a map, so that each target keeps its place on the line from
  // one report to the next.
  auto it = std::find_if(parts_.begin(), parts_.end(), [&](const auto& p) { return p.first == uuid; });
  if (it == parts_.end()) parts_.emplace_back(uuid, std::move(part));
  else it->second = std::move(part);
  std::string line;
  for (const auto& [_, text] : parts_) line += (line.empty() ? "" : "  ") + text;
  // Skips a redraw that would change nothing. The line goes straight to the stream because
  // println() would escape the control sequence and add a line feed.
  if (line == drawn_) return;
  // Back to the line's start, the new text, the rest of the old one cleared.
  out_ << '\r' << line << "\x1b[K";
  // No line feed follows, so without a flush the text could sit in the buffer.
  out_.flush();
  drawn_ = std::move(line);
}

void ProgressLine::end() {
  if (drawn_.empty()) return;
  out_ << '\n';
  out_.flush();
  // Only the drawn text is forgotten; parts_ stays, so the next show() draws the full line again
  // with every target.
  drawn_.clear();
}

void emit_progress(const Env& env, const GlobalArgs& args, std::uint32_t uuid,
                   const orv_maintain::client::IAPClientProgress& progress) {
  const double percent = progress_percent(progress);
  if (args.json) {
    // JSON gets the unrounded percentage, the raw state number and the device's error; the text
    // line has one decimal and a label.
    println(*env.out, json::compact(json::NdEvent::progress(uuid, progress.state, percent, progress.error).to_json()));
    return;
  }
  println(*env.out, fmt::format("{} [{}] {:.1f}%", hex_uuid(uuid), state_label(progress.state), percent));
}

}  // namespace orv_maintain_cli::one_shot
