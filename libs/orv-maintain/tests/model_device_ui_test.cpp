#include <gtest/gtest.h>

#include "orv_maintain/model.hpp"

using orv_maintain::client::IAPClientProgress;
using orv_maintain::model::DeviceSnapshot;
using orv_maintain::model::DeviceStatus;
using orv_maintain::model::DeviceUi;

namespace {

IAPClientProgress progress(std::uint8_t state, std::uint64_t written = 0, std::uint64_t total = 0,
                           std::optional<std::string> error = {}) {
  IAPClientProgress p;
  p.state = state;
  p.bytes_written = written;
  p.bytes_total = total;
  p.error = std::move(error);
  return p;
}

DeviceSnapshot snapshot(std::optional<IAPClientProgress> p = {}, bool firmware = false) {
  DeviceSnapshot s;
  s.uuid = 0xCAFE0001;
  s.node_id = 3;
  s.product_id = 0x12;
  s.version = 0x0105;
  s.can_id = 5;
  s.can_baudrate = 500;
  s.protocol = 1;
  if (firmware) s.available_firmware = orv_maintain::firmware::FirmwareInfo{"1.6", 4096, 0x12};
  s.progress = std::move(p);
  return s;
}

}  // namespace

TEST(DeviceUi, NewRowCopiesTheSnapshotAndTakesItsStatus) {
  const DeviceUi plain = DeviceUi::from_snapshot(snapshot());
  EXPECT_EQ(plain.status, DeviceStatus::Online{});
  EXPECT_EQ(plain.uuid, 0xCAFE0001u);
  EXPECT_EQ(plain.node_id, std::optional<std::uint8_t>(3));
  EXPECT_EQ(plain.product_id, 0x12);
  EXPECT_EQ(plain.version_text, "1.5");
  EXPECT_EQ(plain.can_id, 5u);
  EXPECT_EQ(plain.can_baudrate, 500u);
  EXPECT_EQ(plain.protocol, 1u);
  EXPECT_EQ(plain.percent, 0);
  EXPECT_FALSE(plain.error);
  EXPECT_FALSE(plain.available_firmware);

  const DeviceUi offered = DeviceUi::from_snapshot(snapshot({}, true));
  EXPECT_EQ(offered.status, DeviceStatus::Updatable{});
  ASSERT_TRUE(offered.available_firmware);
  EXPECT_EQ(offered.available_firmware->version, "1.6");
  EXPECT_EQ(offered.status.tag(), 2u);
}

TEST(DeviceUi, VersionTextPrefersTheInfoRecord) {
  DeviceSnapshot s = snapshot();
  s.version = 0x0105;
  EXPECT_EQ(DeviceUi::version_text_of(s), "1.5");
  s.info = orv_maintain::client::DeviceInfo{};
  s.info->firmware_version = 0x0203;
  EXPECT_EQ(DeviceUi::version_text_of(s), "2.3");
  s.info->firmware_version = 0;
  EXPECT_EQ(DeviceUi::version_text_of(s), "0.0");
  s.info->firmware_version = 0xFFFF0A0B;  // only the low 16 bits are shown
  EXPECT_EQ(DeviceUi::version_text_of(s), "10.11");
}

TEST(DeviceUi, ProgressStatesTable) {
  struct Case {
    const char* what;
    IAPClientProgress p;
    DeviceStatus status;
    double percent;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"connecting", progress(2), DeviceStatus::Connecting{}, 10, {}},
      {"writing 512 of 2048", progress(4, 512, 2048), DeviceStatus::Updating{25.0}, 25, {}},
      {"writing with total 0", progress(4, 512, 0), DeviceStatus::Updating{0.0}, 0, {}},
      {"writing past the total is not clamped", progress(4, 3000, 2000), DeviceStatus::Updating{150.0}, 150, {}},
      {"writing a third is not rounded", progress(4, 1, 3), DeviceStatus::Updating{1.0 / 3.0 * 100.0}, 1.0 / 3.0 * 100.0, {}},
      {"verifying", progress(5, 2048, 2048), DeviceStatus::Verifying{}, 100, {}},
      {"upgrading keeps percent", progress(6, 0, 0), DeviceStatus::Upgrading{}, 10, {}},
      {"completed", progress(7), DeviceStatus::Completed{}, 10, {}},
      {"failed with text", progress(8, 0, 0, "写入失败"), DeviceStatus::Failed{}, 10, "写入失败"},
      {"failed without text", progress(8), DeviceStatus::Failed{}, 10, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceUi row = DeviceUi::from_snapshot(snapshot());
    row.percent = 10;
    row.error = "old";
    if (!c.status.is<DeviceStatus::Failed>()) row.error.reset();
    row.apply_progress(snapshot(c.p));
    EXPECT_EQ(row.status, c.status);
    EXPECT_DOUBLE_EQ(row.percent, c.percent);
    EXPECT_EQ(row.error, c.error);
  }
}

TEST(DeviceUi, UnhandledStatesLeaveTheRowAlone) {
  for (std::uint8_t state : {0, 1, 3, 9, 255}) {
    DeviceUi row = DeviceUi::from_snapshot(snapshot(progress(4, 1, 4)));
    row.error = "kept";
    const DeviceUi before = row;
    row.update_from(snapshot(progress(state, 4, 4)));
    EXPECT_EQ(row, before) << int(state);
  }
}

TEST(DeviceUi, CompletedAndFailedAreStickyUntilANewUpgrade) {
  DeviceUi row = DeviceUi::from_snapshot(snapshot(progress(4, 1024, 2048)));
  EXPECT_EQ(row.status, DeviceStatus::Updating{50.0});
  row.update_from(snapshot(progress(7)));
  EXPECT_EQ(row.status, DeviceStatus::Completed{});

  row.update_from(snapshot({}, true));  // no progress, even with firmware offered
  EXPECT_EQ(row.status, DeviceStatus::Completed{});
  EXPECT_EQ(row.percent, 50);
  EXPECT_TRUE(row.available_firmware);

  row.update_from(snapshot(progress(8, 0, 0, "超时")));
  EXPECT_EQ(row.status, DeviceStatus::Failed{});
  row.update_from(snapshot());
  EXPECT_EQ(row.status, DeviceStatus::Failed{});
  EXPECT_EQ(row.error, "超时");

  row.update_from(snapshot(progress(2)));
  EXPECT_EQ(row.status, DeviceStatus::Connecting{});
  row.update_from(snapshot());
  EXPECT_EQ(row.status, DeviceStatus::Online{});
  EXPECT_EQ(row.error, "超时") << "the last failure's text stays until the next failure";
}

TEST(DeviceUi, UpdateReplacesDisplayValuesButKeepsTheUuid) {
  DeviceUi row = DeviceUi::from_snapshot(snapshot({}, true));
  DeviceSnapshot later;
  later.uuid = 0x1;  // a mismatched UUID never rewrites the row's key
  later.product_id = 0x99;
  later.version = 0x0300;
  row.update_from(later);
  EXPECT_EQ(row.uuid, 0xCAFE0001u);
  EXPECT_EQ(row.product_id, 0x99);
  EXPECT_FALSE(row.node_id);
  EXPECT_EQ(row.version_text, "3.0");
  EXPECT_FALSE(row.can_id);
  EXPECT_FALSE(row.can_baudrate);
  EXPECT_FALSE(row.protocol);
  EXPECT_FALSE(row.available_firmware);
  EXPECT_EQ(row.status, DeviceStatus::Online{}) << "the offered package disappeared";
}
