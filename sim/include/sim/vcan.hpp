#pragma once
// The virtual CAN bus: an in-process bus that stands where SocketCAN would.
//
// Any number of ports attach; a frame sent on one port reaches every other port (never its sender),
// subject to each port's receive filters and to the faults injected on the bus. Every frame sent is
// recorded with its fate (the latest ones, up to a limit). All calls are thread-safe; a port's callback runs on the sending thread
// (or on the bus's delay thread for delayed frames), outside the bus lock, so it may send in turn.
//
//   sim::vcan::VirtualBus bus;
//   auto peer = bus.attach("node5", [&](const CanFrame& f) { ... });
//   auto drv = bus.driver(ctx.get_executor(), "runtime");   // a can_driver::CanDriver
//   bus.add_fault(Fault::drop().matching(id_is(0x585)).times(1));
//   peer->send(*CanFrame::classic(0x585, {0x79}));

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "can_driver/driver.hpp"
#include "can_driver/error.hpp"
#include "can_driver/frame.hpp"

namespace sim::vcan {

using can_driver::CanError;
using can_driver::CanFrame;
using Clock = std::chrono::steady_clock;

/// A SocketCAN-style receive filter on raw identifiers (extended ones carry bit 31):
/// a frame passes when (raw_id & mask) == (id & mask); `inverted` passes the others.
struct Filter {
  std::uint32_t id = 0;
  std::uint32_t mask = 0;
  bool inverted = false;
  bool matches(const CanFrame& f) const {
    const bool eq = (f.id().raw() & mask) == (id & mask);
    return inverted ? !eq : eq;
  }
};

/// What happened to a sent frame.
enum class Fate { Delivered, Dropped, Duplicated, Delayed, Rejected };

struct Record {
  Clock::time_point at;  ///< when it was sent
  std::string sender;    ///< the sending port's name
  CanFrame frame;
  Fate fate;
};

/// A fault hits the frames it matches, `remaining` of them (none: every one). The first fault that
/// matches a frame decides its fate.
///
///   bus.add_fault(Fault::drop().matching(id_is(0x585)).times(1));
///   bus.add_fault(Fault::delay_by(20ms).from("node5"));
struct Fault {
  enum class Kind {
    Drop,       ///< nobody receives it
    Duplicate,  ///< every receiver gets it twice
    Delay,      ///< delivered after `delay` (later frames may overtake it)
    Reject,     ///< the sender's send fails with an I/O error (ENOBUFS) and nobody receives it
  };
  Kind kind = Kind::Drop;
  std::function<bool(const CanFrame&)> match;  ///< empty: every frame
  std::optional<std::string> sender;           ///< only frames sent by this port; none: any port
  std::chrono::milliseconds delay{0};
  std::optional<int> remaining;

  static Fault drop() { return Fault(Kind::Drop); }
  static Fault duplicate() { return Fault(Kind::Duplicate); }
  static Fault reject() { return Fault(Kind::Reject); }
  static Fault delay_by(std::chrono::milliseconds d) {
    Fault f(Kind::Delay);
    f.delay = d;
    return f;
  }
  Fault matching(std::function<bool(const CanFrame&)> m) && {
    match = std::move(m);
    return std::move(*this);
  }
  Fault from(std::string port_name) && {
    sender = std::move(port_name);
    return std::move(*this);
  }
  Fault times(int n) && {
    remaining = n;
    return std::move(*this);
  }

 private:
  explicit Fault(Kind k) : kind(k) {}
};

/// A matcher for `Fault::match`: the identifier's value (either width) equals `id_value`.
std::function<bool(const CanFrame&)> id_is(std::uint32_t id_value);

namespace detail {
struct Core;
}

/// One attachment. Dropping it detaches; the callback may still be running on another thread then,
/// so a callback must not rely on state that dies with the port (capture a weak_ptr).
class Port {
 public:
  ~Port();
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  /// Puts a frame on the bus. Fails only when a Reject fault hits it.
  std::expected<void, CanError> send(const CanFrame& frame);
  /// Receive filters; none (the default) passes every frame, an empty list passes nothing.
  void set_filters(std::optional<std::vector<Filter>> filters);
  const std::string& name() const { return name_; }

 private:
  friend class VirtualBus;
  Port(std::shared_ptr<detail::Core> core, std::uint64_t id, std::string name)
      : core_(std::move(core)), id_(id), name_(std::move(name)) {}
  std::shared_ptr<detail::Core> core_;
  std::uint64_t id_;
  std::string name_;
};

class VirtualBus {
 public:
  using Callback = std::function<void(const CanFrame&)>;

  VirtualBus();
  ~VirtualBus();
  /// Copies share one bus.
  VirtualBus(const VirtualBus&) = default;
  VirtualBus& operator=(const VirtualBus&) = default;

  /// Attaches a port whose frames arrive through `on_frame`.
  std::shared_ptr<Port> attach(std::string name, Callback on_frame);
  /// Attaches a port behind the CAN driver interface: `read` waits on `ex` for the next frame
  /// (honouring per-operation cancellation), `write` sends. Frames queue without limit.
  std::unique_ptr<can_driver::CanDriver> driver(asio::any_io_executor ex, std::string name);

  void add_fault(Fault fault);
  void clear_faults();

  /// The frames sent so far, in sending order: the latest ones, at most the record limit.
  std::vector<Record> records() const;
  void clear_records();
  /// How many frames the record keeps (kDefaultRecordLimit until set); past it the oldest quarter
  /// goes. 0 keeps none, for a bus that nobody inspects (`orv-sim` run by hand).
  void set_record_limit(std::size_t frames);
  static constexpr std::size_t kDefaultRecordLimit = std::size_t{1} << 17;
  /// Waits (blocking, up to `timeout`) until `pred(records())` holds; false on time-out.
  bool wait_records(const std::function<bool(const std::vector<Record>&)>& pred,
                    std::chrono::milliseconds timeout) const;

  std::size_t port_count() const;

 private:
  std::shared_ptr<detail::Core> core_;
};

}  // namespace sim::vcan
