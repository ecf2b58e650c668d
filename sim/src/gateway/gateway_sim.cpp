#include "sim/gateway_sim.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sim/drive_sim.hpp"

namespace sim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kAbortNoObject = 0x0602'0000;
constexpr std::uint32_t kAbortBusy = 0x0504'0005;
constexpr std::uint32_t kAbortTimeout = 0x0504'0000;
constexpr std::size_t kTxFifoSlots = 128;
constexpr std::size_t kBatchFrames = 23;
constexpr std::uint32_t kRates[] = {1'000'000, 800'000, 500'000, 250'000, 125'000};

std::uint32_t rate_of(std::uint32_t code) { return code < 5 ? kRates[code] : kRates[0]; }

can_driver::CanFrame bus_frame(std::uint32_t id, std::span<const std::uint8_t> data) {
  return *can_driver::CanFrame::classic(id & 0x7FF, data.first(std::min<std::size_t>(data.size(), 8)));
}

can_driver::CanFrame sdo_abort_frame(std::uint8_t node, std::uint16_t index, std::uint8_t sub, std::uint32_t code) {
  const std::uint8_t d[8] = {0x80, static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8), sub,
                             static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(code >> 8),
                             static_cast<std::uint8_t>(code >> 16), static_cast<std::uint8_t>(code >> 24)};
  return bus_frame(0x600u + node, d);
}

std::uint32_t le_value(const Bytes& b) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < b.size() && i < 4; ++i) v |= static_cast<std::uint32_t>(b[i]) << (8 * i);
  return v;
}

Bytes sdo_payload(const codec::SdoResponse& r) {
  Bytes p;
  codec::put_u16(p, r.index);
  p.push_back(r.sub);
  p.push_back(r.status);
  codec::put_u32(p, r.value);
  return p;
}

}  // namespace

GatewaySim::GatewaySim() {
  gw_objects_[{0x1006, 0}] = 0;
  gw_objects_[{0x2100, 0}] = 2;
  gw_objects_[{0x2101, 0}] = 1;
  info_.mode = 0;
  info_.app_version = 0x0001'0000;
  info_.boot_version = 0x0001'0000;
  info_.valid = true;
}

// The bus callback reaches the simulator through the gate. A callback holds no lock while it sends
// in turn (the bus may come back into this simulator on the same thread); the destructor closes the
// gate and waits for the callbacks still running.
struct GatewaySim::Gate {
  std::mutex m;
  std::condition_variable idle;
  GatewaySim* sim = nullptr;
  int active = 0;

  GatewaySim* enter() {
    std::lock_guard g(m);
    if (sim) ++active;
    return sim;
  }
  void leave() {
    std::lock_guard g(m);
    if (--active == 0) idle.notify_all();
  }
  void close() {
    std::unique_lock g(m);
    sim = nullptr;
    idle.wait(g, [&] { return active == 0; });
  }
};

namespace {
// The LSS answers (0x7E4) to the request this thread is sending right now: the bus delivers on the
// sending thread, so they all arrive inside that send.
struct LssWindow {
  const GatewaySim* owner = nullptr;
  std::vector<codec::RawCanFrame>* answers = nullptr;
};
thread_local LssWindow t_lss_window;
}  // namespace

GatewaySim::~GatewaySim() {
  {
    std::lock_guard lk(m_);
    stop_ = true;
    can_stop_ = true;
  }
  can_wake_.notify_all();
  if (can_thread_.joinable()) can_thread_.join();
  if (gate_) gate_->close();
  {
    // The simulator's thread reads the port under the lock; the detach itself runs outside it.
    std::shared_ptr<vcan::Port> port;
    {
      std::lock_guard lk(m_);
      port = std::move(port_);
    }
  }
  wake();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lk(m_);
  close_fds();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

orv_common::Result<std::string> GatewaySim::start() {
  int m = -1;
  int s = -1;
  char name[256] = {};
  if (::openpty(&m, &s, name, nullptr, nullptr) != 0)
    return orv_common::fail(fmt::format("openpty: {}", std::strerror(errno)));
  // Raw mode at once, through the master, so the line discipline never touches early bytes.
  termios t{};
  ::tcgetattr(m, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(m, TCSANOW, &t);
  ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);
  ::fcntl(m, F_SETFD, FD_CLOEXEC);
  ::fcntl(s, F_SETFD, FD_CLOEXEC);
  {
    std::lock_guard lk(m_);
    close_fds();
    master_ = m;
    slave_ = s;
    path_ = name;
    decoder_ = codec::FrameDecoder();
    write_buf_.clear();
    queue_.clear();
    if (wake_fd_ < 0) wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  wake();
  return std::string(name);
}

std::string GatewaySim::path() const {
  std::lock_guard lk(m_);
  return path_;
}

void GatewaySim::close_fds() {
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
  master_ = slave_ = -1;
  path_.clear();
}

void GatewaySim::hang_up() {
  {
    std::lock_guard lk(m_);
    close_fds();
    queue_.clear();
    write_buf_.clear();
  }
  wake();
}

orv_common::Result<std::string> GatewaySim::reopen() {
  hang_up();
  return start();
}

orv_common::Result<std::string> GatewaySim::power_cycle() {
  hang_up();
  {
    std::lock_guard lk(m_);
    reset_can_side();
    gw_objects_[{0x1006, 0}] = 0;
    frozen_ = false;
    bus_stalled_ = false;
    tx_overflows_ = 0;
    tx_stats_ = {};
    gap_syncs_.clear();
    kick_can();
  }
  return start();
}

void GatewaySim::wake() {
  int fd;
  {
    std::lock_guard lk(m_);
    fd = wake_fd_;
  }
  if (fd >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  }
}

// ---- configuration --------------------------------------------------------------------------

void GatewaySim::add_node(std::uint8_t node, ObjectTable objects) {
  std::lock_guard lk(m_);
  nodes_[node] = Node{std::move(objects), 0x7F};
}

void GatewaySim::remove_node(std::uint8_t node) {
  std::lock_guard lk(m_);
  nodes_.erase(node);
}

void GatewaySim::set_object(std::uint8_t node, std::uint16_t index, std::uint8_t sub, Bytes value) {
  std::lock_guard lk(m_);
  nodes_[node].objects[{index, sub}] = std::move(value);
}

std::optional<Bytes> GatewaySim::object(std::uint8_t node, std::uint16_t index, std::uint8_t sub) const {
  std::lock_guard lk(m_);
  auto n = nodes_.find(node);
  if (n == nodes_.end()) return std::nullopt;
  auto o = n->second.objects.find({index, sub});
  if (o == n->second.objects.end()) return std::nullopt;
  return o->second;
}

std::optional<std::uint8_t> GatewaySim::nmt_state(std::uint8_t node) const {
  std::lock_guard lk(m_);
  auto n = nodes_.find(node);
  if (n == nodes_.end()) return std::nullopt;
  return n->second.nmt;
}

void GatewaySim::set_upload_script(std::uint8_t node, std::uint16_t index, std::uint8_t sub, UploadScript script) {
  std::lock_guard lk(m_);
  scripts_[{node, index, sub}] = std::move(script);
}

void GatewaySim::clear_upload_scripts() {
  std::lock_guard lk(m_);
  scripts_.clear();
}

void GatewaySim::set_upload_chunk(std::size_t bytes) {
  std::lock_guard lk(m_);
  upload_chunk_ = std::clamp<std::size_t>(bytes, 1, codec::kMaxPayload - 4);
}

std::optional<std::uint32_t> GatewaySim::gateway_object(std::uint16_t index, std::uint8_t sub) const {
  std::lock_guard lk(m_);
  auto it = gw_objects_.find({index, sub});
  if (it == gw_objects_.end()) return std::nullopt;
  return it->second;
}

void GatewaySim::set_gateway_object(std::uint16_t index, std::uint8_t sub, std::uint32_t value) {
  std::lock_guard lk(m_);
  gw_objects_[{index, sub}] = value;
  kick_can();
}

void GatewaySim::set_info(const codec::GatewayInfo& info) {
  std::lock_guard lk(m_);
  info_ = info;
}

void GatewaySim::set_frozen(bool frozen) {
  std::lock_guard lk(m_);
  frozen_ = frozen;
  if (frozen) queue_.clear();
}

void GatewaySim::set_bus_stalled(bool stalled) {
  std::lock_guard lock(m_);
  bus_stalled_ = stalled;
}

void GatewaySim::set_tx_fifo_level(std::uint16_t level) {
  std::lock_guard lk(m_);
  tx_fifo_level_ = level;
  forced_tx_fifo_level_ = level;
}

void GatewaySim::set_reply_delay(std::chrono::milliseconds delay) {
  std::lock_guard lk(m_);
  reply_delay_ = delay;
}

void GatewaySim::push_reply_fault(ReplyFault fault) {
  std::lock_guard lk(m_);
  faults_.push_back(std::move(fault));
}

void GatewaySim::set_can_peer(std::shared_ptr<CanPeer> peer) {
  std::lock_guard lk(m_);
  can_peer_ = std::move(peer);
}

void GatewaySim::set_iap_peer(std::shared_ptr<IapTunnelPeer> peer) {
  std::lock_guard lk(m_);
  iap_peer_ = std::move(peer);
}

void GatewaySim::set_command_handler(std::uint8_t cmd, std::function<void(const codec::RawFrame&)> handler) {
  std::lock_guard lk(m_);
  if (handler)
    handlers_[cmd] = std::move(handler);
  else
    handlers_.erase(cmd);
}

// ---- sending ------------------------------------------------------------------------------------

void GatewaySim::enqueue(Bytes bytes, std::chrono::milliseconds delay) {
  // Called with the lock held.
  if (master_ < 0 || frozen_) return;
  const auto due = Clock::now() + delay;
  auto at = std::upper_bound(queue_.begin(), queue_.end(), due,
                             [](Clock::time_point d, const Outgoing& o) { return d < o.due; });
  queue_.insert(at, Outgoing{due, std::move(bytes)});
  queued_ = true;
}

void GatewaySim::send_frame(std::uint8_t cmd, std::uint8_t seq, std::span<const std::uint8_t> payload) {
  {
    std::lock_guard lk(m_);
    enqueue(codec::encode_frame(cmd, seq, payload));
  }
  wake();
}

void GatewaySim::send_raw(Bytes bytes) {
  {
    std::lock_guard lk(m_);
    enqueue(std::move(bytes));
  }
  wake();
}

void GatewaySim::send_sdo_response(const codec::SdoResponse& r) {
  send_frame(codec::cmd::kSdoResponse, r.node, sdo_payload(r));
}

void GatewaySim::send_node_event(std::uint8_t kind, std::uint8_t node, std::uint16_t data) {
  Bytes p{kind};
  codec::put_u16(p, data);
  send_frame(codec::cmd::kNodeEvent, node, p);
}

void GatewaySim::send_can_frames(std::span<const codec::RawCanFrame> frames, std::optional<std::uint16_t> level) {
  Bytes p;
  {
    std::lock_guard lk(m_);
    codec::put_u16(p, level.value_or(tx_fifo_level_));
  }
  frames = frames.first(std::min(frames.size(), codec::kMaxReceivedBatchFrames));
  p.resize(2 + frames.size() * codec::kRawCanFrameSize);
  for (std::size_t i = 0; i < frames.size(); ++i) frames[i].write_to(p.data() + 2 + i * codec::kRawCanFrameSize);
  send_frame(codec::cmd::kCanFrames, 0, p);
}

void GatewaySim::send_can_frame(const codec::RawCanFrame& frame) {
  std::uint8_t p[codec::kRawCanFrameSize];
  frame.write_to(p);
  send_frame(codec::cmd::kCanFrame, 0, p);
}

void GatewaySim::send_iap_frames(std::span<const codec::RawCanFrame> frames) {
  frames = frames.first(std::min(frames.size(), codec::kMaxBatchFrames));
  Bytes p(frames.size() * codec::kRawCanFrameSize);
  for (std::size_t i = 0; i < frames.size(); ++i) frames[i].write_to(p.data() + i * codec::kRawCanFrameSize);
  send_frame(codec::cmd::kIapFrames, 0, p);
}

void GatewaySim::send_iap_filter_ack(codec::IapFilterAck ack) {
  send_frame(codec::cmd::kIapFilterAck, 0, ack.bytes);
}

// ---- recording ----------------------------------------------------------------------------------

std::vector<codec::RawFrame> GatewaySim::received() const {
  std::lock_guard lk(m_);
  return received_;
}

std::vector<codec::RawFrame> GatewaySim::received(std::uint8_t cmd) const {
  std::lock_guard lk(m_);
  std::vector<codec::RawFrame> out;
  for (const auto& f : received_)
    if (f.cmd == cmd) out.push_back(f);
  return out;
}

std::size_t GatewaySim::crc_errors_received() const {
  std::lock_guard lk(m_);
  return crc_errors_;
}

void GatewaySim::clear_received() {
  std::lock_guard lk(m_);
  received_.clear();
  received_counts_ = {};
  crc_errors_ = 0;
}

void GatewaySim::set_received_limit(std::size_t frames) {
  std::lock_guard lk(m_);
  received_limit_ = frames;
  if (received_.size() > frames) received_.erase(received_.begin(), received_.end() - static_cast<std::ptrdiff_t>(frames));
}

bool GatewaySim::wait_received(std::uint8_t cmd, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(m_);
  return changed_.wait_for(lk, timeout, [&] { return received_counts_[cmd] >= count; });
}

bool GatewaySim::wait_flushed(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(m_);
  return changed_.wait_for(lk, timeout, [&] { return queue_.empty() && write_buf_.empty(); });
}

// ---- protocol -----------------------------------------------------------------------------------

std::optional<ReplyFault> GatewaySim::take_fault() {
  if (faults_.empty()) return std::nullopt;
  ReplyFault f = std::move(faults_.front());
  faults_.pop_front();
  return f;
}

void GatewaySim::reply(Bytes frame, std::optional<ReplyFault> fault) {
  auto delay = reply_delay_;
  if (fault) {
    switch (fault->kind) {
      case ReplyFault::Kind::Silent: return;
      case ReplyFault::Kind::CorruptCrc: frame.back() ^= 0xFF; break;
      case ReplyFault::Kind::GarbageBefore: frame.insert(frame.begin(), fault->garbage.begin(), fault->garbage.end()); break;
      case ReplyFault::Kind::Delay: delay += fault->delay; break;
      case ReplyFault::Kind::Timeout:
      case ReplyFault::Kind::Abort: break;  // handled by the SDO answers
    }
  }
  enqueue(std::move(frame), delay);
}

void GatewaySim::reply_sdo(const codec::SdoResponse& r) {
  auto fault = take_fault();
  codec::SdoResponse out = r;
  if (fault && fault->kind == ReplyFault::Kind::Timeout) {
    out.status = codec::kSdoStatusTimeout;
    out.value = 0;
  } else if (fault && fault->kind == ReplyFault::Kind::Abort) {
    out.status = codec::kSdoStatusAbort;
    out.value = fault->abort_code;
  }
  reply(codec::encode_frame(codec::cmd::kSdoResponse, out.node, sdo_payload(out)), fault);
}

void GatewaySim::handle_upload(const codec::RawFrame& f) {
  if (f.payload.size() < 8) return;
  const std::uint8_t node = f.seq;
  const std::uint16_t index = codec::get_u16(f.payload.data() + 1);
  const std::uint8_t sub = f.payload[3];
  codec::SdoResponse done{0, index, node, sub, codec::kSdoStatusOk};

  auto fault = take_fault();
  if (fault && fault->kind == ReplyFault::Kind::Silent) return;
  if (fault && (fault->kind == ReplyFault::Kind::Timeout || fault->kind == ReplyFault::Kind::Abort)) {
    done.status = fault->kind == ReplyFault::Kind::Timeout ? codec::kSdoStatusTimeout : codec::kSdoStatusAbort;
    done.value = fault->kind == ReplyFault::Kind::Abort ? fault->abort_code : 0;
    reply(codec::encode_frame(codec::cmd::kSdoResponse, node, sdo_payload(done)), fault);
    return;
  }

  UploadScript script;
  if (auto s = scripts_.find({node, index, sub}); s != scripts_.end()) {
    script = s->second;
  } else {
    auto n = nodes_.find(node);
    if (n == nodes_.end()) {
      done.status = codec::kSdoStatusTimeout;
      reply(codec::encode_frame(codec::cmd::kSdoResponse, node, sdo_payload(done)), fault);
      return;
    }
    auto o = n->second.objects.find({index, sub});
    if (o == n->second.objects.end()) {
      done.status = codec::kSdoStatusAbort;
      done.value = kAbortNoObject;
      reply(codec::encode_frame(codec::cmd::kSdoResponse, node, sdo_payload(done)), fault);
      return;
    }
    const Bytes& data = o->second;
    script.start_word = static_cast<std::uint32_t>(data.size());
    for (std::size_t at = 0; at < data.size(); at += upload_chunk_) {
      auto end = std::min(data.size(), at + upload_chunk_);
      script.segments.push_back({static_cast<std::uint32_t>(at), Bytes(data.begin() + at, data.begin() + end)});
    }
    script.done_value = static_cast<std::uint32_t>(data.size());
  }

  Bytes start{script.start_status};
  codec::put_u32(start, script.start_word);
  reply(codec::encode_frame(codec::cmd::kUploadStart, node, start), fault);
  if (script.start_status != 0) return;
  for (const auto& seg : script.segments) {
    Bytes p;
    codec::put_u32(p, seg.offset);
    p.insert(p.end(), seg.bytes.begin(), seg.bytes.end());
    reply(codec::encode_frame(codec::cmd::kUploadData, node, p), std::nullopt);
  }
  if (script.send_done) {
    done.status = script.done_status;
    done.value = script.done_value;
    reply(codec::encode_frame(codec::cmd::kSdoResponse, node, sdo_payload(done)), std::nullopt);
  }
}

void GatewaySim::handle(const codec::RawFrame& f, Deferred& later) {
  // Called with the lock held; peers and handlers go into `later`.
  if (auto h = handlers_.find(f.cmd); h != handlers_.end()) {
    later.push_back([fn = h->second, f] { fn(f); });
    return;
  }
  const auto& p = f.payload;
  switch (f.cmd) {
    case codec::cmd::kSdoRead:
    case codec::cmd::kSdoWrite:
    case codec::cmd::kSdoUpload:
      if (on_can(f.seq)) {
        BusOut out;
        if (start_can_sdo(f, out)) later.push_back([this, out] { bus_send(out); });
        return;
      }
      break;
    case codec::cmd::kSdoCancel:
      if (sdo_ && sdo_->node == f.seq) {
        later.push_back([this, fr = sdo_abort_frame(sdo_->node, sdo_->index, sdo_->sub, kAbortTimeout)] { bus_send({fr}); });
        sdo_.reset();
      }
      return;
    default: break;
  }
  switch (f.cmd) {
    case codec::cmd::kSdoRead: {
      if (p.size() < 3) return;
      codec::SdoResponse r{0, codec::get_u16(p.data()), f.seq, p[2], codec::kSdoStatusOk};
      auto n = nodes_.find(f.seq);
      if (n == nodes_.end()) {
        r.status = codec::kSdoStatusTimeout;
      } else if (auto o = n->second.objects.find({r.index, r.sub}); o == n->second.objects.end()) {
        r.status = codec::kSdoStatusAbort;
        r.value = kAbortNoObject;
      } else {
        r.value = le_value(o->second);
      }
      reply_sdo(r);
      return;
    }
    case codec::cmd::kSdoWrite: {
      if (p.size() < 8) return;
      const std::uint8_t size = std::min<std::uint8_t>(p[3], 4);
      codec::SdoResponse r{codec::get_u32(p.data() + 4), codec::get_u16(p.data()), f.seq, p[2], codec::kSdoStatusOk};
      auto n = nodes_.find(f.seq);
      if (n == nodes_.end()) {
        r.status = codec::kSdoStatusTimeout;
        r.value = 0;
      } else if (auto o = n->second.objects.find({r.index, r.sub}); o == n->second.objects.end()) {
        r.status = codec::kSdoStatusAbort;
        r.value = kAbortNoObject;
      } else {
        o->second.assign(p.begin() + 4, p.begin() + 4 + size);
      }
      reply_sdo(r);
      return;
    }
    case codec::cmd::kSdoUpload: handle_upload(f); return;
    case codec::cmd::kGatewayOdRead:
    case codec::cmd::kGatewayOdWrite: {
      if (p.size() < (f.cmd == codec::cmd::kGatewayOdRead ? 3u : 8u)) return;
      codec::SdoResponse r{0, codec::get_u16(p.data()), 0, p[2], codec::kSdoStatusOk};
      auto it = gw_objects_.find({r.index, r.sub});
      if (it == gw_objects_.end()) {
        r.status = codec::kSdoStatusAbort;
        r.value = kAbortNoObject;
      } else if (f.cmd == codec::cmd::kGatewayOdWrite) {
        const std::uint8_t size = std::min<std::uint8_t>(p[3], 4);
        std::uint32_t v = codec::get_u32(p.data() + 4);
        if (size < 4) v &= (1u << (8 * size)) - 1;
        it->second = v;
        r.value = v;
        if (r.index == 0x1006 && r.sub == 0) next_sync_.reset();
        if (r.index == 0x2100 && r.sub == 0) {
          // The CANopen stack restarts at the new rate; drives at another rate fall silent.
          reset_can_side();
          later.push_back([drives = drives_, rate = rate_of(v)] {
            for (const auto& d : drives) d->set_bus_rate(rate);
          });
        }
      } else {
        r.value = it->second;
      }
      reply_sdo(r);
      return;
    }
    case codec::cmd::kNmt: {
      if (p.empty()) return;
      const std::uint8_t cs = p[0];
      if (port_ && (f.seq == 0 || on_can(f.seq))) {
        const std::uint8_t d[2] = {cs, f.seq};
        later.push_back([this, fr = bus_frame(0x000, d)] { bus_send({fr}); });
      }
      for (auto& [id, node] : nodes_) {
        if (f.seq != 0 && f.seq != id) continue;
        if (cs == 0x81 || cs == 0x82) {
          node.nmt = 0x7F;
          Bytes e{codec::node_event::kBootUp, 0, 0};
          enqueue(codec::encode_frame(codec::cmd::kNodeEvent, id, e), reply_delay_);
          continue;
        }
        node.nmt = cs == 0x01 ? 0x05 : cs == 0x02 ? 0x04 : cs == 0x80 ? 0x7F : node.nmt;
        Bytes e{codec::node_event::kNmtState, node.nmt, 0};
        enqueue(codec::encode_frame(codec::cmd::kNodeEvent, id, e), reply_delay_);
      }
      return;
    }
    case codec::cmd::kCanBatch:
    case codec::cmd::kCanSend: {
      std::vector<codec::RawCanFrame> frames;
      for (std::size_t at = 0; at + codec::kRawCanFrameSize <= p.size(); at += codec::kRawCanFrameSize)
        frames.push_back(codec::RawCanFrame::read_from(p.data() + at));
      if (port_) {
        BusOut out;
        host_can_frames(frames, Clock::now(), out);
        if (!out.empty()) later.push_back([this, out] { bus_send(out); });
      }
      if (!can_peer_) return;
      later.push_back([peer = can_peer_, frames = std::move(frames)] {
        for (const auto& fr : frames) peer->on_host_frame(fr);
      });
      return;
    }
    case codec::cmd::kIapFilterSet: {
      if (p.empty() || !iap_peer_) return;
      std::vector<codec::IapFilter> filters;
      for (std::size_t i = 0; i < p[0] && 1 + 4 * i + 4 <= p.size(); ++i)
        filters.push_back({codec::get_u16(p.data() + 1 + 4 * i), codec::get_u16(p.data() + 3 + 4 * i)});
      later.push_back([this, peer = iap_peer_, filters = std::move(filters)] {
        auto ack = peer->on_filter_set(filters);
        if (!ack) return;
        std::lock_guard lk(m_);
        reply(codec::encode_frame(codec::cmd::kIapFilterAck, 0, ack->bytes), take_fault());
      });
      return;
    }
    case codec::cmd::kIapRawSend: {
      if (p.size() < codec::kRawCanFrameSize || !iap_peer_) return;
      later.push_back([peer = iap_peer_, fr = codec::RawCanFrame::read_from(p.data())] { peer->on_raw_send(fr); });
      return;
    }
    case codec::cmd::kInfoRequest: {
      Bytes b(codec::kGatewayInfoSize);
      b[0] = info_.mode;
      b[1] = info_.second_byte;
      b[2] = static_cast<std::uint8_t>(info_.capabilities);
      b[3] = static_cast<std::uint8_t>(info_.capabilities >> 8);
      auto put = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
      };
      put(4, info_.word4);
      put(8, info_.app_version);
      put(12, info_.boot_version);
      std::copy(info_.reserved.begin(), info_.reserved.end(), b.begin() + 16);
      b[32] = info_.valid ? 1 : 0;
      reply(codec::encode_frame(codec::cmd::kInfoReply, 0, b), take_fault());
      return;
    }
    default: return;  // the application ignores other commands
  }
}

void GatewaySim::take_due(Clock::time_point now) {
  for (; !queue_.empty() && queue_.front().due <= now; queue_.pop_front()) {
    const auto& bytes = queue_.front().bytes;
    if (write_buf_.size() + bytes.size() > kMaxUnread) continue;  // nobody reads: whole frames are lost
    write_buf_.insert(write_buf_.end(), bytes.begin(), bytes.end());
  }
}

void GatewaySim::run() {
  std::vector<std::uint8_t> buf(4096);
  std::unique_lock lk(m_);
  while (!stop_) {
    const auto now = Clock::now();
    take_due(now);
    int timeout_ms = -1;
    if (!queue_.empty())
      timeout_ms = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(queue_.front().due - now).count());
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {master_, static_cast<short>(POLLIN | (write_buf_.empty() ? 0 : POLLOUT)), 0}};
    const int nfds = master_ >= 0 ? 2 : 1;
    const int fd = master_;
    lk.unlock();
    ::poll(fds, nfds, timeout_ms);
    if (fds[0].revents & POLLIN) {
      std::uint64_t v;
      [[maybe_unused]] auto n = ::read(wake_fd_, &v, sizeof v);
    }
    Deferred later;
    lk.lock();
    if (nfds == 2 && fd == master_ && master_ >= 0) {
      if (fds[1].revents & POLLIN) {
        ssize_t n = ::read(master_, buf.data(), buf.size());
        if (n > 0 && !frozen_) {
          decoder_.push(std::span(buf.data(), static_cast<std::size_t>(n)), [&](codec::DecodeResult&& r) {
            if (!r) {
              ++crc_errors_;
              return;
            }
            ++received_counts_[r->cmd];
            if (received_limit_ > 0) {
              if (received_.size() >= received_limit_)  // a quarter at a time: no copy per frame
                received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                         received_.size(), received_limit_ / 4 + 1)));
              received_.push_back(*r);
            }
            handle(*r, later);
          });
          kick_can();
          changed_.notify_all();
        }
      }
      if ((fds[1].revents & POLLOUT) && !write_buf_.empty()) {
        ssize_t n = ::write(master_, write_buf_.data(), write_buf_.size());
        if (n > 0) write_buf_.erase(write_buf_.begin(), write_buf_.begin() + n);
        changed_.notify_all();
      }
    }
    if (!later.empty()) {
      lk.unlock();
      for (auto& fn : later) fn();
      lk.lock();
    }
    flush();
  }
}

bool GatewaySim::write_queued() {
  // Written here, on the CAN side's thread, the port's thread need not wake for every batch; it
  // takes over what the pseudo-terminal had no room for and what is due later.
  if (!std::exchange(queued_, false)) return false;
  flush();
  return !write_buf_.empty() || !queue_.empty();
}

void GatewaySim::flush() {
  // Answers go out in the same turn as the request that caused them, without another poll.
  if (master_ < 0) return;
  const auto now = Clock::now();
  take_due(now);
  if (write_buf_.empty()) return;
  ssize_t n = ::write(master_, write_buf_.data(), write_buf_.size());
  if (n > 0) {
    write_buf_.erase(write_buf_.begin(), write_buf_.begin() + n);
    changed_.notify_all();
  }
}

}  // namespace sim

namespace sim {

// ---- the CAN side -------------------------------------------------------------------------------

void GatewaySim::attach_bus(vcan::VirtualBus& bus, CanSideOptions options) {
  auto gate = std::make_shared<Gate>();
  gate->sim = this;
  auto port = bus.attach("gateway-can", [gate](const can_driver::CanFrame& f) {
    GatewaySim* sim = gate->enter();
    if (!sim) return;
    struct Leave {
      Gate& gate;
      ~Leave() { gate.leave(); }
    } leave{*gate};
    GatewaySim& self = *sim;
    BusOut out;
    bool queued;
    {
      std::lock_guard lk(self.m_);
      self.on_bus_frame(f, out);
      self.kick_can();
      queued = self.write_queued();
    }
    if (queued) self.wake();
    self.bus_send(out);
  });
  {
    std::lock_guard lk(m_);
    gate_ = gate;
    port_ = std::move(port);
    can_opts_ = options;
    epoch_ = Clock::now();
  }
  can_thread_ = std::thread([this] { can_run(); });
}

void GatewaySim::add_drive(std::shared_ptr<drive::DriveRunner> d) {
  std::uint32_t rate;
  {
    std::lock_guard lk(m_);
    nodes_.erase(d->node_id());
    drives_.push_back(d);
    rate = rate_of(gw_objects_[{0x2100, 0}]);
  }
  d->set_bus_rate(rate);
}

std::uint32_t GatewaySim::can_bitrate() const {
  std::lock_guard lk(m_);
  auto it = gw_objects_.find({0x2100, 0});
  return rate_of(it == gw_objects_.end() ? 0 : it->second);
}

std::size_t GatewaySim::tx_fifo_overflows() const {
  std::lock_guard lk(m_);
  return tx_overflows_;
}

std::size_t GatewaySim::tx_fifo_queued() const {
  std::lock_guard lk(m_);
  return tx_fifo_.size();
}

GatewaySim::TxFifoStats GatewaySim::tx_fifo_stats() const {
  std::lock_guard lk(m_);
  return tx_stats_;
}

void GatewaySim::reset_tx_fifo_stats() {
  std::lock_guard lk(m_);
  tx_stats_ = {};
}

std::map<std::uint8_t, GatewaySim::NodeCounters> GatewaySim::node_counters() const {
  std::lock_guard lk(m_);
  return node_counters_;
}

std::string GatewaySim::counters_report() const {
  std::map<std::uint8_t, NodeCounters> nodes;
  TxFifoStats stats;
  std::size_t overflows;
  {
    std::lock_guard lk(m_);
    nodes = node_counters_;
    for (const auto& d : drives_)
      if (d->node_id() != drive::kUnconfigured) nodes.try_emplace(d->node_id());
    stats = tx_stats_;
    overflows = tx_overflows_;
  }
  std::string out = fmt::format("SYNC: {} sent, {} found the TX-FIFO empty; TX-FIFO: peak {} of {}, {} frames lost to a full FIFO\n",
                                stats.syncs, stats.empty_syncs, stats.peak, kTxFifoSlots, overflows);
  for (const auto& [node, c] : nodes)
    out += fmt::format("node {}: {} frames from it, {} to it, {} lost to a full TX-FIFO, {} empty SYNC periods\n", node,
                       c.from_node, c.to_node, c.overflows, c.empty_syncs);
  return out;
}

void GatewaySim::count_sync_released(const std::set<std::uint8_t>& released) {
  for (auto node : released) gap_syncs_.try_emplace(node, 0);
  for (auto& [node, gap] : gap_syncs_) {
    if (!released.contains(node)) {
      ++gap;
      continue;
    }
    // The SYNCs since its previous frame that carried none of its frames were gaps in its stream;
    // the ones after its last frame are not (the stream ended).
    node_counters_[node].empty_syncs += gap;
    gap = 0;
  }
}

bool GatewaySim::on_can(std::uint8_t node) const { return port_ && node != 0 && !nodes_.contains(node); }

void GatewaySim::bus_send(const BusOut& frames) {
  std::shared_ptr<vcan::Port> port;
  {
    std::lock_guard lk(m_);
    port = port_;
  }
  if (!port) return;
  for (const auto& f : frames) {
    if (f.id().is_extended() || f.id().value() != 0x7E5) {
      (void)port->send(f);
      continue;
    }
    // Slaves answer on the sending thread, so every answer to this request arrives inside the send.
    // Identical answers merge into one frame as on a real bus; differing ones collide and none gets
    // through.
    std::vector<codec::RawCanFrame> answers;
    const LssWindow outer = std::exchange(t_lss_window, LssWindow{this, &answers});
    (void)port->send(f);
    t_lss_window = outer;
    if (!answers.empty() &&
        std::all_of(answers.begin(), answers.end(), [&](const auto& x) { return x.data == answers[0].data; })) {
      std::uint8_t pl[codec::kRawCanFrameSize];
      answers[0].write_to(pl);
      std::lock_guard lk(m_);
      enqueue(codec::encode_frame(codec::cmd::kCanFrame, 0, std::span(pl)));
    }
    wake();
  }
}

std::uint32_t GatewaySim::timestamp_us(Clock::time_point t) const {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t - epoch_).count();
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(us) + can_opts_.timestamp_offset_us);
}

void GatewaySim::reset_can_side() {
  sdo_.reset();
  heartbeats_.clear();
  tx_fifo_.clear();
  batch_.clear();
  next_sync_.reset();
}

bool GatewaySim::start_can_sdo(const codec::RawFrame& f, BusOut& bus_out) {
  const auto& p = f.payload;
  SdoJob job;
  job.cmd = f.cmd;
  job.node = f.seq;
  std::array<std::uint8_t, 8> req{};
  if (f.cmd == codec::cmd::kSdoUpload) {
    if (p.size() < 8) return false;
    job.index = codec::get_u16(p.data() + 1);
    job.sub = p[3];
  } else {
    if (p.size() < (f.cmd == codec::cmd::kSdoRead ? 3u : 8u)) return false;
    job.index = codec::get_u16(p.data());
    job.sub = p[2];
  }
  if (sdo_) {
    // One transfer at a time.
    reply_sdo({kAbortBusy, job.index, job.node, job.sub, codec::kSdoStatusAbort});
    return false;
  }
  req[1] = static_cast<std::uint8_t>(job.index);
  req[2] = static_cast<std::uint8_t>(job.index >> 8);
  req[3] = job.sub;
  if (f.cmd == codec::cmd::kSdoWrite) {
    const std::uint8_t size = std::clamp<std::uint8_t>(p[3], 1, 4);
    job.value = codec::get_u32(p.data() + 4);
    req[0] = static_cast<std::uint8_t>(0x23 | ((4 - size) << 2));
    for (int i = 0; i < size; ++i) req[4 + i] = static_cast<std::uint8_t>(job.value >> (8 * i));
  } else {
    req[0] = 0x40;
  }
  job.deadline = Clock::now() + can_opts_.sdo_timeout;
  sdo_ = job;
  bus_out.push_back(bus_frame(0x600u + job.node, req));
  return true;
}

void GatewaySim::finish_sdo(std::uint8_t status, std::uint32_t value) {
  reply_sdo({value, sdo_->index, sdo_->node, sdo_->sub, status});
  sdo_.reset();
}

void GatewaySim::on_sdo_reply(std::span<const std::uint8_t> d, BusOut& bus_out) {
  if (d.size() < 8) return;
  SdoJob& job = *sdo_;
  const std::uint8_t scs = d[0] >> 5;
  const bool same_object = codec::get_u16(d.data() + 1) == job.index && d[3] == job.sub;
  const bool upload = job.cmd == codec::cmd::kSdoUpload;
  auto send_data = [&](std::uint32_t offset, std::span<const std::uint8_t> bytes) {
    Bytes pl;
    codec::put_u32(pl, offset);
    pl.insert(pl.end(), bytes.begin(), bytes.end());
    reply(codec::encode_frame(codec::cmd::kUploadData, job.node, pl), std::nullopt);
  };
  if (scs == 4) {
    if (same_object) finish_sdo(codec::kSdoStatusAbort, codec::get_u32(d.data() + 4));
    return;
  }
  if (job.cmd == codec::cmd::kSdoWrite) {
    if (scs != 3 || !same_object) return;
    if (job.index == 0x1017 && job.sub == 0)
      if (auto it = heartbeats_.find(job.node); it != heartbeats_.end()) {
        // The new producer time is the period, or a longer one would read as a loss.
        auto& hb = it->second;
        const auto ms = job.value & 0xFFFF;
        hb.period = ms ? std::optional(Clock::duration(std::chrono::milliseconds(ms))) : std::nullopt;
        hb.written = hb.period;
        hb.last = Clock::now();
        hb.last_beat.reset();
        if (ms == 0) hb.state.reset();  // it stops beating: no loss to report
      }
    finish_sdo(codec::kSdoStatusOk, job.value);
    return;
  }
  if (scs == 2 && same_object && job.data.empty() && job.total == 0) {
    if (d[0] & 0x02) {  // expedited
      const std::size_t n = (d[0] & 0x01) ? 4 - ((d[0] >> 2) & 3) : 4;
      const auto bytes = d.subspan(4, n);
      if (upload) {
        Bytes start{0};
        codec::put_u32(start, static_cast<std::uint32_t>(n));
        reply(codec::encode_frame(codec::cmd::kUploadStart, job.node, start), std::nullopt);
        send_data(0, bytes);
        finish_sdo(codec::kSdoStatusOk, static_cast<std::uint32_t>(n));
      } else {
        finish_sdo(codec::kSdoStatusOk, le_value(Bytes(bytes.begin(), bytes.end())));
      }
      return;
    }
    job.total = codec::get_u32(d.data() + 4);
    if (upload) {
      Bytes start{0};
      codec::put_u32(start, job.total);
      reply(codec::encode_frame(codec::cmd::kUploadStart, job.node, start), std::nullopt);
    }
    job.toggle = false;
    job.deadline = Clock::now() + can_opts_.sdo_timeout;
    const std::uint8_t seg[8] = {0x60};
    bus_out.push_back(bus_frame(0x600u + job.node, seg));
    return;
  }
  if (scs == 0 && job.total > 0) {
    if (((d[0] & 0x10) != 0) != job.toggle) return;
    const std::size_t n = 7 - ((d[0] >> 1) & 7);
    const auto bytes = d.subspan(1, n);
    const auto offset = static_cast<std::uint32_t>(job.data.size());
    job.data.insert(job.data.end(), bytes.begin(), bytes.end());
    if (upload) send_data(offset, bytes);
    if (d[0] & 0x01) {
      finish_sdo(codec::kSdoStatusOk, upload ? static_cast<std::uint32_t>(job.data.size()) : le_value(job.data));
      return;
    }
    job.toggle = !job.toggle;
    job.deadline = Clock::now() + can_opts_.sdo_timeout;
    const std::uint8_t seg[8] = {static_cast<std::uint8_t>(0x60 | (job.toggle ? 0x10 : 0))};
    bus_out.push_back(bus_frame(0x600u + job.node, seg));
  }
}

void GatewaySim::on_bus_frame(const can_driver::CanFrame& f, BusOut& bus_out) {
  if (f.id().is_extended() || master_ < 0) return;
  const std::uint32_t id = f.id().value();
  const auto d = f.data();
  const auto now = Clock::now();
  const auto node = static_cast<std::uint8_t>(id & 0x7F);
  if (node != 0) ++node_counters_[node].from_node;
  auto node_event = [&](std::uint8_t kind, std::uint16_t data) {
    Bytes e{kind};
    codec::put_u16(e, data);
    enqueue(codec::encode_frame(codec::cmd::kNodeEvent, node, e), reply_delay_);
  };
  if (sdo_ && id == 0x580u + sdo_->node) return on_sdo_reply(d, bus_out);
  if ((id & ~0x7Fu) == 0x700 && node != 0 && !d.empty()) {
    auto& hb = heartbeats_[node];
    if (d[0] == 0) {
      // A node may send its first heartbeat right after its boot-up: that gap is no period.
      hb = Heartbeat{.last = now, .state = 0x7F};
      node_event(codec::node_event::kBootUp, 0);
      return;
    }
    if (hb.last_beat) hb.period = now - *hb.last_beat;
    hb.last_beat = now;
    hb.last = now;
    // The first beat after a loss is always reported: it ends the loss.
    const bool changed = hb.state != d[0] || hb.lost;
    hb.lost = false;
    hb.state = d[0];
    if (changed || !can_opts_.nmt_change_only) node_event(codec::node_event::kNmtState, d[0]);
    return;
  }
  if ((id & ~0x7Fu) == 0x080 && node != 0 && d.size() >= 2) {
    node_event(codec::node_event::kEmergency, static_cast<std::uint16_t>(d[0] | d[1] << 8));
    return;
  }
  std::array<std::uint8_t, 8> data{};
  std::copy(d.begin(), d.end(), data.begin());
  codec::RawCanFrame raw(id, static_cast<std::uint8_t>(d.size()), data);
  raw.timestamp_us = timestamp_us(now);
  if (id == 0x7E4) {  // LSS answers come one by one
    if (t_lss_window.owner == this) {
      t_lss_window.answers->push_back(raw);
      return;
    }
    std::uint8_t pl[codec::kRawCanFrameSize];
    raw.write_to(pl);
    enqueue(codec::encode_frame(codec::cmd::kCanFrame, 0, std::span(pl)));
    return;
  }
  if (batch_.empty()) batch_start_ = now;
  batch_.push_back(raw);
  if (batch_.size() >= kBatchFrames) flush_batch();
}

std::uint16_t GatewaySim::reported_tx_fifo_level() const {
  if (const int forced = forced_tx_fifo_level_; forced >= 0) return static_cast<std::uint16_t>(forced);
  return static_cast<std::uint16_t>(port_ ? tx_fifo_.size() : tx_fifo_level_);
}

void GatewaySim::flush_batch() {
  if (batch_.empty()) return;
  Bytes p;
  codec::put_u16(p, reported_tx_fifo_level());
  p.resize(2 + batch_.size() * codec::kRawCanFrameSize);
  for (std::size_t i = 0; i < batch_.size(); ++i) batch_[i].write_to(p.data() + 2 + i * codec::kRawCanFrameSize);
  batch_.clear();
  enqueue(codec::encode_frame(codec::cmd::kCanFrames, 0, p));
}

void GatewaySim::host_can_frames(std::vector<codec::RawCanFrame> frames, Clock::time_point now, BusOut& bus_out) {
  const bool sync_runs = gw_objects_[{0x1006, 0}] != 0;
  // The gateway's SYNC timer never waits for this thread: the SYNCs due by now have released their
  // frames before these arrive, however late the CAN thread wakes.
  if (sync_runs) release_due_syncs(now, bus_out);
  for (const auto& r : frames) {
    if (!sync_runs) {
      bus_out.push_back(bus_frame(r.id, r.data_slice()));
      ++node_counters_[static_cast<std::uint8_t>(r.id & 0x7F)].to_node;
    } else if (tx_fifo_.size() >= kTxFifoSlots) {
      ++tx_overflows_;
      ++node_counters_[static_cast<std::uint8_t>(r.id & 0x7F)].overflows;
    } else {
      tx_fifo_.push_back(r);
      tx_stats_.peak = std::max(tx_stats_.peak, tx_fifo_.size());
    }
  }
}

void GatewaySim::release_due_syncs(Clock::time_point now, BusOut& bus_out) {
  const auto period = std::chrono::microseconds(gw_objects_[{0x1006, 0}]);
  if (!next_sync_) next_sync_ = now + period;
  const std::size_t per_sync = std::max<std::uint32_t>(gw_objects_[{0x2101, 0}], 1);
  while (now >= *next_sync_) {
    bus_out.push_back(bus_frame(0x080, {}));
    ++tx_stats_.syncs;
    if (tx_fifo_.empty()) ++tx_stats_.empty_syncs;
    std::set<std::uint8_t> released;
    for (std::size_t i = 0; i < per_sync && !bus_stalled_ && !tx_fifo_.empty(); ++i) {
      bus_out.push_back(bus_frame(tx_fifo_.front().id, tx_fifo_.front().data_slice()));
      const auto node = static_cast<std::uint8_t>(tx_fifo_.front().id & 0x7F);
      ++node_counters_[node].to_node;
      released.insert(node);
      tx_fifo_.pop_front();
    }
    count_sync_released(released);
    *next_sync_ += period;
    if (!can_opts_.sync_catch_up && *next_sync_ + 10 * period < now) next_sync_ = now + period;  // fell far behind: no burst
  }
}

void GatewaySim::can_tick(Clock::time_point now, BusOut& bus_out) {
  const std::uint32_t period_us = gw_objects_[{0x1006, 0}];
  if (period_us == 0) {
    next_sync_.reset();
    gap_syncs_.clear();  // no SYNC, no stream: a later one starts afresh
    while (!bus_stalled_ && !tx_fifo_.empty()) {
      bus_out.push_back(bus_frame(tx_fifo_.front().id, tx_fifo_.front().data_slice()));
      ++node_counters_[static_cast<std::uint8_t>(tx_fifo_.front().id & 0x7F)].to_node;
      tx_fifo_.pop_front();
    }
  } else {
    release_due_syncs(now, bus_out);
  }
  if (sdo_ && now >= sdo_->deadline) {
    bus_out.push_back(sdo_abort_frame(sdo_->node, sdo_->index, sdo_->sub, kAbortTimeout));
    finish_sdo(codec::kSdoStatusTimeout, 0);
  }
  for (auto& [node, hb] : heartbeats_) {
    if (hb.lost || !hb.state) continue;
    if (now - hb.last < heartbeat_timeout(hb)) continue;
    hb.lost = true;
    hb.last_beat.reset();  // the gap up to the next beat is no period
    // The measured period may have been the short gap of a late beat: kept, it would declare every
    // later beat lost again. Two beats measure it anew.
    hb.period = hb.written;
    Bytes e{codec::node_event::kHeartbeatLost};
    codec::put_u16(e, 0);
    enqueue(codec::encode_frame(codec::cmd::kNodeEvent, node, e), reply_delay_);
  }
  if (!batch_.empty() && now - batch_start_ >= can_opts_.batch_window) flush_batch();
  if (can_opts_.fifo_report_period.count() > 0 && period_us != 0 && now >= next_level_report_) {
    next_level_report_ = now + can_opts_.fifo_report_period;
    Bytes p;
    codec::put_u16(p, reported_tx_fifo_level());
    enqueue(codec::encode_frame(codec::cmd::kCanFrames, 0, p));
  }
}

namespace {
std::chrono::microseconds tick_of(const CanSideOptions& o) { return std::max(o.tick_period, std::chrono::microseconds(100)); }
}  // namespace

Clock::duration GatewaySim::heartbeat_timeout(const Heartbeat& hb) const {
  return can_opts_.heartbeat_timeout.count() > 0 ? std::chrono::duration_cast<Clock::duration>(can_opts_.heartbeat_timeout)
                                                 : (hb.period ? 3 * *hb.period : Clock::duration(std::chrono::seconds(3)));
}

Clock::time_point GatewaySim::can_next_due(Clock::time_point now) const {
  auto due = Clock::time_point::max();
  auto at = [&](Clock::time_point t) { due = std::min(due, t); };
  const auto sync = gw_objects_.find({0x1006, 0});
  const bool sync_runs = sync != gw_objects_.end() && sync->second != 0;
  if (!sync_runs) {
    if (next_sync_ || !gap_syncs_.empty() || (!tx_fifo_.empty() && !bus_stalled_)) return now;  // SYNC just stopped
  } else {
    if (!next_sync_) return now;
    at(*next_sync_);
    if (can_opts_.fifo_report_period.count() > 0) at(next_level_report_);
  }
  if (sdo_) at(sdo_->deadline);
  for (const auto& [node, hb] : heartbeats_)
    if (!hb.lost && hb.state) at(hb.last + heartbeat_timeout(hb));
  if (!batch_.empty()) at(batch_start_ + can_opts_.batch_window);
  return due;
}

Clock::time_point GatewaySim::can_slot_for(Clock::time_point due) const {
  const Clock::duration tick = tick_of(can_opts_);
  auto next = can_grid_ + tick;
  if (due == Clock::time_point::max()) return due;
  if (due > next) next += tick * ((due - next + tick - Clock::duration(1)) / tick);
  return next;
}

void GatewaySim::kick_can() {
  if (can_slot_for(can_next_due(Clock::now())) >= can_asleep_until_) return;
  can_kicked_ = true;
  can_wake_.notify_all();
}

void GatewaySim::can_run() {
  using namespace std::chrono_literals;
  // Ticks keep the tick period's grid, but the ticks with nothing due are slept through: a gateway
  // without SYNC and without traffic costs nothing.
  std::unique_lock lk(m_);
  can_grid_ = Clock::now();
  for (;;) {
    can_kicked_ = false;
    const auto next = can_slot_for(can_next_due(Clock::now()));
    can_asleep_until_ = next;
    const auto woken = [this] { return can_stop_ || can_kicked_; };
    if (next == Clock::time_point::max())
      can_wake_.wait(lk, woken);
    else if (can_wake_.wait_until(lk, next, woken) && !can_stop_)
      continue;  // something came due sooner: look again
    if (can_stop_) return;
    const auto now = Clock::now();
    can_grid_ = next + 10ms < now ? now : next;
    BusOut out;
    can_tick(now, out);
    can_asleep_until_ = Clock::time_point::min();  // awake: the next turn looks anyway
    const bool queued = write_queued();
    lk.unlock();
    if (queued) wake();
    bus_send(out);
    lk.lock();
  }
}

}  // namespace sim
