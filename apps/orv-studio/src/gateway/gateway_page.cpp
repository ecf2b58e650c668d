/*
 * Carries the dialog's record through probes and firmware updates. start_probe and start_update
 * hand the slow work to threads made by page.spawn, and the answers come back through the shared
 * event queue, which poll_job empties and turns into field changes and log lines. Each probe
 * answer carries a sequence number, so a newer probe or the start of an update makes older answers
 * void. An upgrade pressed during a probe passes through hold_update first and then ends in either
 * start_update or end_held_update. After an update has ended, take_finished_thread lets go of its
 * handle.
 */
#include "gateway/gateway_page.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "data/text.hpp"
#include "gateway/gateway_jobs.hpp"
#include "orv_common/terminal_text.hpp"
#include "orv_common/i18n.hpp"
#include "orv_update/stage.hpp"

namespace gateway {

namespace {

// Joins one lambda per event type into a single visitor for std::visit. As poll_job has no
// catch-all lambda, a new alternative in GatewayJobEvent does not compile until it gets a branch
// there.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;  // clang 16 deduces no aggregate without it

// Phases with translations under "gateway.phase." and "gateway.log.". A name outside this list is
// shown raw and gets no log line, so a new phase needs an entry here as well as both texts.
constexpr std::array<std::string_view, 8> kPhaseNames = {
    "probing", "entering_update", "waiting_bootloader", "flashing", "slave_skipped", "booting", "waiting_app",
    "verifying"};

bool is_phase_name(std::string_view name) {
  return std::find(kPhaseNames.begin(), kPhaseNames.end(), name) != kPhaseNames.end();
}

// Changes A to Z only, whatever the locale; the bytes of a multi-byte UTF-8 character pass through
// untouched.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Shared end of both probe outcomes. Call it only after the sequence check, or a stale answer
// would end the wait for the newer probe.
void on_probe_result(GatewayPage& page) {
  page.probing = false;
  page.probe_job.reset();
}

}  // namespace

void JobEvents::push(GatewayJobEvent e) {
  std::lock_guard lk(m_);
  events_.push_back(std::move(e));
}

// Swaps the list out under the lock, so the events are handled with the mutex free. Whatever a job
// pushes meanwhile waits for the next take.
std::vector<GatewayJobEvent> JobEvents::take() {
  std::lock_guard lk(m_);
  return std::exchange(events_, {});
}

std::expected<JobThread, std::string> spawn_job_thread(std::function<void()> body) {
  try {
    return JobThread(std::thread(std::move(body)));
  } catch (const std::system_error& e) {
    // std::thread throws when the system has no thread to give. Returned as text, the reason lets
    // the callers report it as an ordinary failure event.
    return std::unexpected(std::string(e.what()));
  }
}

std::string version_text(std::uint32_t version) {
  // The upper 16 bits are ignored: 0x00020103 also reads v1.3.
  return fmt::format("v{}.{}", (version >> 8) & 0xFF, version & 0xFF);
}

std::string file_name_text(const std::filesystem::path& path) {
  // A name from the folder is shown, never obeyed: no control or bidirectional character.
  return orv_common::terminal_text::escaped(data::text::utf8_lossy(path.filename().native()));
}

// The first matching rule wins, so narrow texts must stay above wide ones. "Timed out opening
// bootloader" holds "timed out" too, and would get the general timeout message if that rule came
// first; likewise "invalid CRC" counts as a CRC failure, not as a bad image.
std::string_view error_key(std::string_view failure) {
  const std::string t = lower_ascii(failure);
  const auto has = [&](std::string_view s) { return t.find(s) != std::string::npos; };
  // Our own abort: where it left the gateway decides the message.
  if (has("update aborted")) return has("bootloader") ? "gateway.err.aborted" : "gateway.err.aborted_app";
  if (has("does not support")) return "gateway.err.unsupported";
  if (has("usb serial number") || has("cannot determine")) return "gateway.err.no_serial";
  if (has("timed out waiting")) return "gateway.err.reenum_timeout";
  if (has("timed out opening") && has("bootloader")) return "gateway.err.boot_timeout";
  if (has("timed out opening")) return "gateway.err.app_timeout";
  if (has("enter-update rejected")) return "gateway.err.enter_rejected";
  if (has("verify failed")) return "gateway.err.verify";
  if (has("crc")) return "gateway.err.crc";
  if (has("size mismatch") || has("layout incompatible")) return "gateway.err.layout";
  if (has("no valid app payload") || has("empty app image") || has("invalid")) return "gateway.err.bad_image";
  if (has("i/o error")) return "gateway.err.io";
  if (has("timed out")) return "gateway.err.timeout";
  if (has("not open") || has("channel closed")) return "gateway.err.io";
  return "gateway.err.other";
}

void push_log(GatewayPage& page, std::string line) {
  page.log.push_back(std::move(line));
  // With 201 lines one is erased from the front. The size test also keeps the unsigned subtraction
  // from wrapping.
  if (page.log.size() > kMaxLogLines)
    page.log.erase(page.log.begin(), page.log.begin() + static_cast<std::ptrdiff_t>(page.log.size() - kMaxLogLines));
}

void set_status(GatewayPage& page, std::string text) {
  // The copy has to come first, because the next line moves the text away.
  page.status = text;
  push_log(page, std::move(text));
}

namespace {

// The page as an update starts: no progress, no result, the first phase.
void begin_update(GatewayPage& page) {
  page.updating = true;
  page.probing = false;
  page.finished = false;
  page.progress_done = 0;
  page.progress_total = 0;
  // Back to zero, or the new update would log no quarter that the last one had already reached.
  page.logged_quarter = 0;
  page.phase.clear();
  page.in_bootloader = false;
  page.phase_label = tr("gateway.phase.probing");
  page.status.reset();
  page.done_text.clear();
  push_log(page, tr("gateway.log.start", {{"name", page.local ? file_name_text(page.local->path) : std::string()},
                                          {"version", page.local ? version_text(page.local->version) : std::string()}}));
  page.write = {page.in_bootloader ? tr("gateway.log.version_bootloader")
                : page.app_version ? version_text(*page.app_version)
                                   : std::string("?"),
                "?", "?", "?"};
  // Without a local package these three fields keep their "?".
  if (page.local) {
    page.write.to = version_text(page.local->version);
    page.write.package = file_name_text(page.local->path);
    std::ifstream in(page.local->path, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The hash covers the package file as it lies on disk, not the image handed to start_update. A
    // file that cannot be opened leaves the stream failed, and the "?" stays.
    if (in.good() || in.eof()) page.write.sha256 = orv_update::stage::sha256_hex(bytes);
  }
}

// The update's result for the application log.
void log_result(GatewayPage& page, const std::optional<std::string>& failure, std::optional<std::uint32_t> now) {
  const auto& w = page.write;
  if (!failure) {
    // The version the gateway reported at the end goes before the one the package promised.
    page.app_log_lines.push_back(tr("gateway.log.app_ok", {{"from", w.from},
                                                           {"to", now ? version_text(*now) : w.to},
                                                           {"package", w.package},
                                                           {"sha", w.sha256}}));
  } else {
    page.app_log_lines.push_back(tr("gateway.log.app_failed",
                                    {{"from", w.from}, {"to", w.to}, {"package", w.package}, {"sha", w.sha256},
                                     {"reason", *failure}}));
  }
}

}  // namespace

void hold_update(GatewayPage& page) {
  if (page.updating) return;
  // Saved because begin_update clears the flag.
  const bool probing = page.probing;
  begin_update(page);
  page.probing = probing;  // its answer is still wanted, as the versions and as the end of the wait
  page.update_held = true;
  // abort_update needs this flag to exist as well as `updating`, and no job has been started yet
  // to bring one.
  page.update_abort = std::make_shared<std::atomic<bool>>(false);
}

void end_held_update(GatewayPage& page, std::string reason) {
  // Clearing the mark in the test makes a second call do nothing, and keeps an update that has
  // really started out of reach. The rest mirrors the Failed branch of poll_job, but leaves the
  // known versions alone, since no job has run.
  if (!std::exchange(page.update_held, false)) return;
  page.updating = false;
  page.finished = true;
  page.update_abort.reset();
  page.status = reason;
  push_log(page, tr("gateway.log.failed", {{"reason", reason}}));
  log_result(page, reason, std::nullopt);
}

void start_update(GatewayPage& page, std::string port, std::optional<std::string> usb_serial,
                  std::vector<std::uint8_t> image) {
  // Lets through an idle page or a held update, which already counts as updating.
  if (page.updating && !page.update_held) return;
  // hold_update has already run begin_update; a second run would log the start twice.
  if (!std::exchange(page.update_held, false)) begin_update(page);
  page.probing = false;
  // A probe answer still on its way no longer matches and is dropped, so it cannot overwrite the
  // page during the update.
  ++page.probe_seq;

  auto events = page.events;
  page.update_abort = std::make_shared<std::atomic<bool>>(false);
  // The thread owns its references to the queue and the abort flag, so both live as long as it
  // needs them, and it sees the flag as const. The body moves its captures on and is therefore
  // good for one run only.
  auto started = page.spawn([port = std::move(port), image = std::move(image), usb_serial = std::move(usb_serial),
                             events, abort = std::shared_ptr<const std::atomic<bool>>(page.update_abort)]() mutable {
    run_update_job(std::move(port), std::move(image), std::move(usb_serial), std::move(events), std::move(abort));
  });
  if (!started) {
    // The page must not stay busy: the end goes through the queue like any other, so the next
    // tick clears `updating` and the shell reconnects.
    page.events->push({GatewayJobEvent::Failed{fmt::format("gateway update runtime: {}", started.error())}});
    page.update_job.reset();
    return;
  }
  page.update_job = std::move(*started);
}

void start_probe(GatewayPage& page, std::optional<canopen_gateway_sdk::SerialClient> client) {
  if (page.updating) return;
  // Raised before the client is looked at, so that a request without a connection also voids the
  // answers of earlier probes.
  const std::uint64_t seq = ++page.probe_seq;
  if (!client) {
    page.probing = false;
    page.app_version.reset();
    page.boot_version.reset();
    page.in_bootloader = false;
    push_log(page, tr("gateway.log.probe_not_connected"));
    return;
  }
  page.probing = true;
  auto events = page.events;
  auto started = page.spawn([client = std::move(*client), events, seq]() mutable {
    run_probe_job(std::move(client), std::move(events), seq);
  });
  if (!started) {
    // Sent with the current number, so poll_job accepts it and clears `probing`; otherwise the
    // dialog would go on waiting.
    page.events->push({GatewayJobEvent::ProbeFailed{fmt::format("gateway probe runtime: {}", started.error()), seq}});
    page.probe_job.reset();
    return;
  }
  page.probe_job = std::move(*started);
}

void poll_job(GatewayPage& page) {
  for (auto& event : page.events->take()) {
    std::visit(
        Overload{
            [&](GatewayJobEvent::Phase& e) {
              // push_progress sends the phase along with each progress report, so only a change of
              // name earns a log line.
              if (e.name != page.phase) {
                page.phase = e.name;
                if (is_phase_name(e.name)) push_log(page, tr("gateway.log." + e.name));
              }
              page.phase_label = is_phase_name(e.name) ? tr("gateway.phase." + e.name) : e.name;
            },
            [&](const GatewayJobEvent::Progress& e) {
              page.progress_done = e.done;
              page.progress_total = e.total;
              // An unknown total gives no quarter and must not reach the division below.
              if (e.total == 0) return;
              // Worked out in 64 bits so that four times `done` cannot overflow. 800 of 1000 bytes
              // gives 3200 / 1000 = 3, logged as 75; a jump there from 20 percent logs that one
              // line and skips 25 and 50.
              const std::uint64_t four = std::min<std::uint64_t>(4ull * e.done, 0xFFFF'FFFFull);
              const auto q = static_cast<std::uint32_t>(four / e.total);
              if (q > page.logged_quarter) {
                page.logged_quarter = q;
                push_log(page, tr("gateway.log.progress", {{"pct", std::to_string(25ull * q)}}));
              }
            },
            [&](const GatewayJobEvent::Done& e) {
              page.updating = false;
              // The handle in update_job stays until take_finished_thread finds this set.
              page.finished = true;
              page.update_abort.reset();
              page.app_version = e.version;
              page.done_text = tr("gateway.done", {{"version", version_text(e.version)}});
              push_log(page, page.done_text);
              log_result(page, std::nullopt, e.version);
            },
            [&](const GatewayJobEvent::Failed& e) {
              page.updating = false;
              page.finished = true;
              page.update_abort.reset();
              // The version shown before the update may no longer run (the gateway may be left in its
              // bootloader): unknown until the next probe.
              page.app_version.reset();
              page.in_bootloader = false;
              // Known failures get a fixed text; only the catch-all one carries the raw error
              // along.
              const auto key = error_key(e.error);
              const std::string message =
                  key == "gateway.err.other" ? tr(key, {{"detail", e.error}}) : tr(key);
              page.status = message;
              push_log(page, tr("gateway.log.failed", {{"reason", message}}));
              log_result(page, message, std::nullopt);
            },
            [&](GatewayJobEvent::Log& e) { push_log(page, std::move(e.text)); },
            [&](const GatewayJobEvent::FetchDone&) {
              page.fetching = false;
              page.fetch_job.reset();
              // The folder is read again so that a package just downloaded becomes the one on
              // offer.
              scan_local_firmware(page);
            },
            [&](const GatewayJobEvent::Probed& e) {
              if (e.seq != page.probe_seq) return;
              on_probe_result(page);
              // A zero version or an application marked invalid counts as unknown, though the log
              // line below still prints the number as reported.
              page.app_version = e.app_version != 0 && e.app_valid ? std::optional(e.app_version) : std::nullopt;
              page.boot_version = e.boot_version;
              page.in_bootloader = e.in_bootloader;
              push_log(page, tr("gateway.log.probed",
                                {{"version", version_text(e.app_version)}, {"boot", version_text(e.boot_version)}}));
              if (e.in_bootloader) push_log(page, tr("gateway.log.in_bootloader"));
            },
            [&](const GatewayJobEvent::ProbeFailed& e) {
              if (e.seq != page.probe_seq) return;
              on_probe_result(page);
              page.app_version.reset();
              page.boot_version.reset();
              page.in_bootloader = false;
              push_log(page, tr("gateway.log.probe_failed", {{"reason", e.error}}));
            },
        },
        event.v);
  }
}

bool take_finished_thread(GatewayPage& page) {
  // Reading the flag uses it up, so the caller acts once for each end.
  if (!page.finished) return false;
  page.finished = false;
  page.update_job.reset();
  return true;
}

void abort_update(GatewayPage& page) {
  // Only raises the flag. The page goes on showing the update as running until the job's last
  // event arrives.
  if (page.updating && page.update_abort) page.update_abort->store(true);
}

void push_progress(JobEvents& events, canopen_gateway_sdk::UpdatePhase phase, std::uint32_t done,
                   std::uint32_t total) {
  // The phase goes first, so the label is right by the time the counts are applied. Each push
  // locks separately, and a tick may fall between the two.
  events.push({GatewayJobEvent::Phase{std::string(canopen_gateway_sdk::phase_name(phase))}});
  events.push({GatewayJobEvent::Progress{done, total}});
}

}  // namespace gateway
