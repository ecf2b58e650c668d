// The per-node dictionary model end to end: two drives with their own EDS files, the probe that
// matches them, parking and restoring on a change of target, and the poll that reads the rows.
#include "support/e2e_fixture.hpp"

#include <fstream>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

class NodeModelEndToEnd : public EndToEnd {
 protected:
  // Node 5 is described by an EDS of its own identity in the user's EDS folder.
  void prepare_home() override {
    std::ifstream in(std::filesystem::path(ORV_SOURCE_DIR) / "res" / "CiA402.eds");
    std::stringstream text;
    text << in.rdbuf();
    auto eds = text.str();
    // Both the device information and the defaults of 0x1018, which the simulated drive answers with.
    for (auto [from, to] : {std::pair<std::string, std::string>{"0x00000BEE", "0x00000C0D"}, {"0x00402B00", "0x00005005"}}) {
      int replaced = 0;
      for (auto at = eds.find(from); at != std::string::npos; at = eds.find(from, at + to.size()), ++replaced)
        eds.replace(at, from.size(), to);
      ASSERT_EQ(replaced, 2) << from;
    }
    const auto dir = *orv_common::paths::eds_dir();
    std::filesystem::create_directories(dir);
    second_eds_ = dir / "second.eds";
    std::ofstream(second_eds_) << eds;
  }

  void TearDown() override {
    if (HasFailure()) {
      std::lock_guard lk(log_m_);
      for (const auto& l : log_)
        if (!l.starts_with("[EVT] NMT State")) std::cerr << "  log: " << l << "\n";
    }
    EndToEnd::TearDown();
  }

  std::string value_of(std::uint16_t index, std::uint8_t sub) const {
    const auto r = row_of(index, sub);
    return r ? app_->dict.od_entries[*r].default_value : "<no row>";
  }

  std::filesystem::path second_eds_;
};

TEST_F(NodeModelEndToEnd, ProbeMatchesTheEdsParksValuesAndPollReadsRows) {
  auto d3 = add_drive(3);
  auto d5 = add_drive(5, [&](sim::drive::Config& c) { c.eds = second_eds_; });
  ASSERT_TRUE(d3 && d5);

  std::mutex m;
  std::vector<std::chrono::steady_clock::time_point> beats5, losses;
  app_->shell.log_tap = [&](const std::string& line) {
    {
      std::lock_guard lk(log_m_);
      log_.push_back(line);
    }
    if (line.starts_with("[EVT] NMT State node=5 ")) {
      std::lock_guard lk(m);
      beats5.push_back(std::chrono::steady_clock::now());
    }
    if (line.starts_with("[EVT] Heartbeat Lost")) {
      std::lock_guard lk(m);
      losses.push_back(std::chrono::steady_clock::now());
    }
  };

  app_->update(Message::Connect{path_});
  ASSERT_TRUE(app_->connected());
  d3->start();
  d5->start();
  ASSERT_TRUE(tick_until([&] { return has_node(3) && has_node(5); }));
  d3->with([](auto& d) { d.set_object(0x100C, 0, 250); });  // after the boot, which loads the defaults

  // Node 3: Operational with the sidebar shown, the poll reads its rows.
  app_->update(Message::SelectNode{NodeTarget::known(3)});
  ASSERT_EQ(value_of(0x100C, 0), "0") << "the EDS default first";
  app_->update(Message::SendNmt{NmtCommand::Start});
  ASSERT_TRUE(tick_until([&] { return value_of(0x100C, 0) == "250"; })) << value_of(0x100C, 0);

  // Node 5: its identity picks the second EDS, then the heartbeat is set to 1 s.
  app_->update(Message::SelectNode{NodeTarget::known(5)});
  ASSERT_TRUE(tick_until([&] { return !log_with("identity 0x00000C0D/0x00005005 → EDS second.eds").empty(); }));
  EXPECT_EQ(app_->dict.eds_name, "second.eds");
  ASSERT_TRUE(tick_until([&] { return d5->with([](auto& d) { return d.object_u32(0x1017, 0); }) == 1000u; }));
  const auto written = std::chrono::steady_clock::now();
  ASSERT_TRUE(tick_until(
      [&] {
        std::lock_guard lk(m);
        return std::count_if(beats5.begin(), beats5.end(), [&](auto t) { return t > written; }) >= 3;
      },
      6s));
  {
    std::lock_guard lk(m);
    std::vector<std::chrono::steady_clock::time_point> after;
    for (auto t : beats5)
      if (t > written) after.push_back(t);
    // The last two of three came a heartbeat period apart (generous: events may bunch up).
    EXPECT_GT(after[2] - after[1], 500ms);
    EXPECT_LT(after[2] - after[1], 1500ms);
  }

  // Back to node 3: its values come back from where they were parked.
  app_->update(Message::SelectNode{NodeTarget::known(3)});
  EXPECT_EQ(value_of(0x100C, 0), "250");
  EXPECT_EQ(app_->dict.eds_name, "CiA402.eds");
  EXPECT_FALSE(log_with("restored").empty());
  // The slower heartbeat the probe set is no loss to the gateway. (Before it, a loaded machine may
  // hold the drive's 50 ms beats back long enough for a loss: that is the simulator's timing.)
  std::lock_guard lk(m);
  EXPECT_TRUE(std::none_of(losses.begin(), losses.end(), [&](auto t) { return t > written; }));
}

}  // namespace
