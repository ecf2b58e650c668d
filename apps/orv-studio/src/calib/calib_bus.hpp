#pragma once
// The calibration page's reads and re-reads in flight, and the mode of operation it found: App
// holds one `CalibBus` beside the page's `CalibState`, and only the calibration files change it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "data/types.hpp"
#include "drive/channel/channel.hpp"
#include "drive/cia402.hpp"

namespace calib {

/// The one calibration read outstanding.
struct CalibPoll {
  bool active = false;
  std::uint16_t index = 0;
  std::uint8_t sub = 0;
  bool operator==(const CalibPoll&) const = default;
};

struct CalibBus {
  using Instant = std::chrono::steady_clock::time_point;
  using Token = drive::channel::Token;
  CalibPoll poll;                        ///< the one calibration read outstanding
  Token poll_token = 0;                  ///< its request at the node's door: only its answer is the poll's
  /// The chain's last write, unanswered: only the answer the door binds to it steps the chain (a
  /// cancelled poll read's late answer of the same object is no acknowledgement).
  Token chain_token = 0;
  std::optional<Instant> running_since;  ///< when the running sub-mode entered Running
  Instant last_poll_at{};                ///< when the last calibration read was sent
  Token restore_token = 0;               ///< the factory restore write went out: its acknowledgement is awaited
  std::optional<Instant> restore_at;     ///< re-read the results after a factory restore the drive took
  std::uint32_t restore_retries = 0;     ///< postponements of that re-read (bus busy)
  /// The node and mode of operation a calibration found, written back once it has ended.
  std::optional<std::pair<std::uint8_t, data::OperationMode>> prior_mode;
  bool mode_restoring = false;           ///< that write went out; its confirmation is awaited
  /// The drive is to be left as the calibration found it (before the mode goes back): disabled
  /// when its statusword said so, else halted and standing.
  bool leave_due = false;
  std::optional<std::uint16_t> found_statusword;  ///< none: the drive reported nothing
  /// No statusword was reported when the run started (a reset, a new link): 0x6041 is read
  /// before anything is sent, and the run goes on from its answer.
  bool found_read = false;
  /// That read met a busy gateway: it goes again from then on (found_busy_retries times so far).
  std::optional<Instant> found_resend_at;
  std::uint8_t found_busy_retries = 0;
  Token leave_token = 0;                          ///< that controlword went out; its answer is awaited
  /// The gateway refused that controlword as busy (or it went unanswered): it goes out again from then on.
  std::optional<Instant> leave_resend_at;
  std::optional<Instant> leave_since;             ///< when that controlword first went out
  /// The run's writes of 0x6040 (chain, cancel) sent: the leave word goes once the door waits for
  /// none of them. The gateway refuses a second transfer busy while one is out, and the node's
  /// door binds answers of one object in the order their requests went.
  std::vector<Token> words_out;
  /// The mode display is read again then, before the start edge (a busy gateway, a drive
  /// still changing its mode); mode_checks reads so far.
  std::optional<Instant> mode_check_at;
  std::uint8_t mode_checks = 0;
  /// An enable step the drive acknowledged waits for the state it asked for, read from 0x6041
  /// until `until`: the next step (and at last the start bit) goes out only once it is there.
  struct StateWait {
    drive::Cia402State want = drive::Cia402State::Unknown;
    std::uint16_t word = 0;  ///< the step's controlword
    Instant until{};
    bool operator==(const StateWait&) const = default;
  };
  std::optional<StateWait> state_wait;
  std::optional<Instant> state_check_at;  ///< 0x6041 is read again then
  std::optional<std::string> mode_note;  ///< the calibration page's line: the drive kept its calibration mode
  std::optional<std::int8_t> mode_note_for;  ///< the mode whose restore that line waits to see confirmed

  /// Nothing more is written to leave the drive as found (the run was cut or the target changed).
  void forget_leave() {
    leave_due = false;
    leave_token = 0;
    leave_resend_at.reset();
    leave_since.reset();
    words_out.clear();
  }
};

}  // namespace calib
