// Bus events: the two drain modes, node events, received TPDOs and link errors.

#include <gtest/gtest.h>

#include <fstream>

#include "scratch/document/document.hpp"
#include "sdo/mode_panel.hpp"
#include "sdo/sidebar.hpp"
#include "support/app_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using canopen_gateway_sdk_codec::RawCanFrame;
using data::NodeState;

class BusEvents : public AppFixture {
 protected:
  static Event batch(std::uint16_t level, std::vector<RawCanFrame> frames = {}) {
    return Event::CanFrames{std::move(frames), level};
  }
  static RawCanFrame frame(std::uint32_t id, std::array<std::uint8_t, 8> data, std::uint32_t ts = 0) {
    RawCanFrame f(id, 8, data);
    f.timestamp_us = ts;
    return f;
  }
  /// TPDO `number` of the working list with these (index, sub, bits) mappings.
  static data::PdoConfig tpdo(std::uint8_t number, std::vector<std::tuple<std::uint16_t, std::uint8_t, std::uint8_t>> m) {
    data::PdoConfig p;
    p.kind = data::PdoKind::TPDO;
    p.number = number;
    p.enabled = true;
    for (auto [index, sub, bits] : m) p.mappings.push_back({"", index, sub, data::DataType::UNSIGNED16, bits});
    return p;
  }
};

TEST_F(BusEvents, FastDrainLeavesFrameBatchesQueuedInOrder) {
  connect_with_target(5);
  read_asked(5, 0x6041, 0);
  app_.conn.bus_events->push(batch(11));
  app_.conn.bus_events->push(Event::SdoResponse{response(5, 0x6041, 0, 0x237)});
  app_.conn.bus_events->push(batch(22));

  app_.drain_bus_events(true);
  EXPECT_FALSE(in_flight(5, 0x6041, 0)) << "the SDO response was handled";
  EXPECT_EQ(app_.sync.tx_fifo_last, 0) << "no batch was handled";
  const auto left = app_.conn.bus_events->take();
  EXPECT_EQ(left, (std::vector<Event>{batch(11), batch(22)}));

  // Put back, a later normal drain handles them before anything newer.
  for (auto& e : left) app_.conn.bus_events->push(e);
  app_.conn.bus_events->push(node_event(1, 9, 0));
  app_.drain_bus_events(false);
  EXPECT_EQ(app_.sync.tx_fifo_last, 22);
  EXPECT_EQ(app_.sync.tx_fifo_stats.window, (TxFifoStats::Window{2, 33, 11, 22}));
  EXPECT_EQ(app_.dict.nodes.back().node_id, 9);
  EXPECT_TRUE(app_.conn.bus_events->take().empty());
}

TEST_F(BusEvents, EmptyListTouchesNoStatistics) {
  app_.shell.perf_log = true;
  app_.drain_bus_events(false);
  app_.drain_bus_events(true);
  EXPECT_EQ(app_.shell.perf, PerfStats{});
  app_.conn.bus_events->push(batch(1));
  app_.drain_bus_events(true);
  EXPECT_EQ(app_.shell.perf.queue_max, 1u) << "the batch put back counts in the depth";
}

TEST_F(BusEvents, NmtStateOfTheTarget) {
  struct Case {
    std::uint8_t byte;
    NodeState before, after;
    std::vector<GatewayWrite> sync;
  };
  const Case cases[] = {
      {5, NodeState::PreOperational, NodeState::Operational, {{0x1006, 0, 4, 1000}}},
      {4, NodeState::Operational, NodeState::Stopped, {{0x1006, 0, 4, 0}}},
      {127, NodeState::PreOperational, NodeState::PreOperational, {}},  // unchanged: SYNC not re-evaluated
      {3, NodeState::Operational, NodeState::Operational, {}},          // unknown byte: no change
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.byte));
    app_.dict.nodes.clear();
    connect_with_target(5, c.before);
    app_.sync.applied_us = c.before == NodeState::Operational ? 1000 : 0;
    app_.scope_capture.capturing = true;
    app_.sidebar.od_poll_needed = false;
    app_.sidebar.od_poll_failures = 3;
    link_->clear();
    log_.clear();

    app_.handle_bus_event(node_event(4, 5, c.byte));
    EXPECT_EQ(app_.dict.nodes[0].state, c.after);
    EXPECT_EQ(link_->writes, c.sync);
    const bool changed = c.before != c.after;
    EXPECT_EQ(app_.sidebar.od_poll_needed, changed);
    EXPECT_EQ(app_.sidebar.od_poll_failures, changed ? 0u : 3u);
    EXPECT_EQ(app_.scope_capture.capturing, c.after != NodeState::Stopped) << "a stopped target freezes its capture";
    EXPECT_EQ(log_with("[EVT] NMT State node=5 data=0x").size(), 1u) << "written whatever the state byte";
  }
  EXPECT_EQ(app_.shell.status_text, "Event [NMT State] node=5 data=0x0003 · online nodes 1");
}

// A refusal and a node's heartbeat in one drain (a loaded GUI thread takes many events at once):
// the event's line replaced the refusal, which is held until the user acts.
TEST_F(BusEvents, ANodeEventDoesNotReplaceARefusalSaidInTheSameDrain) {
  connect_with_target(5);
  PdoWriteQueue q;
  q.nodes = {5};
  q.requests.push_back({{"step", 0x1800, 1, 4, 0x185}, 5});
  q.total = 1;
  q.head_sent_at = now_;
  app_.pdo_bus.write_queue = q;
  asked(5, 0x1800, 1);
  app_.conn.bus_events->push(Event::SdoResponse{response(5, 0x1800, 1, 0x06090030, kAbort)});
  app_.conn.bus_events->push(node_event(4, 7, 0x7F));  // node 7's first heartbeat
  app_.update(Message::Tick{});
  ASSERT_EQ(app_.dict.nodes.size(), 2u);
  EXPECT_EQ(app_.dict.nodes[1].state, NodeState::PreOperational) << "the event was handled";
  EXPECT_EQ(log_with("[EVT] NMT State node=7 data=0x007F").size(), 1u);
  EXPECT_TRUE(app_.shell.status_text.starts_with("PDO config write to node 5 incomplete")) << app_.shell.status_text;
  EXPECT_TRUE(app_.shell.status_held);
}

TEST_F(BusEvents, NodeListFollowsBootUpHeartbeatLossAndEmergencies) {
  connect_with_target(3);
  app_.handle_bus_event(node_event(1, 12, 0));
  app_.handle_bus_event(node_event(1, 9, 0));
  app_.handle_bus_event(node_event(1, 0, 0));
  std::vector<std::uint8_t> ids;
  for (const auto& n : app_.dict.nodes) ids.push_back(n.node_id);
  EXPECT_EQ(ids, (std::vector<std::uint8_t>{3, 9, 12})) << "sorted, node 0 ignored";
  EXPECT_EQ(app_.dict.nodes[1].name, "#9");
  EXPECT_EQ(log_with("Heartbeat found").size(), 2u);

  app_.handle_bus_event(node_event(3, 9, 0x8611));
  EXPECT_EQ(app_.dict.nodes[1].last_emcy, 0x8611);
  EXPECT_EQ(app_.shell.status_text, "Event [Emergency] node=9 data=0x8611 · online nodes 3");

  app_.sidebar.od_poll_needed = false;
  app_.handle_bus_event(node_event(2, 40, 0));
  EXPECT_TRUE(app_.sidebar.od_poll_needed) << "set even for a node that is not listed";
  EXPECT_EQ(app_.shell.status_text, "Event [Heartbeat Lost] node=40 data=0x0000 · online nodes 3");
  app_.handle_bus_event(node_event(2, 9, 0));
  EXPECT_EQ(app_.dict.nodes[1].state, NodeState::Offline);
  app_.handle_bus_event(node_event(9, 9, 1));
  EXPECT_EQ(app_.shell.status_text, "Event [Unknown] node=9 data=0x0001 · online nodes 2");
}

TEST_F(BusEvents, TpdoFeedbackFromTheMapping) {
  struct Case {
    const char* what;
    data::PdoConfig pdo;
    std::optional<std::uint32_t> feedback;
  };
  const std::array<std::uint8_t, 8> bytes{0x37, 0x06, 0x08, 0xAA, 0, 0, 0, 0};
  // Bit 25: the frame carried the mode display.
  const Case cases[] = {
      {"statusword and mode", tpdo(1, {{0x6041, 0, 16}, {0x6061, 0, 8}}), 0x03080637},
      {"statusword only", tpdo(1, {{0x6041, 0, 16}}), 0x01000637},
      {"after a byte", tpdo(1, {{0x6061, 0, 8}, {0x6041, 0, 16}}), 0x03370806},
      {"8-bit statusword", tpdo(1, {{0x6041, 0, 8}, {0x6061, 0, 8}}), std::nullopt},
      {"past byte 8", tpdo(1, {{0x6064, 0, 32}, {0x606C, 0, 32}, {0x6041, 0, 16}}), std::nullopt},
      {"no mapping", tpdo(1, {}), std::nullopt},
      {"other PDO number", tpdo(2, {{0x6041, 0, 16}}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    app_.observed.drive_feedback.clear();
    app_.dict.target = NodeTarget::known(5);
    app_.dict.pdo_configs = {c.pdo};
    app_.handle_bus_event(batch(3, {frame(0x185, bytes)}));
    if (c.feedback)
      EXPECT_EQ(app_.observed.drive_feedback, (std::map<std::uint8_t, std::uint32_t>{{5, *c.feedback}}));
    else
      EXPECT_TRUE(app_.observed.drive_feedback.empty());
  }
  EXPECT_EQ(app_.sync.tx_fifo_last, 3);
  EXPECT_EQ(app_.sync.tx_fifo_level->load(), 3);
}

// NMT Start counted the node Operational when it was sent: a reset drive's TPDOs were taken as
// its feedback before the drive had said it was Operational again.
TEST_F(BusEvents, AResetDrivesPdosCountOnceItReportsOperational) {
  connect_with_target(5, NodeState::Operational);
  app_.dict.pdo_configs = {tpdo(1, {{0x6041, 0, 16}, {0x6061, 0, 8}})};
  const auto tpdo1 = [&] { app_.handle_bus_event(batch(0, {frame(0x185, {0x37, 0x02, 0x03, 0, 0, 0, 0, 0})})); };
  app_.update(Message::SendNmt{NmtCommand::ResetNode});
  app_.handle_bus_event(node_event(1, 5, 0));     // boot-up
  app_.handle_bus_event(node_event(4, 5, 0x7F));  // heartbeat: pre-operational
  app_.update(Message::SendNmt{NmtCommand::Start});
  ASSERT_EQ(link_->calls.back(), "nmt 5 0x01");
  tpdo1();
  EXPECT_TRUE(app_.observed.drive_feedback.empty()) << "Start sent, the node not yet seen Operational";
  EXPECT_FALSE(app_.live_feedback_of(5));
  app_.handle_bus_event(node_event(4, 5, 0x05));  // heartbeat: operational
  tpdo1();
  EXPECT_EQ(app_.observed.drive_feedback, (std::map<std::uint8_t, std::uint32_t>{{5, 0x03030237}}));
}

// The block page's monitor showed "M0" as the drive's mode when its TPDO mapped no mode display,
// and after the drive reset kept its last statusword as the current one.
TEST_F(BusEvents, TheBlockMonitorShowsOnlyWhatTheDriveSent) {
  connect_with_target(5, NodeState::Operational);
  app_.scratch.set_monitor_node(5);
  const auto tpdo1 = [&] { app_.handle_bus_event(batch(0, {frame(0x185, {0x37, 0x02, 0x03, 0, 0, 0, 0, 0})})); };
  const auto line = [&] { return app_.scratch.monitor.lines.empty() ? std::string() : app_.scratch.monitor.lines.back(); };
  app_.dict.pdo_configs = {tpdo(1, {{0x6041, 0, 16}})};
  tpdo1();
  EXPECT_EQ(line(), "#5 0x0237 OP · M?") << "no mode display mapped: none shown";
  app_.dict.pdo_configs = {tpdo(1, {{0x6041, 0, 16}, {0x6061, 0, 8}})};
  tpdo1();
  EXPECT_EQ(line(), "#5 0x0237 OP · M3");
  app_.handle_bus_event(node_event(1, 5, 0));  // boot-up
  EXPECT_EQ(line(), "no live feedback") << "the statusword dates from before the reset";
}

// The drive panel took a frame without a mode display as mode 0: the live line said "NONE" and the
// mode picker marked NONE as the drive's mode, which the drive never sent. Without one in the frame
// the mode is the one the drive last sent by SDO, else unknown.
TEST_F(BusEvents, TheDrivePanelShowsOnlyAModeTheDriveSent) {
  connect_with_target(5, NodeState::Operational);
  const auto tpdo1 = [&] { app_.handle_bus_event(batch(0, {frame(0x185, {0x37, 0x02, 0x03, 0, 0, 0, 0, 0})})); };
  const auto live = [&] {
    const auto ctx = sdo::panel_context(app_);
    return sdo::live_line(ctx.statusword, ctx.mode_display).text;
  };
  app_.dict.pdo_configs = {tpdo(1, {{0x6041, 0, 16}})};
  tpdo1();
  ASSERT_TRUE(sdo::panel_context(app_).statusword);
  EXPECT_FALSE(sdo::panel_context(app_).device_mode()) << "no mode display mapped, none read";
  EXPECT_EQ(live(), "Operation enabled · ?");
  app_.request_sdo_read(5, 0x6061, 0);
  respond(5, 0x6061, 0, 9);
  tpdo1();
  EXPECT_EQ(sdo::panel_context(app_).device_mode(), data::OperationMode::from_number(9)) << "the mode the drive sent by SDO";
  EXPECT_EQ(live(), "Operation enabled · CSV");
  app_.dict.pdo_configs = {tpdo(1, {{0x6041, 0, 16}, {0x6061, 0, 8}})};
  tpdo1();
  EXPECT_EQ(sdo::panel_context(app_).device_mode(), data::OperationMode::from_number(3));
  EXPECT_EQ(live(), "Operation enabled · PV");
}

// The block "read status" reported "0x6061=0" for a drive whose frames carry no mode display, a
// mode the drive never sent; the mode it sent by SDO is reported in its place.
TEST_F(BusEvents, TheReadStatusBlockReportsOnlyAModeTheDriveSent) {
  connect_with_target(5, NodeState::Operational);
  app_.dict.pdo_configs = {tpdo(1, {{0x6041, 0, 16}})};
  const auto read_status = [&] {
    app_.handle_bus_event(batch(0, {frame(0x185, {0x37, 0x02, 0, 0, 0, 0, 0, 0})}));
    auto doc = scratch::document::from_json(R"json({"version": 2, "stacks": [{"x": 0.0, "y": 0.0, "blocks": [
      {"kind": "event_whenflagclicked", "fields": {"node": 5}}, {"kind": "sensor_read_status"}]}]})json");
    ASSERT_TRUE(doc);
    app_.scratch.editor.set_workspace(std::move(doc->workspace));
    app_.update(Message::Scratch{scratch::ScratchMessage::Run{}});
    for (int i = 0; i < 5 && app_.scratch.running(); ++i) {
      advance(20ms);
      app_.step_scratch();
    }
  };
  read_status();
  EXPECT_EQ(log_with("0x6041=0x0237").back(), "[SCRATCH] 0x6041=0x0237 Operation enabled · 0x6061=?");
  app_.request_sdo_read(5, 0x6061, 0);
  respond(5, 0x6061, 0, 3);
  read_status();
  EXPECT_EQ(log_with("0x6041=0x0237").back(), "[SCRATCH] 0x6041=0x0237 Operation enabled · 0x6061=3");
}

// While the window's thread was held the list grew without bound (131 to 176 MB at four drives
// by 1 kHz). Received frames drop their oldest batches past the bound, counted and said; the SDO
// answers and node events among them all stay, in order.
TEST_F(BusEvents, AHeldWindowBoundsTheQueuedFramesAndKeepsEveryOtherEvent) {
  serial::BusEventList list(1000);
  std::vector<RawCanFrame> ten(10, frame(0x185, {}));
  for (int i = 0; i < 500; ++i) {
    list.push(batch(0, ten));
    if (i % 100 == 0) list.push(Event::SdoResponse{response(5, 0x6041, 0, static_cast<std::uint32_t>(i))});
  }
  auto taken = list.take(false);
  std::size_t frames = 0;
  std::vector<std::uint32_t> answers;
  for (const auto& e : taken.events) {
    if (const auto* f = e.get_if<Event::CanFrames>()) frames += f->frames.size();
    if (const auto* r = e.get_if<Event::SdoResponse>()) answers.push_back(r->response.value);
  }
  EXPECT_LE(frames, 1000u);
  EXPECT_EQ(frames + taken.frames_dropped, 5000u);
  EXPECT_EQ(answers, (std::vector<std::uint32_t>{0, 100, 200, 300, 400}));
  EXPECT_EQ(list.take(false).frames_dropped, 0u) << "counted once";

  // The App says what its drain lost.
  app_.conn.bus_events = std::make_shared<serial::BusEventList>(100);
  for (int i = 0; i < 30; ++i) app_.conn.bus_events->push(batch(0, ten));
  app_.drain_bus_events(false);
  ASSERT_EQ(log_with("received frames dropped").size(), 1u);
  EXPECT_TRUE(log_with("received frames dropped")[0].starts_with("[WARN] 2")) << log_with("received frames dropped")[0];
}

// A TPDO frame shorter than its mapping was decoded with filler: the CSV log wrote "Position
// actual = 0". It is counted, said once, and its row holds the bytes without values.
TEST_F(BusEvents, AFrameShorterThanItsMappingIsCountedAndNeverDecoded) {
  connect_with_target(5, NodeState::Operational);
  data::PdoConfig p = tpdo(1, {});
  p.mappings = {{"Statusword", 0x6041, 0, data::DataType::UNSIGNED16, 16},
                {"Position actual", 0x6064, 0, data::DataType::INTEGER32, 32}};
  app_.dict.pdo_configs = {p};
  const auto csv = root_ / "tpdo.csv";
  ASSERT_TRUE(app_.tpdo_log.start(csv.string(), app_.dict.pdo_configs));
  const std::array<std::uint8_t, 8> bytes{0x37, 0x02, 0x10, 0x27, 0, 0, 0, 0};
  for (int i = 0; i < 2; ++i) app_.handle_bus_event(batch(0, {RawCanFrame(0x185, 2, bytes)}));
  EXPECT_TRUE(app_.observed.drive_feedback.empty());
  EXPECT_EQ(app_.observed.tpdo_length_dropped[5], 2u);
  EXPECT_EQ(log_with("[WARN] TPDO1 of node 5: 2 bytes for a mapping of 6, not decoded (1 so far)").size(), 1u);
  EXPECT_EQ(log_with("of node 5: 2 bytes").size(), 1u) << "said once, not per frame";

  app_.handle_bus_event(batch(0, {RawCanFrame(0x185, 6, bytes)}));
  EXPECT_EQ(app_.observed.drive_feedback, (std::map<std::uint8_t, std::uint32_t>{{5, 0x01000237}}));
  app_.tpdo_log.stop();
  std::ifstream in(csv);
  std::vector<std::string> rows;
  for (std::string l; std::getline(in, l);)
    if (!l.empty() && std::isdigit(static_cast<unsigned char>(l[0]))) rows.push_back(l);
  ASSERT_EQ(rows.size(), 3u);
  for (int i : {0, 1}) EXPECT_TRUE(rows[i].ends_with(",2,37 02 10 27 00 00 00 00,,")) << rows[i];
  EXPECT_TRUE(rows[2].ends_with(",6,37 02 10 27 00 00 00 00,567,10000")) << rows[2];
}

// Node 1's TPDO1 moved to 0x183 through the studio: its frames were taken for node 3's TPDO1 and
// decoded by node 3's mapping. A COB-ID belongs to the node that holds it.
TEST_F(BusEvents, ATpdoOnAnotherNodesDefaultCobIdIsTheHoldersOwn) {
  connect_with_target(1, NodeState::Operational);
  app_.dict.nodes.push_back({});
  app_.dict.nodes.back().node_id = 3;
  app_.dict.nodes.back().state = NodeState::Operational;
  data::PdoConfig moved = tpdo(1, {{0x6041, 0, 16}});
  moved.cob_id = 0x183;
  app_.dict.pdo_configs = {moved};
  app_.device_image(1).pdo_read(moved, app_.now());  // read from the drive
  app_.dict.pdo_defaults = {tpdo(1, {{0x6061, 0, 8}, {0x6041, 0, 16}})};  // node 3's, from the file
  app_.handle_bus_event(batch(0, {frame(0x183, {0x37, 0x02, 0x08, 0, 0, 0, 0, 0})}));
  EXPECT_EQ(app_.observed.drive_feedback, (std::map<std::uint8_t, std::uint32_t>{{1, 0x01000237}}));
  // Its old COB-ID is nobody's TPDO1 now.
  app_.observed.drive_feedback.clear();
  app_.handle_bus_event(batch(0, {frame(0x181, {0x37, 0x02, 0x08, 0, 0, 0, 0, 0})}));
  EXPECT_TRUE(app_.observed.drive_feedback.empty());
}

// An edit not written, then a boot-up: the drive went back to its dictionary's PDOs, and its frames
// were still decoded by what it held before the reset, kept aside for the edit. The edit stays a
// draft, marked; the drive's PDOs are the description's until read again.
TEST_F(BusEvents, ABootUpDecodesByTheDrivesDefaultsWhateverIsEdited) {
  connect_with_target(5, NodeState::Operational);
  data::PdoConfig set_up = tpdo(1, {{0x6041, 0, 16}, {0x6064, 0, 32}});
  set_up.cob_id = 0x185;
  set_up.comm_index = 0x1800;
  data::PdoConfig defaults = tpdo(1, {{0x6041, 0, 16}, {0x6061, 0, 8}});
  defaults.cob_id = 0x185;
  defaults.comm_index = 0x1800;
  app_.dict.pdo_configs = {set_up};
  app_.dict.pdo_defaults = {defaults};
  app_.edit_pdo_field(0, PdoField::Event, "50");
  app_.on_node_event(1, 5, 0);
  ASSERT_EQ(app_.pdo_list_of(5).size(), 1u);
  EXPECT_EQ(app_.pdo_list_of(5).front(), defaults);
  EXPECT_EQ(pdo::page_row(app_.pdo_table, app_.dict.pdo_configs, 0).event_timer_ms, 50) << "the edit is kept";
  EXPECT_TRUE(app_.pdo_table.drafts.contains(0));
}

TEST_F(BusEvents, TargetReachedEdgesAreCountedPerNode) {
  // Node 7 is not the target: its TPDOs decode with the model's default PDOs.
  app_.dict.target = NodeTarget::known(5);
  app_.dict.pdo_defaults = {tpdo(1, {{0x6041, 0, 16}})};
  auto sw = [](std::uint16_t w) { return frame(0x187, {std::uint8_t(w), std::uint8_t(w >> 8), 0, 0, 0, 0, 0, 0}); };
  app_.handle_bus_event(batch(0, {sw(0x0237), sw(0x0637), sw(0x0637), sw(0x0237), sw(0x0637)}));
  EXPECT_EQ(app_.observed.target_reached_counts.at(7), 2u);
  EXPECT_TRUE(app_.observed.target_reached_bits.at(7));
  EXPECT_EQ(app_.observed.drive_feedback.at(7), 0x01000637u);
  EXPECT_FALSE(app_.observed.target_reached_counts.contains(5));
}

TEST_F(BusEvents, StatuswordOfTheMonitoredNodeFeedsTheBlockPageMonitor) {
  app_.dict.target = NodeTarget::known(5);
  app_.dict.pdo_configs = {tpdo(1, {{0x6041, 0, 16}, {0x6061, 0, 8}})};
  app_.dict.pdo_defaults = app_.dict.pdo_configs;
  app_.scratch.set_monitor_node(1);
  const auto sw = [](std::uint16_t cob, std::uint16_t w, std::uint8_t mode) {
    return frame(cob, {std::uint8_t(w), std::uint8_t(w >> 8), mode, 0, 0, 0, 0, 0});
  };
  app_.handle_bus_event(batch(0, {sw(0x185, 0x0637, 3), sw(0x181, 0x0237, 8), sw(0x181, 0x0237, 8)}));
  EXPECT_EQ(app_.scratch.monitor.lines, std::vector<std::string>{"#1 0x0237 OP · M8"}) << "node 5 is not monitored";
  EXPECT_TRUE(app_.scratch.monitor.feedback);
}

TEST_F(BusEvents, LinkLossClosesAndErrorsReport) {
  connect_with_target(5);
  app_.handle_bus_event(Event::SerialError{"Serial read failed: EIO"});
  EXPECT_EQ(app_.shell.status_text, "Serial error: Serial read failed: EIO");
  EXPECT_EQ(log_with("[ERR] Serial I/O: Serial read failed: EIO").size(), 1u);
  EXPECT_TRUE(app_.connected()) << "only the link-lost event closes";

  app_.handle_bus_event(Event::FrameError{canopen_gateway_sdk_codec::DecodeError::crc_mismatch(0x1234, 0x4321)});
  EXPECT_EQ(app_.shell.status_text, "Gateway frame errors: 1 (last: CrcMismatch { expected: 4660, actual: 17185 })");

  app_.handle_bus_event(Event::Disconnected{});
  EXPECT_EQ(link_->calls, (std::vector<std::string>{"close"}));
  EXPECT_FALSE(app_.connected());
  EXPECT_EQ(app_.shell.status_text, "Serial port closed");
}

}  // namespace
