// A bus unlike the simulator's own: a generic I/O node at 5 (no CiA-402 objects, identity 0,
// heartbeat off until written) beside a drive at 3, and no node 1.
#include "support/e2e_fixture.hpp"

namespace {

class IoNodeBus : public EndToEnd {
 protected:
  /// The I/O node at 5 and the drive at 3, booted after the link opened, both listed.
  bool open_bus() {
    auto d = sim::drive::create_profile("io", {.node_id = 5, .bitrate = gw_.can_bitrate(), .record_writes = true});
    EXPECT_TRUE(d);
    if (!d) return false;
    io = std::make_shared<sim::drive::DriveRunner>(bus_, std::move(*d), drive_period);
    gw_.add_drive(io);
    drive = add_drive(3);
    app_->sidebar.hidden = true;
    if (!drive || !open()) return false;
    io->start();
    drive->start();
    return pump_until([&] { return has_node(3) && has_node(5); });
  }
  bool settle() {
    return tick_until([&] { return !app_->is_bus_busy() && !app_->pdo_bus.auto_sync_deferred && !app_->is_busy(); }, std::chrono::seconds(15));
  }
  std::vector<sim::drive::Write> io_writes() {
    return io->with([](auto& d) { return d.writes(); });
  }
  std::shared_ptr<sim::drive::DriveRunner> io, drive;
};

}  // namespace

// Before, picking the I/O node ran the drive's PDO set-up on it: it mapped 0x6041/0x6061 and
// 0x6040/0x6060 into its PDO 1, the device refused them, and its PDOs were left changed (disabled).
TEST_F(IoNodeBus, PickingTheIoNodeLeavesItsPdosAsTheyAreAndStartsItsHeartbeat) {
  ASSERT_TRUE(open_bus());
  EXPECT_EQ(state_of(5), data::NodeState::Unknown) << "a boot-up and no heartbeat";
  app_->update(Message::SelectNode{NodeTarget::known(5)});
  ASSERT_TRUE(tick_until([&] { return app_->pdo_bus.auto_synced.contains(5) && !app_->is_bus_busy() && !app_->is_busy(); },
                         std::chrono::seconds(15)));
  // The probe's heartbeat write is all it took.
  EXPECT_EQ(io_writes(), (std::vector<sim::drive::Write>{{sim::drive::Write::Path::Sdo, 0x1017, 0, 1000}}));
  EXPECT_EQ(io->with([](auto& d) { return d.object_u32(0x1800, 1); }), 0x185u);
  EXPECT_EQ(io->with([](auto& d) { return d.object_u32(0x1A00, 0); }), 1u);
  EXPECT_FALSE(log_with("no statusword (0x6041)").empty());
  EXPECT_TRUE(log_with("PDO auto-setup").empty());
  EXPECT_TRUE(tick_until([&] { return state_of(5) == data::NodeState::PreOperational; }, std::chrono::seconds(5)))
      << "beats once its heartbeat is written";

  // The drive beside it still gets its set-up when picked.
  app_->update(Message::SelectNode{NodeTarget::known(3)});
  ASSERT_TRUE(tick_until([&] { return app_->pdo_bus.auto_synced.contains(3) && !app_->is_bus_busy() && !app_->is_busy(); },
                         std::chrono::seconds(15)));
  EXPECT_FALSE(log_with("Node 3: PDO auto-setup").empty());
  EXPECT_EQ(drive->with([](auto& d) { return d.object_u32(0x1600, 1); }), 0x60400010u);
  print_log_if_failed();
}

// A node reporting identity 0/0/0/0 (common on generic devices) was matched by "a zero matches
// anything": its probe replaced the EDS the user loaded for it by the studio's drive EDS. And the
// load itself replaced the node list by the file's, dropping the nodes heard on the bus.
TEST_F(IoNodeBus, AZeroIdentityMatchesNoFileAndTheUsersEdsStays) {
  ASSERT_TRUE(open_bus());
  // The user's EDS for the node, loaded before it is picked.
  const auto path = root_ / "io-node.eds";
  std::filesystem::copy_file(std::filesystem::path(ORV_SOURCE_DIR) / "res" / "CiA402.eds", path);
  app_->load_eds_file(path);
  ASSERT_EQ(app_->dict.eds_name, "io-node.eds") << app_->shell.status_text;
  ASSERT_TRUE(has_node(5) && has_node(3)) << "the nodes heard on the bus stay listed";
  app_->update(Message::SelectNode{NodeTarget::known(5)});
  EXPECT_TRUE(tick_until([&] { return !log_with("identity 0x00000000/0x00000000").empty() && !app_->is_bus_busy(); },
                         std::chrono::seconds(15)));
  EXPECT_EQ(app_->dict.eds_name, "io-node.eds");
  EXPECT_TRUE(log_with("→ EDS").empty()) << log_with("→ EDS").front();
  EXPECT_EQ(log_with("has no matching EDS — keeping io-node.eds").size(), 1u);
  print_log_if_failed();
}

// The I/O node has no PDOs 2-4: the reads of their identifiers are refused (no such object), and
// they were still shown as the dictionary's drive PDOs, enabled, the scope offering velocity, torque
// and current from a node that sends none of them.
TEST_F(IoNodeBus, PdosTheNodeDoesNotHaveAreNotShownAsItsOwn) {
  ASSERT_TRUE(open_bus());
  app_->update(Message::SelectNode{NodeTarget::known(5)});
  ASSERT_TRUE(tick_until([&] { return app_->pdo_bus.auto_synced.contains(5) && !app_->is_bus_busy() && !app_->is_busy(); },
                         std::chrono::seconds(15)));
  for (const auto& p : app_->pdo_list_of(5)) {
    if (p.number == 1) continue;
    SCOPED_TRACE(data::to_string(p));
    EXPECT_FALSE(p.enabled);
    EXPECT_TRUE(p.mappings.empty());
  }
  for (const auto& p : app_->pdo_list_of(5))
    if (p.kind == data::PdoKind::TPDO && p.number == 1) EXPECT_TRUE(p.enabled) << "the node's own TPDO1 stays";
  print_log_if_failed();
}
