#include "sim/bootloader_bus.hpp"

#include <fmt/format.h>

#include <utility>

namespace sim::bootloader {

namespace {
// Set while one of our devices sends: the bus delivers at once, on the sending thread, so a
// sibling device sees that frame here. Devices never answer each other: two of them given the
// same node ID would take each other's replies for requests and echo back and forth for ever.
thread_local const void* g_sending_from = nullptr;

struct SendingFrom {
  const void* previous;
  explicit SendingFrom(const void* state) : previous(std::exchange(g_sending_from, state)) {}
  ~SendingFrom() { g_sending_from = previous; }
};
}  // namespace

BusDevices::BusDevices(vcan::VirtualBus bus) : bus_(std::move(bus)), state_(std::make_shared<State>()) {
  thread_ = std::thread([this] { run(); });
}

BusDevices::~BusDevices() {
  {
    std::lock_guard l(state_->m);
    state_->stop = true;
    state_->changed.notify_all();
  }
  thread_.join();
  std::vector<std::shared_ptr<vcan::Port>> ports;
  {
    std::lock_guard l(state_->m);
    for (auto& e : state_->devices) ports.push_back(std::move(e->port));
  }
  ports.clear();  // detach outside the lock: a callback may be waiting for it
}

std::size_t BusDevices::add(Config config) {
  auto entry = std::make_unique<Entry>(config);
  Entry* raw = entry.get();
  std::size_t index;
  {
    std::lock_guard l(state_->m);
    index = state_->devices.size();
    state_->devices.push_back(std::move(entry));
  }
  // The callback keeps the state alive and never touches a port that may be gone.
  std::weak_ptr<State> weak = state_;
  auto port = bus_.attach(fmt::format("boot-{:08X}", config.uuid), [weak, raw](const CanFrame& f) {
    auto s = weak.lock();
    if (!s || g_sending_from == s.get()) return;
    std::vector<CanFrame> replies;
    std::shared_ptr<vcan::Port> port;
    {
      std::lock_guard l(s->m);
      if (s->stop) return;
      replies = raw->device.on_frame(f, Clock::now());
      port = raw->port;
      s->changed.notify_all();  // a new node number brings a RESET frame forward
    }
    if (port) {
      SendingFrom mark(s.get());
      for (auto& r : replies) (void)port->send(r);
    }
  });
  {
    std::lock_guard l(state_->m);
    raw->port = std::move(port);
    state_->changed.notify_all();
  }
  return index;
}

std::size_t BusDevices::size() const {
  std::lock_guard l(state_->m);
  return state_->devices.size();
}

void BusDevices::run() {
  std::unique_lock l(state_->m);
  while (!state_->stop) {
    const auto now = Clock::now();
    std::vector<std::pair<std::shared_ptr<vcan::Port>, CanFrame>> out;
    std::optional<Clock::time_point> next;
    for (auto& e : state_->devices) {
      if (!e->port) continue;
      for (auto& f : e->device.on_time(now)) out.emplace_back(e->port, f);
      if (auto due = e->device.next_due(); due && (!next || *due < *next)) next = due;
    }
    if (!out.empty()) {
      l.unlock();
      {
        SendingFrom mark(state_.get());
        for (auto& [port, f] : out) (void)port->send(f);
      }
      l.lock();
      continue;
    }
    if (next)
      state_->changed.wait_until(l, *next);
    else
      state_->changed.wait(l);
  }
}

}  // namespace sim::bootloader
