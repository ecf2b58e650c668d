#pragma once
// An App without a window for update tests: the recording FakeBusLink, a clock the test steps,
// the log lines collected, a temporary HOME, English texts.
//
//   class MyTest : public AppFixture {};
//   TEST_F(MyTest, X) { connect_with_target(5); respond(5, 0x6041, 0, 0x237); advance(100ms); ... }

#include <chrono>
#include <cstdint>
#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app.hpp"
#include "canopen_gateway_sdk/ports.hpp"
#include "fake_bus_link.hpp"
#include "graph_engine/engine_channel.hpp"
#include "temp_home.hpp"

class AppFixture : public TempHomeTest {
 protected:
  using Event = canopen_gateway_sdk::Event;
  using Response = canopen_gateway_sdk_codec::SdoResponse;
  static constexpr std::uint8_t kOk = 0, kTimeout = 1, kAbort = 2;
  static constexpr std::uint32_t kBusy = 0x05040005;  // the abort code a busy drive answers with

  void SetUp() override {
    TempHomeTest::SetUp();
    i18n::set_locale("en");
    wire_app();
    auto [engine, commands] = graph_engine::channel();
    app_.sync.engine = std::move(engine);
    engine_commands_ = std::move(commands);
  }

  /// A new App on a new recording link, wired as SetUp wires it (no graph engine), the log emptied.
  void fresh_app() {
    app_ = App{};
    wire_app();
    log_.clear();
  }
  void wire_app() {
    link_ = std::make_shared<FakeBusLink>();
    app_.conn.link = link_;
    app_.shell.diagnostics = &err_;
    app_.clock = [this] { return now_; };
    app_.shell.log_tap = [this](const std::string& line) { log_.push_back(line); };
  }

  /// The commands sent to the graph engine since the last call, in order.
  std::vector<graph_engine::EngineCommand> engine_commands() {
    std::vector<graph_engine::EngineCommand> out;
    while (auto c = engine_commands_.try_recv()) out.push_back(std::move(*c.value));
    return out;
  }

  void advance(std::chrono::milliseconds d) { now_ += d; }

  // Whatever a test did, every SDO write and NMT command that reached the link is in the drive
  // channels' logs, in order per node: the studio sends nothing to a node beside its door.
  void TearDown() override {
    if (link_ && app_.conn.link == link_) {
      namespace ch = drive::channel;
      std::map<std::uint8_t, std::vector<std::string>> logged, linked;
      for (auto& [port, channels] : app_.conn.channels)
        for (const auto& [node, channel] : channels.channels())
          for (const auto& s : channel.sent()) {
            if (s.path == ch::Path::Sdo)
              logged[node].push_back(fmt::format("{} SDO W 0x{:04X}:{:02X} 0x{:X}", node, s.index, s.sub, s.value));
            else if (s.path == ch::Path::Nmt)
              logged[node].push_back(fmt::format("{} NMT 0x{:02X}", node, s.value));
          }
      for (const auto& l : link_->node_sends) {
        // A broadcast is in the log of every channel there was when it went.
        if (l.starts_with("* ")) {
          for (const auto& [node, log] : logged)
            if (std::ranges::find(log, fmt::format("{} {}", node, l.substr(2))) != log.end())
              linked[node].push_back(fmt::format("{} {}", node, l.substr(2)));
          continue;
        }
        linked[static_cast<std::uint8_t>(std::stoi(l))].push_back(l);
      }
      // What reached the link since its last clear() ends each node's log; with several ports the
      // order holds within each only.
      const bool ordered = app_.conn.channels.size() <= 1;
      for (auto& [node, sends] : linked) {
        auto& log = logged[node];
        if (!ordered) {
          std::sort(log.begin(), log.end());
          std::sort(sends.begin(), sends.end());
          EXPECT_TRUE(std::includes(log.begin(), log.end(), sends.begin(), sends.end()))
              << "a send to node " << int{node} << " went beside the door";
          continue;
        }
        EXPECT_TRUE(sends.size() <= log.size() && std::equal(sends.rbegin(), sends.rend(), log.rbegin()))
            << "a send to node " << int{node} << " went beside the door: " << testing::PrintToString(sends)
            << " against the log " << testing::PrintToString(log);
      }
    }
    TempHomeTest::TearDown();
  }

  /// Connected (without the open's traffic), `node` known in `state` and, unless 0, the target.
  void connect_with_target(std::uint8_t node, data::NodeState state = data::NodeState::PreOperational) {
    app_.conn.port = PortState::connected("/dev/pts/9");
    if (node != 0) {
      data::NodeInfo n;
      n.node_id = node;
      n.name = "#" + std::to_string(node);
      n.state = state;
      app_.dict.nodes.push_back(n);
      app_.dict.target = NodeTarget::known(node);
    }
  }

  /// A working dictionary row.
  static data::OdEntry row(std::uint16_t index, std::uint8_t sub, data::DataType type,
                           data::AccessType access = data::AccessType::Rw, std::string value = "0",
                           std::string name = "Row") {
    data::OdEntry e;
    e.index = index;
    e.sub_index = sub;
    e.data_type = type;
    e.access = access;
    e.default_value = std::move(value);
    e.name = std::move(name);
    return e;
  }

  static Response response(std::uint8_t node, std::uint16_t index, std::uint8_t sub, std::uint32_t value,
                           std::uint8_t status = kOk) {
    return {value, index, node, sub, status};
  }
  /// Hands one SDO response to the bus-event handling. A test that made the state of a request by
  /// hand has sent none: the request stands at the door as a write unless the test stood a read
  /// there (read_asked), so that the answer is not taken for a stray.
  void respond(std::uint8_t node, std::uint16_t index, std::uint8_t sub, std::uint32_t value,
               std::uint8_t status = kOk) {
    asked(node, index, sub);
    app_.handle_bus_event(Event::SdoResponse{response(node, index, sub, value, status)});
  }
  /// The link's port (/dev/pts/9) as the system lists a gateway: USB, with a serial number that
  /// passes its check. The test's TearDown puts the provider back (set_port_provider(nullptr)).
  static void list_the_port_as_a_gateway() {
    canopen_gateway_sdk::set_port_provider(std::make_shared<canopen_gateway_sdk::FixedPortProvider>(
        std::vector{canopen_gateway_sdk::PortInfo{"/dev/pts/9", "GW241200010A09", "ORV", "CANopen GW", 0x0483,
                                                  0x5740, true}}));
  }
  void asked(std::uint8_t node, std::uint16_t index, std::uint8_t sub, bool read = false) {
    if (node == 0) return;
    auto& channel = app_.drive_channel(node);
    if (channel.door_asked(index, sub)) return;  // the App's own request
    channel.door_request(!read, {index, sub, read ? std::uint8_t{0} : std::uint8_t{4}}, 0, app_.now());
  }
  /// A read stands in flight, as one the App sent would.
  void read_asked(std::uint8_t node, std::uint16_t index, std::uint8_t sub) { asked(node, index, sub, true); }
  bool in_flight(std::uint8_t node, std::uint16_t index, std::uint8_t sub) {
    return app_.drive_channel(node).door_asked(index, sub);
  }
  static Event node_event(std::uint8_t kind, std::uint8_t node, std::uint16_t data) {
    return Event::NodeEvent{std::uint32_t{kind} << 24 | std::uint32_t{node} << 16 | data};
  }

  /// Log lines written so far that contain `part`.
  std::vector<std::string> log_with(std::string_view part) const {
    std::vector<std::string> out;
    for (const auto& l : log_)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }

  App app_;
  std::shared_ptr<FakeBusLink> link_;
  Instant now_{std::chrono::hours(1)};
  std::vector<std::string> log_;
  std::ostringstream err_;
  graph_engine::CommandReceiver engine_commands_;
};
