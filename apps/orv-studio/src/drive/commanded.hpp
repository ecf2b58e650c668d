#pragma once
// What the studio last commanded to each object of each node, by any path (an SDO write of the
// sidebar, the panel or a calibration, a control or set-point RPDO, a halt). A frame that maps an
// object it does not command fills it from here, so that it repeats the last command instead of an
// older cached value. A read of the object that left after the command hands the object back to
// the value read from the drive. Logic file: no Qt, no clock (commands and reads are ordered by a
// counter).
//
//   drive::CommandedValues c;
//   c.command(1, 0x60FF, 0, 5000);
//   c.value(1, 0x60FF, 0);      // 5000
//   c.read_sent(1, 0x60FF, 0);
//   c.read_answered(1, 0x60FF, 0);
//   c.value(1, 0x60FF, 0);      // none: the read value holds

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <tuple>

namespace drive {

class CommandedValues {
 public:
  /// `raw` was sent to the object (the value as its bytes carry it, zero-extended).
  void command(std::uint8_t node, std::uint16_t index, std::uint8_t sub, std::uint32_t raw);
  /// A read of the object was sent.
  void read_sent(std::uint8_t node, std::uint16_t index, std::uint8_t sub);
  /// The oldest read of the object in flight was answered; with `success`, a read that left after
  /// the last command makes the value read the object's value again.
  void read_answered(std::uint8_t node, std::uint16_t index, std::uint8_t sub, bool success = true);
  /// The value last commanded since the last read; none when nothing was.
  std::optional<std::uint32_t> value(std::uint8_t node, std::uint16_t index, std::uint8_t sub) const;
  /// A read answered with success left after every command ever sent to the object: the value read
  /// is what the drive holds. Unlike `value`, this outlives `forget`, since a command sent before a
  /// reset still makes an older read stale.
  bool read_is_current(std::uint8_t node, std::uint16_t index, std::uint8_t sub) const;
  /// The device refused the command: the object is the drive's own value again.
  void drop(std::uint8_t node, std::uint16_t index, std::uint8_t sub) { commanded_.erase({node, index, sub}); }
  /// Everything of `node` forgotten (a boot-up: the drive starts from its own values).
  void forget(std::uint8_t node);
  /// Reads in flight forgotten (the link closed: no answer comes).
  void forget_reads() { reads_.clear(); }

 private:
  using Key = std::tuple<std::uint8_t, std::uint16_t, std::uint8_t>;
  struct Commanded {
    std::uint32_t raw = 0;
    std::uint64_t seq = 0;
  };
  std::uint64_t seq_ = 0;
  std::map<Key, Commanded> commanded_;
  std::map<Key, std::uint64_t> last_command_;  ///< sequence number of the newest command, kept by `forget`
  std::map<Key, std::uint64_t> last_read_;     ///< sequence number of the newest read answered with success
  std::map<Key, std::deque<std::uint64_t>> reads_;  ///< sequence numbers of the reads in flight, oldest first
};

}  // namespace drive
