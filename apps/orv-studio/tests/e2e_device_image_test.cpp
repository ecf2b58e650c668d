// What the rows show is what the drive sent or confirmed, end to end: the gateway simulator on a
// pseudo-terminal, a simulated drive behind it, the real serial link.
#include "support/e2e_fixture.hpp"

#include <fstream>
#include <map>
#include <sstream>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sdo/sidebar.hpp"

using namespace std::chrono_literals;

namespace {
/// TPDO1's row in a PDO list; the list's size when it has none.
std::size_t tpdo1_row(const std::vector<data::PdoConfig>& list) {
  return static_cast<std::size_t>(std::find_if(list.begin(), list.end(), [](const data::PdoConfig& p) {
                                    return p.kind == data::PdoKind::TPDO && p.number == 1;
                                  }) - list.begin());
}
}  // namespace

namespace {

class DeviceImageEndToEnd : public EndToEnd {
 protected:
  static constexpr std::uint8_t kNode = 3;
  void TearDown() override {
    print_log_if_failed();
    EndToEnd::TearDown();
  }
  std::string shown(std::uint16_t index, std::uint8_t sub) const {
    const auto r = row_of(index, sub);
    if (!r) return "<no row>";
    return sdo::row_context(*app_).input_text(*r, app_->dict.od_entries[*r]);
  }
  sdo::ReadMark mark(std::uint16_t index, std::uint8_t sub) const {
    const auto r = row_of(index, sub);
    return r ? sdo::row_context(*app_).mark(app_->dict.od_entries[*r]) : sdo::ReadMark::None;
  }
  data::NodeState node_state(std::uint8_t id) const {
    for (const auto& n : app_->dict.nodes)
      if (n.node_id == id) return n.state;
    return data::NodeState::Unknown;
  }
  bool pending(std::uint16_t index, std::uint8_t sub) const {
    const auto r = row_of(index, sub);
    return r && sdo::row_context(*app_).shows_pending(*r);
  }
  void write_row(std::uint16_t index, std::uint8_t sub, const std::string& text) {
    const auto r = row_of(index, sub);
    ASSERT_TRUE(r);
    app_->update(Message::ValueEditorTextChanged{text, *r});
    app_->update(Message::WriteOdValue{*r});
  }
  std::optional<std::uint32_t> held(sim::drive::DriveRunner& d, std::uint16_t index, std::uint8_t sub) {
    const auto b = d.with([&](sim::drive::DriveSim& s) { return s.object(index, sub); });
    if (!b || b->empty()) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t i = std::min<std::size_t>(b->size(), 4); i-- > 0;) v = v << 8 | (*b)[i];
    return v;
  }
};

// A value typed and acknowledged, then Reset Node: the drive booted with its default and the row
// kept the typed one. A heartbeat time typed, then Pre-Op and Start: the studio's own probe wrote
// 1000 and the row kept the typed 500.
TEST_F(DeviceImageEndToEnd, ABootUpOrAnotherWriteOfTheStudioLeavesNoStaleValueOnARow) {
  auto drive = open_with_target(kNode);
  ASSERT_TRUE(drive);

  write_row(0x6083, 0, "777");
  ASSERT_TRUE(tick_until([&] { return held(*drive, 0x6083, 0) == 777u && !pending(0x6083, 0); }));
  EXPECT_EQ(shown(0x6083, 0), "777");
  app_->update(Message::SendNmt{NmtCommand::ResetNode});
  ASSERT_TRUE(tick_until([&] { return held(*drive, 0x6083, 0) == 50000u && shown(0x6083, 0) != "777"; }))
      << "the row shows " << shown(0x6083, 0);
  EXPECT_EQ(shown(0x6083, 0), "50000") << "the dictionary's default, until read";
  ASSERT_TRUE(tick_until([&] { return has_node(kNode) && !app_->is_bus_busy(); }));

  write_row(0x1017, 0, "500");
  ASSERT_TRUE(tick_until([&] { return held(*drive, 0x1017, 0) == 500u && !pending(0x1017, 0); }));
  EXPECT_EQ(shown(0x1017, 0), "500");
  app_->update(Message::SendNmt{NmtCommand::EnterPreOp});
  ASSERT_TRUE(tick_until([&] { return node_state(kNode) == data::NodeState::PreOperational; }));
  app_->update(Message::SendNmt{NmtCommand::Start});
  ASSERT_TRUE(tick_until([&] { return held(*drive, 0x1017, 0) == 1000u && !app_->is_bus_busy(); }))
      << "the probe sets the heartbeat again";
  EXPECT_EQ(shown(0x1017, 0), "1000");
}

// A read the drive refuses (an object the EDS lists and the firmware lacks) left the row showing
// the EDS default with no mark, like a value read. A write answered after the studio stopped
// waiting put the old value back on the row, unmarked, though the drive took the new one.
TEST_F(DeviceImageEndToEnd, ARefusedReadIsMarkedAndALateAcknowledgementLands) {
  auto drive = open_with_target(kNode);
  ASSERT_TRUE(drive);
  // The studio's description lists 0x2222, which the simulated drive does not have.
  std::ifstream in(std::filesystem::path(ORV_SOURCE_DIR) / "res" / "CiA402.eds");
  std::stringstream text;
  text << in.rdbuf();
  auto eds = text.str();
  const auto listed = eds.find("[ManufacturerObjects]");
  ASSERT_NE(listed, std::string::npos);
  const auto count_at = eds.find("SupportedObjects=", listed);
  const auto line_end = eds.find('\n', count_at);
  const int count = std::stoi(eds.substr(count_at + 17, line_end - count_at - 17));
  eds.replace(count_at, line_end - count_at,
              fmt::format("SupportedObjects={}\n{}=0x2222", count + 1, count + 1));
  eds += "\n[2222]\nParameterName=Missing in firmware\nObjectType=0x7\nDataType=0x0007\nAccessType=rw\n"
         "DefaultValue=42\nPDOMapping=0\n";
  const auto path = root_ / "missing.eds";
  std::ofstream(path) << eds;
  app_->load_eds_file(path);
  ASSERT_TRUE(row_of(0x2222, 0)) << app_->shell.status_text;

  const auto row = *row_of(0x2222, 0);
  app_->update(Message::ReadOdEntry{row});
  ASSERT_TRUE(tick_until([&] { return mark(0x2222, 0) == sdo::ReadMark::Refused; }))
      << "the row's mark stays " << static_cast<int>(mark(0x2222, 0));
  EXPECT_EQ(shown(0x2222, 0), "42");

  // The gateway holds the write's acknowledgement past the studio's wait.
  gw_.push_reply_fault({sim::ReplyFault::Kind::Delay, 0, {}, 3000ms});
  write_row(0x6083, 0, "4321");
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(tick_until([&] { return !app_->sdo_book.od_read; })) << "the studio stops waiting";
  ASSERT_LT(std::chrono::steady_clock::now() - sent, 3000ms) << "the answer is not late enough on this machine";
  EXPECT_TRUE(pending(0x6083, 0)) << "still on its way: " << shown(0x6083, 0);
  EXPECT_EQ(shown(0x6083, 0), "4321");
  ASSERT_TRUE(tick_until([&] { return !pending(0x6083, 0); }, 10s));
  EXPECT_EQ(held(*drive, 0x6083, 0), 4321u);
  EXPECT_EQ(shown(0x6083, 0), "4321") << "the late acknowledgement is the drive's";
}

}  // namespace

namespace {

// A drive that checks its PDOs whole and takes one mapping entry at most: the automatic set-up's
// counts and enables are refused. The status line said so, but the PDO pages showed the set-up's
// PDOs 1 with the drive's objects, enabled, while the drive held them empty and disabled.
class RefusedSetUpEndToEnd : public DeviceImageEndToEnd {
 protected:
  RefusedSetUpEndToEnd() {
    drive_config.max_pdo_entries = 1;
    drive_config.strict_pdo = true;
  }
};

TEST_F(RefusedSetUpEndToEnd, ThePagesShowThePdosTheDriveHoldsAfterASetUpItRefused) {
  auto drive = open_with_target(kNode);
  ASSERT_TRUE(drive);
  ASSERT_TRUE(tick_until([&] { return !log_with("PDO config write to node 3 incomplete").empty(); }));
  ASSERT_TRUE(tick_until([&] { return !app_->pdo_bus.read_watch.active && !app_->is_bus_busy(); }));
  for (const auto kind : {data::PdoKind::TPDO, data::PdoKind::RPDO}) {
    SCOPED_TRACE(std::string(data::to_string(kind)));
    const auto& pdos = app_->pdo_list_of(kNode);
    const auto it = std::find_if(pdos.begin(), pdos.end(), [&](const data::PdoConfig& p) { return p.kind == kind && p.number == 1; });
    ASSERT_NE(it, pdos.end());
    const auto comm = held(*drive, kind == data::PdoKind::TPDO ? 0x1800 : 0x1400, 1);
    const auto count = held(*drive, kind == data::PdoKind::TPDO ? 0x1A00 : 0x1600, 0);
    ASSERT_TRUE(comm && count);
    EXPECT_EQ(it->enabled, (*comm & 0x80000000u) == 0) << std::hex << *comm;
    EXPECT_EQ(it->mappings.size(), *count & 0xFF);
  }
  EXPECT_TRUE(app_->shell.status_text.find("refused") != std::string::npos ||
              app_->shell.status_text.find("failed") != std::string::npos)
      << "the refusal stays said: " << app_->shell.status_text;
}

// A Write the drive refuses in part leaves what the studio knows of the drive's PDO as it was: the
// edit stays a draft, marked, and nothing decodes or sends by it.
TEST_F(RefusedSetUpEndToEnd, AWriteTheDriveRefusesLeavesTheDevicesRecordAndTheDraft) {
  auto drive = open_with_target(kNode);
  ASSERT_TRUE(drive);
  ASSERT_TRUE(tick_until([&] { return !log_with("PDO config write to node 3 incomplete").empty(); }));
  ASSERT_TRUE(tick_until([&] { return !app_->pdo_bus.read_watch.active && !app_->is_bus_busy(); }));
  const auto& list = app_->dict.pdo_configs;
  const auto row = tpdo1_row(list);
  ASSERT_LT(row, list.size());
  const auto before = list[row];
  const auto record = app_->device_image_of(kNode)->device_pdo(0x1800);
  ASSERT_TRUE(record) << "read back after the refused set-up";
  EXPECT_EQ(*record, before);

  // Two entries: the drive takes one at most.
  auto& draft = pdo::draft(app_->pdo_table, app_->dict.pdo_configs, row);
  draft.enabled = true;
  draft.mappings = {{"Statusword", 0x6041, 0, data::DataType::UNSIGNED16, 16},
                    {"Modes of operation display", 0x6061, 0, data::DataType::INTEGER8, 8}};
  const auto edit = draft;
  app_->shell.drive_page = DrivePage::Tpdo;
  const auto failures = log_with("[FAIL]").size();
  app_->update(Message::PdoPage{PdoPageMessage::WriteConfig{}});
  ASSERT_TRUE(app_->pdo_bus.write_queue) << app_->shell.status_text;
  ASSERT_TRUE(tick_until([&] { return !app_->pdo_bus.write_queue; }));
  ASSERT_GT(log_with("[FAIL]").size(), failures) << "the drive refused the write";

  EXPECT_EQ(app_->device_image_of(kNode)->device_pdo(0x1800), record);
  EXPECT_EQ(app_->dict.pdo_configs[row], before);
  EXPECT_EQ(app_->pdo_list_of(kNode)[row], before);
  ASSERT_TRUE(app_->pdo_table.drafts.contains(row)) << "still marked as not written";
  EXPECT_EQ(app_->pdo_table.drafts.at(row), edit);
}

}  // namespace

namespace {

// A page Read recorded each mapping entry by entry: between its count and its last entry the
// device's list (which frames are decoded by) and its record held a short mapping. Each stands
// whole, the one before until the new one is read whole.
TEST_F(DeviceImageEndToEnd, APageReadTakesEachMappingWholeNeverPartOfIt) {
  auto drive = open_with_target(kNode);
  ASSERT_TRUE(drive);
  ASSERT_TRUE(tick_until([&] { return app_->pdo_bus.auto_synced.contains(kNode) && !app_->is_busy(); }));
  using Objects = std::vector<std::tuple<std::uint16_t, std::uint8_t, std::uint8_t>>;
  const auto objects = [](const std::vector<data::PdoMappingEntry>& m) {
    Objects out;
    for (const auto& e : m) out.emplace_back(e.index, e.sub_index, e.bit_length);
    return out;
  };
  const auto tpdos = [&] {
    std::map<std::uint16_t, Objects> out;
    for (const auto& p : app_->pdo_list_of(kNode))
      if (p.kind == data::PdoKind::TPDO) out[p.comm_index] = objects(p.mappings);
    return out;
  };
  const auto before = tpdos();
  ASSERT_FALSE(before.at(0x1800).empty());
  app_->shell.drive_page = DrivePage::Tpdo;
  app_->update(Message::PdoPage{PdoPageMessage::ReadConfig{}});
  ASSERT_TRUE(app_->pdo_bus.read_watch.active);
  std::vector<std::string> seen;
  ASSERT_TRUE(tick_until([&] {
    if (tpdos() != before) seen.push_back(fmt::format("list: {} read", app_->pdo_bus.read_watch.answered));
    if (const auto r = app_->device_image_of(kNode)->device_pdo(0x1800); r && objects(r->mappings) != before.at(0x1800))
      seen.push_back(fmt::format("record: {} read", app_->pdo_bus.read_watch.answered));
    return !app_->pdo_bus.read_watch.active;
  }));
  EXPECT_TRUE(seen.empty()) << "a part of a mapping stood as the device's (" << seen.size() << " times, first "
                            << seen.front() << ")";
  EXPECT_EQ(tpdos(), before) << "the drive holds what it held";
}

// A PDO parameter written from the sidebar and acknowledged was not taken into the PDO page until
// a manual Read; a Write from the page would have put the old value back.
TEST_F(DeviceImageEndToEnd, APdoParameterWrittenFromTheSidebarIsWhatThePdoPageShows) {
  auto drive = open_with_target(kNode);
  ASSERT_TRUE(drive);
  const auto tpdo1 = [&] {
    const auto& pdos = app_->pdo_list_of(kNode);
    return *std::find_if(pdos.begin(), pdos.end(),
                         [](const data::PdoConfig& p) { return p.kind == data::PdoKind::TPDO && p.number == 1; });
  };
  ASSERT_TRUE(tick_until([&] { return app_->pdo_bus.auto_synced.contains(kNode) && !app_->is_busy(); }));
  ASSERT_TRUE(tpdo1().enabled);
  // Disabled first, as a valid PDO's identifier cannot change; then moved to 0x193.
  for (const auto& [text, raw] : {std::pair<std::string, std::uint32_t>{"0x80000183", 0x80000183}, {"0x193", 0x193}}) {
    SCOPED_TRACE(text);
    write_row(0x1800, 1, text);
    ASSERT_TRUE(tick_until([&] { return held(*drive, 0x1800, 1) == raw && !app_->sdo_book.od_read && !app_->is_bus_busy(); }));
    EXPECT_EQ(tpdo1().enabled, (raw & 0x80000000u) == 0);
    EXPECT_EQ(tpdo1().cob_id & 0x7FF, raw & 0x7FF);
    // The device's record took it too: an EDS load or a node switch keeps it.
    const auto record = app_->device_image_of(kNode)->device_pdo(0x1800);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->cob_id, raw & 0x7FF);
  }
}

// An edit on the PDO page not yet written is a draft beside the drive's PDO: live frames are still
// decoded by what the drive holds, and the drive channel is told nothing of it.
TEST_F(DeviceImageEndToEnd, ADraftNotWrittenChangesNeitherTheDecodingNorWhatTheChannelIsTold) {
  auto drive = open_with_target(kNode);
  ASSERT_TRUE(drive);
  ASSERT_TRUE(tick_until([&] {
    return app_->pdo_bus.auto_synced.contains(kNode) && !app_->is_busy() && !app_->pdo_bus.auto_sync_deferred;
  }));
  const auto& list = app_->dict.pdo_configs;
  const auto row = tpdo1_row(list);
  ASSERT_LT(row, list.size());
  const auto held_row = list[row];
  ASSERT_EQ(app_->device_image_of(kNode)->device_pdo(0x1800), held_row);
  const std::pair<std::string, std::uint8_t> channel{app_->conn.port.path, kNode};
  ASSERT_TRUE(tick_until([&] { return app_->pdo_bus.told_layouts.contains(channel); }));
  const auto told = app_->pdo_bus.told_layouts.at(channel);
  EXPECT_EQ(told, app_->pdo_list_of(kNode));

  // Moved to another identifier and without its statusword, not written.
  app_->shell.drive_page = DrivePage::Tpdo;
  app_->edit_pdo_field(row, PdoField::CobId, "0x190");
  app_->update(Message::PdoPage{PdoPageMessage::MapRemove{row, 0}});
  ASSERT_TRUE(app_->pdo_table.drafts.contains(row));
  EXPECT_EQ(app_->pdo_table.drafts.at(row).cob_id, 0x190u);
  EXPECT_EQ(app_->pdo_list_of(kNode)[row], held_row);

  app_->conn.link->send_nmt(kNode, 0x01);
  app_->observed.drive_feedback.clear();
  ASSERT_TRUE(tick_until([&] { return app_->observed.drive_feedback.contains(kNode); }))
      << "TPDO1 decoded by the drive's mapping";
  EXPECT_EQ(app_->observed.drive_feedback.at(kNode) & 0xFFFF, drive->state().statusword);
  EXPECT_EQ(app_->pdo_bus.told_layouts.at(channel), told);
  EXPECT_EQ(app_->device_image_of(kNode)->device_pdo(0x1800), held_row);
}

}  // namespace
