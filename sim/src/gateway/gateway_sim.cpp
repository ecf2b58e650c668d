/*
 * Plays the serial side of a CANopen gateway on a pseudo-terminal: host bytes are decoded into
 * frames, and each frame is answered from in-memory tables or turned into work for the CAN side.
 * One thread, in run(), polls the port and an eventfd; the state it shares with callers sits under
 * m_. Answers wait in queue_ in order of their due time, move to write_buf_, and from there go to
 * the terminal as far as it has room. Calls to peers, handlers, drives and the bus are collected
 * under the lock and run after it is released, since they may call back in. start() opens the port
 * and may be called again for a new one, while the thread and the tables live on.
 */
#include "sim/gateway_sim.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "gateway_shared.hpp"
#include "sim/drive_sim.hpp"

namespace sim {
using namespace gateway_detail;

namespace {

// The tables are keyed by index and sub-index together, so a missing sub-index gets this same
// code.
constexpr std::uint32_t kAbortNoObject = 0x0602'0000;

// Eight bytes: index, sub-index, status, value. The node is not among them; it travels as the
// sequence byte of the frame.
Bytes sdo_payload(const codec::SdoResponse& r) {
  Bytes p;
  codec::put_u16(p, r.index);
  p.push_back(r.sub);
  p.push_back(r.status);
  codec::put_u32(p, r.value);
  return p;
}

}  // namespace

// The host can only read and write gateway entries that exist, so these are the ones it finds
// until set_gateway_object adds more. 0x2100 holds the bit-rate code: 2 means 500 kbit/s in
// rate_of.
GatewaySim::GatewaySim() {
  gw_objects_[{0x1006, 0}] = 0;
  gw_objects_[{0x2100, 0}] = 2;
  gw_objects_[{0x2101, 0}] = 1;
  info_.mode = 0;
  info_.app_version = 0x0001'0000;
  info_.boot_version = 0x0001'0000;
  info_.valid = true;
}

// The order matters: the CAN thread ends first, then the gate waits out running bus callbacks,
// then the port leaves the bus, and only then does the port's thread end. The descriptors go last
// because that thread polls them until it is joined.
GatewaySim::~GatewaySim() {
  {
    std::lock_guard lk(m_);
    stop_ = true;
    can_stop_ = true;
  }
  can_alarm_.ring();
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

// Also serves as a restart: an open port is replaced, and everything queued for it is dropped.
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
    // The slave end stays open here as well. Without any open slave, Linux reports a hang-up on
    // the master, and poll would return at once again and again whenever no host has the port
    // open. The wait functions also use it to count unread bytes.
    slave_ = s;
    path_ = name;
    // A frame half received on the old port must not join with the first bytes of the new one.
    decoder_ = codec::FrameDecoder();
    write_buf_.clear();
    queue_.clear();
    // Made once and kept over restarts, because run() uses it without the lock.
    if (wake_fd_ < 0) wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  // On a restart the thread is already running; the wake below makes it leave its poll and take up
  // the new master.
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  wake();
  return std::string(name);
}

std::string GatewaySim::path() const {
  std::lock_guard lk(m_);
  return path_;
}

// Called with the lock held. The eventfd is left alone, so the thread can still be woken while
// there is no port.
void GatewaySim::close_fds() {
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
  master_ = slave_ = -1;
  path_.clear();
}

// The thread goes on without a port, and answers enqueued until the next start() are discarded.
void GatewaySim::hang_up() {
  {
    std::lock_guard lk(m_);
    // What the host wrote and nobody read yet goes with the port.
    if (record_drops_ && master_ >= 0) {
      std::vector<std::uint8_t> buf(4096);
      // The master is non-blocking, so the loop ends once it is drained. The decoder may still
      // hold the start of a frame, which these bytes then complete.
      for (ssize_t n; (n = ::read(master_, buf.data(), buf.size())) > 0;)
        decoder_.push(std::span(buf.data(), static_cast<std::size_t>(n)), [&](codec::DecodeResult&& r) {
          if (r) drop_host(*r, Dropped::Why::HungUp);
        });
    }
    close_fds();
    queue_.clear();
    write_buf_.clear();
  }
  // The thread may still be polling the descriptor just closed; this makes it look again.
  wake();
}

orv_common::Result<std::string> GatewaySim::reopen() {
  hang_up();
  return start();
}

// Goes further than reopen(): the CAN side and the volatile settings start afresh too. The
// bit-rate code in 0x2100, the simulated nodes and the upload scripts survive.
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

// Must be called without the lock, which it takes itself. The eventfd counts, so a wake that comes
// before the poll is not lost, and several in a row end in one turn.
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
  // Replaces a node already there, objects and state. 0x7F is the CANopen state pre-operational.
  nodes_[node] = Node{std::move(objects), 0x7F};
}

void GatewaySim::remove_node(std::uint8_t node) {
  std::lock_guard lk(m_);
  nodes_.erase(node);
}

void GatewaySim::set_object(std::uint8_t node, std::uint16_t index, std::uint8_t sub, Bytes value) {
  std::lock_guard lk(m_);
  // Creates the node when it does not exist yet, so it then answers instead of timing out.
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

// Knows only the nodes of the in-memory table; for a node that exists only as a drive on the bus
// the result is empty.
std::optional<std::uint8_t> GatewaySim::nmt_state(std::uint8_t node) const {
  std::lock_guard lk(m_);
  auto n = nodes_.find(node);
  if (n == nodes_.end()) return std::nullopt;
  return n->second.nmt;
}

// A script goes before the object table in handle_upload and works even for a node that is not in
// the table.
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
  // At least 1, or the loop that cuts an object into segments would not advance; at most the
  // payload less the 4 bytes of the offset before the data.
  upload_chunk_ = std::clamp<std::size_t>(bytes, 1, codec::kMaxPayload - 4);
}

std::optional<std::uint32_t> GatewaySim::gateway_object(std::uint16_t index, std::uint8_t sub) const {
  std::lock_guard lk(m_);
  auto it = gw_objects_.find({index, sub});
  if (it == gw_objects_.end()) return std::nullopt;
  return it->second;
}

// Unlike a write from the host, this creates missing entries, and a new 0x2100 neither resets the
// CAN side nor changes the rate of the drives.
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
  // Answers still waiting are lost, and enqueue takes no new ones while frozen. Bytes already in
  // write_buf_ still go out.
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

// A handler replaces the built-in treatment of its command entirely, including the answer; an
// empty function brings the built-in one back.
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
  // Taking the place after equal due times keeps frames with the same delay in order. With entries
  // due at 10, 20 and 20, a new 20 goes last and a new 15 goes second, so a shorter delay
  // overtakes a longer one.
  auto at = std::upper_bound(queue_.begin(), queue_.end(), due,
                             [](Clock::time_point d, const Outgoing& o) { return d < o.due; });
  queue_.insert(at, Outgoing{due, std::move(bytes)});
  // Tells write_queued() that there is something new to write.
  queued_ = true;
}

// Unasked frames pass by reply_delay_ and the queued faults, which apply to answers only.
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

// The payload is the TX-FIFO level in two bytes, then the frames back to back. The lock covers
// only the reading of the level, because send_frame takes it again.
void GatewaySim::send_can_frames(std::span<const codec::RawCanFrame> frames, std::optional<std::uint16_t> level) {
  Bytes p;
  {
    std::lock_guard lk(m_);
    codec::put_u16(p, level.value_or(tx_fifo_level_));
  }
  // Frames beyond one batch are cut off, not sent in a second one.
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
  // wait_received goes by these counts, so after a clear it waits for new frames.
  received_counts_ = {};
  crc_errors_ = 0;
}

// With 0 no frame is kept, but the counts per command go on, so wait_received still works.
void GatewaySim::set_received_limit(std::size_t frames) {
  std::lock_guard lk(m_);
  received_limit_ = frames;
  if (received_.size() > frames) received_.erase(received_.begin(), received_.end() - static_cast<std::ptrdiff_t>(frames));
}

bool GatewaySim::wait_received(std::uint8_t cmd, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(m_);
  // Counts since the last clear_received, not the frames still kept; returns at once if enough
  // have already come.
  return changed_.wait_for(lk, timeout, [&] { return received_counts_[cmd] >= count; });
}

// Flushed means handed to the terminal, not read by the host. Answers with a later due time count
// as waiting, so the timeout must cover their delay.
bool GatewaySim::wait_flushed(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(m_);
  return changed_.wait_for(lk, timeout, [&] { return queue_.empty() && write_buf_.empty(); });
}

bool GatewaySim::wait_unread_by_host(std::size_t bytes, std::chrono::milliseconds timeout) const {
  const auto end = Clock::now() + timeout;
  std::unique_lock lk(m_);
  for (;;) {
    int unread = 0;
    // Tested before the deadline, so a zero timeout still gets one look. What waits at the slave
    // end is what the host has not read.
    if (slave_ >= 0 && ::ioctl(slave_, FIONREAD, &unread) == 0 && static_cast<std::size_t>(unread) >= bytes) return true;
    if (Clock::now() >= end) return false;
    changed_.wait_for(lk, std::chrono::milliseconds(1));
  }
}

bool GatewaySim::wait_read_by_host(std::chrono::milliseconds timeout) const {
  const auto end = Clock::now() + timeout;
  std::unique_lock lk(m_);
  for (;;) {
    if (queue_.empty() && write_buf_.empty()) {
      // The slave end this simulator holds open itself reads nothing: what it has waiting is what
      // the host has not read yet.
      int unread = 0;
      // A closed port, or one that cannot be asked, counts as read: nothing is left for the host
      // there.
      if (slave_ < 0 || ::ioctl(slave_, FIONREAD, &unread) != 0 || unread == 0) return true;
    }
    if (Clock::now() >= end) return false;
    // The host's reads notify nobody here, hence a look every millisecond.
    changed_.wait_for(lk, std::chrono::milliseconds(1));
  }
}

// ---- protocol -----------------------------------------------------------------------------------

std::optional<ReplyFault> GatewaySim::take_fault() {
  // Called with the lock held. Each answer takes the oldest fault, and a whole upload takes just
  // one. NMT events take none.
  if (faults_.empty()) return std::nullopt;
  ReplyFault f = std::move(faults_.front());
  faults_.pop_front();
  return f;
}

// Called with the lock held. Does the faults that act on the finished frame; Timeout and Abort
// change its contents and must be worked in before encoding.
void GatewaySim::reply(Bytes frame, std::optional<ReplyFault> fault) {
  auto delay = reply_delay_;
  if (fault) {
    switch (fault->kind) {
      case ReplyFault::Kind::Silent: return;
      // Inverting all bits changes the last byte whatever its value, so the checksum cannot match
      // by chance.
      case ReplyFault::Kind::CorruptCrc: frame.back() ^= 0xFF; break;
      case ReplyFault::Kind::GarbageBefore: frame.insert(frame.begin(), fault->garbage.begin(), fault->garbage.end()); break;
      // Adds to the general delay: 50 ms there and 200 ms here make 250 ms.
      case ReplyFault::Kind::Delay: delay += fault->delay; break;
      case ReplyFault::Kind::Timeout:
      case ReplyFault::Kind::Abort: break;  // handled by the SDO answers
    }
  }
  enqueue(std::move(frame), delay);
}

// The fault changes the answer alone. For a write the value is already stored by now, even when
// the host is told of a timeout or an abort.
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
  // The index starts at the second byte here, while plain reads and writes have it at the first.
  const std::uint16_t index = codec::get_u16(f.payload.data() + 1);
  const std::uint8_t sub = f.payload[3];
  codec::SdoResponse done{0, index, node, sub, codec::kSdoStatusOk};

  auto fault = take_fault();
  if (fault && fault->kind == ReplyFault::Kind::Silent) return;
  // These two kinds end the upload with a single closing answer, before a script or the object is
  // looked at.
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
    // An object of 10 bytes with a chunk of 4 gives segments at 0, 4 and 8 with 4, 4 and 2 bytes.
    // An empty object gives none: only the start frame, with length 0, and the closing answer.
    for (std::size_t at = 0; at < data.size(); at += upload_chunk_) {
      auto end = std::min(data.size(), at + upload_chunk_);
      script.segments.push_back({static_cast<std::uint32_t>(at), Bytes(data.begin() + at, data.begin() + end)});
    }
    script.done_value = static_cast<std::uint32_t>(data.size());
  }

  Bytes start{script.start_status};
  codec::put_u32(start, script.start_word);
  // A remaining fault hits the start frame only; the segments and the closing answer go out
  // unspoiled.
  reply(codec::encode_frame(codec::cmd::kUploadStart, node, start), fault);
  // A non-zero start status refuses the upload, so neither data nor a closing answer follows.
  if (script.start_status != 0) return;
  for (const auto& seg : script.segments) {
    Bytes p;
    codec::put_u32(p, seg.offset);
    p.insert(p.end(), seg.bytes.begin(), seg.bytes.end());
    reply(codec::encode_frame(codec::cmd::kUploadData, node, p), std::nullopt);
  }
  // A script without this leaves the host waiting for the end of the upload.
  if (script.send_done) {
    done.status = script.done_status;
    done.value = script.done_value;
    reply(codec::encode_frame(codec::cmd::kSdoResponse, node, sdo_payload(done)), std::nullopt);
  }
}

// An installed handler comes first, then a node on the CAN bus, then the in-memory tables.
// Payloads too short for their command are ignored without an answer.
void GatewaySim::handle(const codec::RawFrame& f, Deferred& later) {
  // Called with the lock held; peers and handlers go into `later`.
  if (auto h = handlers_.find(f.cmd); h != handlers_.end()) {
    // Both are copied: the handler may be replaced before the call, and the decoded frame is gone
    // by then.
    later.push_back([fn = h->second, f] { fn(f); });
    return;
  }
  const auto& p = f.payload;
  switch (f.cmd) {
    case codec::cmd::kSdoRead:
    case codec::cmd::kSdoWrite:
    case codec::cmd::kSdoUpload:
      // A node on the bus is asked over CAN, and its table entry, if there is one, is not
      // consulted.
      if (on_can(f.seq)) {
        BusOut out;
        if (start_can_sdo(f, out)) {
          queue_bus(out);
          // The frames are queued under the lock, which keeps their order, and sent without it,
          // since a drive's answer may come back on this same thread.
          later.push_back([this] { send_bus(); });
        }
        return;
      }
      break;
    case codec::cmd::kSdoCancel:
      // Only the transfer running on the CAN side can be cancelled, and only by its own node
      // number. The drive is sent an abort; the host gets no answer from here.
      if (sdo_ && sdo_->node == f.seq) {
        BusOut out{sdo_abort_frame(sdo_->node, sdo_->index, sdo_->sub, kAbortTimeout)};
        queue_bus(out);
        later.push_back([this] { send_bus(); });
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
        // At most the first four bytes; longer objects are only whole through an upload.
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
        // The object takes on the written size. Writing 34 12 00 00 with size 2 leaves two bytes,
        // which read back as 0x1234.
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
        // Drops the bytes beyond the given size: with size 2 the mask is 0xFFFF and 0x12345678
        // becomes 0x5678. Size 4 is left out because shifting a 32-bit value by 32 is undefined.
        if (size < 4) v &= (1u << (8 * size)) - 1;
        it->second = v;
        r.value = v;
        // 0x1006 is the SYNC period in CANopen; the time planned with the old period no longer
        // holds.
        if (r.index == 0x1006 && r.sub == 0) next_sync_.reset();
        if (r.index == 0x2100 && r.sub == 0) {
          // The CANopen stack restarts at the new rate; drives at another rate fall silent.
          reset_can_side();
          // The list and the rate are captured by value because the drives are called without the
          // lock. Code 3 gives 250 kbit/s, and any code from 5 up gives 1 Mbit/s.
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
      // A broadcast, node 0, reaches the bus and the table nodes below alike.
      if (port_ && (f.seq == 0 || on_can(f.seq))) {
        const std::uint8_t d[2] = {cs, f.seq};
        BusOut out{bus_frame(0x000, d)};
        queue_bus(out);
        later.push_back([this] { send_bus(); });
      }
      for (auto& [id, node] : nodes_) {
        if (f.seq != 0 && f.seq != id) continue;
        // The two reset commands end in a boot-up event instead of a state report, and the node is
        // pre-operational again.
        if (cs == 0x81 || cs == 0x82) {
          node.nmt = 0x7F;
          Bytes e{codec::node_event::kBootUp, 0, 0};
          enqueue(codec::encode_frame(codec::cmd::kNodeEvent, id, e), reply_delay_);
          continue;
        }
        // Start (0x01) gives operational (0x05), stop (0x02) gives stopped (0x04), and 0x80 gives
        // pre-operational (0x7F). Another command leaves the state as it was but still reports it.
        node.nmt = cs == 0x01 ? 0x05 : cs == 0x02 ? 0x04 : cs == 0x80 ? 0x7F : node.nmt;
        Bytes e{codec::node_event::kNmtState, node.nmt, 0};
        enqueue(codec::encode_frame(codec::cmd::kNodeEvent, id, e), reply_delay_);
      }
      return;
    }
    case codec::cmd::kCanBatch:
    case codec::cmd::kCanSend: {
      std::vector<codec::RawCanFrame> frames;
      // An incomplete frame at the end of the payload is ignored.
      for (std::size_t at = 0; at + codec::kRawCanFrameSize <= p.size(); at += codec::kRawCanFrameSize)
        frames.push_back(codec::RawCanFrame::read_from(p.data() + at));
      if (port_) {
        BusOut out;
        host_can_frames(frames, Clock::now(), out);
        if (!out.empty()) {
          queue_bus(out);
          later.push_back([this] { send_bus(); });
        }
      }
      // The peer sees the frames in addition to the bus, not instead of it.
      if (!can_peer_) return;
      later.push_back([peer = can_peer_, frames = std::move(frames)] {
        for (const auto& fr : frames) peer->on_host_frame(fr);
      });
      return;
    }
    case codec::cmd::kIapFilterSet: {
      if (p.empty() || !iap_peer_) return;
      std::vector<codec::IapFilter> filters;
      // The smaller of the announced count and what the payload holds decides: a count of 3 in 9
      // bytes gives two filters, since the third would need 13.
      for (std::size_t i = 0; i < p[0] && 1 + 4 * i + 4 <= p.size(); ++i)
        filters.push_back({codec::get_u16(p.data() + 1 + 4 * i), codec::get_u16(p.data() + 3 + 4 * i)});
      later.push_back([this, peer = iap_peer_, filters = std::move(filters)] {
        auto ack = peer->on_filter_set(filters);
        if (!ack) return;
        // Deferred work runs without the lock, so it is taken here for the reply. No wake is
        // needed in run(), which flushes after the deferred work.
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
      // Little-endian: 0x00010000 goes out as 00 00 01 00.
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

// Called with the lock held. The queue is sorted, so the first entry not yet due ends the loop.
void GatewaySim::take_due(Clock::time_point now) {
  for (; !queue_.empty() && queue_.front().due <= now; queue_.pop_front()) {
    const auto& bytes = queue_.front().bytes;
    // The loop still removes the frame on continue. Dropping it whole means the host never gets a
    // cut frame and can carry on with the next one.
    if (write_buf_.size() + bytes.size() > kMaxUnread) continue;  // nobody reads: whole frames are lost
    write_buf_.insert(write_buf_.end(), bytes.begin(), bytes.end());
  }
}

// Called with the lock held; one read of at most the buffer's size. The result says whether bytes
// were taken, not whether they made a complete frame.
bool GatewaySim::read_host(std::vector<std::uint8_t>& buf, Deferred& later) {
  if (master_ < 0) return false;
  const ssize_t n = ::read(master_, buf.data(), buf.size());
  if (n <= 0) return false;
  if (frozen_) {
    // Read whole and ignored: a request that began before the freeze is not half taken after it.
    decoder_.push(std::span(buf.data(), static_cast<std::size_t>(n)), [&](codec::DecodeResult&& r) {
      if (r) drop_host(*r, Dropped::Why::Frozen);
    });
    return true;
  }
  decoder_.push(std::span(buf.data(), static_cast<std::size_t>(n)), [&](codec::DecodeResult&& r) {
    if (!r) {
      // A frame that fails to decode is counted and gets no answer.
      ++crc_errors_;
      return;
    }
    ++received_counts_[r->cmd];
    if (received_limit_ > 0) {
      // With a limit of 100, 26 of the oldest go when it is full. The added 1 makes room even for
      // limits under 4.
      if (received_.size() >= received_limit_)  // a quarter at a time: no copy per frame
        received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                 received_.size(), received_limit_ / 4 + 1)));
      received_.push_back(*r);
    }
    handle(*r, later);
  });
  kick_can();
  changed_.notify_all();
  return true;
}

// The lock is held except during the poll and the deferred calls, which is when other threads can
// enqueue or change the port.
void GatewaySim::run() {
  std::vector<std::uint8_t> buf(4096);
  std::unique_lock lk(m_);
  while (!stop_) {
    const auto now = Clock::now();
    take_due(now);
    int timeout_ms = -1;
    // What is left is due after now. Rounding up turns 0.4 ms into 1 ms; rounding down would give
    // 0 and spin until the time came.
    if (!queue_.empty())
      timeout_ms = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(queue_.front().due - now).count());
    // POLLOUT is asked for only with bytes to write, because a terminal with room would otherwise
    // end every poll at once.
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {master_, static_cast<short>(POLLIN | (write_buf_.empty() ? 0 : POLLOUT)), 0}};
    const int nfds = master_ >= 0 ? 2 : 1;
    const int fd = master_;
    const auto read_delay = can_opts_.port_read_delay;
    lk.unlock();
    ::poll(fds, nfds, timeout_ms);
    if ((fds[1].revents & POLLIN) && read_delay.count() > 0) std::this_thread::sleep_for(read_delay);
    if (fds[0].revents & POLLIN) {
      // Reading sets the counter back to zero; left unread, it would keep the poll from sleeping.
      std::uint64_t v;
      [[maybe_unused]] auto n = ::read(wake_fd_, &v, sizeof v);
    }
    lk.lock();
    // The CAN thread's reads come first in the stream: their work goes before this turn's.
    Deferred later = std::exchange(handoff_, {});
    // The port may have been closed or replaced while the lock was free, and then the poll's
    // result says nothing about the present one.
    if (nfds == 2 && fd == master_ && master_ >= 0) {
      if (fds[1].revents & POLLIN) read_host(buf, later);
      if ((fds[1].revents & POLLOUT) && !write_buf_.empty()) {
        ssize_t n = ::write(master_, write_buf_.data(), write_buf_.size());
        // The terminal may take only part; the rest waits for the next POLLOUT.
        if (n > 0) write_buf_.erase(write_buf_.begin(), write_buf_.begin() + n);
        changed_.notify_all();
      }
    }
    if (!later.empty()) {
      // Handlers and peers may call the public functions, which take the lock themselves.
      lk.unlock();
      for (auto& fn : later) fn();
      lk.lock();
    }
    // Sends what this turn and its deferred calls have queued, as far as it is due.
    flush();
  }
}

void GatewaySim::record_drops(bool on) {
  std::lock_guard lk(m_);
  record_drops_ = on;
  if (!on) dropped_.clear();
}

std::vector<GatewaySim::Dropped> GatewaySim::take_dropped() {
  std::lock_guard lk(m_);
  return std::exchange(dropped_, {});
}

void GatewaySim::drop_can(const codec::RawCanFrame& f, Dropped::Why why) {
  if (!record_drops_) return;
  // At the cap the oldest quarter goes in one move, which spares shifting the list for every new
  // record.
  if (dropped_.size() >= kKeptDrops) dropped_.erase(dropped_.begin(), dropped_.begin() + kKeptDrops / 4);
  dropped_.push_back({Clock::now(), Dropped::What::Frame, why, 0, 0, 0, 0, f});
}

void GatewaySim::drop_host(const codec::RawFrame& f, Dropped::Why why) {
  if (!record_drops_) return;
  const auto& p = f.payload;
  const auto keep = [&](Dropped d) {
    if (dropped_.size() >= kKeptDrops) dropped_.erase(dropped_.begin(), dropped_.begin() + kKeptDrops / 4);
    d.at = Clock::now();
    dropped_.push_back(d);
  };
  switch (f.cmd) {
    case codec::cmd::kSdoWrite: {
      if (p.size() < 8) return;
      // The size counts as at least 1 here, while the handling of a write also takes 0.
      const std::uint8_t size = std::clamp<std::uint8_t>(p[3], 1, 4);
      std::uint32_t v = codec::get_u32(p.data() + 4);
      if (size < 4) v &= (1u << (8 * size)) - 1;
      keep({{}, Dropped::What::SdoWrite, why, f.seq, codec::get_u16(p.data()), p[2], v, {}});
      return;
    }
    case codec::cmd::kSdoRead:
      if (p.size() >= 3) keep({{}, Dropped::What::SdoRead, why, f.seq, codec::get_u16(p.data()), p[2], 0, {}});
      return;
    case codec::cmd::kNmt:
      if (!p.empty()) keep({{}, Dropped::What::Nmt, why, f.seq, 0, 0, p[0], {}});
      return;
    case codec::cmd::kCanBatch:
    case codec::cmd::kCanSend:
      // Each CAN frame of a batch becomes a record of its own.
      for (std::size_t at = 0; at + codec::kRawCanFrameSize <= p.size(); at += codec::kRawCanFrameSize)
        drop_can(codec::RawCanFrame::read_from(p.data() + at), why);
      return;
    // Other commands, uploads among them, leave no record.
    default: return;
  }
}

// Called with the lock held. True means something is left for the port's thread, which then has to
// be woken.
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
  // The master is non-blocking: when the terminal is full the write fails, the bytes stay, and
  // run() goes on once there is room.
  ssize_t n = ::write(master_, write_buf_.data(), write_buf_.size());
  if (n > 0) {
    write_buf_.erase(write_buf_.begin(), write_buf_.begin() + n);
    changed_.notify_all();
  }
}

}  // namespace sim
