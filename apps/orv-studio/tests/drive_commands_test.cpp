// Drive commands: the control RPDO and its frame, the controlword and mode messages through the
// dispatch, the drive state, and the confirmation of a mode write.

#include "drive/drive_commands.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "sdo/abort_text.hpp"
#include "sdo/sidebar.hpp"
#include "support/app_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using data::OperationMode;
using drive::Cia402State;
using Bytes = std::vector<std::uint8_t>;
using Calls = std::vector<std::string>;
using Map = std::vector<std::pair<std::uint16_t, std::uint8_t>>;  // (index, bits), sub-index 0

data::PdoConfig rpdo(std::uint32_t cob, const Map& m, bool enabled = true, std::uint8_t sub = 0) {
  data::PdoConfig p;
  p.kind = data::PdoKind::RPDO;
  p.enabled = enabled;
  p.cob_id = cob;
  for (auto [index, bits] : m) p.mappings.push_back({"x", index, sub, data::DataType::UNSIGNED32, bits});
  return p;
}

Bytes bytes_of(const drive::RpdoFrame& f) { return Bytes(f.data.begin(), f.data.begin() + f.dlc); }

// ---- choice and packing ------------------------------------------------------------------------

TEST(ControlRpdo, ThreeBytesWinThenFewestThenFirst) {
  struct Case {
    const char* what;
    std::vector<data::PdoConfig> pdos;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {"3 bytes beat 7 listed first",
       {rpdo(0x201, {{0x6040, 16}, {0x6060, 8}, {0x607A, 32}}), rpdo(0x301, {{0x6040, 16}, {0x6060, 8}})}, 0x301},
      {"3 bytes beat 2-byte-plus-one-byte of 4",
       {rpdo(0x201, {{0x6040, 16}, {0x6060, 8}, {0x2000, 8}}), rpdo(0x301, {{0x6060, 8}, {0x6040, 16}})}, 0x301},
      {"two of 5 bytes: the first",
       {rpdo(0x201, {{0x6040, 16}, {0x6060, 8}, {0x6071, 16}}), rpdo(0x301, {{0x6040, 16}, {0x6060, 8}, {0x60FF, 16}})},
       0x201},
      {"fewest bytes otherwise",
       {rpdo(0x201, {{0x6040, 16}, {0x6060, 8}, {0x607A, 32}}), rpdo(0x301, {{0x6040, 16}, {0x6060, 8}, {0x6071, 16}})},
       0x301},
      {"0x6060 with 16 bits is no candidate", {rpdo(0x201, {{0x6040, 16}, {0x6060, 16}})}, std::nullopt},
      {"disabled", {rpdo(0x201, {{0x6040, 16}, {0x6060, 8}}, false)}, std::nullopt},
      {"other sub-index", {rpdo(0x201, {{0x6040, 16}, {0x6060, 8}}, true, 1)}, std::nullopt},
      {"more than 8 bytes",
       {rpdo(0x201, {{0x6040, 16}, {0x6060, 8}, {0x607A, 32}, {0x60FF, 32}})}, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto tpdo = rpdo(0x181, {{0x6040, 16}, {0x6060, 8}});
    tpdo.kind = data::PdoKind::TPDO;
    c.pdos.insert(c.pdos.begin(), tpdo);  // never a TPDO
    const auto got = drive::pick_control_rpdo(c.pdos);
    EXPECT_EQ(got ? std::optional(got->cob_id) : std::nullopt, c.want);
  }
}

TEST(ControlRpdo, PacksInMappingOrderAndFillsTheRestFromTheDictionary) {
  auto entry = [](std::uint16_t index, std::string text) {
    data::OdEntry e;
    e.index = index;
    e.data_type = data::DataType::UNSIGNED32;
    e.default_value = std::move(text);
    return e;
  };
  struct Case {
    const char* what;
    data::PdoConfig pdo;
    std::vector<data::OdEntry> od;
    Bytes want;
    std::vector<std::string> notes;
  } cases[] = {
      {"mode first", rpdo(1, {{0x6060, 8}, {0x6040, 16}}), {}, {0x01, 0x0F, 0x00}, {}},
      {"profile velocity from the dictionary", rpdo(1, {{0x6040, 16}, {0x6060, 8}, {0x6081, 32}}),
       {entry(0x6081, "1000")}, {0x0F, 0x00, 0x01, 0xE8, 0x03, 0x00, 0x00}, {"0x6081:00=0x3E8"}},
      {"an empty value text gives 0", rpdo(1, {{0x6040, 16}, {0x6060, 8}, {0x6081, 32}}), {entry(0x6081, "")},
       {0x0F, 0x00, 0x01, 0, 0, 0, 0}, {"0x6081:00=0x0 (no OD value → 0)"}},
      {"no entry gives 0", rpdo(1, {{0x6040, 16}, {0x6060, 8}, {0x2000, 8}}), {}, {0x0F, 0x00, 0x01, 0},
       {"0x2000:00=0x0 (no OD value → 0)"}},
      {"a 4-bit entry takes no byte", rpdo(1, {{0x6040, 16}, {0x2001, 4}, {0x6060, 8}}), {}, {0x0F, 0x00, 0x01}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto f = drive::pack_control_rpdo(c.pdo, 0x000F, 1, c.od);
    EXPECT_EQ(bytes_of(f), c.want);
    EXPECT_EQ(f.notes, c.notes);
  }
  // Any signed byte travels as the mode.
  EXPECT_EQ(bytes_of(drive::pack_control_rpdo(rpdo(1, {{0x6060, 8}}), 0, -1, std::vector<data::OdEntry>{})), Bytes{0xFF});
}

// ---- through the dispatch ----------------------------------------------------------------------

class DriveCommands : public AppFixture {
 protected:
  /// A new App on the same link, clock and log, with nothing sent or logged yet: one case of a table.
  void fresh_app() {
    app_ = App{};
    app_.conn.link = link_;
    app_.clock = [this] { return now_; };
    app_.shell.log_tap = [this](const std::string& line) { log_.push_back(line); };
    app_.shell.diagnostics = &err_;
    log_.clear();
    link_->clear();
  }
  /// Node 5 operational with a control RPDO (0x205: cw, mode, 0x6081) and a live statusword.
  void operational(std::uint16_t statusword = 0x0237) {
    connect_with_target(5, data::NodeState::Operational);
    app_.dict.pdo_configs = {rpdo(0x205, {{0x6040, 16}, {0x6060, 8}, {0x6081, 32}})};
    app_.dict.od_entries = {row(0x6081, 0, data::DataType::UNSIGNED32, data::AccessType::Rw, "1000"),
                       row(0x6060, 0, data::DataType::INTEGER8, data::AccessType::Rw, "1"),
                       row(0x6061, 0, data::DataType::INTEGER8, data::AccessType::Ro, "1")};
    feedback(statusword);
  }
  void feedback(std::uint16_t statusword) { app_.observed.drive_feedback[5] = statusword | 1u << 24; }
  /// (controlword, mode byte) of every frame sent.
  std::vector<std::pair<std::uint16_t, std::uint8_t>> frames() const {
    std::vector<std::pair<std::uint16_t, std::uint8_t>> out;
    for (const auto& f : link_->sent_frames)
      out.emplace_back(static_cast<std::uint16_t>(f.data[0] | f.data[1] << 8), f.data[2]);
    return out;
  }
  void tick(std::chrono::milliseconds d) {
    advance(d);
    app_.update(Message::Tick{});
  }
  const std::string& row_text(std::uint16_t index) { return data::find_entry(app_.dict.od_entries, index, 0)->default_value; }
};

TEST_F(DriveCommands, OneFrameWithTheFillNote) {
  operational();
  app_.drive_panel.current_mode = OperationMode::PP;
  app_.update(Message::SendControlword{Cia402Command::EnableOperation});
  ASSERT_EQ(link_->sent_frames.size(), 1u);
  const auto& f = link_->sent_frames[0];
  EXPECT_EQ(f.id, 0x205u);
  EXPECT_EQ(f.len, 7);
  // Enabled and halted (bit 8): enabling never starts motion by itself.
  EXPECT_EQ(Bytes(f.data.begin(), f.data.begin() + 7), (Bytes{0x0F, 0x01, 0x01, 0xE8, 0x03, 0x00, 0x00}));
  EXPECT_EQ(log_with("[SEND] RPDO"),
            (Calls{"[SEND] RPDO 0x205 <- cw=0x010F mode=1 (Enable Op) node 5 (DLC 7) · extra mappings filled from OD values: "
                   "0x6081:00=0x3E8"}));
  EXPECT_EQ(app_.shell.status_text, "CiA-402 → Enable Op | Controlword 0x010F, node 5");
  EXPECT_EQ(err_.str(), "[gui] CW cmd=EnableOperation cw=0x010F node=5 connected=true\n");
}

TEST_F(DriveCommands, EnableOpCarriesTheCurrentMode) {
  operational();
  app_.drive_panel.current_mode = OperationMode::HM;
  app_.update(Message::SendControlword{Cia402Command::EnableOperation});
  EXPECT_EQ(frames(), (std::vector<std::pair<std::uint16_t, std::uint8_t>>{{0x010F, 6}}));
}

TEST_F(DriveCommands, RefusalsReportAndCountAsNoCommand) {
  struct Case {
    const char* what;
    std::function<void(App&)> setup;
    std::string status;
    std::string log;
  } cases[] = {
      {"no target", [](App& a) { a.dict.target = NodeTarget::none(); }, "Please select a target node first",
       "[SKIP] SDO W 0x6040:00 not sent — no target node"},
      {"pre-operational", [](App& a) { a.dict.nodes[0].state = data::NodeState::PreOperational; },
       "Node 5 is not NMT Operational — RPDO not sent (send NMT Start first)",
       "[SKIP] RPDO not sent — node 5 is not NMT Operational"},
      {"port closed", [](App& a) { a.conn.port = PortState{}; }, "", "[SKIP] RPDO not sent — port not connected"},
      {"no control RPDO", [](App& a) { a.dict.pdo_configs.clear(); a.dict.pdo_defaults.clear(); },
       "No RPDO maps controlword 0x6040 and mode 0x6060 — configure it on the RPDO page",
       "[FAIL] Node 5: no enabled RPDO maps 0x6040:00 + 0x6060:00 — configure the RPDO first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_app();
    operational();
    c.setup(app_);
    app_.update(Message::SendControlword{Cia402Command::EnableOperation});
    // A word that never left is no base for the next one.
    EXPECT_FALSE(app_.motion.value(5, 0x6040, 0));
    EXPECT_EQ(app_.shell.status_text, c.status);
    EXPECT_EQ(log_, Calls{c.log});
    EXPECT_TRUE(link_->sent_frames.empty());
  }
}

// A command that stops the drive is not refused where no RPDO carries it: it goes by SDO.
TEST_F(DriveCommands, AStoppingCommandNoRpdoCarriesGoesBySdo) {
  struct Case {
    const char* what;
    std::function<void(App&)> setup;
    Cia402Command command;
    std::uint16_t cw;
    const char* why;
  } cases[] = {
      // Out of Operational no statusword is current: a drive the studio enabled may still turn.
      {"pre-operational",
       [](App& a) {
         a.note_command(5, 0x6040, 0, 0x000F);
         a.dict.nodes[0].state = data::NodeState::PreOperational;
       },
       Cia402Command::QuickStop, 0x0002, "the node is NMT Pre-Operational"},
      {"no control RPDO", [](App& a) { a.dict.pdo_configs.clear(); a.dict.pdo_defaults.clear(); }, Cia402Command::DisableOperation,
       0x0007, "no enabled RPDO maps 0x6040:00 + 0x6060:00"},
      {"no control RPDO", [](App& a) { a.dict.pdo_configs.clear(); a.dict.pdo_defaults.clear(); }, Cia402Command::Shutdown,
       0x0006, "no enabled RPDO maps 0x6040:00 + 0x6060:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} 0x{:04X}", c.what, c.cw));
    fresh_app();
    operational();
    c.setup(app_);
    app_.update(Message::SendControlword{c.command});
    EXPECT_TRUE(link_->sent_frames.empty());
    EXPECT_EQ(link_->calls.back(), fmt::format("sdo_write 5 0x6040:00 = 0x{:08X} (2B)", c.cw));
    EXPECT_EQ(log_with(fmt::format("0x6040:00 <- 0x{:04X} node 5 (halt by SDO: {})", c.cw, c.why)).size(), 1u);
    EXPECT_NE(app_.shell.status_text.find("by SDO: no RPDO carries it"), std::string::npos) << app_.shell.status_text;
  }
  // A drive that is not enabled, and that nothing set going, needs no stop: the word would only
  // switch it on further (and could land after a later NMT command).
  fresh_app();
  operational(0x0250);
  app_.dict.nodes[0].state = data::NodeState::PreOperational;
  app_.update(Message::SendControlword{Cia402Command::DisableOperation});
  EXPECT_TRUE(link_->sent_frames.empty());
  EXPECT_EQ(app_.shell.status_text, "Node 5 is not NMT Operational — RPDO not sent (send NMT Start first)");
}

// A halt by SDO that the gateway answers with a failure (the drive did not answer) stays owed to
// the port it was sent on; the failed transfer's record is gone by then, so nothing may read it.
TEST_F(DriveCommands, AHaltBySdoTheGatewayFailsStaysOwedToItsPort) {
  const std::string port = "/dev/serial/by-id/usb-gateway-port-with-a-long-name";
  for (const std::uint8_t status : {kTimeout, kAbort}) {
    SCOPED_TRACE(int{status});
    fresh_app();
    operational();
    app_.conn.port = PortState::connected(port);
    app_.note_command(5, 0x6040, 0, 0x000F);
    app_.dict.nodes[0].state = data::NodeState::PreOperational;
    app_.update(Message::SendControlword{Cia402Command::QuickStop});
    ASSERT_EQ(link_->calls.back(), "sdo_write 5 0x6040:00 = 0x00000002 (2B)");
    respond(5, 0x6040, 0, status == kTimeout ? 0 : 0x08000020, status);
    EXPECT_TRUE(app_.bridge.sdo_halts.empty());
    ASSERT_EQ(app_.bridge.pending_halts.size(), 1u);
    EXPECT_EQ(app_.bridge.pending_halts.begin()->first, (std::pair<std::string, std::uint8_t>{port, 5}));
    EXPECT_EQ(log_with("[ERR] Drive 5 could not be halted: SDO 0x6040:00 not confirmed").size(), 1u);
    EXPECT_EQ(app_.shell.status_text,
              "Drive 5 could not be halted — the halt is pending and goes out again once the link carries frames; stop it at the drive");
  }
}

// A panel command refused for want of a control frame (the RPDO disabled from the sidebar) is no
// newer command: the halt by SDO on its way, or owed once it got no answer, stays. Dropped, a halt
// that a silent gateway swallowed was never sent again and the drive ran on.
TEST_F(DriveCommands, ACommandRefusedForWantOfAFrameLeavesTheHaltOwed) {
  using Kind = drive::ModeButtonKind;
  const std::pair<const char*, Message> commands[] = {
      {"Enable Op", Message::SendControlword{Cia402Command::EnableOperation}},
      {"Resume", Message::ModeCommand{ModeButton{false, static_cast<std::uint8_t>(Kind::Halt), OperationMode::PV}}},
      {"Start", Message::ModeCommand{ModeButton{false, static_cast<std::uint8_t>(Kind::Start), OperationMode::PV}}},
  };
  for (const bool answered : {false, true})
    for (const auto& [what, command] : commands) {
      SCOPED_TRACE(fmt::format("{}, the halt {}", what, answered ? "owed" : "on its way"));
      fresh_app();
      operational();
      app_.drive_panel.current_mode = OperationMode::PV;
      app_.note_command(5, 0x6060, 0, 3);
      app_.note_command(5, 0x6040, 0, 0x000F);
      app_.dict.pdo_configs.clear();
      app_.dict.pdo_defaults.clear();
      app_.update(Message::SendControlword{Cia402Command::QuickStop});
      ASSERT_EQ(link_->calls.back(), "sdo_write 5 0x6040:00 = 0x00000002 (2B)");
      if (answered) respond(5, 0x6040, 0, 0, kTimeout);
      const auto port = app_.conn.port.path;
      ASSERT_TRUE(answered ? app_.bridge.pending_halts.contains({port, 5}) : app_.bridge.sdo_halts.contains(5));
      link_->clear();
      app_.update(command);
      EXPECT_TRUE(link_->calls.empty()) << link_->calls.front();
      EXPECT_EQ(app_.shell.status_text, "No RPDO maps controlword 0x6040 and mode 0x6060 — configure it on the RPDO page");
      EXPECT_TRUE(answered ? app_.bridge.pending_halts.contains({port, 5}) : app_.bridge.sdo_halts.contains(5));
      EXPECT_TRUE(log_with("the pending halt is dropped").empty());
    }
}

// A halt by SDO still awaited on a port closed since is the halt of that port's drive: the panel's
// Halt of the same node ID here neither waits for it nor replaces it. Taken for this port's (the
// same word), the Halt was not sent, and the other port's halt was lost with the entry.
TEST_F(DriveCommands, AHaltOfTheSameNodeOnAnotherPortIsNeitherTakenNorReplaced) {
  operational();
  const auto here = app_.conn.port.path;
  const std::string other = "/dev/pts/4";
  app_.note_command(5, 0x6040, 0, 0x000F);
  app_.dict.pdo_configs.clear();
  app_.dict.pdo_defaults.clear();
  app_.bridge.sdo_halts[5] = scratch::bridge::SdoHalt{.controlword = 0x010F, .sent_at = now_, .port = other};
  app_.update(Message::ModeCommand{ModeButton{true, static_cast<std::uint8_t>(drive::ModeButtonKind::Halt), OperationMode::PV}});
  ASSERT_FALSE(link_->calls.empty()) << "the Halt was sent";
  EXPECT_EQ(link_->calls.back(), "sdo_write 5 0x6040:00 = 0x0000010F (2B)");
  ASSERT_TRUE(app_.bridge.sdo_halts.contains(5));
  EXPECT_EQ(app_.bridge.sdo_halts.at(5).port, here);
  EXPECT_TRUE(app_.bridge.pending_halts.contains({other, 5})) << "owed to the other port's drive";
  EXPECT_FALSE(app_.bridge.pending_halts.contains({here, 5}));
}

TEST_F(DriveCommands, ModeButtonsSetAndClearTheirBits) {
  operational();
  app_.drive_panel.current_mode = OperationMode::PP;
  // A drive nobody enabled: the button's bit goes with the state bits its statusword asks for.
  feedback(0x0240);
  app_.update(Message::ModeCommand{ModeButton{false, 0, OperationMode::PP}});
  EXPECT_EQ(frames(), (std::vector<std::pair<std::uint16_t, std::uint8_t>>{{0x0010, 1}}));
  link_->clear();
  app_.motion.forget(5);
  feedback(0x0237);
  app_.update(Message::ModeCommand{ModeButton{true, 1, OperationMode::PP}});
  EXPECT_EQ(app_.drive_panel.last_controlword, 0x002F);
  EXPECT_EQ(app_.shell.status_text, "[PP] Immediately → 0x6040 = 0x002F, node 5");
  app_.update(Message::ModeCommand{ModeButton{false, 1, OperationMode::PP}});
  EXPECT_EQ(app_.drive_panel.last_controlword, 0x000F);
  app_.update(Message::ModeCommand{ModeButton{true, 3, OperationMode::PV}});
  EXPECT_EQ(app_.drive_panel.last_controlword, 0x010F);
  // A Resume lifts the halt: only for the mode the drive runs in (here PP, not the panel's PV).
  app_.update(Message::ModeCommand{ModeButton{false, 3, OperationMode::PV}});
  EXPECT_EQ(app_.shell.status_text, "Resume not sent: drive 5 runs in PP, not PV — update the mode first");
  app_.update(Message::ModeCommand{ModeButton{false, 3, OperationMode::PP}});
  EXPECT_EQ(app_.shell.status_text, "[PP] Resume → 0x6040 = 0x000F, node 5");
  EXPECT_EQ(frames(), (std::vector<std::pair<std::uint16_t, std::uint8_t>>{
                          {0x002F, 1}, {0x000F, 1}, {0x010F, 1}, {0x000F, 1}}));
}

TEST_F(DriveCommands, StartMakesARisingEdgeOfBit4) {
  operational();
  app_.drive_panel.current_mode = OperationMode::PP;
  app_.note_command(5, 0x6040, 0, 0x001F);
  app_.update(Message::ModeCommand{ModeButton{false, 0, OperationMode::PP}});
  EXPECT_EQ(frames(), (std::vector<std::pair<std::uint16_t, std::uint8_t>>{{0x000F, 1}, {0x001F, 1}}));
  EXPECT_EQ(log_with("(New Set-point: clear bit4)").size(), 1u);
  EXPECT_EQ(app_.drive_panel.last_controlword, 0x001F);
  link_->clear();
  // A start for another mode than the drive runs in is not sent: it would lift the halt there.
  app_.update(Message::ModeCommand{ModeButton{false, 0, OperationMode::PV}});
  EXPECT_TRUE(frames().empty());
  EXPECT_EQ(app_.shell.status_text, "Start not sent: drive 5 runs in PP, not PV — update the mode first");
  app_.note_command(5, 0x6060, 0, 3);  // now in profile velocity
  app_.update(Message::ModeCommand{ModeButton{false, 0, OperationMode::PV}});  // no edge wanted elsewhere
  EXPECT_EQ(frames(), (std::vector<std::pair<std::uint16_t, std::uint8_t>>{{0x001F, 3}}));
}

TEST_F(DriveCommands, HomingOnAnEnabledDriveClearsBit4First) {
  operational();
  app_.note_command(5, 0x6040, 0, 0x001F);
  app_.update(Message::SelectMode{OperationMode::HM});
  EXPECT_TRUE(app_.drive_panel.mode_picker_dirty);
  app_.update(Message::WriteMode{});
  // The drive halts in its old mode first, the start bit cleared with it, and stays halted in the new one.
  EXPECT_EQ(frames(), (std::vector<std::pair<std::uint16_t, std::uint8_t>>{{0x010F, 0}, {0x010F, 6}}));
  EXPECT_EQ(app_.drive_panel.last_controlword, 0x010F);
  EXPECT_EQ(app_.drive_panel.current_mode, OperationMode::HM);
  EXPECT_EQ(link_->calls.back(), "sdo_read 5 0x6061:00");
  EXPECT_EQ(app_.drive_panel.mode_confirm_deadline, now_ + 500ms);
  // "Mode updated" and the row's 6 came with the frames, before the drive said anything.
  EXPECT_EQ(row_text(0x6060), "1");
  EXPECT_EQ(app_.shell.status_text, "Mode Homing (6) sent — pending until the drive confirms it");
  const auto pending = sdo::row_context(app_);
  EXPECT_TRUE(pending.shows_pending(1));
  EXPECT_EQ(pending.input_text(1, app_.dict.od_entries[1]), "6");
  app_.on_mode_display_reply(5, 6);
  EXPECT_EQ(row_text(0x6060), "6");
  EXPECT_FALSE(sdo::row_context(app_).shows_pending(1));
  EXPECT_EQ(app_.shell.status_text, "Mode updated: Homing (6)");
}

TEST_F(DriveCommands, ModeOfAPreOperationalNodeGoesBySdo) {
  operational();
  app_.dict.nodes[0].state = data::NodeState::PreOperational;
  app_.update(Message::SelectMode{OperationMode::PV});
  app_.update(Message::WriteMode{});
  EXPECT_EQ(link_->calls, (Calls{"sdo_write 5 0x6060:00 = 0x00000003 (1B)"}));
  EXPECT_EQ(app_.drive_panel.mode_write, (ModeWrite{5, now_, 3}));
  EXPECT_EQ(app_.shell.status_text, "Mode Profile Velocity (3) sent — pending until the drive confirms it");
  EXPECT_EQ(log_with("[SEND] SDO 0x6060:00 <- 3 (Pre-Op SDO fallback, Profile Velocity) node 5").size(), 1u);
  // Stopped: the gate reports and nothing goes out.
  link_->clear();
  app_.dict.nodes[0].state = data::NodeState::Stopped;
  app_.update(Message::WriteMode{});
  EXPECT_TRUE(link_->calls.empty());
  EXPECT_EQ(app_.shell.status_text, "Node 5 is not NMT Operational — RPDO not sent (send NMT Start first)");
}

TEST_F(DriveCommands, TheSdoModeWriteWaitsForAnIdleBus) {
  operational(0x0233);
  app_.sdo_book.od_read = OdRead{0x1008, 0, now_};
  app_.update(Message::WriteMode{});
  EXPECT_TRUE(link_->calls.empty());
  EXPECT_EQ(app_.shell.status_text, "Another SDO queue is running on the gateway — retry in a moment");
  EXPECT_FALSE(app_.drive_panel.mode_confirm_deadline);
}

TEST_F(DriveCommands, ConfirmationAcceptedOrRejectedByTheModeDisplay) {
  operational();
  app_.update(Message::SelectMode{OperationMode::PV});
  app_.update(Message::WriteMode{});
  advance(100ms);
  app_.on_mode_display_reply(5, 3);
  EXPECT_FALSE(app_.drive_panel.mode_confirm_deadline);
  EXPECT_FALSE(app_.drive_panel.mode_picker_dirty);
  EXPECT_EQ(log_with("[OK] Mode confirmed by 0x6061: Profile Velocity (3)").size(), 1u);

  app_.update(Message::SelectMode{OperationMode::PT});
  app_.update(Message::WriteMode{});
  advance(100ms);
  app_.on_mode_display_reply(5, 1);
  EXPECT_TRUE(app_.drive_panel.mode_confirm_deadline) << "a different mode is only remembered";
  tick(400ms);  // exactly 500 ms
  EXPECT_TRUE(app_.drive_panel.mode_confirm_deadline);
  tick(50ms);
  EXPECT_FALSE(app_.drive_panel.mode_confirm_deadline);
  EXPECT_EQ(app_.drive_panel.selected_mode, OperationMode::PP);
  EXPECT_EQ(app_.shell.status_text, "Mode Profile Torque rejected — the drive reports Profile Position");
  // The refused mode went on in every control frame after the rejection.
  link_->clear();
  app_.update(Message::SendControlword{Cia402Command::EnableOperation});
  ASSERT_FALSE(frames().empty());
  EXPECT_EQ(frames().back().second, 1);
  EXPECT_EQ(row_text(0x6060), "3") << "the row holds the last mode the drive confirmed";
}

// A mode write the drive refused left the refused mode in the picker and in the frames after it.
TEST_F(DriveCommands, ARefusedSdoModeWritePutsTheDrivesModeBack) {
  operational();
  app_.dict.nodes[0].state = data::NodeState::PreOperational;
  app_.observed.drive_feedback.clear();  // no PDO in pre-operational
  app_.update(Message::SelectMode{OperationMode::CSV});
  app_.update(Message::WriteMode{});
  ASSERT_EQ(link_->calls, (Calls{"sdo_write 5 0x6060:00 = 0x00000009 (1B)"}));
  respond(5, 0x6060, 0, 0x06090030, kAbort);
  EXPECT_EQ(app_.shell.status_text, "Write refused: 0x6060:00 = 9 — " + sdo::abort_meaning(0x06090030));
  EXPECT_FALSE(app_.drive_panel.mode_confirm_deadline);
  EXPECT_EQ(app_.drive_panel.selected_mode, OperationMode::PP) << "the picker shows the drive's mode again";
  EXPECT_EQ(app_.drive_panel.current_mode, OperationMode::PP);
  EXPECT_FALSE(app_.motion.value(5, 0x6060, 0)) << "the frames no longer carry the refused mode";
  EXPECT_EQ(row_text(0x6060), "1");
  EXPECT_FALSE(sdo::row_context(app_).shows_pending(1));
}

// A busy bus answered the SDO mode write after the confirmation's 500 ms, while the drive still
// reported its old mode: that was taken as a refusal and the mode put back, though the drive then
// took it. The wait for the mode display counts from the drive's answer.
TEST_F(DriveCommands, TheConfirmationOfAnSdoModeWriteCountsFromTheDrivesAnswer) {
  operational();
  app_.dict.nodes[0].state = data::NodeState::PreOperational;
  app_.update(Message::SelectMode{OperationMode::PV});
  app_.update(Message::WriteMode{});
  ASSERT_EQ(link_->calls, (Calls{"sdo_write 5 0x6060:00 = 0x00000003 (1B)"}));
  app_.on_mode_display_reply(5, 1);  // the old mode, before the drive took the write
  tick(700ms);
  EXPECT_TRUE(app_.drive_panel.mode_confirm_deadline) << "waits for the write's answer";
  EXPECT_EQ(app_.drive_panel.selected_mode, OperationMode::PV);
  respond(5, 0x6060, 0, 3);
  app_.on_mode_display_reply(5, 1);  // the display follows a little later
  tick(300ms);
  app_.on_mode_display_reply(5, 3);
  EXPECT_FALSE(app_.drive_panel.mode_confirm_deadline);
  EXPECT_EQ(app_.drive_panel.selected_mode, OperationMode::PV);
  EXPECT_EQ(app_.shell.status_text, "Mode updated: Profile Velocity (3)");
  EXPECT_TRUE(log_with("rejected").empty());

  // An answer that never comes holds the wait back only so long.
  app_.update(Message::SelectMode{OperationMode::CSV});
  app_.update(Message::WriteMode{});
  for (int i = 0; i < 40; ++i) tick(100ms);
  EXPECT_FALSE(app_.drive_panel.mode_confirm_deadline);
}

// The read that confirms a mode goes as soon as the drive answered the write: the sidebar's
// background upload gives way to it, and another job's read delays it, the wait starting only once
// it went. Before, a read refused by a busy client left the mode "not confirmed" though the drive
// had taken it (and a calibration said the drive was still in its calibration mode).
TEST_F(DriveCommands, TheModeConfirmingReadWaitsForTheSdoClientNotTheClock) {
  struct Case {
    const char* name;
    bool upload;  // else another job's read holds the client
  };
  for (const auto& c : {Case{"a background upload gives way", true}, Case{"a block program's read delays it", false}}) {
    SCOPED_TRACE(c.name);
    operational();
    app_.dict.nodes[0].state = data::NodeState::PreOperational;
    app_.update(Message::SelectMode{OperationMode::PV});
    app_.update(Message::WriteMode{});
    if (c.upload)
      app_.sdo_book.upload = SdoUpload{now_, 0x1008, true, 5, 0};
    else
      app_.sdo_book.scratch_read = PendingSdoRead{0x6064, 5, 0, now_};
    link_->calls.clear();
    respond(5, 0x6060, 0, 3);
    const Calls read{"sdo_read 5 0x6061:00"};
    if (c.upload) {
      EXPECT_FALSE(app_.sdo_book.upload) << "the background upload gave way";
      EXPECT_EQ(std::ranges::count(link_->calls, read[0]), 1);
    } else {
      EXPECT_EQ(std::ranges::count(link_->calls, read[0]), 0);
      tick(700ms);
      EXPECT_TRUE(app_.drive_panel.mode_confirm_deadline) << "not given up while the read could not go";
      EXPECT_TRUE(log_with("not confirmed").empty());
      app_.sdo_book.scratch_read.reset();
      tick(100ms);
      EXPECT_EQ(std::ranges::count(link_->calls, read[0]), 1);
    }
    tick(300ms);
    EXPECT_TRUE(app_.drive_panel.mode_confirm_deadline);
    respond(5, 0x6061, 0, 3);
    EXPECT_FALSE(app_.drive_panel.mode_confirm_deadline);
    EXPECT_EQ(app_.shell.status_text, "Mode updated: Profile Velocity (3)");
    EXPECT_TRUE(log_with("not confirmed").empty());
    log_.clear();
  }
}

// Ruling: an unconfirmed write says so on the status line and the row keeps the drive's text.
TEST_F(DriveCommands, AnUnconfirmedWriteLeavesTheRowAsTheDriveHadIt) {
  operational();
  app_.update(Message::SelectMode{OperationMode::CSP});
  app_.update(Message::WriteMode{});
  EXPECT_EQ(row_text(0x6060), "1");
  EXPECT_TRUE(sdo::row_context(app_).shows_pending(1));
  tick(550ms);
  EXPECT_FALSE(sdo::row_context(app_).shows_pending(1));
  EXPECT_FALSE(app_.drive_panel.mode_confirm_deadline);
  EXPECT_EQ(app_.shell.status_text, "[WARN] Mode Cyclic Sync Position (8) not confirmed by 0x6061 within 500 ms");
  EXPECT_EQ(row_text(0x6060), "1");
  EXPECT_EQ(app_.drive_panel.selected_mode, OperationMode::CSP) << "the picker keeps the request";
}

TEST_F(DriveCommands, WithoutAPendingWriteThePickerFollowsTheDrive) {
  operational();
  app_.on_mode_display_reply(7, 3);  // not the target
  EXPECT_EQ(app_.drive_panel.selected_mode, OperationMode::NONE);
  app_.on_mode_display_reply(5, 3);
  EXPECT_EQ(app_.drive_panel.selected_mode, OperationMode::PV);
  EXPECT_EQ(log_with("[INFO] Mode display 0x6061 = Profile Velocity (3)").size(), 1u);
  for (std::uint8_t raw : {5, 0xFF}) {
    app_.on_mode_display_reply(5, raw);
    EXPECT_EQ(app_.drive_panel.selected_mode, OperationMode::NONE) << int(raw);
  }
  app_.update(Message::SelectMode{OperationMode::HM});
  app_.on_mode_display_reply(5, 3);
  EXPECT_EQ(app_.drive_panel.selected_mode, OperationMode::HM) << "a picked mode stays";
}

TEST_F(DriveCommands, DriveStateFromTheLiveStatusword) {
  connect_with_target(5, data::NodeState::Operational);
  EXPECT_EQ(app_.drive_state_of(5), Cia402State::NoFeedback);
  struct Case {
    std::uint16_t sw;
    Cia402State want;
  } cases[] = {
      {0x0237, Cia402State::OperationEnabled}, {0x0250, Cia402State::SwitchOnDisabled},
      {0x0270, Cia402State::SwitchOnDisabled}, {0x0218, Cia402State::Fault},
      {0x0238, Cia402State::Fault},            {0x0217, Cia402State::QuickStopActive},
      {0x0231, Cia402State::ReadyToSwitchOn},  {0x0233, Cia402State::SwitchedOn},
      {0x023F, Cia402State::FaultReactionActive}, {0x0200, Cia402State::NotReadyToSwitchOn},
      {0x0201, Cia402State::Unknown},
  };
  for (const auto& c : cases) {
    feedback(c.sw);
    EXPECT_EQ(app_.drive_state_of(5), c.want) << std::hex << c.sw;
  }
}

}  // namespace

// A Reset Communication lost on the way (no boot-up followed; the heartbeats still say
// Operational) leaves the drive taking frames: the words sent meanwhile are what it holds, and a
// later frame is built from them, not from the mode the drive reported before.
// A Stop the node never took (sent into a silence too short to notice): its heartbeats go on
// saying Operational, and once two of them came well after the Stop they say its state again, so
// the words sent since are the drive's. One beat on its way as the Stop went says nothing.
TEST_F(DriveCommands, AStateChangeTwoHeartbeatsNeverShowWasLost) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::chrono::milliseconds, std::uint16_t>> beats;  // (wait before, state byte)
    bool taken;  // the Enable Op after them counts as the drive's
  };
  const Case cases[] = {
      {"no beat yet", {}, false},
      {"one beat at once, one later", {{10ms, 5}, {1000ms, 5}}, false},
      {"two beats later", {{10ms, 5}, {1000ms, 5}, {1000ms, 5}}, true},
      {"the beats show it taken", {{1000ms, 4}, {1000ms, 4}, {1000ms, 4}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_app();
    operational();
    app_.drive_panel.current_mode = OperationMode::PV;
    app_.update(Message::SendNmt{NmtCommand::Stop});
    for (const auto& [wait, state] : c.beats) {
      advance(wait);
      app_.on_node_event(4, 5, state);
    }
    app_.update(Message::SendControlword{Cia402Command::EnableOperation});
    EXPECT_EQ(app_.motion.value(5, 0x6040, 0) == std::optional<std::uint32_t>{0x010F}, c.taken);
  }
}

// NMT Stop right after a Reset Node whose boot-up has not come yet, to a drive the studio had
// set going: the reset may have been lost (a silence), leaving the drive enabled, and a Stop
// would leave it so out of reach of any halt. The Stop waits: a boot-up says the reset reached
// the drive, the end of its wait halts the drive first.
TEST_F(DriveCommands, AStopBehindAResetNotYetSeenWaitsToKnowWhetherTheDriveReset) {
  const auto stop_sent = [&] {
    return std::ranges::count(link_->calls, std::string("nmt 5 0x02"));
  };
  for (const bool boots : {true, false}) {
    SCOPED_TRACE(boots ? "the boot-up comes" : "no boot-up");
    fresh_app();
    operational();
    app_.bridge.halt_port = app_.conn.port.path;  // as opening the port makes it
    app_.drive_panel.current_mode = OperationMode::PV;
    app_.update(Message::SendControlword{Cia402Command::EnableOperation});
    app_.update(Message::SendNmt{NmtCommand::ResetNode});
    app_.update(Message::SendNmt{NmtCommand::Stop});
    EXPECT_EQ(stop_sent(), 0) << "the reset's fate is not known";
    if (boots) {
      tick(300ms);
      app_.on_node_event(1, 5, 0);
      EXPECT_EQ(stop_sent(), 1);
      EXPECT_EQ(std::ranges::count_if(link_->calls, [](const auto& c) { return c.starts_with("sdo_write 5 0x6040"); }), 0)
          << "a drive that reset is off: no halt";
      continue;
    }
    link_->clear();
    // The halt, once its wait is over: its enable bits read again, then the word, each answered.
    std::optional<std::size_t> halt_at;
    for (int i = 0; i < 40 && stop_sent() == 0; ++i) {
      tick(100ms);
      const auto& last = link_->calls.empty() ? std::string() : link_->calls.back();
      if (last.starts_with("sdo_read 5 0x6041:00")) respond(5, 0x6041, 0, 0x0237);
      if (last.starts_with("sdo_write 5 0x6040:00")) {
        halt_at = link_->calls.size() - 1;
        EXPECT_NE(std::stoul(last.substr(last.find("= ") + 2), nullptr, 16) & 0x0100, 0u) << last;
        respond(5, 0x6040, 0, 0);
      }
    }
    ASSERT_TRUE(halt_at) << "no halt went to the drive that may still turn: " << fmt::format("{}", fmt::join(link_->calls, " / "));
    const auto stop = std::ranges::find(link_->calls, std::string("nmt 5 0x02"));
    ASSERT_NE(stop, link_->calls.end());
    EXPECT_GT(static_cast<std::size_t>(stop - link_->calls.begin()), *halt_at) << "the Stop goes after the halt";
  }
}

// A stopping word lost to a silence nobody noticed yet: the drive stays enabled, and a read of its
// controlword since says 0x000F, the word it still holds. That read is no newer command: the word
// goes again by SDO. A word commanded after it is one, and replaces it.
TEST_F(DriveCommands, AStopWordTheDriveMissedGoesAgainBySdoThoughItsControlwordWasReadSince) {
  for (const bool commanded_since : {false, true}) {
    SCOPED_TRACE(commanded_since ? "another word since" : "only a read since");
    fresh_app();
    operational();
    app_.drive_panel.current_mode = OperationMode::PV;
    app_.note_command(5, 0x6060, 0, 3);
    app_.note_command(5, 0x6040, 0, 0x000F);
    app_.update(Message::SendControlword{Cia402Command::Shutdown});
    ASSERT_FALSE(frames().empty());
    ASSERT_EQ(frames().back().first, 0x0006);
    if (commanded_since) app_.update(Message::SendControlword{Cia402Command::DisableVoltage});
    ASSERT_TRUE(app_.read_od_entry(5, 0x6040, 0));
    respond(5, 0x6040, 0, 0x000F);
    link_->clear();
    for (int i = 0; i < 15; ++i) tick(100ms);
    const auto repeats = std::ranges::count(link_->calls, std::string("sdo_write 5 0x6040:00 = 0x00000006 (2B)"));
    EXPECT_EQ(repeats, commanded_since ? 0 : 1) << fmt::format("{}", fmt::join(link_->calls, " / "));
  }
}

// The control RPDO's COB-ID written from the sidebar into a silence: the write may or may not have
// landed, and a word sent by that RPDO could be lost without a trace. Until the drive says the value
// again, the RPDO carries nothing, and the command says so.
TEST_F(DriveCommands, AControlRpdoWhoseParameterWriteWentUnansweredCarriesNothingUntilReadAgain) {
  struct Case {
    const char* what;
    bool answered;   // the write's acknowledgement came
    bool read_back;  // the drive said the value afterwards
    bool frame;      // the Enable Op goes by the RPDO
  };
  const Case cases[] = {
      {"acknowledged", true, false, true},
      {"unanswered", false, false, false},
      {"unanswered, then read back", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_app();
    operational();
    auto& control = app_.dict.pdo_configs.front();
    control.number = 1;
    control.comm_index = 0x1400;
    control.mapping_index = 0x1600;
    app_.dict.od_entries.push_back(row(0x1400, 1, data::DataType::UNSIGNED32, data::AccessType::Rw, "0x00000205"));
    const auto comm_row = app_.dict.od_entries.size() - 1;
    app_.update(Message::ValueEditorTextChanged{"0x00000205", comm_row});
    app_.update(Message::WriteOdValue{comm_row});
    ASSERT_EQ(std::ranges::count(link_->calls, std::string("sdo_write 5 0x1400:01 = 0x00000205 (4B)")), 1);
    if (c.answered) respond(5, 0x1400, 1, 0x205);
    tick(1000ms);
    if (c.read_back) {
      app_.update(Message::ReadOdEntry{comm_row});
      ASSERT_EQ(link_->calls.back(), "sdo_read 5 0x1400:01");
      app_.handle_bus_event(Event::SdoResponse{response(5, 0x1400, 1, 0x205)});
    }
    link_->clear();
    app_.update(Message::SendControlword{Cia402Command::EnableOperation});
    EXPECT_EQ(link_->sent_frames.size(), c.frame ? 1u : 0u);
    if (!c.frame) EXPECT_EQ(app_.shell.status_text, tr("status.rpdo_not_configured"));
  }
}

TEST_F(DriveCommands, WordsSentWhileAResetIsUnseenAreTheDrivesOwn) {
  operational();
  app_.drive_panel.current_mode = OperationMode::PV;
  app_.update(Message::SendNmt{NmtCommand::ResetComm});
  link_->sent_frames.clear();
  app_.update(Message::SendControlword{Cia402Command::EnableOperation});
  ASSERT_EQ(link_->sent_frames.size(), 1u);
  EXPECT_EQ(app_.motion.value(5, 0x6040, 0), std::optional<std::uint32_t>{0x010F});
  EXPECT_EQ(app_.motion.value(5, 0x6060, 0), std::optional<std::uint32_t>{3});
  EXPECT_EQ(app_.mode_base(5), 3);
}
