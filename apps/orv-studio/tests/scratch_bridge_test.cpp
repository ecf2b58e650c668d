// The block-program bridge on an App without a window: the engine-event drain, the execution of
// interpreter actions, the set-point RPDO, the stream start, the program step and the aborts.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "scratch/bridge/rpdo_plan.hpp"
#include "scratch/document/document.hpp"
#include "support/app_fixture.hpp"
#include "support/rpdo_config.hpp"

namespace {

using namespace std::chrono_literals;
using data::DataType;
using data::PdoConfig;
using graph_engine::EngineCommand;
using graph_engine::EngineEvent;
using scratch::interp::ScratchAction;
using Bytes = std::vector<std::uint8_t>;

PdoConfig control_rpdo(std::uint8_t node) {
  return rpdo(1, 0x200u + node, {{0x6040, 16, DataType::UNSIGNED16}, {0x6060, 8, DataType::INTEGER8}});
}

/// A PDO write queue that is already running (the page's Write, say).
PdoWriteQueue another_queue(std::uint8_t node) {
  PdoWriteQueue q;
  q.nodes = {node};
  q.requests.push_back({{"x", 0x1400, 1, 4, 0}, node});
  q.total = 1;
  return q;
}

class ScratchBridge : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    app_.dict.pdo_defaults = {control_rpdo(4)};  // what a node never selected uses
  }

  void run(std::vector<ScratchAction> actions) { app_.execute_scratch_actions(std::move(actions)); }
  void push(EngineEvent e) { app_.sync.engine.events()->push(std::move(e)); }

  /// The data bytes of every frame sent so far, in order; forgets them.
  std::vector<Bytes> frames() {
    std::vector<Bytes> out;
    for (const auto& f : link_->sent_frames) out.emplace_back(f.data.begin(), f.data.begin() + f.len);
    link_->sent_frames.clear();
    return out;
  }
  std::vector<std::string> sdo_calls() {
    std::vector<std::string> out;
    for (const auto& c : link_->calls)
      if (c.starts_with("sdo_") || c.starts_with("cancel")) out.push_back(c);
    return out;
  }
  /// Answers every SDO write the queue sends until it is done.
  void ack_pdo_writes() {
    for (int guard = 0; app_.pdo_bus.write_queue && guard < 64; ++guard) {
      const auto& s = app_.pdo_bus.write_queue->requests.front();
      respond(s.node, s.step.index, s.step.sub_index, s.step.value);
    }
    ASSERT_FALSE(app_.pdo_bus.write_queue);
  }
  /// A running program that knows `nodes` (the interpreter halts them when stopped).
  void running_program(std::initializer_list<std::uint8_t> nodes, std::optional<std::uint8_t> streaming = {}) {
    app_.scratch.interpreter.running = true;
    for (auto n : nodes) app_.scratch.interpreter.nodes[n].streaming = streaming == n;
  }
};

// ---- engine events -------------------------------------------------------------------------------

TEST_F(ScratchBridge, DrainAppliesEventsInOrder) {
  connect_with_target(0);
  app_.bridge.streaming_nodes = {3};
  app_.bridge.active_streams[3] = {};
  app_.bridge.stop_deadline = now_ + 1s;
  EngineEvent::TickStats stats;
  stats.cycles = 7;
  stats.hz = 1000;
  push(EngineEvent::Started{});
  push(stats);
  push(EngineEvent::Stopped{});
  app_.drain_engine_events();
  EXPECT_FALSE(app_.sync.engine_streaming);
  EXPECT_FALSE(app_.scratch.engine_flag);
  EXPECT_EQ(app_.bridge.engine_stats.cycles, 7u);
  EXPECT_EQ(app_.bridge.axis_stopped_counts[3], 1u);
  EXPECT_TRUE(app_.bridge.streaming_nodes.empty());
  EXPECT_TRUE(app_.bridge.active_streams.empty());
  EXPECT_FALSE(app_.bridge.stop_deadline);
  // Started wrote the SYNC period; Stopped stopped it again (nothing else wants it).
  EXPECT_EQ(link_->writes, (std::vector<GatewayWrite>{{0x1006, 0, 4, 1000}, {0x1006, 0, 4, 0}}));

  // Started alone leaves the stream-live flag to a program that streams.
  app_.bridge.streaming_nodes = {3};
  push(EngineEvent::Started{});
  app_.drain_engine_events();
  EXPECT_TRUE(app_.sync.engine_streaming);
  EXPECT_TRUE(app_.scratch.engine_flag);
}

// The engine's frames are logged field by field by the RPDOs the stream was handed over with: a
// Reset Node since has made the node's record the dictionary's defaults, which know no set-point
// RPDO, but the frames the engine sent before it reached the drive all the same.
TEST_F(ScratchBridge, AStreamsFramesAreLoggedByTheRpdosItWasHandedWith) {
  connect_with_target(5, data::NodeState::Operational);
  app_.dict.pdo_configs = {control_rpdo(5), rpdo(3, 0x405, {{0x607A, 32, DataType::INTEGER32}})};
  scratch::bridge::ScratchStreamJob job;
  job.node = 5;
  job.cob_id = 0x405;
  job.object = 0x607A;
  job.mode = 8;
  app_.start_scratch_motion_job(job);
  app_.dict.pdo_configs = {control_rpdo(5)};
  std::array<std::uint8_t, 8> data{0x5F, 0xCF, 0x01, 0x00};
  push(EngineEvent::FramesSent{1, 0, {}, {canopen_gateway_sdk_codec::RawCanFrame(0x405, 4, data)}});
  app_.drain_engine_events();
  const auto& sent = app_.drive_channel(5).sent();
  EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const drive::channel::Sent& s) {
    return s.path == drive::channel::Path::Stream && s.index == 0x607A && s.sub == 0 && s.value == 0x1CF5F;
  })) << "the set-point is in the node's log";
}

TEST_F(ScratchBridge, DrainCountsErrorsAndStatisticsLines) {
  for (int i = 0; i < 10; ++i) push(EngineEvent::Error{"e" + std::to_string(i)});
  for (std::uint64_t c : {2049u, 2050u, 3010u}) {
    EngineEvent::TickStats s;
    s.cycles = c;
    s.t = 1.5;
    push(s);
  }
  push(EngineEvent::FramesSent{12, 40, {}});
  push(EngineEvent::TrajectoryDone{0x105});  // the low byte names the node
  push(EngineEvent::TrajectoryDone{5});
  push(EngineEvent::AxisStopped{5});
  app_.drain_engine_events();
  EXPECT_EQ(app_.bridge.engine_errors, (std::vector<std::string>{"e2", "e3", "e4", "e5", "e6", "e7", "e8", "e9"}));
  EXPECT_EQ(log_with("[SCRATCH] tick "),
            (std::vector<std::string>{"[SCRATCH] tick t=1.500s cycles=2049 gen=0 sent=0 hz=0 wm=0 throttled=false",
                                      "[SCRATCH] tick t=1.500s cycles=3010 gen=0 sent=0 hz=0 wm=0 throttled=false"}));
  EXPECT_EQ(app_.bridge.engine_last_tx, (EngineEvent::FramesSent{12, 40, {}}));
  EXPECT_EQ(app_.bridge.traj_done_counts[5], 2u);
  EXPECT_EQ(app_.bridge.axis_stopped_counts[5], 1u);
  EXPECT_EQ(log_with("engine trajectory done"), (std::vector<std::string>{"[SCRATCH] engine trajectory done node=261 seq=1",
                                                                "[SCRATCH] engine trajectory done node=5 seq=2"}));
}

TEST_F(ScratchBridge, StartedWhileTheTunnelIsOpenWritesNoSync) {
  connect_with_target(0);
  struct IdleWorker : maint::Worker {
    void send(orv_maintain::model::Action) override {}
    std::vector<orv_maintain::model::Event> drain_events() override { return {}; }
    std::shared_ptr<const std::atomic<bool>> finished_flag() const override {
      return std::make_shared<const std::atomic<bool>>(false);
    }
  };
  app_.maint.worker = std::make_unique<IdleWorker>();  // the tunnel is open while the page holds a worker
  ASSERT_TRUE(app_.maint.tunnel_open());
  push(EngineEvent::Started{});
  app_.drain_engine_events();
  EXPECT_TRUE(app_.sync.engine_streaming);
  EXPECT_TRUE(link_->writes.empty());
}

// ---- controlword, mode and SDO actions -----------------------------------------------------------

TEST_F(ScratchBridge, HaltAndClearHaltKeepTheNodesLastControlword) {
  connect_with_target(0);
  // A node never driven starts from the word that holds the state its statusword reports (switched
  // on here, then operation enabled); the mode is 0.
  app_.observed.drive_feedback[4] = 0x0233 | 1u << 24;
  run({{4, ScratchAction::Halt{}}});
  app_.motion.forget(4);
  app_.observed.drive_feedback[4] = 0x0237 | 1u << 24;
  run({{4, ScratchAction::Halt{}}, {4, ScratchAction::ClearHalt{}}});
  EXPECT_EQ(frames(), (std::vector<Bytes>{{0x07, 0x01, 0}, {0x0F, 0x01, 0}, {0x0F, 0x00, 0}}));
  // A mode change on the enabled drive halts in the old mode first and stays halted in the new one.
  run({{4, ScratchAction::SetMode{8}}, {4, ScratchAction::Controlword{drive::Cia402Command::Shutdown}},
       {4, ScratchAction::Halt{}}});
  EXPECT_EQ(frames(), (std::vector<Bytes>{{0x0F, 0x01, 0}, {0x0F, 0x01, 8}, {0x06, 0x00, 8}, {0x06, 0x01, 8}}));
  EXPECT_EQ(log_with("(scratch halt)").size(), 3u);
}

TEST_F(ScratchBridge, SetModeOnTheTargetFollowsThePanel) {
  connect_with_target(5, data::NodeState::Operational);
  app_.dict.pdo_configs = {control_rpdo(5)};
  run({{5, ScratchAction::SetMode{5}}});
  EXPECT_EQ(app_.drive_panel.current_mode.number(), 5);
  EXPECT_EQ(app_.drive_panel.selected_mode, data::OperationMode::NONE);  // the picker lists no mode 5
  EXPECT_TRUE(app_.drive_panel.mode_picker_dirty);
  run({{5, ScratchAction::SetMode{8}}});
  EXPECT_EQ(app_.drive_panel.selected_mode, data::OperationMode::CSP);
  EXPECT_EQ(frames(), (std::vector<Bytes>{{0x00, 0x00, 5}, {0x00, 0x00, 8}}));  // the panel's last controlword
}

// A node told to leave Operational a moment ago still shows Operational until its heartbeat: a
// run's mode would go in a frame it drops. The run ends there, naming the command.
TEST_F(ScratchBridge, ARunsModeIsRefusedToANodeToldToLeaveOperational) {
  connect_with_target(5, data::NodeState::Operational);
  app_.dict.pdo_configs = {control_rpdo(5)};
  app_.update(Message::SendNmt{NmtCommand::EnterPreOp});
  ASSERT_EQ(app_.dict.nodes[0].state, data::NodeState::Operational);  // no heartbeat yet
  (void)frames();
  running_program({5});
  run({{5, ScratchAction::SetMode{8}}});
  EXPECT_TRUE(frames().empty());
  EXPECT_FALSE(app_.scratch.running());
  EXPECT_EQ(log_with("run aborted: NMT Pre-Op was sent to the node").size(), 1u);
}

TEST_F(ScratchBridge, BlockedNodeGetsNoFrameAndNothingCountsAsCommanded) {
  connect_with_target(0);
  app_.dict.nodes.push_back({});
  app_.dict.nodes.back().node_id = 4;
  app_.dict.nodes.back().state = data::NodeState::Stopped;
  run({{4, ScratchAction::ControlwordRaw{0x0007}}});
  EXPECT_TRUE(frames().empty());
  EXPECT_FALSE(app_.motion.value(4, 0x6040, 0));
}

// A halt that no RPDO can carry goes by SDO, and its line names the real cause: the node's state as
// the studio knows it (an emergency leaves it unknown until the next heartbeat), an NMT command just
// sent, no control RPDO, or a gateway that does not answer.
TEST_F(ScratchBridge, AHaltBySdoNamesWhyNoRpdoCarriesIt) {
  connect_with_target(0);
  app_.dict.nodes.push_back({});
  app_.dict.nodes.back().node_id = 4;
  struct Case {
    const char* why;
    std::function<void(App&)> set;
  };
  const auto state = [](data::NodeState s, std::uint16_t emcy = 0) {
    return [s, emcy](App& a) {
      a.dict.nodes.back().state = s;
      a.dict.nodes.back().last_emcy = emcy;
    };
  };
  const Case cases[] = {
      {"the node's NMT state is unknown since its emergency 0x8611", state(data::NodeState::Unknown, 0x8611)},
      {"the node's NMT state is not known yet", state(data::NodeState::Unknown)},
      {"the node is NMT Pre-Operational", state(data::NodeState::PreOperational)},
      {"the node is NMT Stopped", state(data::NodeState::Stopped)},
      {"the node is offline (heartbeat lost)", state(data::NodeState::Offline)},
      {"NMT Reset Comm was sent to the node", [](App& a) { a.bridge.nmt_sent[4] = NmtCommand::ResetComm; }},
      {"no enabled RPDO maps 0x6040:00 + 0x6060:00", [](App& a) { a.dict.pdo_defaults.clear(); }},
      {"the gateway does not answer", [](App& a) { a.conn.gateway_watch.silent = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    app_.dict.nodes.back().state = data::NodeState::Operational;
    app_.dict.nodes.back().last_emcy = 0;
    app_.bridge.nmt_sent.clear();
    app_.dict.pdo_defaults = {control_rpdo(4)};
    app_.conn.gateway_watch.silent = false;
    app_.bridge.sdo_halts.clear();
    app_.note_command(4, 0x6040, 0, 0x000F);  // the enable bits the halt keeps are known
    c.set(app_);
    run({{4, ScratchAction::Halt{}}});
    EXPECT_TRUE(frames().empty());
    EXPECT_EQ(log_with(fmt::format("node 4 (halt by SDO: {})", c.why)).size(), 1u);
  }
  // Operational with its RPDO: the halt is a frame.
  app_.dict.nodes.back().state = data::NodeState::Operational;
  app_.bridge.nmt_sent.clear();
  app_.dict.pdo_defaults = {control_rpdo(4)};
  app_.conn.gateway_watch.silent = false;
  run({{4, ScratchAction::Halt{}}});
  EXPECT_EQ(frames().size(), 1u);
}

// Nothing told the studio which enable bits the drive holds (a port switched to, a gateway silent
// since): its state is read before the halt, which keeps them. A bare 0x0100 would switch a ready or
// switched-on drive off.
TEST_F(ScratchBridge, AHaltBySdoOfADriveInAnUnknownStateReadsItsStateFirst) {
  connect_with_target(0);
  app_.dict.nodes.push_back({});
  app_.dict.nodes.back().node_id = 4;
  app_.dict.nodes.back().state = data::NodeState::PreOperational;
  const struct {
    std::uint16_t statusword;
    std::uint8_t status;
    std::uint32_t written;
  } cases[] = {
      {0x0231, kOk, 0x0106},     // ready to switch on
      {0x0233, kOk, 0x0107},     // switched on
      {0x0237, kOk, 0x010F},     // operation enabled
      {0x0250, kOk, 0x0100},     // switch on disabled
      {0, kAbort, 0x0100},       // a state it cannot read: the bare halt bit still stops it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("0x{:04X}", c.statusword));
    app_.bridge.sdo_halts.clear();
    app_.motion.forget(4);
    link_->calls.clear();
    run({{4, ScratchAction::Halt{}}});
    EXPECT_EQ(sdo_calls(), (std::vector<std::string>{"sdo_read 4 0x6041:00"}));
    link_->calls.clear();
    respond(4, 0x6041, 0, c.statusword, c.status);
    EXPECT_EQ(sdo_calls(), (std::vector<std::string>{fmt::format("sdo_write 4 0x6040:00 = 0x{:08X} (2B)", c.written)}));
    EXPECT_EQ(log_with(fmt::format("0x6040:00 <- 0x{:04X} node 4 (halt by SDO: the node is NMT Pre-Operational)", c.written)).size(), 1u);
    respond(4, 0x6040, 0, c.written);
    EXPECT_FALSE(app_.bridge.sdo_halts.contains(4));
    log_.clear();
  }
}

// A read of 0x6040 answered while a halt by SDO waits is the drive's word, not the halt's
// acknowledgement: a halt lost to a silent gateway was taken as delivered by the reconnect's read.
TEST_F(ScratchBridge, AReadOf6040IsNoAcknowledgementOfAHaltBySdo) {
  connect_with_target(0);
  app_.dict.nodes.push_back({});
  app_.dict.nodes.back().node_id = 4;
  app_.dict.nodes.back().state = data::NodeState::PreOperational;
  app_.note_command(4, 0x6040, 0, 0x000F);
  // Sent before the halt (a reconnect's read): the gateway answers it first.
  ASSERT_TRUE(app_.request_sdo_read(4, 0x6040, 0));
  run({{4, ScratchAction::Halt{}}});
  ASSERT_EQ(sdo_calls(), (std::vector<std::string>{"sdo_read 4 0x6040:00", "sdo_write 4 0x6040:00 = 0x0000010F (2B)"}));
  respond(4, 0x6040, 0, 0x000F);
  EXPECT_TRUE(app_.bridge.sdo_halts.contains(4)) << "still awaited";
  EXPECT_TRUE(log_with("halt written by SDO").empty());
  EXPECT_EQ(app_.drive_channel(4).door_in_flight(), 1u) << "the read's answer: the halt's write is still out";
  respond(4, 0x6040, 0, 0x010F);
  EXPECT_FALSE(app_.bridge.sdo_halts.contains(4));
  EXPECT_EQ(log_with("halt written by SDO").size(), 1u);
}

// NMT Stop on a driven node while the gateway is silent: its halt by SDO is lost in the silence.
// Once the gateway answers, the halt goes again before the Stop (a Stopped node answers no SDO),
// from the state the drive holds then, read first: a drive that faulted meanwhile is not asked
// for operation enabled again. The Stop follows the halt's answer, or its second loss.
TEST_F(ScratchBridge, AnNmtBehindAHaltLostInASilenceWaitsForTheHaltSentAgain) {
  struct Case {
    const char* name;
    std::uint16_t statusword;  // the drive's once the gateway answers
    std::uint16_t halt;        // the word sent again
    bool answered;
  };
  const Case cases[] = {
      {"still enabled, the halt sent again is answered", 0x0237, 0x010F, true},
      {"still enabled, lost again", 0x0237, 0x010F, false},
      {"faulted meanwhile", 0x0218, 0x0100, true},
      {"switched on meanwhile", 0x0233, 0x0107, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connect_with_target(5, data::NodeState::Operational);
    app_.dict.pdo_defaults = {control_rpdo(5)};
    app_.bridge = {};
    app_.note_command(5, 0x6040, 0, 0x000F);
    app_.conn.gateway_watch.silent = true;
    link_->clear();
    app_.update(Message::SendNmt{NmtCommand::Stop});
    ASSERT_TRUE(app_.bridge.sdo_halts.contains(5));
    app_.conn.gateway_watch.silent = false;
    advance(3100ms);
    link_->clear();
    app_.retry_scratch_sdo_halts();
    app_.resend_pending_halts();
    EXPECT_EQ(sdo_calls(), (std::vector<std::string>{"sdo_read 5 0x6041:00"}));
    respond(5, 0x6041, 0, c.statusword);
    EXPECT_EQ(sdo_calls(), (std::vector<std::string>{"sdo_read 5 0x6041:00",
                                                     fmt::format("sdo_write 5 0x6040:00 = 0x{:08X} (2B)", c.halt)}));
    EXPECT_FALSE(std::ranges::count(link_->calls, "nmt 5 0x02")) << "the Stop waits for the halt";
    if (c.answered) {
      respond(5, 0x6040, 0, c.halt);
    } else {
      advance(3100ms);
      app_.retry_scratch_sdo_halts();
    }
    EXPECT_EQ(std::ranges::count(link_->calls, "nmt 5 0x02"), 1);
    EXPECT_EQ(app_.bridge.pending_halts.empty(), c.answered);
  }
}

TEST_F(ScratchBridge, SdoReadPreemptsThePollAndStillSends) {
  connect_with_target(5, data::NodeState::Operational);
  app_.sdo_book.auto_poll_read = PendingSdoRead{0x6041, 5, 0, now_};
  read_asked(5, 0x6041, 0);
  run({{5, ScratchAction::SdoRead{0x6062, 0}}});
  EXPECT_EQ(sdo_calls(), (std::vector<std::string>{"cancel 0", "sdo_read 5 0x6062:00"}));
  EXPECT_FALSE(app_.sdo_book.auto_poll_read);
  EXPECT_FALSE(in_flight(5, 0x6041, 0)) << "given up";
  EXPECT_TRUE(app_.sidebar.od_poll_needed);
  EXPECT_EQ(app_.sdo_book.scratch_read, (PendingSdoRead{0x6062, 5, 0, now_}));
  EXPECT_EQ(log_with("[SEND] SCRATCH R"), (std::vector<std::string>{"[SEND] SCRATCH R 0x6062:00 node 5"}));

  // A stopped node gets no read; the slot waits for its time-out.
  link_->clear();
  app_.dict.nodes[0].state = data::NodeState::Stopped;
  run({{5, ScratchAction::SdoRead{0x6064, 0}}});
  EXPECT_TRUE(sdo_calls().empty());
  EXPECT_EQ(app_.sdo_book.scratch_read->index, 0x6064);
}

TEST_F(ScratchBridge, ReportReplacesTheLineAndLogs) {
  run({{7, ScratchAction::Report{"one"}}, {9, ScratchAction::Report{"two"}}});
  EXPECT_EQ(app_.scratch.monitor.report_text, "two");
  EXPECT_EQ(log_with("[SCRATCH] "), (std::vector<std::string>{"[SCRATCH] one", "[SCRATCH] two"}));
}

// ---- set-point RPDO ------------------------------------------------------------------------------

class ScratchSetpoints : public ScratchBridge {
 protected:
  void SetUp() override {
    ScratchBridge::SetUp();
    connect_with_target(5, data::NodeState::Operational);
  }
  scratch::interp::SetpointOutcome outcome(std::uint8_t node) {
    auto it = app_.scratch.setpoints.find(node);
    return it == app_.scratch.setpoints.end() ? scratch::interp::SetpointOutcome::Absent : it->second.outcome;
  }
};

TEST_F(ScratchSetpoints, TransmissionType1IsRewrittenOnceThenTheFrameGoes) {
  app_.dict.pdo_configs = {control_rpdo(5), rpdo(3, 0x405, {{0x607A, 32, DataType::INTEGER32}}, true, 1)};
  run({{5, ScratchAction::SetTarget{0x607A, 1000.00004, false}}});
  // A valid PDO refuses a new transmission type: the sequence disables it first.
  EXPECT_EQ(sdo_calls(), (std::vector<std::string>{"sdo_write 5 0x1402:01 = 0x80000405 (4B)"}));
  // The list is the drive's: it takes the new type once the drive acknowledged the writes.
  EXPECT_EQ(app_.dict.pdo_configs[1].transmission_type, 1);
  EXPECT_EQ(app_.shell.status_text, tr("status.scratch_setpoint_configuring"));
  EXPECT_TRUE(frames().empty());
  ack_pdo_writes();
  EXPECT_EQ(app_.dict.pdo_configs[1].transmission_type, 255);
  EXPECT_EQ(frames(), (std::vector<Bytes>{{0xE8, 0x03, 0, 0}}));
  EXPECT_EQ(log_with("[SEND] RPDO 0x405"),
            (std::vector<std::string>{"[SEND] RPDO 0x405 <- 0x607A:00 = 1000 node 5 (DLC 4)"}));
  EXPECT_EQ(outcome(5), scratch::interp::SetpointOutcome::Ok);
  // Configured once: the next set-point is a single frame.
  link_->clear();
  run({{5, ScratchAction::SetTarget{0x607A, 0.5, false}}});
  EXPECT_TRUE(sdo_calls().empty());
  EXPECT_EQ(frames(), (std::vector<Bytes>{{0, 0, 0, 0}}));
  EXPECT_EQ(log_with("= 0.5 node").size(), 1u);
}

TEST_F(ScratchSetpoints, ASecondValueWhileConfiguringReplacesTheFirst) {
  app_.dict.pdo_configs = {control_rpdo(5), rpdo(4, 0x505, {}, false)};
  run({{5, ScratchAction::SetTarget{0x60C1, 10, true}}});
  EXPECT_TRUE(app_.pdo_bus.write_queue);
  // The record being rewritten is no set-point RPDO yet: the second value waits for its end.
  run({{5, ScratchAction::SetTarget{0x60C1, 20, true}}});
  EXPECT_EQ(outcome(5), scratch::interp::SetpointOutcome::Absent);
  ack_pdo_writes();
  // The interpolation record maps sub-index 1.
  EXPECT_EQ(app_.dict.pdo_configs[1].mappings, (std::vector<data::PdoMappingEntry>{
                                              {"0x60C1:01", 0x60C1, 1, DataType::UNSIGNED32, 32}}));
  EXPECT_EQ(frames(), (std::vector<Bytes>{{20, 0, 0, 0}}));  // the newest value only
  EXPECT_EQ(outcome(5), scratch::interp::SetpointOutcome::Ok);

  // A set-point of another object meanwhile is planned once the first configuration ends.
  app_.scratch.setpoints.clear();
  app_.dict.pdo_configs = {control_rpdo(5), rpdo(4, 0x505, {}, false)};
  run({{5, ScratchAction::SetTarget{0x607A, 1000, false}}});
  ASSERT_TRUE(app_.pdo_bus.write_queue);
  run({{5, ScratchAction::SetTarget{0x60FF, 300, false}}});
  ack_pdo_writes();  // the first configuration, then the second's
  EXPECT_EQ(frames(), (std::vector<Bytes>{{0x2C, 0x01, 0, 0}}));
  EXPECT_EQ(outcome(5), scratch::interp::SetpointOutcome::Ok);
}

TEST_F(ScratchSetpoints, ABusyQueueRetriesOnTheNextTick) {
  app_.dict.pdo_configs = {control_rpdo(5), rpdo(4, 0x505, {}, false)};
  app_.pdo_bus.write_queue = another_queue(5);
  run({{5, ScratchAction::SetTarget{0x607A, 1, false}}});
  EXPECT_TRUE(app_.dict.pdo_configs[1].mappings.empty());  // nothing recorded while refused
  EXPECT_EQ(outcome(5), scratch::interp::SetpointOutcome::Absent);
  app_.pdo_bus.write_queue.reset();
  app_.retry_scratch_setpoints();
  EXPECT_TRUE(app_.pdo_bus.write_queue);
  EXPECT_TRUE(app_.bridge.setpoints.at(5).config_queued);
  EXPECT_EQ(app_.bridge.setpoints.at(5).rpdo_index, 1u);
}

TEST_F(ScratchSetpoints, FailuresBecomeNotSentOutcomes) {
  // No usable RPDO: the control RPDO is never taken.
  app_.dict.pdo_configs = {control_rpdo(5)};
  run({{5, ScratchAction::SetTarget{0x607A, 1, false}}});
  EXPECT_EQ(outcome(5), scratch::interp::SetpointOutcome::Failed);
  EXPECT_EQ(log_with(tr("scratch.report.set_target_no_rpdo")).size(), 1u);
  // Failed configuration writes.
  app_.scratch.setpoints.clear();
  app_.dict.pdo_configs.push_back(rpdo(4, 0x505, {}, false));
  run({{5, ScratchAction::SetTarget{0x607A, 1, false}}});
  const auto s = app_.pdo_bus.write_queue->requests.front();
  respond(5, s.step.index, s.step.sub_index, 0x06090011, kAbort);
  ack_pdo_writes();
  EXPECT_EQ(outcome(5), scratch::interp::SetpointOutcome::Failed);
  EXPECT_TRUE(frames().empty());
  // The list stays the drive's, and the outcome names what the drive refused.
  EXPECT_TRUE(app_.dict.pdo_configs[1].mappings.empty());
  EXPECT_NE(app_.scratch.setpoints.at(5).why.find(fmt::format("0x{:04X}", s.step.index)), std::string::npos)
      << app_.scratch.setpoints.at(5).why;
  // Not connected: nothing is tried.
  app_.scratch.setpoints.clear();
  app_.conn.port = PortState::disconnected();
  run({{5, ScratchAction::SetTarget{0x607A, 1, false}}});
  EXPECT_EQ(outcome(5), scratch::interp::SetpointOutcome::Failed);
  EXPECT_TRUE(app_.bridge.setpoints.empty());
}

// ---- stream start --------------------------------------------------------------------------------

TEST_F(ScratchBridge, AReadyStreamStartsWithoutWritesAndFallsBackToTheDictionary) {
  connect_with_target(3, data::NodeState::Operational);
  app_.dict.pdo_configs = {control_rpdo(3), rpdo(2, 0x303, {{0x607A, 32, DataType::INTEGER32},
                                                       {0x60B1, 32, DataType::INTEGER32}}, true, 1)};
  app_.dict.od_entries = {row(0x6081, 0, DataType::UNSIGNED32, data::AccessType::Rw, "20000"),
                     row(0x60B1, 0, DataType::INTEGER32)};
  app_.sync.period_us = 2000;
  run({{3, ScratchAction::StartStream{8, 0x607A, 150000, 50000,
                                      scratch::interp::MotionProfile::PointToPoint{0, 100000, 0}}}});
  EXPECT_TRUE(sdo_calls().empty());
  EXPECT_EQ(log_with("PTP"), (std::vector<std::string>{
                                 "[SCRATCH] PTP parameters not set, falling back to the device OD: vmax=20000 amax=100000 dmax=500000"}));
  const auto cmds = engine_commands();
  ASSERT_EQ(cmds.size(), 5u);
  const auto* install = cmds[0].get_if<EngineCommand::InstallAxis>();
  ASSERT_TRUE(install);
  EXPECT_EQ(install->params.vmax, 20000);
  EXPECT_EQ(install->params.dmax, 500000);
  EXPECT_EQ(install->outputs[0].params.cob_id, 0x303u);
  EXPECT_EQ(install->outputs[1].params.byte_offset, 4);
  EXPECT_EQ(cmds[1], EngineCommand(EngineCommand::SetSyncPeriodUs{2000}));
  EXPECT_EQ(cmds[2], EngineCommand(EngineCommand::SetTxIntervalMs{10}));
  EXPECT_EQ(cmds[3], EngineCommand(EngineCommand::Start{}));
  EXPECT_EQ(cmds[4], EngineCommand(EngineCommand::SetAxisTarget{150000, 50000, 3, true}));
  EXPECT_EQ(app_.bridge.streaming_nodes, (std::set<std::uint8_t>{3}));
  EXPECT_EQ(app_.bridge.active_streams.at(3).rpdo_index, 1u);
  EXPECT_EQ(log_with("streaming started"), (std::vector<std::string>{
                                    "[SCRATCH] axis 3 streaming started: RPDO2 0x303 0x607A=50000 mode=8 ff=0x60B1"}));
  EXPECT_FALSE(app_.scratch.engine_flag);  // set when the engine reports Started
}

TEST_F(ScratchBridge, AStreamRpdoIsConfiguredFirstThenTheJobStarts) {
  connect_with_target(3, data::NodeState::Operational);
  app_.dict.pdo_configs = {control_rpdo(3), rpdo(3, 0x403, {}, false)};
  app_.dict.od_entries = {row(0x60B2, 0, DataType::INTEGER16, data::AccessType::Rw, "0", "Torque offset")};
  app_.sync.engine_streaming = true;  // a running engine: no Start, the flag at once
  running_program({3});
  run({{3, ScratchAction::StartStream{10, 0x6071, 0, 300, std::nullopt}}});
  // The list is the drive's until it acknowledged every write.
  EXPECT_TRUE(app_.dict.pdo_configs[1].mappings.empty());
  EXPECT_EQ(log_with("configuring streaming RPDO"), (std::vector<std::string>{
                                          "[SCRATCH] configuring streaming RPDO 3 0x403 ← 0x6071+0x60B2 node 3"}));
  EXPECT_TRUE(engine_commands().empty());
  EXPECT_TRUE(app_.bridge.streaming_nodes.contains(3));
  ack_pdo_writes();
  EXPECT_EQ(app_.dict.pdo_configs[1].mappings,
            (std::vector<data::PdoMappingEntry>{{"0x6071:00", 0x6071, 0, DataType::UNSIGNED16, 16},
                                                {"Torque offset", 0x60B2, 0, DataType::INTEGER16, 16}}));
  EXPECT_EQ(app_.dict.pdo_configs[1].transmission_type, 1);
  const auto cmds = engine_commands();
  ASSERT_EQ(cmds.size(), 4u);
  EXPECT_FALSE(cmds[0].get_if<EngineCommand::InstallAxis>()->outputs[1].connect);  // the torque offset stays 0
  EXPECT_TRUE(app_.scratch.engine_flag);
  EXPECT_TRUE(app_.bridge.pending_streams.empty());

  // A dictionary without the offset: the stream RPDO carries the target alone.
  app_.dict.pdo_configs = {control_rpdo(3), rpdo(3, 0x403, {}, false)};
  app_.dict.od_entries.clear();
  app_.bridge.active_streams.clear();
  run({{3, ScratchAction::StartStream{10, 0x6071, 0, 300, std::nullopt}}});
  ack_pdo_writes();
  EXPECT_EQ(app_.dict.pdo_configs[1].mappings,
            (std::vector<data::PdoMappingEntry>{{"0x6071:00", 0x6071, 0, DataType::UNSIGNED16, 16}}));
  const auto alone = engine_commands();
  ASSERT_FALSE(alone.empty());
  EXPECT_EQ(alone[0].get_if<EngineCommand::InstallAxis>()->outputs.size(), 1u);
}

// Both drives of a program start their streams in one step: the second drive's RPDO writes follow
// the first's instead of finding the queue busy and aborting the run.
TEST_F(ScratchBridge, TwoStreamsStartedInOneStepConfigureTheirRpdosInTurn) {
  connect_with_target(3, data::NodeState::Operational);
  app_.dict.pdo_configs = {control_rpdo(3), rpdo(3, 0x403, {}, false)};
  app_.dict.pdo_defaults = {control_rpdo(4), rpdo(3, 0x404, {}, false)};
  running_program({3, 4});
  run({{3, ScratchAction::StartStream{9, 0x60FF, 0, 2000, std::nullopt}},
       {4, ScratchAction::StartStream{9, 0x60FF, 0, 3000, std::nullopt}}});
  ASSERT_TRUE(app_.scratch.running());
  ASSERT_TRUE(app_.pdo_bus.write_queue);
  EXPECT_EQ(app_.pdo_bus.write_queue->nodes, (std::vector<std::uint8_t>{3}));
  // Until its writes go, node 4's list says what its drive holds.
  EXPECT_TRUE(app_.pdo_list_of(4)[1].mappings.empty());
  app_.retry_stream_rpdos();  // the queue is still node 3's
  EXPECT_EQ(app_.pdo_bus.write_queue->nodes, (std::vector<std::uint8_t>{3}));
  ack_pdo_writes();
  app_.retry_stream_rpdos();
  ASSERT_TRUE(app_.pdo_bus.write_queue);
  EXPECT_EQ(app_.pdo_bus.write_queue->nodes, (std::vector<std::uint8_t>{4}));
  EXPECT_TRUE(app_.pdo_list_of(4)[1].mappings.empty());
  ack_pdo_writes();
  EXPECT_EQ(app_.pdo_list_of(4)[1].mappings,
            (std::vector<data::PdoMappingEntry>{{"0x60FF:00", 0x60FF, 0, DataType::UNSIGNED32, 32}}));
  std::vector<std::uint32_t> cob_ids;
  for (const auto& c : engine_commands())
    if (const auto* install = c.get_if<EngineCommand::InstallAxis>())
      cob_ids.push_back(install->outputs[0].params.cob_id.value_or(0));
  EXPECT_EQ(cob_ids, (std::vector<std::uint32_t>{0x403, 0x404}));
  EXPECT_EQ(app_.bridge.active_streams.size(), 2u);
  EXPECT_TRUE(app_.bridge.pending_streams.empty());
  EXPECT_TRUE(app_.scratch.running());
}

// A run that ends while a stream's RPDO is written has halted its drives: neither that stream nor
// the one waiting behind it starts afterwards (a started one would lift the halt).
TEST_F(ScratchBridge, ARunEndedWhileItsStreamRpdosAreWrittenStartsNoStream) {
  struct Case {
    const char* what;
    std::function<void()> end;
  };
  const Case cases[] = {
      {"the user's Stop", [&] { app_.update(Message::Scratch{scratch::ScratchMessage::Stop{}}); }},
      {"a failed wait", [&] { run(app_.scratch.interpreter.abort("stream timeout", std::nullopt, 3)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    connect_with_target(3, data::NodeState::Operational);
    app_.dict.pdo_configs = {control_rpdo(3), rpdo(3, 0x403, {}, false)};
    app_.dict.pdo_defaults = {control_rpdo(4), rpdo(3, 0x404, {}, false)};
    app_.dict.parked_states.clear();
    running_program({3, 4});
    run({{3, ScratchAction::StartStream{9, 0x60FF, 0, 2000, std::nullopt}},
         {4, ScratchAction::StartStream{9, 0x60FF, 0, 3000, std::nullopt}}});
    ASSERT_TRUE(app_.pdo_bus.write_queue);
    c.end();
    ASSERT_FALSE(app_.scratch.running());
    ack_pdo_writes();
    app_.retry_stream_rpdos();
    EXPECT_FALSE(app_.pdo_bus.write_queue) << "node 4's writes were dropped";
    for (const auto& cmd : engine_commands()) EXPECT_FALSE(cmd.get_if<EngineCommand::InstallAxis>());
    EXPECT_TRUE(log_with("streaming started").empty());
    EXPECT_TRUE(app_.bridge.pending_streams.empty());
    EXPECT_TRUE(app_.bridge.streaming_nodes.empty());
    EXPECT_TRUE(app_.bridge.active_streams.empty());
  }
}

TEST_F(ScratchBridge, ABusyQueueAbortsTheRunAndOnlyReportsFollow) {
  connect_with_target(3, data::NodeState::Operational);
  app_.dict.pdo_configs = {control_rpdo(3), rpdo(3, 0x403, {}, false)};
  app_.dict.pdo_defaults = {control_rpdo(2)};
  app_.pdo_bus.write_queue = another_queue(3);
  app_.sync.engine_streaming = true;
  app_.observed.drive_feedback[3] = 0x0237 | 1u << 24;  // the target reports operation enabled; node 2 nothing
  running_program({2, 3});
  run({{3, ScratchAction::StartStream{8, 0x607A, 0, 1, std::nullopt}},
       {2, ScratchAction::ClearHalt{}},
       {2, ScratchAction::Report{"after"}}});
  EXPECT_FALSE(app_.scratch.running());
  EXPECT_EQ(engine_commands(), (std::vector<EngineCommand>{EngineCommand::RemoveAxis{3}}));
  // Both nodes halted (each from its drive's state: enabled, unknown); the clear-halt is dropped.
  EXPECT_EQ(frames(), (std::vector<Bytes>{{0x00, 0x01, 0}, {0x0F, 0x01, 0}}));
  const auto lines = log_with("[SCRATCH] ");
  ASSERT_GE(lines.size(), 2u);
  // The rest of the aborted step (its report included) is dropped: the run's end is the last line.
  EXPECT_EQ(lines.back(), fmt::format("[SCRATCH] {}: {}", tr("scratch.report.aborted"), tr("scratch.report.stream_busy")));
  EXPECT_TRUE(app_.bridge.streaming_nodes.empty());
  EXPECT_TRUE(app_.bridge.pending_streams.empty());
}

TEST_F(ScratchBridge, ASmoothStopWaitsForTheAxisThenIsForced) {
  connect_with_target(0);
  const auto stops = [this] {
    auto c = engine_commands();
    std::erase_if(c, [](const EngineCommand& e) {
      return !e.get_if<EngineCommand::Stop>() && !e.get_if<EngineCommand::StopAxis>();
    });
    return c;
  };
  app_.sync.engine_streaming = true;
  app_.bridge.streaming_nodes = {3};
  app_.bridge.active_streams[3] = {};
  run({{3, ScratchAction::StopStream{true}}});
  EXPECT_EQ(stops(), (std::vector<EngineCommand>{EngineCommand::StopAxis{true, 3}}));
  EXPECT_EQ(app_.shell.status_text, tr("status.scratch_smooth_stop"));
  EXPECT_TRUE(app_.bridge.streaming_nodes.contains(3));
  advance(1900ms);
  app_.update(Message::Tick{});
  EXPECT_TRUE(stops().empty());
  advance(200ms);
  app_.update(Message::Tick{});
  EXPECT_EQ(stops(), (std::vector<EngineCommand>{EngineCommand::Stop{false}}));
  EXPECT_EQ(log_with("smooth stop timed out").size(), 1u);

  // The axis reported in time: no forced stop.
  run({{3, ScratchAction::StopStream{true}}});
  push(EngineEvent::AxisStopped{3});
  app_.update(Message::EngineTick{});
  EXPECT_FALSE(app_.bridge.streaming_nodes.contains(3));
  advance(3s);
  app_.update(Message::Tick{});
  EXPECT_EQ(stops(), (std::vector<EngineCommand>{EngineCommand::StopAxis{true, 3}}));
}

TEST_F(ScratchBridge, UpdateStreamMovesOnlyAPointToPointStream) {
  app_.bridge.active_streams[3] = {};
  app_.bridge.active_streams[4].profile = scratch::interp::MotionProfile::Waveform{};
  run({{3, ScratchAction::UpdateStream{77}}, {4, ScratchAction::UpdateStream{88}}, {5, ScratchAction::UpdateStream{9}}});
  EXPECT_EQ(engine_commands(), (std::vector<EngineCommand>{EngineCommand::MoveTo{3, 77}}));
}

// ---- program step, aborts and page glue ----------------------------------------------------------

// An enable whose words cannot reach the drive ends the run naming the drive and why, not with a
// bare "Enable timeout".
TEST_F(ScratchBridge, AnEnableThatTimesOutNamesTheDriveAndWhyItsWordsDoNotGo) {
  connect_with_target(1, data::NodeState::Operational);
  app_.dict.pdo_configs = {rpdo(1, 0x201, {{0x6040, 16, DataType::UNSIGNED16}, {0x60FF, 32, DataType::INTEGER32}})};
  auto doc = scratch::document::from_json(
      R"([2, [[0, 0, [["event_whenflagclicked", {"node": 1}], ["motor_enable"], ["control_wait", {"secs": 60}]]]]])");
  ASSERT_TRUE(doc) << doc.error();
  app_.scratch.editor.set_workspace(std::move(doc->workspace));
  app_.update(Message::Scratch{scratch::ScratchMessage::Run{}});
  ASSERT_TRUE(app_.scratch.running());
  for (int i = 0; i < 60 && app_.scratch.running(); ++i) {
    advance(100ms);
    app_.update(Message::ScratchRunTick{});
  }
  EXPECT_FALSE(app_.scratch.running());
  EXPECT_EQ(app_.scratch.monitor.report_text,
            "Run aborted: Enable timeout: drive 1: no enabled RPDO maps 0x6040:00 + 0x6060:00");
}

TEST_F(ScratchBridge, StepHandsEachSdoOutcomeToOneStep) {
  connect_with_target(0);
  running_program({1});
  app_.bridge.run_started = now_;
  app_.scratch.last_read = scratch::SdoReadResult{1, 2, 0};
  app_.scratch.setpoints[9] = {0x607A, scratch::interp::SetpointOutcome::Ok};
  advance(25ms);
  app_.step_scratch();
  EXPECT_FALSE(app_.scratch.last_read);
  EXPECT_TRUE(app_.scratch.setpoints.empty());
}

// The performance line's block-step figures count every step of a running program, and only those.
TEST_F(ScratchBridge, EachProgramStepIsMeasuredForThePerformanceLine) {
  connect_with_target(0);
  running_program({1});
  app_.step_scratch();
  EXPECT_EQ(app_.shell.perf.block_step_count, 1u);
  app_.scratch.interpreter.running = false;
  advance(10ms);
  app_.step_scratch();
  EXPECT_EQ(app_.shell.perf.block_step_count, 1u) << "no program runs";
}

TEST_F(ScratchBridge, TabSwitchAbortsAStreamingProgram) {
  connect_with_target(0);
  app_.sync.engine_streaming = true;
  app_.bridge.streaming_nodes = {3};
  app_.bridge.active_streams[3] = {};
  app_.bridge.run_started = now_;
  app_.dict.pdo_defaults = {control_rpdo(3)};
  app_.observed.drive_feedback[3] = 0x0237 | 1u << 24;
  running_program({3}, 3);
  app_.update(Message::SelectPage{MainTab::Maint});
  EXPECT_FALSE(app_.scratch.running());
  EXPECT_EQ(log_with("run aborted"), (std::vector<std::string>{"[SCRATCH] run aborted: tab switched"}));
  EXPECT_EQ(frames(), (std::vector<Bytes>{{0x0F, 0x01, 0}}));
  const auto cmds = engine_commands();
  const auto axis = std::find(cmds.begin(), cmds.end(), EngineCommand(EngineCommand::StopAxis{false, 3}));
  const auto stop = std::find(cmds.begin(), cmds.end(), EngineCommand(EngineCommand::Stop{false}));
  ASSERT_NE(axis, cmds.end());
  ASSERT_NE(stop, cmds.end());
  EXPECT_LT(axis, stop);
  EXPECT_FALSE(app_.bridge.run_started);
  // The dispatch's tab line comes after; called alone the abort shows its reason.
  running_program({3});
  app_.abort_scratch_run("EDS 重载");
  EXPECT_EQ(app_.shell.status_text, tr("scratch.status.aborted") + ": EDS 重载 · " +
                                  tr("scratch.report.halt_rpdo", {{"node", "3"}, {"cw", "010F"}}));
}

TEST_F(ScratchBridge, AnAbortedSdoQueueAbortsTheProgram) {
  connect_with_target(0);
  running_program({4});
  app_.sdo_book.scratch_read = PendingSdoRead{0x6062, 4, 0, now_};
  app_.abort_sdo_queue();
  EXPECT_FALSE(app_.scratch.running());
  EXPECT_FALSE(app_.sdo_book.scratch_read);
  EXPECT_EQ(log_with("run aborted"), (std::vector<std::string>{"[SCRATCH] run aborted: SDO queue stopped"}));
}

// A program cut by a lost link was named on the status line only for an instant, with a reason
// in the other language, before "Serial port closed" replaced it.
TEST_F(ScratchBridge, ALostLinkNamesTheProgramItCut) {
  connect_with_target(4);
  running_program({4});
  app_.handle_bus_event(Event::Disconnected{});
  EXPECT_FALSE(app_.scratch.running());
  EXPECT_EQ(app_.shell.status_text, "Serial port closed — interrupted: block program");
  EXPECT_EQ(log_with("run aborted"), (std::vector<std::string>{"[SCRATCH] run aborted: Serial port closed"}));
}

TEST_F(ScratchBridge, AnAbortWithoutAProgramClearsQuietly) {
  app_.bridge.setpoints[4] = {std::nullopt, 1, 0x607A, false, 0};
  app_.bridge.streaming_nodes = {4};
  app_.abort_scratch_run("串口已断开");
  EXPECT_TRUE(app_.bridge.setpoints.empty());
  EXPECT_EQ(app_.scratch.setpoints.at(4).outcome, scratch::interp::SetpointOutcome::Failed);
  EXPECT_TRUE(app_.bridge.streaming_nodes.empty());
  EXPECT_TRUE(log_with("run aborted").empty());
}

TEST_F(ScratchBridge, RunDropsTheLastRunsSetpointsWithoutOutcomes) {
  connect_with_target(1, data::NodeState::Operational);
  app_.bridge.setpoints[1] = {std::nullopt, 1, 0x607A, false, 0};
  app_.bridge.pending_streams[1] = {};
  app_.update(Message::Scratch{scratch::ScratchMessage::Run{}});
  ASSERT_TRUE(app_.scratch.running());
  EXPECT_TRUE(app_.bridge.setpoints.empty());
  EXPECT_TRUE(app_.bridge.pending_streams.empty());
  EXPECT_FALSE(app_.scratch.setpoints.contains(1));
  EXPECT_EQ(app_.bridge.run_started, now_);
}

// A Run takes over the drives its program binds, and only those: a halt owed to another drive of
// the port (pending, or by SDO and unanswered) stays, since that drive may still turn.
TEST_F(ScratchBridge, ARunDropsOnlyTheHaltsOfTheDrivesItsProgramBinds) {
  connect_with_target(1, data::NodeState::Operational);  // the sample program drives node 1
  const auto port = app_.conn.port.path;
  for (const std::uint8_t node : {1, 2}) app_.bridge.pending_halts[{port, node}].controlword = 0x010F;
  for (const std::uint8_t node : {1, 3}) {
    auto& h = app_.bridge.sdo_halts[node];
    h.controlword = 0x010F;
    h.sent_at = now_;
    h.port = port;
  }
  app_.update(Message::Scratch{scratch::ScratchMessage::Run{}});
  ASSERT_TRUE(app_.scratch.running());
  std::vector<std::uint8_t> pending, by_sdo;
  for (const auto& [owed, h] : app_.bridge.pending_halts) pending.push_back(owed.second);
  for (const auto& [node, h] : app_.bridge.sdo_halts) by_sdo.push_back(node);
  EXPECT_EQ(pending, std::vector<std::uint8_t>{2});
  EXPECT_EQ(by_sdo, std::vector<std::uint8_t>{3});
}

TEST_F(ScratchBridge, APdoListForANodeNeverSelectedIsParked) {
  connect_with_target(5);
  auto& list = app_.pdo_configs_for_node_mut(9);
  EXPECT_EQ(list, app_.dict.pdo_defaults);
  ASSERT_TRUE(app_.dict.parked_states.contains(9));
  list.push_back(rpdo(4, 0x509, {}));
  EXPECT_EQ(app_.pdo_list_of(9).size(), 2u);  // reads see the change
  EXPECT_EQ(&app_.pdo_configs_for_node_mut(5), &app_.dict.pdo_configs);
}

TEST_F(ScratchBridge, FileResultIsShownOnce) {
  app_.scratch.file_status = scratch::FileStatus::SaveFailed;
  app_.report_scratch_file_result();
  EXPECT_EQ(app_.shell.status_text, tr("scratch.status.save_failed"));
  app_.shell.status_text.clear();
  app_.report_scratch_file_result();
  EXPECT_TRUE(app_.shell.status_text.empty());
}

}  // namespace
