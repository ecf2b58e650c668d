#pragma once
// Runs coroutines to completion on a test's io_context, with a limit so that a hang fails the test.

#include <asio.hpp>
#include <canopen_gateway_sdk/client.hpp>
#include <gtest/gtest.h>
#include <sim/gateway_sim.hpp>

#include <chrono>
#include <optional>

namespace gw_test {

using namespace std::chrono_literals;
namespace sdk = canopen_gateway_sdk;
namespace codec = canopen_gateway_sdk_codec;

template <typename T>
std::optional<T> run(asio::io_context& io, asio::awaitable<T> a, std::chrono::milliseconds limit = 5000ms) {
  std::optional<T> out;
  bool done = false;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    done = true;
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < end) {
    if (io.stopped()) io.restart();
    io.run_one_for(10ms);
  }
  EXPECT_TRUE(done) << "coroutine did not finish in time";
  return out;
}

/// Runs the io_context for a while (lets the I/O task route what has arrived).
inline void pump(asio::io_context& io, std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (io.stopped()) io.restart();
    io.run_one_for(5ms);
  }
}

/// Runs the io_context until `pred` holds; false after `limit`.
template <typename P>
bool pump_until(asio::io_context& io, P pred, std::chrono::milliseconds limit = 1000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    if (io.stopped()) io.restart();
    io.run_one_for(5ms);
  }
  return true;
}

/// Every event until the channel closes (or the limit passes).
inline asio::awaitable<std::vector<sdk::Event>> until_closed(sdk::EventReceiver rx) {
  std::vector<sdk::Event> out;
  for (;;) {
    auto item = co_await rx.recv();
    if (auto* e = std::get_if<sdk::Event>(&item)) {
      out.push_back(*e);
      continue;
    }
    if (std::holds_alternative<sdk::EventReceiver::Closed>(item)) co_return out;
  }
}

/// The next event that is a T, skipping others; nothing after `limit`.
template <typename T>
asio::awaitable<std::optional<T>> next_of(sdk::EventReceiver& rx, std::chrono::milliseconds limit = 1000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto item = co_await rx.recv_until(deadline);
    if (!item) co_return std::nullopt;
    if (auto* e = std::get_if<sdk::Event>(&*item))
      if (auto* t = e->template get_if<T>()) co_return *t;
    if (std::holds_alternative<sdk::EventReceiver::Closed>(*item)) co_return std::nullopt;
  }
}

/// A simulator with node 5 and a client on it, both running.
class LinkFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    gw.add_node(5, {{{0x1000, 0}, {0x92, 0x01, 0x02, 0x00}},
                    {{0x1018, 1}, {0x78, 0x56, 0x34, 0x12}},
                    {{0x1008, 0}, {'d', 'r', 'i', 'v', 'e', ' ', 'n', 'a', 'm', 'e'}}});
    auto path = gw.start();
    ASSERT_TRUE(path) << path.error().to_string();
    auto port = sdk::SerialClient::open_port({*path});
    ASSERT_TRUE(port) << port.error().display();
    auto spawned = sdk::SerialClient::spawn(io.get_executor(), std::move(*port));
    ASSERT_TRUE(spawned);
    client.emplace(spawned->first);
    task = spawned->second;
  }
  void TearDown() override {
    if (client) client->close();
    pump(io, 20ms);
  }

  sim::GatewaySim gw;
  asio::io_context io;
  std::optional<sdk::SerialClient> client;
  sdk::TaskHandle task;
};

}  // namespace gw_test
