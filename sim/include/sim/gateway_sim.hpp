#pragma once
// Gateway simulator: the USB-serial gateway's application protocol on a pseudo-terminal, with simulated
// SDO nodes behind it. Test equipment only.
//
//   sim::GatewaySim gw;
//   auto path = gw.start();                         // slave path, for SerialClient::open_port
//   gw.add_node(5, {{{0x1000, 0}, {0x92, 0x01, 0x02, 0x00}}});
//   gw.push_reply_fault({sim::ReplyFault::Kind::Abort, 0x05040005});   // next answer: busy
//   ... drive the client ...
//   gw.wait_received(0x01, 1, 1s);                 // frames the host wrote, in order
//
// With attach_bus the gateway also has a CAN side on a virtual bus: node IDs without an object table
// are reached there (SDO client, NMT, SYNC from 0x1006:00, node events from boot-up, heartbeat and
// EMCY frames, other frames in timestamped 0x11 batches, host frames through a TX-FIFO):
//
//   sim::vcan::VirtualBus bus;
//   gw.attach_bus(bus, {.sdo_timeout = 100ms});
//   auto d = std::make_shared<sim::drive::DriveRunner>(bus, *sim::drive::DriveSim::create({.node_id = 3}));
//   gw.add_drive(d);
//   d->start();
//
// Every public function may be called from any thread. Peers (CanPeer, IapTunnelPeer, command handlers)
// are called on the simulator's thread without its lock held, so they may call back into it.

#include <canopen_gateway_sdk_codec/commands.hpp>
#include <can_driver/frame.hpp>
#include <canopen_gateway_sdk_codec/frame.hpp>
#include <orv_common/error.hpp>

#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/alarm.hpp"
#include "sim/vcan.hpp"

namespace sim::drive {
class DriveRunner;
}

namespace sim {

namespace codec = canopen_gateway_sdk_codec;
using codec::Bytes;

/// Object table of a simulated node: (index, sub) → little-endian value bytes.
using ObjectTable = std::map<std::pair<std::uint16_t, std::uint8_t>, Bytes>;

class GatewaySim;

/// The CAN side behind the gateway: sees every frame the host puts on the bus (0x10 batches, 0x32).
/// Answers go back through GatewaySim::send_can_frames / send_can_frame.
class CanPeer {
 public:
  virtual ~CanPeer() = default;
  virtual void on_host_frame(const codec::RawCanFrame& frame) = 0;
};

/// The IAP tunnel behind the gateway (0x34 to 0x37). Without a peer the simulated firmware has no tunnel:
/// filter sets go unanswered and raw sends are dropped. The maintenance library's tunnel tests provide
/// the peer from the virtual CAN bus (sim/src/vcan, owned there); whoever owns that side may extend
/// this simulator for the tunnel with a small edit. Frames from the bus go back with
/// GatewaySim::send_iap_frames, from any thread.
class IapTunnelPeer {
 public:
  virtual ~IapTunnelPeer() = default;
  /// 0x34 with its filters (at most three). The returned bytes are sent as 0x37; nothing = no answer.
  virtual std::optional<codec::IapFilterAck> on_filter_set(std::span<const codec::IapFilter> filters) = 0;
  /// 0x35: one frame to put on the bus through the tunnel.
  virtual void on_raw_send(const codec::RawCanFrame& frame) = 0;
};

/// A fault applied to the next answer the simulator sends (SDO replies, uploads, info, filter acks).
struct ReplyFault {
  enum class Kind {
    Silent,         ///< send nothing
    Timeout,        ///< SDO answer with status TIMEOUT
    Abort,          ///< SDO answer with status ABORT and `abort_code` (0x05040005: gateway busy)
    CorruptCrc,     ///< the answer's CRC is wrong
    GarbageBefore,  ///< `garbage` goes out right before the answer
    Delay,          ///< the answer goes out `delay` later
  };
  Kind kind = Kind::Silent;
  std::uint32_t abort_code = 0;
  Bytes garbage{};
  std::chrono::milliseconds delay{0};
};

/// One 0x08 report of a scripted segmented upload.
struct UploadSegment {
  std::uint32_t offset = 0;
  Bytes bytes{};
};

/// What a segmented upload (0x05) of one object answers, in place of the object's own bytes.
struct UploadScript {
  std::uint8_t start_status = 0;  ///< status of 0x07; not 0 = refused, nothing follows
  std::uint32_t start_word = 0;
  std::vector<UploadSegment> segments{};
  bool send_done = true;  ///< false: the closing 0x03 never comes
  std::uint8_t done_status = codec::kSdoStatusOk;
  std::uint32_t done_value = 0;
};

/// The CAN side's settings.
struct CanSideOptions {
  std::chrono::milliseconds sdo_timeout{300};    ///< a node that does not answer: TIMEOUT after this
  /// A 0x11 batch goes out this long after the CAN thread's tick in which its first frame came.
  std::chrono::microseconds batch_window{2000};
  /// 0: three heartbeat periods, measured between two beats or written to 0x1017 through the
  /// gateway (3 s until then). A node is supervised from its first heartbeat on.
  std::chrono::milliseconds heartbeat_timeout{0};
  bool nmt_change_only = false;                  ///< NMT-state events only when the state byte changes
  std::uint32_t timestamp_offset_us = 0;         ///< start of the 32-bit µs clock (wrap-around tests)
  /// 0: the TX-FIFO level rides only on 0x11 batches of bus traffic; else also an empty batch with
  /// the level this often (as the firmware reports it while SYNC runs).
  std::chrono::milliseconds fifo_report_period{0};
  /// A simulator thread that woke late sends every SYNC it missed (a hardware timer loses none);
  /// false: more than 10 periods late, it skips them.
  bool sync_catch_up = false;
  /// How often the CAN thread wakes for SYNC, timeouts and reports (a long one stands for a thread
  /// the scheduler holds back).
  std::chrono::microseconds tick_period{500};
  /// How long the CAN thread stays away between a tick's taking frames from the TX-FIFO and its
  /// sending them (a thread the scheduler preempts there).
  std::chrono::microseconds tick_send_delay{0};
  /// How long the port's thread stays away before it reads what the host wrote (a thread the
  /// scheduler holds back).
  std::chrono::microseconds port_read_delay{0};
};

class GatewaySim {
 public:
  GatewaySim();
  ~GatewaySim();
  GatewaySim(const GatewaySim&) = delete;
  GatewaySim& operator=(const GatewaySim&) = delete;

  /// Opens a pseudo-terminal in raw mode, starts the simulator thread and returns the slave path.
  orv_common::Result<std::string> start();
  /// The slave path of the current pseudo-terminal ("" before start and after hang-up).
  std::string path() const;
  /// Closes the pseudo-terminal: the host sees its port vanish. Sends after it are dropped.
  void hang_up();
  /// Hangs up and comes back on a new pseudo-terminal (as a re-enumerated device); returns its path.
  orv_common::Result<std::string> reopen();
  /// Off and on again: a new pseudo-terminal (nothing of the old one's traffic reaches the next
  /// host), the CAN side idle (no SDO in flight, no SYNC, the TX-FIFO and the batch empty, no node
  /// supervised), not frozen or stalled. The bit rate and a test's settings (faults, scripts,
  /// options) stay; the drives on the bus are not touched.
  orv_common::Result<std::string> power_cycle();

  // ---- the simulated bus ----------------------------------------------------------------------
  void add_node(std::uint8_t node, ObjectTable objects = {});
  void remove_node(std::uint8_t node);
  void set_object(std::uint8_t node, std::uint16_t index, std::uint8_t sub, Bytes value);
  std::optional<Bytes> object(std::uint8_t node, std::uint16_t index, std::uint8_t sub) const;
  /// NMT state byte of a node (0x7F pre-operational at start), nothing for an unknown node.
  std::optional<std::uint8_t> nmt_state(std::uint8_t node) const;
  /// Scripted answer to a segmented upload of this object (kept until replaced or cleared).
  void set_upload_script(std::uint8_t node, std::uint16_t index, std::uint8_t sub, UploadScript script);
  void clear_upload_scripts();
  /// Bytes per 0x08 report when an upload is answered from the object table.
  void set_upload_chunk(std::size_t bytes);

  // ---- the CAN side --------------------------------------------------------------------------
  /// Puts the gateway on `bus` (port "gateway-can"); call once, before start.
  void attach_bus(vcan::VirtualBus& bus, CanSideOptions options = {});
  /// A drive on that bus: it follows the gateway's bit rate (0x2100:00), and its node ID is no
  /// object-table node any more. The gateway keeps it alive.
  void add_drive(std::shared_ptr<drive::DriveRunner> drive);
  /// The CAN side's bit rate in bit/s, from 0x2100:00.
  std::uint32_t can_bitrate() const;
  /// Host frames the TX-FIFO had no room for.
  std::size_t tx_fifo_overflows() const;
  /// Host frames waiting in the TX-FIFO.
  std::size_t tx_fifo_queued() const;
  /// The TX-FIFO's statistics since the last reset: its highest fill, and the SYNC periods that
  /// found it empty.
  struct TxFifoStats {
    std::size_t peak = 0;
    std::size_t empty_syncs = 0;
    std::size_t syncs = 0;
  };
  TxFifoStats tx_fifo_stats() const;
  void reset_tx_fifo_stats();
  /// What went to and from one node on the CAN side since the start (a node is the low 7 bits of
  /// an identifier). Host frames count when they reach the bus.
  struct NodeCounters {
    std::size_t from_node = 0;    ///< frames the node put on the bus
    std::size_t to_node = 0;      ///< host frames for the node that went onto the bus
    std::size_t overflows = 0;    ///< host frames for the node that found the TX-FIFO full (lost)
    /// SYNC periods between two of the node's host frames that released none for it: a set-point
    /// stream with a gap (the host was late, or the FIFO held other nodes' frames).
    std::size_t empty_syncs = 0;
    bool operator==(const NodeCounters&) const = default;
  };
  std::map<std::uint8_t, NodeCounters> node_counters() const;
  /// The counters as a user reads them: SYNCs and the TX-FIFO, then one line per node (the
  /// drives' node IDs always, others once they count anything).
  std::string counters_report() const;

  // ---- the gateway itself ---------------------------------------------------------------------
  /// The gateway's own objects: 0x1006:00 (SYNC period µs), 0x2100:00 (CAN bit-rate code), 0x2101:00.
  std::optional<std::uint32_t> gateway_object(std::uint16_t index, std::uint8_t sub) const;
  void set_gateway_object(std::uint16_t index, std::uint8_t sub, std::uint32_t value);
  /// What 0x42 answers (application mode, version 0x00010000, valid, by default).
  void set_info(const codec::GatewayInfo& info);
  /// TX-FIFO level reported with 0x11 batches when none is given; on a bus it replaces the real
  /// fill in every report, so that a test can show a full FIFO without flooding it.
  void set_tx_fifo_level(std::uint16_t level);
  /// A stalled bus side: SYNCs still go out (the highest priority wins arbitration), but the
  /// TX-FIFO releases nothing, as on a bus that higher-priority traffic fills; host frames queue
  /// until it is full and are lost after. The level reported is the real fill.
  void set_bus_stalled(bool stalled);
  /// Delay of every answer.
  void set_reply_delay(std::chrono::milliseconds delay);
  /// Frozen firmware: the port stays open, but what the host writes is read and ignored and
  /// nothing goes out (answers, events and bus frames are dropped) until it is thawed.
  void set_frozen(bool frozen);
  void push_reply_fault(ReplyFault fault);
  void set_can_peer(std::shared_ptr<CanPeer> peer);
  void set_iap_peer(std::shared_ptr<IapTunnelPeer> peer);
  /// Takes over one command code (bootloader commands, for example); called for every such frame
  /// in place of the built-in handling.
  void set_command_handler(std::uint8_t cmd, std::function<void(const codec::RawFrame&)> handler);

  // ---- sending to the host --------------------------------------------------------------------
  void send_frame(std::uint8_t cmd, std::uint8_t seq, std::span<const std::uint8_t> payload);
  /// Any bytes: garbage, false headers, corrupted frames.
  void send_raw(Bytes bytes);
  void send_sdo_response(const codec::SdoResponse& r);
  void send_node_event(std::uint8_t kind, std::uint8_t node, std::uint16_t data);
  /// 0x11 with at most 23 frames; `level` defaults to set_tx_fifo_level's value.
  void send_can_frames(std::span<const codec::RawCanFrame> frames, std::optional<std::uint16_t> level = {});
  void send_can_frame(const codec::RawCanFrame& frame);
  void send_iap_frames(std::span<const codec::RawCanFrame> frames);
  void send_iap_filter_ack(codec::IapFilterAck ack);

  // ---- what went on the wire ------------------------------------------------------------------
  /// The frames received from the host, in order: the latest ones, at most the received limit.
  std::vector<codec::RawFrame> received() const;
  std::vector<codec::RawFrame> received(std::uint8_t cmd) const;
  std::size_t crc_errors_received() const;
  void clear_received();
  /// How many host frames received() keeps (kDefaultReceivedLimit until set); past it the oldest
  /// quarter goes. 0 keeps none (`orv-sim` run by hand). wait_received counts every frame anyway.
  void set_received_limit(std::size_t frames);
  static constexpr std::size_t kDefaultReceivedLimit = std::size_t{1} << 16;
  /// Bytes for the host that wait while it reads nothing; past it, answers and bus frames are
  /// dropped, as a device whose USB host stopped reading loses them.
  static constexpr std::size_t kMaxUnread = std::size_t{1} << 20;
  /// Waits until at least `count` frames of `cmd` have been received since the start or the last
  /// clear_received; false on time-out.
  bool wait_received(std::uint8_t cmd, std::size_t count, std::chrono::milliseconds timeout) const;
  /// A host request or CAN frame the gateway did not put on the bus, and why.
  struct Dropped {
    enum class Why : std::uint8_t {
      Frozen,      ///< read while frozen: ignored
      Busy,        ///< an SDO request while another was in flight: answered "busy"
      TxFifoFull,  ///< a CAN frame that found the TX-FIFO full
      Reset,       ///< a CAN frame in the TX-FIFO when the CAN side restarted (power cycle, bit rate)
      HungUp,      ///< written by the host and not read yet when the port went
    };
    enum class What : std::uint8_t { SdoWrite, SdoRead, Frame, Nmt };
    std::chrono::steady_clock::time_point at;
    What what = What::Frame;
    Why why = Why::Frozen;
    std::uint8_t node = 0;  ///< of an SDO request or NMT command (0: every node)
    std::uint16_t index = 0;
    std::uint8_t sub = 0;
    std::uint32_t value = 0;  ///< an SDO write's value (as many bytes as it carried), an NMT command
    codec::RawCanFrame frame{};  ///< a CAN frame's
  };
  /// Keeps a record of what it drops from now on (the newest kKeptDrops), or stops.
  void record_drops(bool on);
  /// The drops recorded since the last take.
  std::vector<Dropped> take_dropped();
  static constexpr std::size_t kKeptDrops = std::size_t{1} << 16;

  /// Waits until everything queued for the host has been written to the pseudo-terminal.
  bool wait_flushed(std::chrono::milliseconds timeout) const;
  /// Waits until at least `bytes` that the simulator wrote wait unread at the host's end of the
  /// pseudo-terminal, where the host's next look at its input sees them (the kernel moves them
  /// there some time after the write); false on time-out.
  bool wait_unread_by_host(std::size_t bytes, std::chrono::milliseconds timeout) const;
  /// Waits until everything queued for the host has been written and the host has read it from the
  /// pseudo-terminal, whose hang-up would drop what it holds; false on time-out.
  bool wait_read_by_host(std::chrono::milliseconds timeout) const;

 private:
  struct Node {
    ObjectTable objects;
    std::uint8_t nmt = 0x7F;
  };
  struct Outgoing {
    std::chrono::steady_clock::time_point due;
    Bytes bytes;
  };
  using Deferred = std::vector<std::function<void()>>;

  void run();
  void handle(const codec::RawFrame& f, Deferred& later);
  /// Reads once what the host has written and handles it (with the lock held; peers go into
  /// `later`); false when there was nothing to read.
  bool read_host(std::vector<std::uint8_t>& buf, Deferred& later);
  void reply(Bytes frame, std::optional<ReplyFault> fault);
  void reply_sdo(const codec::SdoResponse& r);
  std::optional<ReplyFault> take_fault();
  void handle_upload(const codec::RawFrame& f);
  void enqueue(Bytes bytes, std::chrono::milliseconds delay = {});
  void wake();
  /// Moves the answers due by `now` to the write buffer (with the lock held).
  void take_due(std::chrono::steady_clock::time_point now);
  void flush();
  /// After the CAN side queued answers: writes what is due; true when the port's thread must wake
  /// for the rest.
  bool write_queued();
  void close_fds();
  /// Into the record of drops: what the host frame `f` asked the bus for (with the lock held).
  void drop_host(const codec::RawFrame& f, Dropped::Why why);
  void drop_can(const codec::RawCanFrame& f, Dropped::Why why);

  // CAN side; all with the lock held unless said otherwise.
  struct SdoJob {
    std::uint8_t cmd = 0;  // 0x01, 0x02 or 0x05
    std::uint8_t node = 0;
    std::uint16_t index = 0;
    std::uint8_t sub = 0;
    std::uint32_t value = 0;
    std::chrono::steady_clock::time_point deadline;
    Bytes data;
    std::uint32_t total = 0;
    bool toggle = false;
  };
  struct Heartbeat {
    std::chrono::steady_clock::time_point last{};  ///< boot-up or the last beat: silence counts from here
    /// The previous beat, which the next one measures the period from; none after a boot-up, a
    /// loss or a new producer time (a beat of the old period may still be on its way).
    std::optional<std::chrono::steady_clock::time_point> last_beat{};
    std::optional<std::chrono::steady_clock::duration> period{};
    /// The producer time last written to 0x1017 through the gateway, which outlives a loss.
    std::optional<std::chrono::steady_clock::duration> written{};
    std::optional<std::uint8_t> state{};  ///< none: not supervised (producer time 0)
    /// A heartbeat came since the boot-up: supervision starts with the first one (a node whose
    /// producer time is 0 only boots).
    bool beating = false;
    bool lost = false;
  };
  using BusOut = std::vector<can_driver::CanFrame>;
  using Clock_point = std::chrono::steady_clock::time_point;
  bool on_can(std::uint8_t node) const;
  bool start_can_sdo(const codec::RawFrame& f, BusOut& bus_out);
  void on_bus_frame(const can_driver::CanFrame& f, BusOut& bus_out);
  void on_sdo_reply(std::span<const std::uint8_t> d, BusOut& bus_out);
  void finish_sdo(std::uint8_t status, std::uint32_t value);
  void host_can_frames(std::vector<codec::RawCanFrame> frames, std::chrono::steady_clock::time_point now,
                       BusOut& bus_out);
  /// Sends the SYNCs due by `now`, each releasing up to 0x2101:00 frames of the TX-FIFO.
  void release_due_syncs(std::chrono::steady_clock::time_point now, BusOut& bus_out);
  /// Sends what the TX-FIFO holds, in order (SYNC has stopped).
  void flush_tx_fifo(BusOut& bus_out);
  void can_tick(std::chrono::steady_clock::time_point now, BusOut& bus_out);
  void flush_batch();
  Clock_point::duration heartbeat_timeout(const Heartbeat& hb) const;
  std::uint16_t reported_tx_fifo_level() const;
  void reset_can_side();
  std::uint32_t timestamp_us(std::chrono::steady_clock::time_point t) const;
  /// Puts frames decided with the lock held in line for the bus, in that order (with the lock).
  void queue_bus(BusOut& frames);
  /// Sends what is in line for the bus (without the lock). One thread sends at a time, in line's
  /// order: frames the port's thread and the CAN thread take from the TX-FIFO reach the bus in the
  /// order they were taken, as from one CAN controller.
  void send_bus();
  void send_one(vcan::Port& port, const can_driver::CanFrame& f);  // without the lock
  void can_run();
  /// When can_tick next has something to do (a SYNC, a time-out, a batch, a report); max() for nothing.
  Clock_point can_next_due(Clock_point now) const;
  /// The CAN thread's first tick at or after `due`.
  Clock_point can_slot_for(Clock_point due) const;
  /// Wakes the CAN thread when what changed is due before its sleep ends.
  void kick_can();

  mutable std::mutex m_;
  mutable std::condition_variable changed_;
  int master_ = -1;
  int slave_ = -1;  // kept open so the master never sees a hang-up while the host reopens
  int wake_fd_ = -1;
  std::string path_;
  bool stop_ = false;
  bool frozen_ = false;
  std::thread thread_;

  codec::FrameDecoder decoder_;
  std::deque<Outgoing> queue_;
  Deferred handoff_;  ///< work of host frames the CAN thread read, for the port's thread
  bool queued_ = false;  ///< something joined queue_ since the CAN side last woke the port's thread
  Bytes write_buf_;
  std::vector<codec::RawFrame> received_;
  std::size_t received_limit_ = kDefaultReceivedLimit;
  std::array<std::size_t, 256> received_counts_{};  ///< per command, since the last clear
  std::size_t crc_errors_ = 0;
  bool record_drops_ = false;
  std::vector<Dropped> dropped_;

  std::map<std::uint8_t, Node> nodes_;
  std::map<std::tuple<std::uint8_t, std::uint16_t, std::uint8_t>, UploadScript> scripts_;
  std::size_t upload_chunk_ = 32;
  std::map<std::pair<std::uint16_t, std::uint8_t>, std::uint32_t> gw_objects_;
  codec::GatewayInfo info_;
  std::uint16_t tx_fifo_level_ = 0;
  std::atomic<int> forced_tx_fifo_level_{-1};  ///< read on the CAN thread without m_
  bool bus_stalled_ = false;
  std::chrono::milliseconds reply_delay_{0};
  std::deque<ReplyFault> faults_;
  std::shared_ptr<CanPeer> can_peer_;
  std::shared_ptr<IapTunnelPeer> iap_peer_;
  std::map<std::uint8_t, std::function<void(const codec::RawFrame&)>> handlers_;

  struct Gate;  // lets the bus callback outlive nothing: the destructor closes it
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<vcan::Port> port_;
  CanSideOptions can_opts_;
  std::vector<std::shared_ptr<drive::DriveRunner>> drives_;
  std::optional<SdoJob> sdo_;
  std::map<std::uint8_t, Heartbeat> heartbeats_;
  std::deque<codec::RawCanFrame> tx_fifo_;
  std::size_t tx_overflows_ = 0;
  TxFifoStats tx_stats_;
  std::map<std::uint8_t, NodeCounters> node_counters_;
  std::map<std::uint8_t, std::size_t> gap_syncs_;  // SYNCs since the node's last host frame went out
  /// After a SYNC that released frames for the nodes `released`: the gaps of every node's stream.
  void count_sync_released(const std::bitset<128>& released);
  std::chrono::steady_clock::time_point next_level_report_{};
  std::deque<can_driver::CanFrame> bus_line_;  ///< for the bus, in the order decided
  bool bus_sending_ = false;                   ///< a thread is sending bus_line_
  std::vector<codec::RawCanFrame> batch_;
  std::chrono::steady_clock::time_point batch_start_;
  std::chrono::steady_clock::time_point epoch_ = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> next_sync_;
  bool can_stop_ = false;
  bool can_kicked_ = false;
  Clock_point can_grid_{};  ///< the CAN thread's last tick: later ones keep its period's grid
  Clock_point can_asleep_until_ = Clock_point::max();
  Alarm can_alarm_;  ///< ends the CAN thread's sleep at destruction or on a kick
  std::thread can_thread_;
};

/// `orv-sim gateway`: drive simulators behind the gateway on a pseudo-terminal, until interrupted
/// (`orv-sim gateway --help` lists the options).
int gateway_main(int argc, char** argv);

}  // namespace sim
