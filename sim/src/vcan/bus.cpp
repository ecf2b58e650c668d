/*
 * An in-process CAN bus: a frame sent by one port reaches the callbacks of the other ports whose
 * filters accept it. The bus and its ports share one Core, whose mutex guards the ports, faults,
 * records and delayed frames. A send settles the frame's fate, records it and picks the receivers
 * under that mutex, then runs the callbacks without it, on the sending thread. Delayed frames take
 * the same last steps on a thread of their own. The driver at the end turns callbacks into
 * awaitable reads by posting each frame to its executor.
 */
#include "sim/vcan.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "scratch.hpp"

namespace sim::vcan {

std::function<bool(const CanFrame&)> id_is(std::uint32_t id_value) {
  return [id_value](const CanFrame& f) { return f.id().value() == id_value; };
}

namespace detail {

struct PortEntry {
  std::string name;
  // Shared, so that a delivery under way keeps the callback alive after its port is gone.
  std::shared_ptr<const VirtualBus::Callback> callback;
  // Unset lets every frame through; an empty list lets none through.
  std::optional<std::vector<Filter>> filters;
  bool accepts(const CanFrame& f) const {
    if (!filters) return true;
    for (const auto& flt : *filters)
      if (flt.matches(f)) return true;
    return false;
  }
};

struct Delayed {
  Clock::time_point due;
  std::uint64_t sender;
  CanFrame frame;
};

struct Core {
  mutable std::mutex m;
  mutable std::condition_variable records_changed;
  std::map<std::uint64_t, PortEntry> ports;
  std::uint64_t next_id = 1;
  std::vector<Fault> faults;
  std::vector<Record> records;
  std::size_t record_limit = VirtualBus::kDefaultRecordLimit;

  void record(Record r) {
    if (record_limit == 0) return;
    if (records.size() >= record_limit)  // a quarter at a time, so that a full record costs no copy per frame
      records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(
                                                          std::min(records.size(), record_limit / 4 + 1)));
    records.push_back(std::move(r));
  }

  // Delayed frames are delivered by one thread, started on first use.
  std::deque<Delayed> delayed;  // kept sorted by due time
  std::condition_variable delay_cv;
  std::thread delay_thread;
  bool stopping = false;

  ~Core() {
    {
      std::lock_guard l(m);
      // Set under the mutex, so the delay loop cannot miss it between its test and its wait. The
      // lock is released before the join because the loop needs it to leave.
      stopping = true;
    }
    delay_cv.notify_all();
    if (delay_thread.joinable()) {
      // The last port may be dropped from a callback running on the delay thread itself.
      if (delay_thread.get_id() == std::this_thread::get_id())
        delay_thread.detach();
      else
        delay_thread.join();
    }
  }

  using Target = std::shared_ptr<const VirtualBus::Callback>;
  using Targets = std::vector<Target>;

  // The caller holds `m`. The sender gets no echo, and the map's order makes delivery follow the
  // order of attachment.
  void targets_locked(std::uint64_t sender, const CanFrame& f, Targets& out) const {
    for (const auto& [id, p] : ports)
      if (id != sender && p.accepts(f)) out.push_back(p.callback);
  }

  static void deliver(const Targets& targets, const CanFrame& f, int copies) {
    // Copies go round by round: two copies to A and B arrive as A, B, A, B.
    for (int i = 0; i < copies; ++i)
      for (const auto& cb : targets) (*cb)(f);
  }

  std::expected<void, CanError> send(std::uint64_t sender, const CanFrame& f) {
    static const std::string unknown = "?";
    std::unique_lock l(m);
    const auto sp = ports.find(sender);
    const std::string& name = sp == ports.end() ? unknown : sp->second.name;  // used under the lock only
    Fate fate = Fate::Delivered;
    std::chrono::milliseconds delay{0};
    // The first fault in the list that matches decides alone; later ones neither act nor count
    // down.
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->sender && *it->sender != name) continue;
      if (it->match && !it->match(f)) continue;
      switch (it->kind) {
        case Fault::Kind::Drop: fate = Fate::Dropped; break;
        case Fault::Kind::Duplicate: fate = Fate::Duplicated; break;
        case Fault::Kind::Delay: fate = Fate::Delayed, delay = it->delay; break;
        case Fault::Kind::Reject: fate = Fate::Rejected; break;
      }
      // A fault with `remaining` 2 hits two frames and goes with the second; with none set it
      // stays until cleared. The erase invalidates `it`, so the loop must end right after.
      if (it->remaining && --*it->remaining <= 0) faults.erase(it);
      break;
    }
    if (record_limit != 0) {  // with none kept, nobody waiting on the records sees a change
      record({Clock::now(), name, f, fate});
      records_changed.notify_all();
    }
    // Only a rejected frame is reported to its sender; a dropped one looks like a success and
    // shows up in the records alone.
    if (fate == Fate::Rejected) return std::unexpected(CanError::io(std::error_code(ENOBUFS, std::system_category())));
    if (fate == Fate::Dropped) return {};
    if (fate == Fate::Delayed) {
      Delayed d{Clock::now() + delay, sender, f};
      // upper_bound puts a frame behind those due at the same moment, keeping their sending order:
      // with 10, 20, 20 queued, another 20 goes last and a 15 goes second.
      auto pos = std::upper_bound(delayed.begin(), delayed.end(), d.due,
                                  [](Clock::time_point t, const Delayed& x) { return t < x.due; });
      delayed.insert(pos, std::move(d));
      if (!delay_thread.joinable()) delay_thread = std::thread([this] { delay_loop(); });
      delay_cv.notify_all();
      return {};
    }
    Scratch<Target> targets;
    targets_locked(sender, f, *targets);
    // Callbacks may send or attach in turn, and the mutex is not recursive, so it must be free by
    // now.
    l.unlock();
    deliver(*targets, f, fate == Fate::Duplicated ? 2 : 1);
    return {};
  }

  void delay_loop() {
    std::unique_lock l(m);
    while (!stopping) {
      if (delayed.empty()) {
        delay_cv.wait(l);
        continue;
      }
      // Being notified may mean that an earlier frame now heads the queue, so the wait starts over
      // with the new front.
      if (delay_cv.wait_until(l, delayed.front().due) == std::cv_status::no_timeout && !stopping) continue;
      if (stopping) break;
      if (delayed.empty() || delayed.front().due > Clock::now()) continue;
      auto d = std::move(delayed.front());
      delayed.pop_front();
      Targets targets;
      // Receivers are chosen when the frame falls due: a port attached during the delay gets it, a
      // detached one does not.
      targets_locked(d.sender, d.frame, targets);
      l.unlock();
      deliver(targets, d.frame, 1);
      l.lock();
    }
  }
};

}  // namespace detail

Port::~Port() {
  // Stops further picks only: a delivery that has already collected its receivers may still run
  // this port's callback afterwards.
  std::lock_guard l(core_->m);
  core_->ports.erase(id_);
}

std::expected<void, CanError> Port::send(const CanFrame& frame) { return core_->send(id_, frame); }

void Port::set_filters(std::optional<std::vector<Filter>> filters) {
  std::lock_guard l(core_->m);
  if (auto it = core_->ports.find(id_); it != core_->ports.end()) it->second.filters = std::move(filters);
}

VirtualBus::VirtualBus() : core_(std::make_shared<detail::Core>()) {}
VirtualBus::~VirtualBus() = default;

std::shared_ptr<Port> VirtualBus::attach(std::string name, Callback on_frame) {
  std::lock_guard l(core_->m);
  // Ids are not reused, so a delayed frame's sender id cannot come to mean a later port. Names may
  // repeat, and a fault on a name hits each port that bears it.
  const auto id = core_->next_id++;
  core_->ports[id] = detail::PortEntry{name, std::make_shared<const Callback>(std::move(on_frame)), std::nullopt};
  return std::shared_ptr<Port>(new Port(core_, id, std::move(name)));
}

void VirtualBus::add_fault(Fault fault) {
  std::lock_guard l(core_->m);
  core_->faults.push_back(std::move(fault));
}

void VirtualBus::clear_faults() {
  std::lock_guard l(core_->m);
  core_->faults.clear();
}

std::vector<Record> VirtualBus::records() const {
  std::lock_guard l(core_->m);
  return core_->records;
}

void VirtualBus::clear_records() {
  std::lock_guard l(core_->m);
  core_->records.clear();
}

void VirtualBus::set_record_limit(std::size_t frames) {
  std::lock_guard l(core_->m);
  core_->record_limit = frames;
  // Keeps the newest `frames` records; 0 empties the list and stops recording.
  if (core_->records.size() > frames)
    core_->records.erase(core_->records.begin(),
                         core_->records.end() - static_cast<std::ptrdiff_t>(frames));
}

bool VirtualBus::wait_records(const std::function<bool(const std::vector<Record>&)>& pred,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock l(core_->m);
  // `pred` runs with the mutex held, so it must not call back into the bus. It is tested once
  // before waiting, so records already there count.
  return core_->records_changed.wait_for(l, timeout, [&] { return pred(core_->records); });
}

std::size_t VirtualBus::port_count() const {
  std::lock_guard l(core_->m);
  return core_->ports.size();
}

// ---- the driver -------------------------------------------------------------------------------

namespace {

// Frames for one driver, touched only on its executor; the bus posts them there.
struct Inbox {
  explicit Inbox(asio::any_io_executor ex) : ex(ex), wake(ex, Clock::time_point::max()) {}
  asio::any_io_executor ex;
  std::deque<CanFrame> frames;
  asio::steady_timer wake;  // never expires by itself; cancelled when a frame arrives
};

class VcanDriver final : public can_driver::CanDriver {
 public:
  VcanDriver(std::shared_ptr<Inbox> inbox, std::shared_ptr<Port> port)
      : inbox_(std::move(inbox)), port_(std::move(port)) {}

  asio::awaitable<std::expected<CanFrame, CanError>> read() override {
    // Its own reference keeps the inbox alive while the read is suspended, even if the driver is
    // destroyed.
    auto inbox = inbox_;
    for (;;) {
      if (!inbox->frames.empty()) {
        auto f = std::move(inbox->frames.front());
        inbox->frames.pop_front();
        co_return f;
      }
      // as_tuple hands the cancellation over as a value instead of throwing it, so an arriving
      // frame simply leads back to the queue.
      co_await inbox->wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      // A cancelled wait is either a new frame (loop) or our caller giving up.
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none)
        co_return std::unexpected(CanError::io(std::make_error_code(std::errc::operation_canceled)));
    }
  }

  asio::awaitable<std::expected<void, CanError>> write(CanFrame frame) override {
    // Completes without suspending: the receivers' callbacks have run by then, unless a fault held
    // the frame back.
    co_return port_->send(frame);
  }

 private:
  std::shared_ptr<Inbox> inbox_;
  std::shared_ptr<Port> port_;
};

}  // namespace

std::unique_ptr<can_driver::CanDriver> VirtualBus::driver(asio::any_io_executor ex, std::string name) {
  auto inbox = std::make_shared<Inbox>(ex);
  // The bus holds the inbox weakly, so frames still posted when the driver is gone are discarded.
  // The frame is copied into the handler because the reference lasts only for the callback.
  auto port = attach(std::move(name), [weak = std::weak_ptr(inbox), ex](const CanFrame& f) {
    asio::post(ex, [weak, f] {
      if (auto in = weak.lock()) {
        in->frames.push_back(f);
        in->wake.cancel();
      }
    });
  });
  // The driver owns the port, so destroying it detaches it from the bus.
  return std::make_unique<VcanDriver>(std::move(inbox), std::move(port));
}

}  // namespace sim::vcan
