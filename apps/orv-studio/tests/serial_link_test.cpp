/*
 * Drives the serial link end to end against a simulated gateway. serial::start() hands back a link
 * for sending requests and a shared list where bus events arrive; the work between them runs on
 * another thread, so the tests poll for results. The fixture starts the gateway and keeps its
 * path, and a test that needs a port opens it itself. The last test leaves the link out and runs
 * the event forwarder on its own io_context, which lets it decide when each side runs.
 */
#include "serial/serial_link.hpp"

#include <gtest/gtest.h>
#include <sim/gateway_sim.hpp>

#include <thread>

namespace sdk = canopen_gateway_sdk;
namespace codec = canopen_gateway_sdk_codec;
using namespace std::chrono_literals;

namespace {

// Polls `f` until it holds; the manager thread works on its own.
template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = 2000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class SerialLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The four bytes are little-endian: 92 01 02 00 reads back as 0x00020192.
    gw.add_node(5, {{{0x1000, 0}, {0x92, 0x01, 0x02, 0x00}}});
    auto p = gw.start();
    ASSERT_TRUE(p);
    path = *p;
  }
  // Collects bus events until one matches `pred`.
  template <typename P>
  bool wait_event(serial::BusEventList& list, P pred, std::vector<sdk::Event>* seen = nullptr) {
    // take() empties the list, so events that fail pred are gone unless seen keeps them. A match
    // is stored before the return and is therefore seen.back(); later events of the same batch are
    // lost.
    return eventually([&] {
      for (auto& e : list.take()) {
        if (seen) seen->push_back(e);
        if (pred(e)) return true;
      }
      return false;
    });
  }
  sim::GatewaySim gw;
  std::string path;
};

bool is_response_of(const sdk::Event& e, std::uint16_t index) {
  auto* r = e.get_if<sdk::Event::SdoResponse>();
  return r && r->response.index == index;
}

}  // namespace

TEST_F(SerialLinkTest, OpensAndForwardsAnswersAsBusEvents) {
  auto [link, events] = serial::start();
  ASSERT_TRUE(link.open({path}));
  ASSERT_TRUE(link.client());
  const auto before = serial::Clock::now();
  link.sdo_read(5, 0x1000, 0);
  ASSERT_GE(link.last_sdo_request().value_or(serial::Clock::time_point{}), before);
  std::vector<sdk::Event> seen;
  ASSERT_TRUE(wait_event(*events, [](auto& e) { return is_response_of(e, 0x1000); }, &seen));
  EXPECT_EQ(seen.back().get_if<sdk::Event::SdoResponse>()->response.value, 0x00020192u);

  link.gateway_od_write(0x1006, 0, 4, 2000);
  link.send_nmt(0, 1);
  link.clear_iap_filters();
  link.cancel_sdo(0);
  // The 30 frames reach the gateway as two 0x10 messages. They are sent last, so once both are in,
  // the checks below need no polling of their own.
  std::vector<sdk::RawCanFrame> frames(30, sdk::RawCanFrame(0x201, 2, {1, 2}));
  link.send_can_batch(frames);
  ASSERT_TRUE(eventually([&] { return gw.received(0x10).size() == 2; }));
  EXPECT_EQ(gw.received(0x34), (std::vector<codec::RawFrame>{{{0x00}, 0x34, 0}}));
  EXPECT_EQ(gw.received(0x04), (std::vector<codec::RawFrame>{{{}, 0x04, 0}}));
  EXPECT_EQ(gw.gateway_object(0x1006, 0), 2000u);
}

TEST_F(SerialLinkTest, WithoutAPortRequestsAreRecordedButNotSent) {
  auto [link, events] = serial::start();
  EXPECT_FALSE(link.last_sdo_request());
  link.sdo_read(5, 0x1000, 0);
  EXPECT_TRUE(link.last_sdo_request());
  // The upload yields a result even with no port. Waiting for it also shows that the earlier read
  // was handled, so the empty gateway log is not just a matter of timing.
  ASSERT_TRUE(link.request_upload(5, 0x1008, 0, 800ms));
  ASSERT_TRUE(eventually([&] { return !link.take_upload_results().empty(); }));
  EXPECT_TRUE(gw.received().empty());
}

TEST_F(SerialLinkTest, ReopeningClosesTheOldLinkAndAFailedOpenLeavesNone) {
  auto [link, events] = serial::start();
  ASSERT_TRUE(link.open({path}));
  // Held separately because the failed open empties the slot; through this handle the test can
  // still see the old client close.
  auto old = link.client();
  auto r = link.open({"/dev/ttyORV-missing"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "I/O error: Opening serial port /dev/ttyORV-missing failed: No such file or directory");
  EXPECT_FALSE(link.client());
  EXPECT_TRUE(eventually([&] { return !old->is_open(); }));
}

// A link that opens after the caller gave up is closed, not installed: no link stays open behind a
// reported failure.
TEST_F(SerialLinkTest, LateOpenIsClosedAndLeavesTheSlotEmpty) {
  // Written by the opener on another thread, hence atomic. It is declared before the link, so it
  // is destroyed after it.
  std::atomic<bool> opened{false};
  serial::LinkOptions opts;
  opts.open_wait = 50ms;
  opts.opener = [&](const sdk::SerialConfig& c) {
    std::this_thread::sleep_for(200ms);
    auto p = sdk::SerialClient::open_port(c);
    opened = p.has_value();
    return p;
  };
  auto [link, events] = serial::start(opts);
  auto r = link.open({path});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Opening the serial port timed out");
  // Requests are handled in order: once the upload's answer is there, the open has been dealt with.
  ASSERT_TRUE(link.request_upload(5, 0x1008, 0, 800ms));
  std::vector<serial::SdoUploadResult> results;
  ASSERT_TRUE(eventually([&] { return !(results = link.take_upload_results()).empty(); }));
  // Rules out a plain failed open: the port did open, and the upload still found none.
  EXPECT_TRUE(opened);
  EXPECT_EQ(results[0].outcome, serial::UploadOutcome(std::unexpected(serial::UploadError::not_open())));
  EXPECT_FALSE(link.client());
  gw.send_node_event(codec::node_event::kBootUp, 5, 0);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(events->take().empty());
}

TEST_F(SerialLinkTest, LosingTheGatewayGivesOneDisconnected) {
  auto [link, events] = serial::start();
  ASSERT_TRUE(link.open({path}));
  gw.hang_up();
  std::vector<sdk::Event> seen;
  ASSERT_TRUE(wait_event(*events, [](auto& e) { return e.template is<sdk::Event::Disconnected>(); }, &seen));
  std::this_thread::sleep_for(30ms);
  for (auto& e : events->take()) seen.push_back(e);
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](auto& e) { return e.template is<sdk::Event::Disconnected>(); }), 1);
  // The client stays in its slot until the bus-event handling closes it.
  ASSERT_TRUE(link.client());
  EXPECT_FALSE(link.client()->is_open());
  link.close();
  EXPECT_FALSE(link.client());
}

TEST(SerialLinkForwarder, SlowListenerLosesTheOldestAndPrintsOneNotice) {
  sim::GatewaySim gw;
  auto path = gw.start();
  ASSERT_TRUE(path);
  asio::io_context io;
  auto port = sdk::SerialClient::open_port({*path});
  ASSERT_TRUE(port);
  auto [client, task] = *sdk::SerialClient::spawn(io.get_executor(), std::move(*port));
  // Both subscribe before the burst. slow is left unread so that it overflows, while counter is
  // drained as the link runs and tells when all 5000 are out.
  auto slow = client.events();
  auto counter = client.events();

  for (std::uint16_t i = 0; i < 5000; ++i) gw.send_node_event(codec::node_event::kNmtState, 5, i);
  // Let the link publish the whole burst before the forwarder gets to run.
  std::size_t published = 0;
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (published < 5000 && std::chrono::steady_clock::now() < end) {
    io.run_one_for(5ms);
    while (auto item = counter.try_recv()) published += std::holds_alternative<sdk::Event>(*item);
  }
  ASSERT_EQ(published, 5000u);

  auto list = std::make_shared<serial::BusEventList>();
  std::vector<std::string> notices;
  bool done = false;
  asio::co_spawn(io, serial::forward_events(slow, list, [&](const std::string& l) { notices.push_back(l); }),
                 [&](std::exception_ptr) { done = true; });
  // Ends the event stream so that the forwarder finishes and sets done, after handing over what
  // slow still held.
  client.close();
  while (!done && std::chrono::steady_clock::now() < end) io.run_one_for(5ms);
  ASSERT_TRUE(done);
  EXPECT_EQ(notices, std::vector<std::string>{"[serial] SDK event broadcast fell behind, 904 dropped"});
  auto forwarded = list->take();
  ASSERT_EQ(forwarded.size(), 4096u);
  // Each event carries its own number: 5000 sent less 4096 kept is 904 lost, so the survivors run
  // from 904 to 4999.
  EXPECT_EQ(forwarded.front().get_if<sdk::Event::NodeEvent>()->data(), 904);
  EXPECT_EQ(forwarded.back().get_if<sdk::Event::NodeEvent>()->data(), 4999);
}
