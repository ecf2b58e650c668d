#pragma once
// A bus runtime on the virtual CAN bus with simulated bootloaders, driven from the test thread.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>

#include "orv_maintain/client/protocol.hpp"
#include "orv_maintain/runtime.hpp"
#include "sim/bootloader_bus.hpp"
#include "sim/vcan.hpp"

namespace iap_test {

using namespace std::chrono_literals;

struct BusFixture {
  asio::io_context io;
  sim::vcan::VirtualBus bus;
  std::unique_ptr<sim::bootloader::BusDevices> boot = std::make_unique<sim::bootloader::BusDevices>(bus);
  std::shared_ptr<orv_maintain::runtime::AsyncDriverRuntime> runtime =
      std::make_shared<orv_maintain::runtime::AsyncDriverRuntime>(
          io.get_executor(), orv_maintain::transport::Transport::socketcan(bus.driver(io.get_executor(), "host")));

  ~BusFixture() {
    // Devices and delayed frames first: the bus posts what it delivers to our io_context.
    boot.reset();
    bus.clear_faults();
    run_for(20ms);
    run(runtime->release());
    runtime.reset();
  }

  /// Runs `task` on the test thread until it ends; other tasks run meanwhile.
  template <typename T>
  T run(asio::awaitable<T> task) {
    std::optional<T> out;
    run([](asio::awaitable<T> t, std::optional<T>& out) -> asio::awaitable<void> {
      out.emplace(co_await std::move(t));
    }(std::move(task), out));
    return std::move(*out);
  }
  void run(asio::awaitable<void> task) {
    std::exception_ptr error;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      error = e;
      io.stop();
    });
    io.restart();
    io.run();
    if (error) std::rethrow_exception(error);
  }
  /// Lets the runtime's tasks run for `d`.
  void run_for(std::chrono::milliseconds d) {
    run([](asio::any_io_executor ex, std::chrono::milliseconds d) -> asio::awaitable<void> {
      asio::steady_timer t(ex, d);
      co_await t.async_wait(asio::use_awaitable);
    }(io.get_executor(), d));
  }

  /// A device that already has its node number.
  std::size_t add_assigned(sim::bootloader::Config config, std::uint8_t node) {
    const auto i = boot->add(config);
    run(runtime->write(orv_maintain::client::protocol::set_node_id(config.uuid, node))).value();
    return i;
  }
  template <typename F>
  auto device(std::size_t i, F&& f) {
    return boot->with(i, std::forward<F>(f));
  }

  /// Frames the host sent, in order.
  std::vector<can_driver::CanFrame> host_frames() const {
    std::vector<can_driver::CanFrame> out;
    for (auto& r : bus.records())
      if (r.sender == "host") out.push_back(r.frame);
    return out;
  }
};

}  // namespace iap_test
