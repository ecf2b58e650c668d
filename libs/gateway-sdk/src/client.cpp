#include "canopen_gateway_sdk/client.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <unordered_map>

#include "orv_common/i18n.hpp"

namespace canopen_gateway_sdk {

namespace {

using asio::experimental::as_tuple;
constexpr auto use_tuple = as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 4096;  // what a pause gathers fits in one read
std::string write_failed() { return tr("gateway.err.serial_write"); }

speed_t b_constant(std::uint32_t baud) {
  switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    case 3000000: return B3000000;
    default: return 0;
  }
}

SdkError open_error(const std::string& path, const std::string& why) {
  return SdkError::io(tr("gateway.err.serial_open", {{"path", std::string(path)}, {"reason", std::string(why)}}));
}

// The process holding a whole-file lock on the device, as the kernel lists it in /proc/locks
// ("1: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF", device numbers in hex).
std::optional<long> flock_holder(const struct stat& st) {
  std::ifstream locks("/proc/locks");
  const std::string key = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino);
  std::string line;
  while (std::getline(locks, line)) {
    if (line.find("->") != std::string::npos) continue;  // a waiter, listed under the holder
    std::istringstream in(line);
    std::string id, kind, mode, access, file;
    long pid = 0;
    if (!(in >> id >> kind >> mode >> access >> pid >> file) || kind != "FLOCK") continue;
    if (file == key && pid > 0) return pid;
  }
  return std::nullopt;
}

SdkError in_use_error(const std::string& path, std::optional<long> pid) {
  return SdkError::io(pid ? tr("serial.port_in_use_pid", {{"port", path}, {"pid", std::to_string(*pid)}})
                          : tr("serial.port_in_use", {{"port", path}}));
}

// Undoes TIOCEXCL before the last close: on a pseudo-terminal the flag outlives our descriptor.
void close_port(int fd) {
  (void)::ioctl(fd, TIOCNXCL);
  ::close(fd);
}

}  // namespace

SerialPort::~SerialPort() {
  if (fd_ >= 0) close_port(fd_);
}

SerialPort& SerialPort::operator=(SerialPort&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close_port(fd_);
    fd_ = o.release();
  }
  return *this;
}

SdkResult<SerialPort> SerialClient::open_port(const SerialConfig& config) {
  const std::string& path = config.port;
  SerialPort port(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!port.is_open()) {
    // EBUSY: another program set TIOCEXCL; it may hold the advisory lock as well.
    const int err = errno;
    struct stat st {};
    if (err == EBUSY) return std::unexpected(in_use_error(path, ::stat(path.c_str(), &st) == 0 ? flock_holder(st) : std::nullopt));
    return std::unexpected(open_error(path, std::strerror(err)));
  }
  const int fd = port.fd();

  // The port is ours alone: the advisory lock that serial tools take on the device, and TIOCEXCL,
  // which turns away programs that open without asking for the lock.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      struct stat st {};
      return std::unexpected(in_use_error(path, ::fstat(fd, &st) == 0 ? flock_holder(st) : std::nullopt));
    }
    break;  // a device without lock support is still usable
  }
  (void)::ioctl(fd, TIOCEXCL);

  termios t{};
  if (::tcgetattr(fd, &t) != 0) return std::unexpected(open_error(path, std::strerror(errno)));
  ::cfmakeraw(&t);
  t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  t.c_iflag &= ~(IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  // Standard rates through their B-constant, so that the read-back matches on every driver.
  const speed_t b = b_constant(config.baud_rate);
  if (b != 0) {
    ::cfsetispeed(&t, b);
    ::cfsetospeed(&t, b);
  }
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return std::unexpected(open_error(path, std::strerror(errno)));
  if (b == 0) {
    if (int err = detail::set_custom_baud(fd, config.baud_rate); err != 0)
      return std::unexpected(open_error(path, std::strerror(err)));
  }

  termios back{};
  if (::tcgetattr(fd, &back) != 0) return std::unexpected(open_error(path, std::strerror(errno)));
  const bool line_ok = (back.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS)) == CS8 &&
                       (back.c_iflag & (IXON | IXOFF)) == 0 && back.c_cc[VMIN] == 1;
  const bool speed_ok = b != 0 ? ::cfgetospeed(&back) == b : detail::get_custom_baud(fd) == config.baud_rate;
  if (!line_ok || !speed_ok) return std::unexpected(open_error(path, "serial settings were not applied"));

  // Some adapters and every pseudo-terminal refuse modem lines; that is not an error.
  int dtr = TIOCM_DTR;
  int rts = TIOCM_RTS;
  (void)::ioctl(fd, TIOCMBIS, &dtr);
  (void)::ioctl(fd, TIOCMBIS, &rts);
  return port;
}

// ---- the I/O task -----------------------------------------------------------------------------

// CAN frames handed to the client and written to the port: handed counts before the queue, written
// after the whole frame went out, so that written never passes handed. The instant of the last
// write is stored before its count, so that whoever sees the count sees that instant or a later one.
struct CanTxCounts {
  std::atomic<std::uint64_t> handed{0};
  std::atomic<std::uint64_t> written{0};
  std::atomic<Clock::rep> written_at{0};
  mutable std::mutex report_m;
  std::optional<LevelReport> report;
};

struct SerialClient::Core {
  AsyncQueue<SerialCommand> commands;
  Broadcast<Event> events{kEventCapacity};
  AsyncQueue<bool> done;
  // Runs a command at once when the caller is on the link's thread and the writer is idle: a request
  // then costs no hop through the writer's wake-up. Set once at spawn.
  std::function<bool(SerialCommand&)> run_now;
  std::shared_ptr<std::atomic<std::uint64_t>> reads = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<CanTxCounts> can_tx = std::make_shared<CanTxCounts>();
  ~Core() { commands.close(); }  // the last copy is gone: the task ends
};

namespace {

struct Link {
  struct Stream {
    AsyncQueue<UploadReport> reports;
    std::uint16_t index;
    std::uint8_t node;
    std::uint8_t sub;
  };
  struct Boot {
    std::uint8_t expected;
    ReplySlot<BootloaderReply> slot;
  };

  Link(asio::any_io_executor ex, AsyncQueue<SerialCommand> c, Broadcast<Event> e, AsyncQueue<bool> d,
       ReadPacing p, std::shared_ptr<std::atomic<std::uint64_t>> r, std::shared_ptr<CanTxCounts> tx)
      : port(ex), gather(ex), pacing(p), reads(std::move(r)), can_tx(std::move(tx)), commands(std::move(c)),
        events(std::move(e)), done(std::move(d)) {}
  ~Link() { finish(); }

  asio::posix::stream_descriptor port;
  asio::steady_timer gather;  // the reader's pause on a quiet link
  // The port's descriptor while the pause holds it out of the reactor: registered, each frame that
  // arrives would wake the thread whether it reads or not.
  int paused_fd = -1;
  ReadPacing pacing;
  std::shared_ptr<std::atomic<std::uint64_t>> reads;  // shared with the Core
  std::shared_ptr<CanTxCounts> can_tx;                // shared with the Core
  Clock::time_point last_write{};
  AsyncQueue<SerialCommand> commands;
  Broadcast<Event> events;
  AsyncQueue<bool> done;
  codec::FrameDecoder decoder;
  std::unordered_map<std::uint32_t, ReplySlot<SdoResponse>> pending;
  std::optional<Stream> stream;
  std::optional<ReplySlot<codec::IapFilterAck>> filter_slot;
  std::optional<Boot> boot;
  bool ended = false;
  bool writer_busy = false;  // a command is being written; later ones must queue behind it
  // The CAN frames written when the port last held no unread input: a report read later came
  // after them, so it can hold them, and none written after. Not simply the count at the report's
  // read: after a stall this thread may write what waited before it reads the reports that came
  // meanwhile.
  std::uint64_t report_written = 0;

  void release_pending() {
    for (auto& [key, slot] : pending) slot.close();
    pending.clear();
  }

  static void release_command(SerialCommand& c) {
    std::visit(
        [](auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, SerialCommand::Request> || std::is_same_v<T, SerialCommand::IapFilterSet> ||
                        std::is_same_v<T, SerialCommand::Bootloader>)
            v.reply.close();
          if constexpr (std::is_same_v<T, SerialCommand::UploadStream>) v.reports.close();
        },
        c.value);
  }

  // Ends the task: the port closes, every waiter is released, receivers see the channel close.
  void finish() {
    if (ended) return;
    ended = true;
    commands.close();
    while (auto c = commands.try_pop()) release_command(*c);
    release_pending();
    if (stream) stream->reports.close();
    stream.reset();
    if (filter_slot) filter_slot->close();
    filter_slot.reset();
    if (boot) boot->slot.close();
    boot.reset();
    gather.cancel();
    resume_port();
    asio::error_code ec;
    if (port.is_open()) (void)::ioctl(port.native_handle(), TIOCNXCL);
    port.close(ec);
    events.close();
    done.close();
  }

  // The host speaks: an answer may follow, and the reader must not be pausing when it comes.
  void note_write() {
    last_write = Clock::now();
    gather.cancel();
    resume_port();
  }

  void count_written(std::uint32_t can_frames) {
    if (can_frames == 0) return;
    can_tx->written_at.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    can_tx->written.fetch_add(can_frames, std::memory_order_release);
    if (input_pending() == 0) report_written = can_tx->written.load(std::memory_order_relaxed);
  }

  // Bytes waiting to be read from the port; -1 when the port cannot tell.
  int input_pending() {
    const int fd = port.is_open() ? port.native_handle() : paused_fd;
    int n = 0;
    if (fd < 0 || ::ioctl(fd, FIONREAD, &n) != 0) return -1;
    return n;
  }

  // Takes the descriptor out of the reactor for a pause, and back.
  void pause_port() { paused_fd = port.is_open() ? port.release() : -1; }
  void resume_port() {
    if (paused_fd < 0) return;
    const int fd = std::exchange(paused_fd, -1);
    asio::error_code ec;
    port.assign(fd, ec);
    if (ec) {
      ::close(fd);  // the reader's next read reports the port gone
      return;
    }
    port.non_blocking(true, ec);
  }

  // Nothing waits for an answer and the host has been silent for a while.
  bool quiet() const {
    return pacing.gather.count() > 0 && pending.empty() && !stream && !filter_slot && !boot && !writer_busy &&
           commands.empty() && Clock::now() - last_write >= pacing.quiet_after;
  }

  asio::awaitable<bool> write(const Bytes& frame) {
    note_write();
    // Most frames fit into the driver's buffer at once; only the rest waits for the port.
    asio::error_code ec;
    std::size_t done = port.write_some(asio::buffer(frame), ec);
    if (!ec && done == frame.size()) co_return true;
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
    if (ec) done = 0;
    auto [ec2, n] = co_await asio::async_write(port, asio::buffer(frame.data() + done, frame.size() - done), use_tuple);
    co_return !ec2 && n == frame.size() - done;
  }

  // A frame whose CRC holds but whose payload or numbers are no gateway's: counted as bad, never
  // taken as data.
  void bad_payload(const RawFrame& f) {
    events.publish(Event::FrameError{codec::DecodeError::bad_payload(f.cmd, static_cast<std::uint16_t>(f.payload.size()))});
  }
  bool out_of_range(const RawFrame& f, std::optional<std::uint32_t> value) {
    if (!value) return false;
    events.publish(Event::FrameError{codec::DecodeError::out_of_range(f.cmd, *value)});
    return true;
  }

  void route(RawFrame&& f) {
    const auto& p = f.payload;
    switch (f.cmd) {
      case codec::cmd::kSdoResponse: {
        auto r = codec::decode_sdo_response(f);
        if (!r) return bad_payload(f);
        if (out_of_range(f, codec::out_of_range(*r))) return;
        if (auto it = pending.find(r->key()); it != pending.end()) {
          it->second.push(*r);
          it->second.close();
          pending.erase(it);
        }
        if (stream && stream->node == r->node && stream->index == r->index && stream->sub == r->sub) {
          stream->reports.push(UploadReport{UploadReport::Done{*r}});
          stream->reports.close();
          stream.reset();
        }
        events.publish(Event::SdoResponse{*r});
        return;
      }
      case codec::cmd::kUploadStart:
        if (p.size() >= 5 && stream && stream->node == f.seq)
          stream->reports.push(UploadReport{UploadReport::Start{p[0], codec::get_u32(p.data() + 1)}});
        return;
      case codec::cmd::kUploadData:
        if (p.size() >= 4 && stream && stream->node == f.seq) {
          auto d = codec::decode_upload_data(f);
          stream->reports.push(UploadReport{UploadReport::Data{d->offset, std::move(d->bytes)}});
        }
        return;
      case codec::cmd::kCanFrames: {
        auto b = codec::decode_can_frames(f);
        if (!b) return bad_payload(f);
        if (!out_of_range(f, codec::out_of_range(*b))) {
          const auto at = Clock::now();
          {
            std::lock_guard lk(can_tx->report_m);
            can_tx->report = LevelReport{b->tx_fifo_level, report_written, at};
          }
          events.publish(Event::CanFrames{std::move(b->frames), b->tx_fifo_level, report_written, at});
        }
        return;
      }
      case codec::cmd::kNodeEvent: {
        const auto w = codec::decode_node_event(f);
        if (!w) return bad_payload(f);
        if (!out_of_range(f, codec::node_event_out_of_range(*w))) events.publish(Event::NodeEvent{*w});
        return;
      }
      case codec::cmd::kCanFrame: {
        const auto c = codec::decode_can_frame(f);
        if (!c) return bad_payload(f);
        if (!out_of_range(f, codec::out_of_range(*c))) events.publish(Event::CanFrame{*c});
        return;
      }
      case codec::cmd::kIapFrames:
        if (auto c = codec::decode_iap_frames(f)) events.publish(Event::IapFrames{std::move(*c)});
        return;
      case codec::cmd::kIapFilterAck: {
        auto ack = codec::decode_iap_filter_ack(f);
        if (!ack) return;
        if (filter_slot) {
          filter_slot->push(*ack);
          filter_slot->close();
          filter_slot.reset();
        }
        events.publish(Event::IapFilterAck{*ack});
        return;
      }
      case codec::cmd::kModeAck:
      case codec::cmd::kInfoReply:
      case codec::cmd::kFlashAck: {
        if (!boot) return;
        Boot b = std::move(*boot);
        boot.reset();
        if (f.cmd == b.expected)
          b.slot.push(std::move(f));
        else
          b.slot.push(std::nullopt);
        b.slot.close();
        return;
      }
      default: return;
    }
  }

  // The static entry points hold the link alive for as long as the loops run.
  static asio::awaitable<void> run_reader(std::shared_ptr<Link> self) { co_await self->reader(); }
  static asio::awaitable<void> run_writer(std::shared_ptr<Link> self) { co_await self->writer(); }

  asio::awaitable<void> reader() {
    std::array<std::uint8_t, kReadChunk> buf;
    for (;;) {
      auto [ec, n] = co_await port.async_read_some(asio::buffer(buf), use_tuple);
      if (ended) co_return;
      const std::uint64_t written_at_read = can_tx->written.load(std::memory_order_relaxed);
      if (ec == asio::error::eof || (!ec && n == 0)) {
        release_pending();
        events.publish(Event::Disconnected{});
        finish();
        co_return;
      }
      if (ec) {
        if (ec == asio::error::would_block || ec == asio::error::interrupted || ec == asio::error::timed_out) continue;
        release_pending();
        events.publish(Event::SerialError{tr("gateway.err.serial_read", {{"reason", ec.message()}})});
        events.publish(Event::Disconnected{});
        finish();
        co_return;
      }
      {
        // Whoever a frame wakes on this executor resumes right here, before the next read: that read
        // mostly finds the port empty, and a round through the event loop would cost a poll too.
        detail::HeldWakes held;
        decoder.push(std::span(buf.data(), n), [&](codec::DecodeResult&& r) {
          if (!r)
            events.publish(Event::FrameError{r.error()});
          else
            route(std::move(*r));
        });
        held.release();
      }
      if (ended) co_return;
      // Nothing left unread: what comes next was sent after every frame written so far. A port that
      // cannot tell is taken as drained by a read that did not fill the buffer, with the count the
      // read found.
      if (const int pending = input_pending(); pending == 0)
        report_written = can_tx->written.load(std::memory_order_relaxed);
      else if (pending < 0 && n < buf.size())
        report_written = written_at_read;
      reads->fetch_add(1, std::memory_order_relaxed);
      if (n < buf.size() && quiet()) {
        gather.expires_after(pacing.gather);
        pause_port();
        co_await gather.async_wait(use_tuple);  // cut short by a write or the end
        if (ended) co_return;
        resume_port();
      }
    }
  }

  asio::awaitable<void> writer() {
    for (;;) {
      auto p = co_await commands.pop();
      if (ended) co_return;
      if (p.status != WaitStatus::Ready) {  // every client copy is gone
        finish();
        co_return;
      }
      SerialCommand& c = *p.value;
      if (std::holds_alternative<SerialCommand::Close>(c.value)) {
        finish();
        co_return;
      }
      writer_busy = true;
      co_await execute(c);
      writer_busy = false;
      if (ended) co_return;
    }
  }

  // The synchronous form of `execute` for a send or a request while the writer idles. A write the
  // driver takes only in part queues its rest, so the writer finishes it in order.
  bool run_now(SerialCommand& c) {
    if (ended || writer_busy || !commands.empty()) return false;
    auto* s = std::get_if<SerialCommand::Send>(&c.value);
    auto* r = std::get_if<SerialCommand::Request>(&c.value);
    if (!s && !r) return false;
    if (r) {
      if (pending.contains(r->key)) {
        r->reply.close();
        return true;
      }
      pending.emplace(r->key, r->reply);
    }
    const Bytes& frame = s ? s->frame : r->frame;
    const std::uint32_t can_frames = s ? s->can_frames : 0;
    note_write();
    asio::error_code ec;
    std::size_t done = port.write_some(asio::buffer(frame), ec);
    if (!ec && done == frame.size()) {
      count_written(can_frames);
      return true;
    }
    // The rest carries the frame's CAN frames: they count once it is out.
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      commands.push({SerialCommand::Send{Bytes(frame.begin(), frame.end()), can_frames}});
      return true;
    }
    if (!ec) {
      commands.push({SerialCommand::Send{Bytes(frame.begin() + static_cast<std::ptrdiff_t>(done), frame.end()), can_frames}});
      return true;
    }
    if (r) {
      if (auto it = pending.find(r->key); it != pending.end() && it->second.same_as(r->reply)) {
        it->second.close();
        pending.erase(it);
      }
    }
    count_written(can_frames);
    events.publish(Event::SerialError{write_failed()});
    return true;
  }

  asio::awaitable<void> execute(SerialCommand& c) {
    if (auto* s = std::get_if<SerialCommand::Send>(&c.value)) {
      const bool ok = co_await write(s->frame);
      count_written(s->can_frames);  // a failed write is done with too: none of it waits any more
      if (!ok && !ended) events.publish(Event::SerialError{write_failed()});
    } else if (auto* r = std::get_if<SerialCommand::Request>(&c.value)) {
      if (pending.contains(r->key)) {
        r->reply.close();  // a request for this key is already waiting
        co_return;
      }
      pending.emplace(r->key, r->reply);
      if (!co_await write(r->frame) && !ended) {
        if (auto it = pending.find(r->key); it != pending.end() && it->second.same_as(r->reply)) {
          it->second.close();
          pending.erase(it);
        }
        events.publish(Event::SerialError{write_failed()});
      }
    } else if (auto* x = std::get_if<SerialCommand::Cancel>(&c.value)) {
      if (auto it = pending.find(x->key); it != pending.end()) {
        it->second.close();
        pending.erase(it);
      }
      if (stream && stream->node == codec::key_node(x->key) && stream->index == codec::key_index(x->key) &&
          stream->sub == codec::key_sub(x->key)) {
        stream->reports.close();
        stream.reset();
      }
    } else if (auto* u = std::get_if<SerialCommand::UploadStream>(&c.value)) {
      if (stream) {
        // One segmented upload at a time: the gateway would refuse it as busy anyway.
        u->reports.push(UploadReport{UploadReport::Done{
            SdoResponse{codec::kAbortGatewayBusy, u->index, u->node, u->sub, codec::kSdoStatusAbort}}});
        u->reports.close();
        co_return;
      }
      stream = Stream{u->reports, u->index, u->node, u->sub};
      if (!co_await write(u->frame) && !ended) {
        if (stream && stream->reports.same_as(u->reports)) {
          stream->reports.close();
          stream.reset();
        }
        events.publish(Event::SerialError{write_failed()});
      }
    } else if (auto* f = std::get_if<SerialCommand::IapFilterSet>(&c.value)) {
      if (filter_slot) filter_slot->close();
      filter_slot = f->reply;
      if (!co_await write(codec::encode_iap_filter_set(f->filters)) && !ended) {
        if (filter_slot && filter_slot->same_as(f->reply)) {
          filter_slot->close();
          filter_slot.reset();
        }
        events.publish(Event::SerialError{write_failed()});
      }
    } else if (auto* b = std::get_if<SerialCommand::Bootloader>(&c.value)) {
      if (boot) {
        b->reply.push(std::nullopt);
        b->reply.close();
        co_return;
      }
      boot = Boot{b->expected, b->reply};
      if (!co_await write(b->frame) && !ended) {
        if (boot && boot->slot.same_as(b->reply)) {
          boot->slot.close();
          boot.reset();
        }
        events.publish(Event::SerialError{write_failed()});
      }
    }
  }
};

void report_exception(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::fprintf(stderr, "[gateway-sdk] I/O task failed: %s\n", x.what());
  } catch (...) {
    std::fprintf(stderr, "[gateway-sdk] I/O task failed\n");
  }
}

}  // namespace

SdkResult<std::pair<SerialClient, TaskHandle>> SerialClient::spawn(asio::any_io_executor ex, SerialPort port,
                                                                   ReadPacing pacing) {
  auto core = std::make_shared<Core>();
  auto link = std::make_shared<Link>(ex, core->commands, core->events, core->done, pacing, core->reads, core->can_tx);
  asio::error_code ec;
  link->port.assign(port.fd(), ec);
  if (ec) {
    link->finish();
    return std::unexpected(SdkError::io(ec.message()));
  }
  port.release();
  link->port.non_blocking(true, ec);
  if (auto* io_ex = ex.target<asio::io_context::executor_type>()) {
    core->run_now = [weak = std::weak_ptr<Link>(link), io_ex = *io_ex](SerialCommand& c) {
      if (!io_ex.running_in_this_thread()) return false;
      auto l = weak.lock();
      return l && l->run_now(c);
    };
  }
  asio::co_spawn(ex, Link::run_reader(link), report_exception);
  asio::co_spawn(ex, Link::run_writer(link), report_exception);
  TaskHandle handle(core->done);
  return std::pair{SerialClient(std::move(core)), std::move(handle)};
}

// ---- queued operations ------------------------------------------------------------------------

bool SerialClient::queue(SerialCommand cmd) const {
  if (core_->run_now && core_->run_now(cmd)) return true;
  return core_->commands.push(std::move(cmd));
}

void SerialClient::send_frame(Bytes frame) const { queue({SerialCommand::Send{std::move(frame)}}); }

void SerialClient::send_can(const RawCanFrame& frame) const {
  core_->can_tx->handed.fetch_add(1, std::memory_order_relaxed);
  queue({SerialCommand::Send{codec::encode_can_send(frame), 1}});
}

void SerialClient::send_can_batch(std::span<const RawCanFrame> frames) const {
  while (!frames.empty()) {
    auto n = std::min(frames.size(), codec::kMaxBatchFrames);
    core_->can_tx->handed.fetch_add(n, std::memory_order_relaxed);
    queue({SerialCommand::Send{codec::encode_can_batch(frames.first(n)), static_cast<std::uint32_t>(n)}});
    frames = frames.subspan(n);
  }
}

void SerialClient::send_nmt(std::uint8_t node, std::uint8_t cs) const { send_frame(codec::encode_nmt(node, cs)); }

void SerialClient::iap_send(const RawCanFrame& frame) const { send_frame(codec::encode_iap_raw_send(frame)); }

void SerialClient::cancel_sdo(std::uint32_t key) const {
  queue({SerialCommand::Cancel{key}});
  if (const auto node = codec::key_node(key); node != 0) send_frame(codec::encode_sdo_cancel(node));
}

void SerialClient::close() const { queue({SerialCommand::Close{}}); }

EventReceiver SerialClient::events() const { return core_->events.subscribe(); }

bool SerialClient::is_open() const { return !core_->done.closed(); }

std::uint64_t SerialClient::reads() const { return core_->reads->load(std::memory_order_relaxed); }

std::uint64_t SerialClient::can_frames_handed() const { return core_->can_tx->handed.load(std::memory_order_relaxed); }

// Acquire: a reader that then asks for handed or the last write's instant sees at least what
// belongs to the frames counted.
std::uint64_t SerialClient::can_frames_written() const { return core_->can_tx->written.load(std::memory_order_acquire); }

std::optional<LevelReport> SerialClient::last_level_report() const {
  std::lock_guard lk(core_->can_tx->report_m);
  return core_->can_tx->report;
}

Clock::time_point SerialClient::last_can_write() const {
  return Clock::time_point(Clock::duration(core_->can_tx->written_at.load(std::memory_order_relaxed)));
}

// ---- awaited operations -----------------------------------------------------------------------
// Each coroutine holds its own copy of the client, so the caller's handle may go while it waits.

namespace {

asio::awaitable<SdkResult<SdoResponse>> await_sdo_impl(SerialClient c, std::uint32_t key, ReplySlot<SdoResponse> slot,
                                                      std::chrono::milliseconds timeout) {
  auto r = co_await slot.pop(Clock::now() + timeout);
  switch (r.status) {
    case WaitStatus::Ready: co_return std::move(*r.value);
    case WaitStatus::Closed: co_return std::unexpected(SdkError::busy());
    case WaitStatus::TimedOut:
    case WaitStatus::Cancelled: break;
  }
  c.cancel_sdo(key);
  co_return std::unexpected(SdkError::timeout());
}

asio::awaitable<SdkResult<SdoResponse>> request_sdo_impl(SerialClient c, std::uint32_t key, Bytes frame,
                                                        std::chrono::milliseconds timeout) {
  ReplySlot<SdoResponse> slot;
  if (!c.queue({SerialCommand::Request{key, slot, std::move(frame)}})) co_return std::unexpected(SdkError::not_open());
  co_return co_await await_sdo_impl(c, key, slot, timeout);
}

asio::awaitable<SdkResult<codec::IapFilterAck>> iap_filter_set_impl(SerialClient c, std::vector<IapFilter> filters,
                                                                    std::chrono::milliseconds timeout) {
  ReplySlot<codec::IapFilterAck> slot;
  if (!c.queue({SerialCommand::IapFilterSet{std::move(filters), slot}})) co_return std::unexpected(SdkError::not_open());
  auto r = co_await slot.pop(Clock::now() + timeout);
  if (r.status == WaitStatus::Ready) co_return *r.value;
  if (r.status == WaitStatus::Closed) co_return std::unexpected(SdkError::busy());
  co_return std::unexpected(SdkError::timeout());
}

asio::awaitable<SdkResult<RawFrame>> request_bootloader_impl(SerialClient c, Bytes frame, std::uint8_t expected,
                                                             std::chrono::milliseconds timeout) {
  ReplySlot<BootloaderReply> slot;
  if (!c.queue({SerialCommand::Bootloader{expected, slot, std::move(frame)}}))
    co_return std::unexpected(SdkError::not_open());
  auto r = co_await slot.pop(Clock::now() + timeout);
  if (r.status == WaitStatus::Ready && *r.value) co_return std::move(**r.value);
  if (r.status == WaitStatus::Ready) co_return std::unexpected(SdkError::busy());  // slot taken, or another reply
  // Closed without an answer: the request could not be written or the link ended (the port went away).
  if (r.status == WaitStatus::Closed)
    co_return std::unexpected(c.is_open() ? SdkError::io(write_failed()) : SdkError::not_open());
  co_return std::unexpected(SdkError::timeout());
}

asio::awaitable<SdkResult<GatewayInfo>> query_info_impl(SerialClient c, std::chrono::milliseconds timeout) {
  auto f = co_await request_bootloader_impl(c, codec::encode_info_request(), codec::cmd::kInfoReply, timeout);
  if (!f) co_return std::unexpected(f.error());
  auto info = codec::decode_gateway_info(*f);
  if (!info) co_return std::unexpected(SdkError::update("malformed 0x43 info reply"));
  co_return *info;
}

}  // namespace

asio::awaitable<SdkResult<SdoResponse>> SerialClient::await_sdo(std::uint32_t key, ReplySlot<SdoResponse> slot,
                                                                std::chrono::milliseconds timeout) const {
  return await_sdo_impl(*this, key, std::move(slot), timeout);
}

asio::awaitable<SdkResult<SdoResponse>> SerialClient::sdo_read(std::uint8_t node, std::uint16_t index, std::uint8_t sub,
                                                               std::chrono::milliseconds timeout) const {
  return request_sdo_impl(*this, codec::sdo_key(node, index, sub), codec::encode_sdo_read(node, index, sub), timeout);
}

asio::awaitable<SdkResult<SdoResponse>> SerialClient::sdo_write(std::uint8_t node, std::uint16_t index, std::uint8_t sub,
                                                                std::uint8_t size, std::uint32_t value,
                                                                std::chrono::milliseconds timeout) const {
  return request_sdo_impl(*this, codec::sdo_key(node, index, sub),
                          codec::encode_sdo_write(node, index, sub, size, value), timeout);
}

asio::awaitable<SdkResult<SdoResponse>> SerialClient::gateway_od_write(std::uint16_t index, std::uint8_t sub,
                                                                       std::uint8_t size, std::uint32_t value,
                                                                       std::chrono::milliseconds timeout) const {
  return request_sdo_impl(*this, codec::sdo_key(0, index, sub), codec::encode_gateway_od_write(index, sub, size, value),
                          timeout);
}

asio::awaitable<SdkResult<codec::IapFilterAck>> SerialClient::iap_filter_set(std::vector<IapFilter> filters,
                                                                             std::chrono::milliseconds timeout) const {
  return iap_filter_set_impl(*this, std::move(filters), timeout);
}

asio::awaitable<SdkResult<RawFrame>> SerialClient::request_bootloader(Bytes frame, std::uint8_t expected,
                                                                      std::chrono::milliseconds timeout) const {
  return request_bootloader_impl(*this, std::move(frame), expected, timeout);
}

asio::awaitable<SdkResult<GatewayInfo>> SerialClient::query_info(std::chrono::milliseconds timeout) const {
  return query_info_impl(*this, timeout);
}

}  // namespace canopen_gateway_sdk
