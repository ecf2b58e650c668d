// The PDO queues end to end: the gateway simulator on a pty with a drive simulator behind it, the
// real serial link, an App without a window.

#include <algorithm>

#include <iostream>

#include <gtest/gtest.h>

#include "support/e2e_fixture.hpp"

namespace {

using namespace std::chrono_literals;
namespace sdk = canopen_gateway_sdk;

class PdoEndToEnd : public EndToEnd {
 protected:
  void TearDown() override {
    if (HasFailure()) {
      std::lock_guard lk(log_m_);
      for (const auto& l : log_) std::cerr << "  log: " << l << "\n";
    }
    EndToEnd::TearDown();
  }
  /// Drive 3 on the bus, the link open, the drive booted and chosen as the target; `tweak` runs
  /// on the booted drive before the application hears of it.
  std::shared_ptr<sim::drive::DriveRunner> target_drive(const std::function<void(sim::drive::DriveSim&)>& tweak = {}) {
    auto drive = add_drive(3);
    if (!drive || !open()) return nullptr;
    drive->start();
    if (tweak) drive->with([&](auto& d) { tweak(d); });
    if (!run_until([&] { return has_node(3); })) return nullptr;
    app_->select_target(NodeTarget::known(3));
    return drive;
  }

  /// Drains the bus events and runs the 50 ms Tick (watchdogs, deferred sync, poll) until `pred`.
  bool run_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 15s) {
    auto next_tick = std::chrono::steady_clock::now();
    return pump_until([&] {
      if (std::chrono::steady_clock::now() >= next_tick) {
        app_->update(Message::Tick{});
        next_tick += 50ms;
      }
      return pred();
    }, timeout);
  }

  bool sdo_idle() const { return !app_->is_busy() && !app_->pdo_bus.auto_sync_deferred; }

  /// The target's TPDO1 in the working list.
  std::optional<std::size_t> tpdo1_row() const {
    const auto& l = app_->dict.pdo_configs;
    const auto it = std::find_if(l.begin(), l.end(), [](const data::PdoConfig& p) { return p.kind == data::PdoKind::TPDO && p.number == 1; });
    if (it == l.end()) return std::nullopt;
    return static_cast<std::size_t>(it - l.begin());
  }

  std::uint32_t drive_object(sim::drive::DriveRunner& d, std::uint16_t index, std::uint8_t sub) {
    return d.with([&](auto& s) { return s.object_u32(index, sub).value_or(0xDEADBEEF); });
  }
};

TEST_F(PdoEndToEnd, ReadingTheTpdoPageGivesTheDrivesOwnConfiguration) {
  auto drive = target_drive();
  ASSERT_TRUE(drive);
  ASSERT_TRUE(run_until([&] { return app_->pdo_bus.auto_synced.contains(3) && sdo_idle(); }));

  // Forget what the sync stored, so that only the read can bring it back.
  for (auto& p : app_->dict.pdo_configs)
    if (p.kind == data::PdoKind::TPDO) {
      p.mappings.clear();
      p.transmission_type = 0;
      p.event_timer_ms = 0;
      p.inhibit_time_us = 0;
      p.cob_id = 0x7FF;
    }
  app_->shell.drive_page = DrivePage::Tpdo;
  log_.clear();
  app_->read_pdo_config();
  ASSERT_TRUE(app_->pdo_bus.read_watch.active) << app_->shell.status_text;
  ASSERT_TRUE(run_until([&] { return !app_->pdo_bus.read_watch.active; }));
  // From the log: a poll's answer handled in the same drain may already have replaced the status.
  EXPECT_EQ(log_with("[OK] PDO config read done: ").size(), 1u) << app_->shell.status_text;
  for (const auto& line : log_with("read failed")) ADD_FAILURE() << line;

  std::size_t tpdos = 0;
  for (const auto& p : app_->dict.pdo_configs) {
    if (p.kind != data::PdoKind::TPDO) continue;
    ++tpdos;
    SCOPED_TRACE(data::to_string(p));
    const auto cob = drive_object(*drive, p.comm_index, 1);
    EXPECT_EQ(p.cob_id, cob & 0x7FF);
    EXPECT_EQ(p.enabled, (cob & 0x80000000u) == 0);
    EXPECT_EQ(p.transmission_type, drive_object(*drive, p.comm_index, 2));
    EXPECT_EQ(p.inhibit_time_us, drive_object(*drive, p.comm_index, 3) * 100);
    EXPECT_EQ(p.event_timer_ms, drive_object(*drive, p.comm_index, 5));
    const auto count = drive_object(*drive, p.mapping_index, 0);
    ASSERT_EQ(p.mappings.size(), count);
    for (std::uint8_t k = 1; k <= count; ++k) {
      const auto& e = p.mappings[k - 1];
      EXPECT_EQ(std::uint32_t{e.index} << 16 | std::uint32_t{e.sub_index} << 8 | e.bit_length,
                drive_object(*drive, p.mapping_index, k));
    }
  }
  EXPECT_EQ(tpdos, 4u);
}

TEST_F(PdoEndToEnd, AnEditedTpdo1IsWrittenInOrderAndSentEvery20Ms) {
  auto drive = target_drive();
  ASSERT_TRUE(drive);
  ASSERT_TRUE(run_until([&] { return app_->pdo_bus.auto_synced.contains(3) && sdo_idle(); }));

  const auto row = tpdo1_row();
  ASSERT_TRUE(row);
  app_->edit_pdo_field(*row, PdoField::Trans, "255");
  app_->edit_pdo_field(*row, PdoField::Event, "20");
  app_->shell.drive_page = DrivePage::Tpdo;
  log_.clear();
  app_->submit_pdo_config();
  ASSERT_TRUE(app_->pdo_bus.write_queue) << app_->shell.status_text;
  ASSERT_TRUE(run_until([&] { return !app_->pdo_bus.write_queue; }));
  // The drive refuses a change of a valid PDO: every write passing shows the order was kept.
  EXPECT_TRUE(log_with("[FAIL]").empty()) << log_with("[FAIL]").front();
  EXPECT_EQ(log_with("[OK] PDO config written to node ").size(), 1u) << app_->shell.status_text;
  EXPECT_EQ(drive_object(*drive, 0x1800, 2), 255u);
  EXPECT_EQ(drive_object(*drive, 0x1800, 5), 20u);
  EXPECT_EQ(drive_object(*drive, 0x1800, 1), 0x183u) << "valid again";

  // Operational: TPDO1 arrives in the gateway's batches with the 20 ms rhythm of its timer.
  app_->conn.link->send_nmt(3, 0x01);
  std::vector<std::uint32_t> stamps;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (stamps.size() < 12 && std::chrono::steady_clock::now() < end) {
    for (auto& e : app_->conn.bus_events->take()) {
      if (const auto* batch = std::get_if<sdk::Event::CanFrames>(&e.value))
        for (const auto& f : batch->frames)
          if (f.id == 0x183) stamps.push_back(f.timestamp_us);
      app_->handle_bus_event(e);
    }
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_GE(stamps.size(), 12u);
  std::vector<std::uint32_t> gaps;
  for (std::size_t i = 2; i < stamps.size(); ++i) gaps.push_back(stamps[i] - stamps[i - 1]);  // the first may be a change
  std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
  const auto median_us = gaps[gaps.size() / 2];
  EXPECT_GE(median_us, 15'000u);
  EXPECT_LE(median_us, 30'000u);
}

TEST_F(PdoEndToEnd, TheSyncSetsUpADriveWhosePdo1LacksTheStatusword) {
  auto drive = target_drive([](sim::drive::DriveSim& d) {
    // TPDO1 maps only the position actual value.
    d.set_object(0x1A00, 0, 0);
    d.set_object(0x1A00, 1, 0x60640020);
    d.set_object(0x1A00, 2, 0);
    d.set_object(0x1A00, 0, 1);
  });
  ASSERT_TRUE(drive);
  ASSERT_TRUE(run_until([&] { return app_->pdo_bus.auto_synced.contains(3) && sdo_idle(); }));
  EXPECT_EQ(log_with("[OK] Node 3: PDO auto-setup written").size(), 1u);
  EXPECT_TRUE(log_with("[FAIL]").empty());
  EXPECT_EQ(drive_object(*drive, 0x1A00, 0), 3u);
  EXPECT_EQ(drive_object(*drive, 0x1A00, 1), 0x60640020u);
  EXPECT_EQ(drive_object(*drive, 0x1A00, 2), 0x60410010u);
  EXPECT_EQ(drive_object(*drive, 0x1A00, 3), 0x60610008u);

  EXPECT_FALSE(app_->observed.drive_feedback.contains(3)) << "pre-operational: no TPDOs yet";

  app_->conn.link->send_nmt(3, 0x01);
  ASSERT_TRUE(run_until([&] { return app_->observed.drive_feedback.contains(3); }));
  EXPECT_EQ(app_->observed.drive_feedback[3] & 0xFFFF, drive->state().statusword);
}

// A sidebar read of a mapping count keeps (or reads again) the studio's copy of the mapping: with the
// copy cleared, the next Write would give the drive a mapping of 0 entries as an ordinary success.
TEST_F(PdoEndToEnd, AMappingCountReadElsewhereKeepsOrRereadsTheMappingAndNeverWritesItShort) {
  auto drive = target_drive();
  ASSERT_TRUE(drive);
  ASSERT_TRUE(run_until([&] { return app_->pdo_bus.auto_synced.contains(3) && sdo_idle(); }));
  const auto rpdo1 = [&]() -> const data::PdoConfig& {
    return *std::find_if(app_->dict.pdo_configs.begin(), app_->dict.pdo_configs.end(), [](const data::PdoConfig& p) {
      return p.kind == data::PdoKind::RPDO && p.number == 1;
    });
  };
  const auto drive_mapping = [&] {
    std::vector<std::uint32_t> m;
    for (std::uint8_t k = 0; k <= drive_object(*drive, 0x1600, 0); ++k) m.push_back(drive_object(*drive, 0x1600, k));
    return m;
  };
  // The setup gave RPDO1 the mode of operation as a third entry.
  const auto on_drive = drive_mapping();
  ASSERT_EQ(on_drive.front(), 3u);
  const auto synced = rpdo1().mappings;
  ASSERT_EQ(synced.size(), 3u);
  const auto count_row = row_of(0x1600, 0);
  ASSERT_TRUE(count_row);
  const auto failures = log_with("[FAIL]").size();

  // The count the studio knows: the entries stand, and Write gives the drive back what it had.
  app_->update(Message::ReadOdEntry{*count_row});
  ASSERT_TRUE(run_until([&] { return !log_with("SDO R 1600:00 = 0x00000003").empty() && sdo_idle(); }));
  EXPECT_EQ(rpdo1().mappings, synced);
  app_->shell.drive_page = DrivePage::Rpdo;
  app_->update(Message::PdoPage{PdoPageMessage::WriteConfig{}});
  ASSERT_TRUE(app_->pdo_bus.write_queue) << app_->shell.status_text;
  ASSERT_TRUE(run_until([&] { return !app_->pdo_bus.write_queue; }));
  EXPECT_EQ(log_with("[FAIL]").size(), failures);
  EXPECT_EQ(drive_mapping(), on_drive);

  // Another count (the drive's mapping changed behind the studio): until its entries are read
  // again the mapping is not written back.
  drive->with([](auto& d) {
    d.set_object(0x1600, 0, 0);
    d.set_object(0x1600, 1, 0x60400010);
    d.set_object(0x1600, 0, 1);
  });
  ASSERT_TRUE(run_until([&] { return sdo_idle() && app_->read_od_entry(3, 0x1600, 0); }));
  ASSERT_TRUE(pump_until([&] { return !log_with("SDO R 1600:00 = 0x00000001").empty(); }));
  app_->update(Message::PdoPage{PdoPageMessage::WriteConfig{}});
  EXPECT_FALSE(app_->pdo_bus.write_queue);
  EXPECT_EQ(app_->shell.status_text, "RPDO1 mapping was not read whole — press Read before Write");
  ASSERT_TRUE(run_until([&] { return rpdo1().mappings.size() == 1 && sdo_idle(); }));
  EXPECT_EQ(rpdo1().mappings.front().index, 0x6040);
  app_->update(Message::PdoPage{PdoPageMessage::WriteConfig{}});
  ASSERT_TRUE(app_->pdo_bus.write_queue) << app_->shell.status_text;
  ASSERT_TRUE(run_until([&] { return !app_->pdo_bus.write_queue; }));
  EXPECT_EQ(log_with("[FAIL]").size(), failures);
  EXPECT_EQ(drive_mapping(), (std::vector<std::uint32_t>{1, 0x60400010}));
}

}  // namespace

// On a reconnect the automatic set-up replaced a TPDO1 the user had written to the drive (0x6041,
// 0x6064 and 0x6077, event 5 ms) by its own 0x6041/0x6061 on SYNC: the position left the scope and
// the user's configuration was gone. A mapping the user wrote and the drive still holds is kept.
TEST_F(PdoEndToEnd, AReconnectKeepsATpdoMappingTheUserWrote) {
  auto drive = target_drive();
  ASSERT_TRUE(drive);
  ASSERT_TRUE(run_until([&] { return app_->pdo_bus.auto_synced.contains(3) && sdo_idle(); }));
  const auto row = tpdo1_row();
  ASSERT_TRUE(row);
  pdo::draft(app_->pdo_table, app_->dict.pdo_configs, *row).mappings = {{"Statusword", 0x6041, 0, data::DataType::UNSIGNED16, 16},
                  {"Position actual value", 0x6064, 0, data::DataType::INTEGER32, 32},
                  {"Torque actual value", 0x6077, 0, data::DataType::INTEGER16, 16}};
  app_->edit_pdo_field(*row, PdoField::Trans, "255");
  app_->edit_pdo_field(*row, PdoField::Event, "5");
  app_->shell.drive_page = DrivePage::Tpdo;
  app_->submit_pdo_config();
  ASSERT_TRUE(app_->pdo_bus.write_queue) << app_->shell.status_text;
  ASSERT_TRUE(run_until([&] { return !app_->pdo_bus.write_queue; }));
  const std::vector<std::uint32_t> written{3, 0x60410010, 0x60640020, 0x60770010};
  const auto held_mapping = [&] {
    std::vector<std::uint32_t> m;
    for (std::uint8_t sub = 0; sub <= 3; ++sub) m.push_back(drive_object(*drive, 0x1A00, sub));
    return m;
  };
  ASSERT_EQ(held_mapping(), written);

  app_->update(Message::Disconnect{});
  log_.clear();
  ASSERT_TRUE(open());
  app_->select_target(NodeTarget::known(3));
  ASSERT_TRUE(run_until([&] { return app_->pdo_bus.auto_synced.contains(3) && sdo_idle(); }));
  EXPECT_EQ(held_mapping(), written);
  EXPECT_EQ(drive_object(*drive, 0x1800, 5), 5u);
  EXPECT_EQ(log_with("keeps the mapping you wrote").size(), 1u);
  EXPECT_TRUE(log_with("PDO auto-setup changes").empty()) << log_with("PDO auto-setup changes").front();
}
