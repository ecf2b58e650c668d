#pragma once
// The drive channel: the one sender to a drive. One per port and node, pure: intents, answers,
// reports, link state and the time come in; SDO requests with tokens, frames, NMT commands, stream
// words, events and log lines go out, and the caller performs them. It reads no clock and calls no
// link, so equal inputs in equal order give equal outputs, and every rule below is tested here with
// the exact sends.
//
//   drive::channel::DriveChannel ch{"/dev/ttyUSB0", 1, {}};
//   ch.tell(Layout{pdos, {}}, now);
//   ch.tell(Report{0x0233, {}, {}, 3}, now);
//   auto [token, fx] = ch.take(Enable{}, Origin::panel(), now);  // one RPDO frame: 0x010F, mode 3
//
// The rules it keeps:
// - one SDO request in flight to its node; an answer reaches only the request that asked (its token),
//   a request given up is cancelled and the next waits out a fence;
// - enabling never starts motion (the halt bit goes with every enabling word), other words keep the
//   state bits the drive reports, a motion command in another mode than the drive runs is refused;
// - a mode change to an enabled drive halts first; a frame leaves only where the drive hears it, and
//   halts and stopping words go by SDO otherwise;
// - a halt is owed until the drive shows it taken, across a silent gateway and a lost link; an NMT
//   command other than Start waits for it;
// - a cyclic stream's first moving set-point is where the drive stands, and a halt in a cyclic mode
//   holds the set-point there too.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "data/od.hpp"
#include "data/pdo.hpp"

namespace drive::channel {

using Instant = std::chrono::steady_clock::time_point;
using Token = std::uint64_t;  ///< never on the wire; 0: none
using std::chrono::milliseconds;

struct Object {
  std::uint16_t index = 0;
  std::uint8_t sub = 0;
  std::uint8_t size = 0;  ///< bytes on the wire, 1..4
  bool operator==(const Object&) const = default;
};

/// Who asked: the user's pages, a block program's run, a calibration run, or the studio itself.
struct Origin {
  enum class Source : std::uint8_t { Panel, Sidebar, PdoPage, Program, Calibration, Studio };
  Source source = Source::Panel;
  std::uint32_t run = 0;  ///< of a program or a calibration
  static Origin panel() { return {Source::Panel, 0}; }
  static Origin sidebar() { return {Source::Sidebar, 0}; }
  static Origin pdo_page() { return {Source::PdoPage, 0}; }
  static Origin program(std::uint32_t run) { return {Source::Program, run}; }
  static Origin calibration(std::uint32_t run) { return {Source::Calibration, run}; }
  static Origin studio() { return {Source::Studio, 0}; }
  bool user() const { return source == Source::Panel || source == Source::Sidebar || source == Source::PdoPage; }
  bool operator==(const Origin&) const = default;
};

enum class PowerCommand : std::uint8_t { Shutdown, SwitchOn, DisableVoltage, QuickStop, DisableOperation, FaultReset };
enum class NmtCommand : std::uint8_t { Start = 0x01, Stop = 0x02, EnterPreOp = 0x80, ResetNode = 0x81, ResetComm = 0x82 };
enum class MotionKind : std::uint8_t {
  Start,   ///< profile position: a new set-point (bit 4) with the halt lifted; other modes: Resume
  Resume,  ///< the halt lifted
};
enum class HaltReason : std::uint8_t { Stop, Close, PortSwitch, LinkLost, Nmt, RunEnd, Calibration };

// ---- intents ----
struct Enable {};
struct StateCommand { PowerCommand command; };
struct SetMode { std::int8_t mode; };
struct Motion { MotionKind kind; std::int8_t mode; std::uint16_t bits = 0; /* PP: bits 5, 6 */ };
struct SetTarget { Object object; std::uint32_t raw; };
struct Halt { HaltReason why; };
/// A calibration's end: the drive left with the word it was found with.
struct Leave { std::optional<std::uint16_t> found; };
struct Nmt { NmtCommand command; };
struct Write { Object object; std::uint32_t raw; };
struct Read { Object object; };
struct StreamBegin { std::int8_t mode; /* 8 CSP, 9 CSV */ };
struct StreamEnd {};
using Intent = std::variant<Enable, StateCommand, SetMode, Motion, SetTarget, Halt, Leave, Nmt, Write, Read,
                            StreamBegin, StreamEnd>;

// ---- told ----
/// The answer to the request in flight (see DriveChannel::bind).
struct Answer {
  Token token = 0;
  std::uint8_t status = 0;  ///< 0: OK; 1: no answer (time-out); 2: abort, `value` its code
  std::uint32_t value = 0;
};
struct Report {
  std::uint16_t statusword = 0;
  std::optional<std::int32_t> position{};  ///< 0x6064
  std::optional<std::int32_t> velocity{};  ///< 0x606C
  std::optional<std::int8_t> mode{};       ///< 0x6061
};
struct NodeSeen { data::NodeState state; bool boot_up = false; };
struct Link { bool port_open = true; bool up = true; bool gateway_answers = true; };
/// The PDO configuration the device holds, and the dictionary's defaults for frame fields.
struct Layout {
  std::vector<data::PdoConfig> held;
  std::map<std::pair<std::uint16_t, std::uint8_t>, std::uint32_t> defaults{};
};
/// The stream's engine put out frames of `generation`.
struct StreamSent { std::uint32_t generation = 0; std::uint64_t frames = 0; };
using Told = std::variant<Answer, Report, NodeSeen, Link, Layout, StreamSent>;

// ---- returned ----
struct SdoRequest {
  Token token = 0;
  bool write = false;
  Object object;
  std::uint32_t value = 0;
  bool operator==(const SdoRequest&) const = default;
};
struct Frame {
  std::uint32_t cob_id = 0;
  std::uint8_t dlc = 0;
  std::array<std::uint8_t, 8> data{};
  bool operator==(const Frame&) const = default;
};
struct NmtFrame { NmtCommand command; bool operator==(const NmtFrame&) const = default; };
/// The request in flight is given up: the caller drops its transfer.
struct CancelSdo { Token token = 0; bool operator==(const CancelSdo&) const = default; };
/// The controlword the stream's engine packs from now on (it keeps only its own bit-4 toggle).
struct StreamWord {
  std::uint16_t controlword = 0;
  std::uint32_t generation = 0;
  bool operator==(const StreamWord&) const = default;
};
/// A cyclic stream of `generation` starts from `start` (the drive's actual position or velocity).
struct StreamPlan {
  std::uint32_t generation = 0;
  std::int8_t mode = 0;
  std::int32_t start = 0;
  bool operator==(const StreamPlan&) const = default;
};
using Request = std::variant<SdoRequest, Frame, NmtFrame, CancelSdo, StreamWord, StreamPlan>;

enum class EventKind : std::uint8_t {
  Refused,          ///< the intent was not carried out; detail says why
  Answered,         ///< the request of `token` was answered OK
  Failed,           ///< the request of `token` failed (abort, no answer, given up)
  Overtaken,        ///< a queued write of `token` was dropped for a newer user intent
  HaltOwed,         ///< a halt could not be confirmed yet: the drive may still turn
  HaltTaken,        ///< the owed halt ended; detail says by what
  StepTimedOut,     ///< the drive did not reach the state a step asked for
  SetpointNotTaken, ///< a profile set-point was not acknowledged
  Stray,            ///< an answer no request asked for
};
struct Event {
  EventKind kind;
  Token token = 0;
  std::string detail;
  std::uint32_t value = 0;  ///< a read's value, an abort code
};
enum class Path : std::uint8_t { Rpdo, Sdo, Nmt, Stream };
struct Sent {
  std::uint64_t seq = 0;
  Instant at{};
  Path path = Path::Rpdo;
  std::uint16_t index = 0;  ///< 0x6040 for a control frame's word; 0 for NMT
  std::uint8_t sub = 0;
  std::uint32_t value = 0;
  Token token = 0;
};
struct Effects {
  std::vector<Request> requests;
  std::vector<Event> events;
  std::vector<std::string> log;
  std::optional<Instant> wake_at;  ///< call tick() then at the latest
  void append(Effects other);
};

struct ChannelTimes {
  milliseconds command_settle{250};  ///< a word commanded outranks a disagreeing statusword this long
  milliseconds halt_confirm{1000};   ///< an RPDO halt not seen taken then goes again by SDO
  milliseconds halt_retry{3000};     ///< an owed halt that failed is tried again this often
  milliseconds busy_backoff{60};     ///< a busy gateway's answer is retried after this
  std::uint8_t busy_retries = 30;
  milliseconds lane_watchdog{3500};  ///< above the gateway's own SDO time-out
  milliseconds fence{300};           ///< after a request given up, before the next goes
  milliseconds state_wait{2000};     ///< a power step waits this long for its statusword
  milliseconds standing{200};        ///< an unchanged position this long counts as standing
};

/// What the channel holds, for views and tests.
struct View {
  std::map<std::pair<std::uint16_t, std::uint8_t>, std::uint32_t> commanded;
  std::optional<Report> reported;
  bool halt_owed = false;
  std::optional<std::uint16_t> halt_word;
  std::optional<NmtCommand> nmt_waiting;
  std::size_t queued = 0;
  bool in_flight = false;
};

class DriveChannel {
 public:
  DriveChannel(std::string port, std::uint8_t node, ChannelTimes times = {});

  /// Takes an intent; the token names its first request (0 when it makes none).
  std::pair<Token, Effects> take(const Intent& intent, Origin from, Instant now);
  Effects tell(const Told& told, Instant now);
  Effects tick(Instant now);

  /// The token of the request in flight that an answer for (index, sub) belongs to; none: stray.
  std::optional<Token> bind(std::uint16_t index, std::uint8_t sub) const;
  /// An answer routed by bind(); a stray one (no token) is logged and changes nothing.
  Effects answer(std::uint16_t index, std::uint8_t sub, std::uint8_t status, std::uint32_t value, Instant now);

  const std::vector<Sent>& sent() const { return sent_; }
  const ChannelTimes& times() const { return t_; }
  /// A send the studio decided outside the channel, on its way in: recorded as the channel's own,
  /// so that the log holds every send to the node.
  void log_send(Path path, std::uint16_t index, std::uint8_t sub, std::uint32_t value, Instant now) {
    record(path, index, sub, value, 0, now);
  }
  /// The log keeps its newest entries up to this many; `seq` keeps counting.
  static constexpr std::size_t kSentKept = 1 << 16;

  // ---- the studio's own SDO requests, performed at its door ----
  /// How an answer stands to the requests sent: the one that asked, one given up (a late answer,
  /// the drive's but no job's), or none (stray: it changes nothing).
  enum class Bound : std::uint8_t { Current, Late, Stray };
  struct DoorAnswer {
    Bound bound = Bound::Stray;
    Token token = 0;
    bool write = false;
    std::uint32_t value = 0;  ///< a write's value as sent
  };
  /// A request sent to the node; its answer is bound to it by door_answer.
  Token door_request(bool write, Object o, std::uint32_t value, Instant now);
  /// The answer for (index, sub): the oldest request in flight for that object, else one given up.
  /// A gateway's busy refusal comes at once, so it is the newest request's.
  DoorAnswer door_answer(std::uint16_t index, std::uint8_t sub, Instant now, bool busy_refusal = false);
  /// Every request in flight is given up (the gateway was told to drop them), or those of one index.
  void door_give_up(Instant now, std::optional<std::uint16_t> index = std::nullopt);
  /// The request of `token` is given up by its caller: a late answer is told apart from the next
  /// request's.
  void door_give_up_request(Token token, Instant now);
  /// The request of `token` is waited for: sent, neither answered nor given up, and within the
  /// lane watchdog (the gateway's own time-out answers by then).
  bool door_waits(Token token, Instant now) const;
  std::size_t door_in_flight() const { return door_.size(); }
  bool door_asked(std::uint16_t index, std::uint8_t sub) const {
    return std::any_of(door_.begin(), door_.end(), [&](const DoorRequest& d) { return d.object.index == index && d.object.sub == sub; });
  }
  View view() const;
  std::uint8_t node() const { return node_; }
  const std::string& port() const { return port_; }
  /// A request waits to go (queued, not fenced, nothing in flight).
  bool wants_lane(Instant now) const;
  bool busy() const { return in_flight_.has_value(); }
  /// The node was set going by the studio and may still turn.
  bool needs_halt() const;
  /// The port shares one SDO transfer at a time: a closed lane holds the queue (PortChannels).
  void open_lane(bool open) { lane_open_ = open; }

 private:
  struct Pending {
    Token token = 0;
    bool write = false;
    Object object;
    std::uint32_t value = 0;
    Origin from;
    enum class Role : std::uint8_t { Plain, Halt, StateRead, HaltStateRead, CspHold, StreamStartRead, ModeConfirm } role =
        Role::Plain;
    std::uint8_t busy_tries = 0;
    std::optional<Instant> retry_at{};
    Instant sent_at{};
    std::uint64_t seq_at_send = 0;
  };
  struct OwedHalt {
    std::uint16_t word = 0;
    bool by_sdo = false;        ///< the SDO write is queued, in flight or failed
    bool sdo_in_flight = false;
    bool failed = false;        ///< the last try failed: tried again once the link carries frames
    Instant sent_at{};
    std::optional<Instant> retry_at{};
    bool back_to_stopped = false;  ///< Pre-Operational was only the way in for it
    bool read_state_first = false;
  };
  struct Step {                  ///< a power step waiting for its statusword
    enum class Want : std::uint8_t { Ready, Enabled } want = Want::Enabled;
    Instant deadline{};
    Origin from;
  };

  Effects emit_frame(std::uint16_t word, std::int8_t mode, std::optional<std::int32_t> hold, Instant now,
                     std::optional<std::pair<Object, std::uint32_t>> set = std::nullopt);
  Token queue_sdo(Effects& fx, bool write, Object o, std::uint32_t value, Origin from, Pending::Role role,
                  bool front, Instant now);
  Effects pump(Instant now);
  Effects finish(Pending p, std::uint8_t status, std::uint32_t value, Instant now);
  Effects start_halt(Instant now, bool force_sdo);
  Effects halt_by_sdo(Instant now);
  Effects end_halt(Instant now, const std::string& by);
  Effects send_nmt(NmtCommand c, Instant now);
  Effects enable(Origin from, Instant now);
  Effects set_mode(std::int8_t mode, Origin from, Instant now);
  Effects motion(const Motion& m, Origin from, Instant now);
  Effects overtake(Origin from, Token keep);
  Effects refuse(std::string why);
  void record(Path path, std::uint16_t index, std::uint8_t sub, std::uint32_t value, Token token, Instant now);
  void note_written(std::uint16_t index, std::uint8_t sub, std::uint32_t value, bool acknowledged);

  std::optional<std::string> no_frames_why() const;
  std::optional<data::PdoConfig> control_rpdo() const;
  std::uint16_t state_bits(Instant now) const;
  std::uint16_t base_word(Instant now) const;
  std::int8_t mode_now() const;
  std::optional<std::int8_t> running_mode() const;
  std::optional<std::int32_t> hold_value(std::int8_t mode) const;
  std::optional<std::uint32_t> fill(std::uint16_t index, std::uint8_t sub, std::int8_t mode) const;
  bool enabled_reported() const;
  bool moving() const;
  std::optional<Instant> next_wake() const;

  std::string port_;
  std::uint8_t node_;
  ChannelTimes t_;
  Token next_token_ = 1;
  std::uint64_t seq_ = 0;
  std::vector<Sent> sent_;

  Link link_{};
  data::NodeState nmt_ = data::NodeState::Unknown;
  std::optional<NmtCommand> nmt_outstanding_;  ///< sent, not yet seen in a heartbeat
  std::optional<NmtCommand> nmt_waiting_;      ///< asked, waiting for an owed halt
  std::vector<data::PdoConfig> pdos_;
  std::map<std::pair<std::uint16_t, std::uint8_t>, std::uint32_t> defaults_;
  /// 0x14xx:01 and 0x16xx:00 as the studio last wrote them (disabling ones from the moment they left).
  std::map<std::uint16_t, std::uint32_t> pdo_written_;

  struct Commanded { std::uint32_t value; std::uint64_t seq; Instant at; };
  std::map<std::pair<std::uint16_t, std::uint8_t>, Commanded> commanded_;
  struct ReadValue { std::uint32_t value; std::uint64_t asked_seq; };
  std::map<std::pair<std::uint16_t, std::uint8_t>, ReadValue> read_;
  std::optional<Report> report_;
  std::optional<Instant> report_at_;
  std::optional<std::int32_t> still_at_;
  Instant still_since_{};
  // Standing takes several reports: one drive step's frames carry one position, and a starved
  // caller may take two of them far apart.
  static constexpr int kStandingReports = 3;
  int still_reports_ = 0;
  bool driven_ = false;  ///< a word, mode or target commanded since the boot-up

  struct DoorRequest {
    Token token = 0;
    bool write = false;
    Object object;
    std::uint32_t value = 0;
    Instant at{};  ///< sent, or given up
  };
  void prune_door(Instant now);
  std::deque<DoorRequest> door_;       ///< in flight, oldest first
  std::deque<DoorRequest> given_up_;   ///< kept a while, so that a late answer is told apart

  std::deque<Pending> queue_;
  std::optional<Pending> in_flight_;
  std::optional<Instant> fence_until_;
  bool lane_open_ = true;

  std::optional<OwedHalt> halt_;
  std::optional<Instant> halt_watch_;  ///< an RPDO halt sent then, not yet seen taken
  std::optional<Step> step_;
  std::optional<Instant> setpoint_wait_;  ///< a PP set-point (bit 4) waiting for bit 12
  std::optional<std::pair<std::uint16_t, std::int8_t>> after_hold_;  ///< the frame a CSP hold's answer releases
  std::optional<std::pair<Intent, Origin>> deferred_;  ///< waits for the statusword read before it
  std::int32_t plan_start_ = 0;

  std::uint32_t overtaken_run_ = 0;  ///< program and calibration runs up to this one are overtaken
  std::uint32_t latest_run_ = 0;
  std::uint32_t generation_ = 0;
  std::optional<std::int8_t> stream_mode_;
  bool stream_armed_ = false;  ///< its halt lifts once its set-points are out
};

/// The channels of one port: one SDO transfer at a time through the gateway.
class PortChannels {
 public:
  explicit PortChannels(std::string port, ChannelTimes times = {}) : port_(std::move(port)), times_(times) {}
  DriveChannel& node(std::uint8_t id);
  /// Opens the lane to the next channel with a request waiting when none is in flight.
  Effects grant(Instant now);
  /// Routes an answer to the node's request in flight, or logs it as stray.
  Effects route(std::uint8_t node, std::uint16_t index, std::uint8_t sub, std::uint8_t status, std::uint32_t value,
                Instant now);
  /// A halt path of the port (a close, a port switch, a lost link): every node the studio set going.
  Effects halt_driven(HaltReason why, Instant now);
  std::map<std::uint8_t, DriveChannel>& channels() { return nodes_; }
  const DriveChannel* find(std::uint8_t id) const {
    const auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : &it->second;
  }

 private:
  std::string port_;
  ChannelTimes times_;
  std::map<std::uint8_t, DriveChannel> nodes_;
  std::uint8_t last_granted_ = 0;
};

/// CiA 402 power states as a statusword reports them.
enum class PowerState : std::uint8_t {
  NotReady, SwitchOnDisabled, ReadyToSwitchOn, SwitchedOn, OperationEnabled, QuickStopActive, FaultReaction, Fault
};
PowerState power_state(std::uint16_t statusword);
/// The controlword that keeps a drive in the state its statusword reports (halt and mode bits 0).
std::uint16_t holding_word(std::uint16_t statusword);
/// The words of the rules above, for a client that writes 0x6040 by SDO on its own (the calibration):
/// - a state command's word;
/// - enabling's: operation enabled with the halt bit, so that enabling never starts motion;
/// - a halt of a drive commanded `base`: its state bits and bits 5, 6 kept, the halt set, no new
///   set-point and no fault reset;
/// - a start (Motion{Start}) of a drive commanded `base`: its state bits with a new set-point, the
///   halt lifted;
/// - the word that leaves a drive as its statusword was found: enabled (or nothing found) leaves
///   it enabled and halted, any other state held as it was.
std::uint16_t command_word(PowerCommand c);
std::uint16_t enable_word();
std::uint16_t halt_word(std::uint16_t base);
std::uint16_t start_word(std::uint16_t base);
std::uint16_t leave_word(std::optional<std::uint16_t> found_statusword);
/// The drive as the user left it: its statusword, unless a state command up the enable chain is
/// still on its way there (a slow drive between its steps), which counts as the state it left.
std::optional<std::uint16_t> found_state(std::optional<std::uint16_t> statusword,
                                         std::optional<std::uint32_t> commanded_controlword);
/// The control RPDO of a PDO list: enabled, 1..8 bytes, 0x6040:00 with 16 bits and 0x6060:00 with 8;
/// exactly 3 bytes first, then the fewest bytes, then the first.
std::optional<data::PdoConfig> pick_control_rpdo(const std::vector<data::PdoConfig>& pdos);
/// A node state as the log names it ("Pre-Operational").
std::string_view state_name(data::NodeState s);

}  // namespace drive::channel
