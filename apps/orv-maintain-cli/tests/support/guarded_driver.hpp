#pragma once
// A CAN driver on the virtual bus for in-process workers that stops taking frames as soon as its
// io_context shuts down. The worker can leave its bus driver alive past the end of its runtime,
// and the bus's own driver then posts frames from the devices' thread into a destroyed
// io_context; here a service of the io_context closes the gate in its shutdown() first.

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <deque>
#include <memory>
#include <mutex>

#include "can_driver/driver.hpp"
#include "sim/vcan.hpp"

namespace clitest {

struct Gate {
  std::mutex m;
  bool open = true;
};

class GateService : public asio::execution_context::service {
 public:
  using key_type = GateService;
  static inline asio::execution_context::id id;
  explicit GateService(asio::execution_context& ctx) : service(ctx) {}
  void add(std::weak_ptr<Gate> g) {
    std::lock_guard l(m_);
    gates_.push_back(std::move(g));
  }

 private:
  void shutdown() override {
    std::lock_guard l(m_);
    for (auto& w : gates_)
      if (auto g = w.lock()) {
        std::lock_guard gl(g->m);
        g->open = false;
      }
  }
  std::mutex m_;
  std::vector<std::weak_ptr<Gate>> gates_;
};

class GuardedDriver final : public can_driver::CanDriver {
  struct Inbox {
    explicit Inbox(asio::any_io_executor ex) : wake(ex, std::chrono::steady_clock::time_point::max()) {}
    std::deque<can_driver::CanFrame> frames;
    asio::steady_timer wake;
  };

 public:
  GuardedDriver(sim::vcan::VirtualBus& bus, asio::any_io_executor ex, std::string name)
      : inbox_(std::make_shared<Inbox>(ex)), gate_(std::make_shared<Gate>()) {
    asio::use_service<GateService>(asio::query(ex, asio::execution::context)).add(gate_);
    port_ = bus.attach(std::move(name), [gate = gate_, weak = std::weak_ptr(inbox_), ex](const can_driver::CanFrame& f) {
      std::lock_guard l(gate->m);
      if (!gate->open) return;
      asio::post(ex, [weak, f] {
        if (auto in = weak.lock()) {
          in->frames.push_back(f);
          in->wake.cancel();
        }
      });
    });
  }

  asio::awaitable<std::expected<can_driver::CanFrame, can_driver::CanError>> read() override {
    auto inbox = inbox_;
    for (;;) {
      if (!inbox->frames.empty()) {
        auto f = std::move(inbox->frames.front());
        inbox->frames.pop_front();
        co_return f;
      }
      co_await inbox->wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none)
        co_return std::unexpected(can_driver::CanError::io(std::make_error_code(std::errc::operation_canceled)));
    }
  }
  asio::awaitable<std::expected<void, can_driver::CanError>> write(can_driver::CanFrame frame) override {
    co_return port_->send(frame);
  }

 private:
  std::shared_ptr<Inbox> inbox_;
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<sim::vcan::Port> port_;
};

}  // namespace clitest
