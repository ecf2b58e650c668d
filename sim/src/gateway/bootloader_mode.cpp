/*
 * Simulates the firmware update of a gateway: entering the bootloader, writing an image in chunks,
 * checking it and booting the application again. Command handlers registered with the GatewaySim
 * update a shared State under its mutex and send their acknowledgement after releasing it.
 * Restarts take time and change the port, so handlers queue them for a single worker thread. A
 * write runs as begin, data, finish, and the application counts as invalid from an accepted begin
 * until a finish succeeds. The setters script delays, refusals and failures for the host to cope
 * with.
 */
#include "sim/gateway_bootloader.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace sim {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t kMaxAppLen = 0x14000;
constexpr std::uint32_t kMaxCandleLightLen = 0x6000;
constexpr std::uint16_t kCapCandleLight = 0x0002;

namespace st {
constexpr std::uint8_t kOk = 0;
constexpr std::uint8_t kFailed = 1;
constexpr std::uint8_t kSizeMismatch = 2;
constexpr std::uint8_t kLayoutIncompatible = 3;
constexpr std::uint8_t kCrcMismatch = 4;
constexpr std::uint8_t kContinueFrom = 5;
constexpr std::uint8_t kCandleLightCrcMismatch = 7;
}  // namespace st

// Eight bytes: the status, three zeros, then the value, which on_data uses for the number of bytes
// held.
Bytes flash_ack(std::uint8_t status, std::uint32_t value) {
  Bytes p{status, 0, 0, 0};
  codec::put_u32(p, value);
  return p;
}

Bytes mode_ack(std::uint16_t status, std::uint32_t value) {
  Bytes p;
  codec::put_u16(p, status);
  codec::put_u16(p, 0);
  codec::put_u32(p, value);
  return p;
}

}  // namespace

// Bitwise CRC-32 with the most significant bit first and no final inversion, so it does not agree
// with zlib's crc32. Empty input gives 0xFFFFFFFF.
std::uint32_t bootloader_crc32(std::span<const std::uint8_t> data) {
  std::uint32_t crc = 0xFFFF'FFFF;
  for (std::uint8_t b : data) {
    crc ^= static_cast<std::uint32_t>(b) << 24;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x8000'0000u) ? (crc << 1) ^ 0x04C1'1DB7u : crc << 1;
  }
  return crc;
}

// m guards the mutable fields, apart from the thread handle. It is not recursive, so it must be
// released before calling anything that locks it again, such as schedule, pause or a user's
// callback.
struct GatewayBootloader::State {
  State(GatewaySim& g, Options o) : gw(g), opt(o), app_version(o.app_version), boot(o.start_in_bootloader) {}

  GatewaySim& gw;
  const Options opt;

  mutable std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  // Run one at a time in the order queued; whatever is still waiting at shutdown is dropped.
  std::deque<std::function<void()>> jobs;
  PortChange port_change;

  // behaviour
  std::uint16_t enter_status = 0;
  bool restart_on_enter = true;
  bool app_returns = true;
  std::optional<std::uint32_t> version_after_boot;
  // Only the front entry is compared with an incoming offset, so entries must be pushed in the
  // order the offsets will arrive.
  std::deque<ScriptedAck> acks;
  std::chrono::milliseconds next_data_delay{0};
  std::optional<std::uint8_t> finish_status;

  // the device
  std::uint32_t app_version;
  // While false, on_boot refuses to leave the bootloader.
  bool app_valid = true;
  bool boot;
  Bytes app, candle;
  std::vector<std::string> ports;

  // the write under way
  bool session = false;
  std::uint32_t app_len = 0, app_crc = 0, version = 0, candle_len = 0, candle_crc = 0;
  // Application bytes followed directly by the candle bytes. Its size is also the next offset that
  // on_data accepts.
  Bytes written;

  // The caller must hold m. Mode and capabilities both follow boot, so the result has to be
  // published again after each change of mode.
  codec::GatewayInfo info_locked() const {
    codec::GatewayInfo i;
    i.mode = boot ? 1 : 0;
    i.second_byte = opt.protocol;
    i.capabilities = boot ? opt.boot_capabilities : opt.app_capabilities;
    i.app_version = app_version;
    i.boot_version = opt.boot_version;
    i.valid = app_valid;
    return i;
  }

  void schedule(std::function<void()> job) {
    {
      std::lock_guard lk(m);
      jobs.push_back(std::move(job));
    }
    cv.notify_all();
  }

  // Sleeps on the worker; false when the bootloader is being destroyed.
  bool pause(std::chrono::milliseconds d) {
    // wait_for returns the predicate's value, so a wake-up for a new job does not cut the pause
    // short, while stop ends it at once.
    std::unique_lock lk(m);
    return !cv.wait_for(lk, d, [&] { return stop; });
  }

  void notify(const std::string& path) {
    PortChange fn;
    {
      std::lock_guard lk(m);
      // Copied out so that the callback runs unlocked and may call the public getters or replace
      // itself without deadlock.
      fn = port_change;
    }
    if (fn) fn(path);
  }

  // The device resets: it leaves the bus, and (unless it stays away) comes back on a new port.
  void restart(bool to_boot, bool comes_back) {
    // The acknowledgement reaches the host before the reset, however late the host's thread runs:
    // the old port's hang-up would drop it unread.
    gw.wait_read_by_host(5s);
    // From here the host sees an empty path first, then the mode changes, and the new path is
    // announced only after absent_for has passed.
    if (!pause(opt.restart_delay)) return;
    notify("");
    std::string path;
    if (comes_back) {
      // Opened while the old port still exists, so the name is a new one; the old port closes with it.
      auto p = gw.start();
      // Without a new port the restart ends here, with boot and the version unchanged.
      if (!p) return;
      path = *p;
    } else {
      gw.hang_up();
    }
    codec::GatewayInfo info;
    {
      std::lock_guard lk(m);
      boot = to_boot;
      if (!to_boot && version_after_boot) app_version = *version_after_boot;
      info = info_locked();
    }
    // Published before the path is announced, so a host that reacts to the new port finds the new
    // mode.
    gw.set_info(info);
    if (!comes_back || !pause(opt.absent_for)) return;
    {
      std::lock_guard lk(m);
      ports.push_back(path);
    }
    notify(path);
  }

  void on_enter(const codec::RawFrame& f) {
    if (f.payload.size() < 8) return;
    std::uint16_t status;
    bool restart_now;
    {
      std::lock_guard lk(m);
      if (boot) return;  // the bootloader does not know 0x40
      const bool guard_ok = codec::get_u32(f.payload.data()) == codec::kEnterUpdateGuard;
      // A wrong guard gives status 1 whatever enter_status says; a status other than 0 also
      // prevents the restart.
      status = guard_ok ? enter_status : 1;
      restart_now = status == 0 && restart_on_enter;
    }
    // Sent before the restart is queued, because restart begins by waiting for the host to read
    // it.
    gw.send_frame(codec::cmd::kModeAck, 0, mode_ack(status, 0));
    if (restart_now) schedule([this] { restart(true, true); });
  }

  void on_boot(const codec::RawFrame&) {
    std::uint16_t status;
    std::uint32_t v;
    bool comes_back;
    {
      std::lock_guard lk(m);
      if (!boot) return;
      // An interrupted or failed write leaves app_valid false, so the host gets status 1 and the
      // device stays in the bootloader.
      status = app_valid ? 0 : 1;
      v = app_version;
      comes_back = app_returns;
    }
    gw.send_frame(codec::cmd::kModeAck, 0, mode_ack(status, v));
    if (status == 0) schedule([this, comes_back] { restart(false, comes_back); });
  }

  void on_begin(const codec::RawFrame& f) {
    const auto& p = f.payload;
    if (p.size() < 16) return;
    std::uint8_t status = st::kOk;
    {
      std::lock_guard lk(m);
      if (!boot) return;
      const std::uint32_t len = codec::get_u32(p.data());
      // The candle length and CRC are optional: a payload shorter than 24 bytes means an
      // application on its own.
      const std::uint32_t clen = p.size() >= 24 ? codec::get_u32(p.data() + 16) : 0;
      if (len == 0 || len > kMaxAppLen || len % 4 != 0 || clen > kMaxCandleLightLen || clen % 4 != 0)
        status = st::kSizeMismatch;
      else if (clen != 0 && (opt.boot_capabilities & kCapCandleLight) == 0)
        status = st::kLayoutIncompatible;
      // A refused begin also ends a write already under way, but does not itself invalidate the
      // application.
      session = status == st::kOk;
      if (session) {
        app_len = len;
        app_crc = codec::get_u32(p.data() + 4);
        version = codec::get_u32(p.data() + 8);
        candle_len = clen;
        candle_crc = clen != 0 ? codec::get_u32(p.data() + 20) : 0;
        written.clear();
        app_valid = false;  // the old application is being overwritten
      }
    }
    gw.send_frame(codec::cmd::kFlashAck, 0, flash_ack(status, 0));
  }

  void on_data(const codec::RawFrame& f) {
    const auto& p = f.payload;
    if (p.size() < 4) return;
    const std::uint32_t offset = codec::get_u32(p.data());
    const std::size_t n = p.size() - 4;
    std::uint8_t status = st::kOk;
    std::uint32_t value = 0;
    std::chrono::milliseconds delay = opt.data_ack_delay;
    {
      std::lock_guard lk(m);
      if (!boot) return;
      // The extra delay applies once; exchange clears it as it is read.
      delay += std::exchange(next_data_delay, std::chrono::milliseconds{0});
      const std::size_t total = std::size_t{app_len} + candle_len;
      // A scripted answer replaces normal handling, and the chunk's bytes are not stored.
      if (!acks.empty() && acks.front().at_offset == offset) {
        const ScriptedAck a = acks.front();
        acks.pop_front();
        status = a.status;
        value = a.value;
        // Cutting back keeps the next expected offset in line with the answer: with 512 bytes held
        // and a value of 256, the host must resume at 256. A value beyond what is held changes
        // nothing.
        if (status == st::kContinueFrom && value <= written.size()) written.resize(value);
      } else if (!session) {
        status = st::kFailed;
      } else if (offset != written.size()) {
        // Repeated chunks land here too, so nothing is written twice. With 256 bytes held, offsets
        // 0 and 512 are both answered with 256.
        status = st::kContinueFrom;  // a chunk went missing: continue from what we have
        value = static_cast<std::uint32_t>(written.size());
      } else if (offset + n > total) {
        status = st::kSizeMismatch;
      } else {
        written.insert(written.end(), p.begin() + 4, p.end());
        value = static_cast<std::uint32_t>(written.size());
      }
    }
    // Sleeps with m released, so the getters and the worker are not held up.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    gw.send_frame(codec::cmd::kFlashAck, 0, flash_ack(status, value));
  }

  void on_finish(const codec::RawFrame& f) {
    if (f.payload.size() < 4) return;
    const std::uint32_t crc = codec::get_u32(f.payload.data());
    std::uint8_t status = st::kOk;
    {
      std::lock_guard lk(m);
      if (!boot) return;
      const std::span<const std::uint8_t> all(written);
      if (finish_status) {
        status = *finish_status;
      } else if (!session) {
        status = st::kFailed;
      } else if (written.size() != std::size_t{app_len} + candle_len) {
        // This test has to precede the CRC checks, which split the data at app_len and need that
        // many bytes to be present.
        status = st::kSizeMismatch;
      } else if (bootloader_crc32(all.first(app_len)) != app_crc ||
                 (candle_len == 0 && crc != app_crc) || (candle_len != 0 && crc != bootloader_crc32(all))) {
        // The host's final CRC covers everything written: for an application alone it must equal
        // the one given at begin, otherwise it is taken over both images together.
        status = st::kCrcMismatch;
      } else if (candle_len != 0 && bootloader_crc32(all.subspan(app_len)) != candle_crc) {
        status = st::kCandleLightCrcMismatch;
      }
      if (status == st::kOk && session) {
        app.assign(written.begin(), written.begin() + app_len);
        candle.assign(written.begin() + app_len, written.end());
        app_version = version;
        app_valid = true;
      }
      // Success or failure, another write needs a new begin.
      session = false;
    }
    gw.send_frame(codec::cmd::kFlashAck, 0, flash_ack(status, 0));
  }

  void worker() {
    std::unique_lock lk(m);
    for (;;) {
      cv.wait(lk, [&] { return stop || !jobs.empty(); });
      // Checked before the queue, so shutdown does not start another restart.
      if (stop) return;
      auto job = std::move(jobs.front());
      jobs.pop_front();
      // Jobs lock m themselves, and a restart can last for seconds, so the lock is not held while
      // one runs.
      lk.unlock();
      job();
      lk.lock();
    }
  }

  std::thread thread;
};

GatewayBootloader::GatewayBootloader(GatewaySim& gw) : GatewayBootloader(gw, Options{}) {}

// gw is only borrowed and must outlive this object, whose destructor still uses it to remove the
// handlers.
GatewayBootloader::GatewayBootloader(GatewaySim& gw, Options options) : s_(std::make_shared<State>(gw, options)) {
  {
    std::lock_guard lk(s_->m);
    gw.set_info(s_->info_locked());
  }
  // The handlers hold the state, so a frame handled during destruction finds it alive.
  auto s = s_;
  gw.set_command_handler(codec::cmd::kEnterUpdate, [s](const codec::RawFrame& f) { s->on_enter(f); });
  gw.set_command_handler(codec::cmd::kBootApp, [s](const codec::RawFrame& f) { s->on_boot(f); });
  gw.set_command_handler(codec::cmd::kFlashBegin, [s](const codec::RawFrame& f) { s->on_begin(f); });
  gw.set_command_handler(codec::cmd::kFlashData, [s](const codec::RawFrame& f) { s->on_data(f); });
  gw.set_command_handler(codec::cmd::kFlashFinish, [s](const codec::RawFrame& f) { s->on_finish(f); });
  s_->thread = std::thread([s] { s->worker(); });
}

GatewayBootloader::~GatewayBootloader() {
  {
    std::lock_guard lk(s_->m);
    // Set under the lock so that the worker cannot miss it between testing its condition and going
    // to sleep.
    s_->stop = true;
  }
  s_->cv.notify_all();
  // A handler may still queue a job after this, but no thread is left to run it.
  if (s_->thread.joinable()) s_->thread.join();
  for (auto c : {codec::cmd::kEnterUpdate, codec::cmd::kBootApp, codec::cmd::kFlashBegin, codec::cmd::kFlashData,
                 codec::cmd::kFlashFinish})
    s_->gw.set_command_handler(c, nullptr);
}

// The callback runs on the worker thread, so a slow one holds up the restart.
void GatewayBootloader::on_port_change(PortChange fn) {
  std::lock_guard lk(s_->m);
  s_->port_change = std::move(fn);
}

void GatewayBootloader::set_enter_status(std::uint16_t status) {
  std::lock_guard lk(s_->m);
  s_->enter_status = status;
}

void GatewayBootloader::set_restart_on_enter(bool restart) {
  std::lock_guard lk(s_->m);
  s_->restart_on_enter = restart;
}

void GatewayBootloader::set_app_returns(bool returns) {
  std::lock_guard lk(s_->m);
  s_->app_returns = returns;
}

// Applied on each return to the application and overrides the version given at begin; nullopt
// keeps the current one.
void GatewayBootloader::set_version_after_boot(std::optional<std::uint32_t> version) {
  std::lock_guard lk(s_->m);
  s_->version_after_boot = version;
}

void GatewayBootloader::push_data_ack(ScriptedAck ack) {
  std::lock_guard lk(s_->m);
  s_->acks.push_back(ack);
}

void GatewayBootloader::delay_next_data_ack(std::chrono::milliseconds delay) {
  std::lock_guard lk(s_->m);
  s_->next_data_delay = delay;
}

// Unlike a scripted data acknowledgement, this stays in force for later finishes until nullopt is
// set.
void GatewayBootloader::set_finish_status(std::optional<std::uint8_t> status) {
  std::lock_guard lk(s_->m);
  s_->finish_status = status;
}

bool GatewayBootloader::in_bootloader() const {
  std::lock_guard lk(s_->m);
  return s_->boot;
}

std::uint32_t GatewayBootloader::app_version() const {
  std::lock_guard lk(s_->m);
  return s_->app_version;
}

Bytes GatewayBootloader::flashed_app() const {
  std::lock_guard lk(s_->m);
  return s_->app;
}

// Empty again after a successful write that carried only an application.
Bytes GatewayBootloader::flashed_candle_light() const {
  std::lock_guard lk(s_->m);
  return s_->candle;
}

// Lists ports in order of return; a path is added just before the callback hears of it.
std::vector<std::string> GatewayBootloader::restarted_ports() const {
  std::lock_guard lk(s_->m);
  return s_->ports;
}

}  // namespace sim
