#pragma once
// What the serial link hands back to the GUI thread: the bus-event list and the finished segmented
// uploads. Light (no runtime), so that the state record and the link's interface can name them.

#include <canopen_gateway_sdk/event.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <vector>

namespace serial {

namespace sdk = canopen_gateway_sdk;
using Bytes = std::vector<std::uint8_t>;

/// Why a segmented upload gave no bytes.
struct UploadError {
  enum class Kind : std::uint8_t { Busy, Timeout, Abort, NotOpen, Io };
  Kind kind = Kind::Busy;
  std::uint32_t code = 0;  ///< Abort: the abort code
  std::string text{};      ///< Io: the text

  static UploadError busy() { return {Kind::Busy}; }
  static UploadError timeout() { return {Kind::Timeout}; }
  static UploadError abort(std::uint32_t c) { return {Kind::Abort, c}; }
  static UploadError not_open() { return {Kind::NotOpen}; }
  static UploadError io(std::string t) { return {Kind::Io, 0, std::move(t)}; }
  /// The text written to the studio's log: Busy, Timeout, Abort(100925445), NotOpen, Io("…").
  std::string debug_text() const;
  bool operator==(const UploadError&) const = default;
};

using UploadOutcome = std::expected<Bytes, UploadError>;

/// One finished segmented upload.
struct SdoUploadResult {
  UploadOutcome outcome;
  std::uint16_t index = 0;
  std::uint8_t node = 0;
  std::uint8_t sub = 0;
  bool operator==(const SdoUploadResult&) const = default;
};

/// The studio's bus-event list: the forwarder appends, the GUI thread takes the whole list. While
/// the GUI thread is held, received frames beyond `max_frames` drop their oldest batches (counted);
/// every other event stays.
class BusEventList {
 public:
  static constexpr std::size_t kMaxFrames = 100'000;  ///< 25 s of four drives at 1 kHz
  explicit BusEventList(std::size_t max_frames = kMaxFrames) : max_frames_(max_frames) {}
  void push(sdk::Event e);
  std::vector<sdk::Event> take();
  /// What one drain takes: the events to handle and how many the list held.
  struct Taken {
    std::vector<sdk::Event> events;
    std::size_t depth = 0;
    std::uint64_t frames_dropped = 0;  ///< since the last take
  };
  /// Takes the whole list; with `leave_batches`, received-frame batches (0x11) stay queued in their
  /// order and only the other events are taken. One lock, so nothing slips in between.
  Taken take(bool leave_batches);

 private:
  std::mutex m_;
  std::vector<sdk::Event> events_;
  std::size_t max_frames_;
  std::size_t frames_ = 0;  ///< received frames queued in events_
  std::uint64_t dropped_ = 0;
};

}  // namespace serial
