#pragma once
// The one owner of what each drive is told to do. It keeps, per node, what was last commanded
// (every object, by any path) beside what the drive last reported, and builds the control words
// and frames every path sends: enabling keeps the drive halted, a mode change keeps the enable
// bits the drive reports, a control RPDO the studio disabled or unmapped carries nothing, and a
// halt sent by RPDO stays watched until the drive's statusword shows it taken. Logic file: no Qt;
// time comes in from the caller (App::now()).
//
//   drive::MotionOwner m;
//   m.base_controlword(1, 0x0237, 0x0000, now);  // 0x000F: enabled now, whatever an older read said
//   MotionOwner::enable_word(0x000F);            // 0x010F: enabled and halted

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "data/pdo.hpp"
#include "drive/commanded.hpp"
#include "drive/channel/channel.hpp"
#include "drive/drive_commands.hpp"

namespace drive {

class MotionOwner {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  /// How long a controlword commanded by the studio outranks a statusword that disagrees with it:
  /// the drive's answer to the command is still on its way.
  static constexpr std::chrono::milliseconds kCommandSettle{250};
  /// How long a drive that reports a state on the way to the one commanded (switched on, while
  /// operation enabled was asked) may take to get there: its word is still the one commanded.
  static constexpr std::chrono::milliseconds kStateStepWait{2000};
  /// How long a halt sent by RPDO may go without the drive's statusword showing it taken.
  static constexpr std::chrono::milliseconds kHaltConfirmWait{1000};

  // -- what was commanded --
  void command(std::uint8_t node, std::uint16_t index, std::uint8_t sub, std::uint32_t raw, Instant now);
  std::optional<std::uint32_t> value(std::uint8_t node, std::uint16_t index, std::uint8_t sub) const {
    return commanded_.value(node, index, sub);
  }
  void read_sent(std::uint8_t node, std::uint16_t index, std::uint8_t sub) { commanded_.read_sent(node, index, sub); }
  void read_answered(std::uint8_t node, std::uint16_t index, std::uint8_t sub, bool success = true) {
    commanded_.read_answered(node, index, sub, success);
    if (success) said(node, index, sub);
  }
  /// A write of an RPDO's parameter got no answer: it may or may not have landed, so until the
  /// drive says the value again (said) the RPDO carries nothing.
  void unanswered(std::uint8_t node, std::uint16_t index, std::uint8_t sub) { unsure_.insert({node, index, sub}); }
  void said(std::uint8_t node, std::uint16_t index, std::uint8_t sub) { unsure_.erase({node, index, sub}); }
  /// An RPDO parameter as the studio last wrote it (with_rpdo_writes), an unsure one as carrying nothing.
  std::optional<std::uint32_t> rpdo_written(std::uint8_t node, std::uint16_t index, std::uint8_t sub) const;
  /// The object's value read from the drive is newer than every command sent to it.
  bool read_is_current(std::uint8_t node, std::uint16_t index, std::uint8_t sub) const {
    return commanded_.read_is_current(node, index, sub);
  }
  /// The drive refused what was commanded to the object: frames carry its own value again.
  void refused(std::uint8_t node, std::uint16_t index, std::uint8_t sub) { commanded_.drop(node, index, sub); }
  /// A boot-up: the drive starts from its own values.
  void forget(std::uint8_t node);
  /// The drive reset (Reset Node, a boot-up): it sends no PDO until it is operational again, so a
  /// TPDO before that left it before the reset and says nothing of it now.
  void reset_seen(std::uint8_t node) { nodes_[node].reset = true; }
  void operational(std::uint8_t node) {
    if (const auto it = nodes_.find(node); it != nodes_.end()) it->second.reset = false;
  }
  bool pdo_from_before_reset(std::uint8_t node) const {
    const auto it = nodes_.find(node);
    return it != nodes_.end() && it->second.reset;
  }
  /// Another port: its drives are not the ones anything was commanded to.
  void forget_all() {
    commanded_ = {};
    nodes_.clear();
  }
  /// The link closed: no read is answered, and what the drives reported is gone.
  void forget_link() {
    commanded_.forget_reads();
    forget_reports();
  }
  /// What the drives reported is gone (a silent gateway, a bus stopped): no halt watched either.
  void forget_reports();

  // -- what the drive reported --
  /// A statusword, with the actual position (0x6064) and velocity (0x606C) where the TPDO maps them.
  void report(std::uint8_t node, std::uint16_t statusword, std::optional<std::int32_t> position,
              std::optional<std::int32_t> velocity, Instant now);

  /// The drive's last feedback shows it moving (by its velocity, else its last two positions).
  bool moving(std::uint8_t node) const;
  /// A drive the studio set going (a controlword, a mode or a motion target commanded since its
  /// last boot-up) that may still turn: `base` (the controlword a new command starts from) has no
  /// halt bit, and it asks for operation enabled, or the drive reports it enabled, or it moves; or
  /// it has the halt bit, sent by RPDO and not yet shown taken.
  /// Every halt path halts such a drive, whichever path set it going.
  bool needs_halt(std::uint8_t node, std::uint16_t base) const;
  /// The nodes the owner holds anything of.
  std::vector<std::uint8_t> nodes() const;
  /// The actual position (0x6064) the drive last reported, where its TPDO maps it.
  std::optional<std::int32_t> position(std::uint8_t node) const {
    const auto it = nodes_.find(node);
    return it == nodes_.end() ? std::nullopt : it->second.position;
  }
  /// The actual velocity (0x606C) the drive last reported, where its TPDO maps it.
  std::optional<std::int32_t> velocity(std::uint8_t node) const {
    const auto it = nodes_.find(node);
    return it == nodes_.end() ? std::nullopt : it->second.velocity;
  }

  // -- frame values --
  /// What a frame carries for a mapped object that is not the controlword or the mode: the value
  /// last commanded, else in CSP (0x607A) or CSV (0x60FF) the drive's actual one as it reports it,
  /// else the value `read` from the drive, else 0 for a motion target (0x607A, 0x60FF, 0x6071,
  /// 0x60B1), else the dictionary's `fallback`.
  std::optional<std::uint32_t> frame_value(std::uint8_t node, std::uint16_t index, std::uint8_t sub, std::int8_t mode,
                                           std::optional<std::uint32_t> read,
                                           std::optional<std::uint32_t> fallback) const;
  static bool motion_target(std::uint16_t index, std::uint8_t sub) {
    return sub == 0 && (index == 0x607A || index == 0x60FF || index == 0x6071 || index == 0x60B1);
  }
  /// An object whose write changes what the drive does: the controlword, the mode, a motion
  /// target, an RPDO's communication or mapping parameter.
  static bool motion_object(std::uint16_t index) {
    return index == 0x6040 || index == 0x6060 || motion_target(index, 0) || (index >= 0x1400 && index <= 0x15FF) ||
           (index >= 0x1600 && index <= 0x17FF);
  }

  // -- control words --
  /// The controlword a new command starts from. The enable bits are the drive's own as its live
  /// `statusword` reports them, unless the studio commanded a word in the last kCommandSettle; of a
  /// controlword read from the drive (`read`), the enable bits count only without a statusword,
  /// the others (the halt, the mode bits) whenever nothing was commanded since.
  std::uint16_t base_controlword(std::uint8_t node, std::optional<std::uint16_t> statusword,
                                 std::optional<std::uint16_t> read, Instant now) const;
  /// False when base_controlword has nothing to go on (no statusword, read or commanded word): its
  /// 0x0000 then says nothing of the enable bits the drive holds.
  bool knows_controlword(std::uint8_t node, std::optional<std::uint16_t> statusword,
                         std::optional<std::uint16_t> read) const {
    return statusword || read || (commanded_.value(node, 0x6040, 0) && !doubted(node));
  }
  /// The words commanded may not have reached the drives (a silent gateway, a lost port): until a
  /// statusword says the state, the commanded word tells nothing of the enable bits they hold.
  void doubt_controlwords() {
    for (auto& [node, n] : nodes_) n.cw_doubted = commanded_.value(node, 0x6040, 0).has_value();
  }
  void doubt_controlword(std::uint8_t node) { nodes_[node].cw_doubted = true; }
  bool doubted(std::uint8_t node) const {
    const auto it = nodes_.find(node);
    return it != nodes_.end() && it->second.cw_doubted;
  }
  void controlword_taken(std::uint8_t node) {
    if (const auto it = nodes_.find(node); it != nodes_.end()) it->second.cw_doubted = false;
  }
  /// Enable operation never starts motion by itself: the halt bit goes with it.
  static std::uint16_t enable_word(std::uint16_t cw) {
    return (cw & 0x008F) == 0x000F ? static_cast<std::uint16_t>(cw | 0x0100) : cw;
  }
  /// The channel's halt: the state bits and bits 5, 6 kept, no new set-point, no fault reset.
  static std::uint16_t halt_word(std::uint16_t base) { return channel::halt_word(base); }
  static std::uint16_t clear_halt(std::uint16_t base) { return static_cast<std::uint16_t>(base & ~0x0100); }
  /// True when the statusword reports operation enabled.
  static bool enabled(std::optional<std::uint16_t> statusword);

  // -- control RPDO --
  /// The node's control RPDO, with what the studio last wrote to the PDO's communication (0x14xx:01)
  /// and mapping count (0x16xx:00) over the list's record: an RPDO disabled or emptied that way
  /// carries no control frame.
  std::optional<data::PdoConfig> control_rpdo(std::uint8_t node, const std::vector<data::PdoConfig>& pdos) const;
  /// One control frame: the controlword, the mode and, for every other mapped object, `fill`.
  static RpdoFrame control_frame(const data::PdoConfig& pdo, std::uint16_t controlword, std::int8_t mode,
                                 const FillValue& fill) {
    return pack_control_rpdo(pdo, controlword, mode, fill);
  }

  // -- halts --
  /// A halt went by RPDO: watched until the drive shows it taken.
  void halt_sent_by_rpdo(std::uint8_t node, std::uint16_t controlword, Instant now, bool cyclic = false);
  /// A halt went by SDO (or the node was commanded otherwise): nothing to watch.
  void halt_settled(std::uint8_t node);
  /// The halts sent by RPDO that the drive has not shown taken within kHaltConfirmWait, each once
  /// (node, controlword); they are no longer watched.
  std::vector<std::pair<std::uint8_t, std::uint16_t>> take_unconfirmed_halts(Instant now);
  bool halt_watched(std::uint8_t node) const;

  // -- streams --
  /// A stream was handed to the engine: its halt is lifted once its set-points go out.
  void arm_stream_start(std::uint8_t node) { nodes_[node].stream_start = 2; }
  /// Called with each engine report that carries the stream's values: true once, at the second
  /// (the first may have left the engine before it took the new axis, with the old stream's values).
  bool take_stream_start(std::uint8_t node);

 private:
  struct HaltWatch {
    std::uint16_t controlword = 0;
    Instant sent{};
    std::optional<double> speed_at_send;  ///< |0x606C| before the halt
    std::optional<std::int32_t> position_at_send;
    bool moved = false;   ///< the position changed since the halt went
    bool cyclic = false;  ///< sent in a cyclic mode: there the drive stands whenever its set-point does
    std::optional<std::int32_t> still_at;  ///< the position reported unchanged since `still_since`
    Instant still_since{};
    int still_reports = 0;  ///< reports of `still_at` so far
    std::uint32_t words_before = 0;  ///< controlwords commanded up to this halt
  };
  /// How long the reported position must stay the same for a halt to count as taken.
  static constexpr std::chrono::milliseconds kStandingFor{200};
  /// ... in at least this many reports: the frames of one drive step carry one position, and a
  /// starved window thread may take two of them far apart.
  static constexpr int kStandingReports = 3;
  struct Node {
    std::optional<std::int32_t> position;
    bool position_changed = false;  ///< the last two reports differ in position
    std::optional<double> speed;    ///< |0x606C| reported
    std::optional<std::int32_t> velocity;  ///< 0x606C reported
    std::optional<std::uint16_t> statusword;  ///< the last one reported
    bool driven = false;            ///< a controlword, mode or motion target commanded since the boot-up
    std::optional<Instant> commanded_cw_at;
    bool cw_doubted = false;  ///< the commanded word may not have reached the drive
    std::uint32_t words = 0;  ///< controlwords commanded (a read since forgets their value, not them)
    std::optional<HaltWatch> halt;
    std::uint8_t stream_start = 0;  ///< engine reports to wait for; 0: none armed
    bool reset = false;             ///< reset, and not operational since
  };
  CommandedValues commanded_;
  std::map<std::uint8_t, Node> nodes_;
  std::set<std::tuple<std::uint8_t, std::uint16_t, std::uint8_t>> unsure_;
};

}  // namespace drive
