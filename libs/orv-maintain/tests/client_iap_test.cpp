/*
 * Drives the update client against simulated bootloaders on a virtual CAN bus and checks both what
 * it returns and which frames it sends. A test puts a device on a node, sets a fault such as a
 * refusal or a missing reply, then runs the client's coroutines to their end through the fixture.
 * Results are compared with the exact error texts, the progress record, the device's memory and
 * the host's frames. Replies that the simulated device does not produce come from a scripted port.
 */
#include "orv_maintain/client.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "iap_bus_fixture.hpp"

using namespace orv_maintain;
using namespace orv_maintain::client;
using namespace std::chrono_literals;
using iap_test::BusFixture;
using sim::bootloader::Config;
using sim::bootloader::Device;

namespace {

constexpr std::uint8_t kNode = 1;
// Short waits keep the tests with missing replies quick; the one that measures the default waits
// passes `Waits{}` instead.
const Waits kShort{200ms, 300ms, 200ms, 200ms};

std::string message(const orv_common::Error& e) { return e.to_string(); }

// Adds a client factory to the bus. The client is created for UUID 0x2A even where the device has
// another one, since requests are addressed by node number.
struct ClientFixture : BusFixture {
  IAPClient client(Waits w = kShort, std::uint8_t node = kNode) {
    return run(IAPClient::create(runtime, 0x2A, 0x0100, 0x1234, node, w));
  }
};

// The result is dereferenced without a check, so callers must pass a valid ID and at most the
// eight bytes of a classic frame.
can_driver::CanFrame frame(std::uint32_t id, std::vector<std::uint8_t> d) { return *can_driver::CanFrame::classic(id, d); }

}  // namespace

TEST(IapClientInfo, ReassemblesContinuationFrames) {
  struct Case {
    const char* what;
    std::size_t in_ack;
  };
  // 7 + 8 + 8 + 2 of the third; 0 + 8 + 8 + 8 + 1 of the fourth.
  for (const Case& c : {Case{"seven in the acknowledgement", 7}, Case{"only the 0x79", 0}}) {
    SCOPED_TRACE(c.what);
    ClientFixture f;
    f.add_assigned({.uuid = 0x2A, .firmware_version = 0x0203, .jump_address = 0x08001000, .write_base = 0x08040000,
                    .tag3_value = 7, .page_size = 1024},
                   kNode);
    f.device(0, [&](Device& d) { d.faults().info_bytes_in_ack = c.in_ack; });
    auto client = f.client();
    auto info = f.run(client.get_device_info());
    ASSERT_TRUE(info) << message(info.error());
    // The values all differ, so two fields swapped during reassembly would be noticed.
    EXPECT_EQ(*info, (DeviceInfo{0x2A, 0x0100, 0x0203, 0x08001000, 0x08040000, 7, 1024, 0x1234}));
    // Reading the information alone leaves the state where it is; it does not count as a finished
    // job.
    EXPECT_EQ(client.progress().get().state, state::ReadingInfo);
    EXPECT_EQ(client.progress().get().device_info, *info);
    f.run(client.unsubscribe());
  }
}

TEST(IapClientInfo, TwentyBytesAreIncomplete) {
  ClientFixture f;
  f.add_assigned({.uuid = 0x2A}, kNode);
  // Five bytes fewer than the 25 of a full reply.
  f.device(0, [](Device& d) { d.faults().info_bytes = 20; });
  auto client = f.client();
  const auto t0 = std::chrono::steady_clock::now();
  auto info = f.run(client.get_device_info());
  ASSERT_FALSE(info);
  EXPECT_EQ(message(info.error()), "GET_INFO data incomplete: 20 bytes");
  // The client cannot tell a short reply from a slow one, so it reports the failure only after
  // waiting for another continuation frame.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, kShort.info_continuation);
}

TEST(IapClient, EveryRequestKindRoundTrips) {
  ClientFixture f;
  f.add_assigned({.uuid = 0x2A, .settings = {5, 250, 1}}, kNode);
  auto c = f.client();
  EXPECT_EQ(f.run(c.read_setting(0)), 5u);
  EXPECT_EQ(f.run(c.read_setting(1)), 250u);
  EXPECT_EQ(f.run(c.read_setting(2)), 1u);
  ASSERT_TRUE(f.run(c.write_setting(1, 1000)));
  EXPECT_EQ(f.run(c.read_setting(1)), 1000u);
  ASSERT_TRUE(f.run(c.save_settings()));
  ASSERT_TRUE(f.run(c.flash_led()));
  ASSERT_TRUE(f.run(c.jump(0x08000000)));
  f.device(0, [](Device& d) {
    // The saved copy has the 1000 written above only because `save_settings` came after the write.
    EXPECT_EQ(d.saved_settings()[1], 1000u);
    EXPECT_EQ(d.led_flashes(), 1);
    EXPECT_TRUE(d.in_application());
    EXPECT_EQ(d.jumped_to(), 0x08000000u);
  });
  // Each request went out once, on code + node.
  std::vector<std::uint32_t> ids;
  for (auto& fr : f.host_frames()) ids.push_back(fr.id().value());
  // The leading 0x080 carries no node number and precedes the client's own eight requests. Those
  // have node 1 in the low bits, as in 0x581 for 0x580.
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{0x080, 0x581, 0x581, 0x581, 0x601, 0x581, 0x681, 0x401, 0x381}));
}

TEST(IapClient, MissingAcknowledgementTimesOutAfterTheWait) {
  ClientFixture f;
  f.add_assigned({.uuid = 0x2A}, kNode);
  f.device(0, [](Device& d) { d.faults().no_reply_code = sim::bootloader::code::kFlashLed; });
  auto c = f.client(Waits{});  // the product's waits: 2 s, 1 s for the jump
  auto t0 = std::chrono::steady_clock::now();
  auto r = f.run(c.flash_led());
  const auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(message(r.error()), "No FLASH_LED reply in time: read timed out");
  EXPECT_GE(waited, 2s);
  // Well below twice the wait, so a silent retry would be noticed.
  EXPECT_LT(waited, 2500ms);

  f.device(0, [](Device& d) { d.faults().no_reply_code = sim::bootloader::code::kJumpToApp; });
  t0 = std::chrono::steady_clock::now();
  r = f.run(c.jump(0x08000000));
  ASSERT_FALSE(r);
  EXPECT_EQ(message(r.error()), "read timed out");  // the jump adds no context
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
}

TEST(IapClient, RefusalsGiveTheirTexts) {
  ClientFixture f;
  f.add_assigned({.uuid = 0x2A}, kNode);
  auto c = f.client();
  struct Case {
    std::uint32_t code;
    // Held as a function so that the request is built inside the loop, after the fault for its
    // case has been set.
    std::function<asio::awaitable<orv_common::Result<void>>()> call;
    const char* want;
  };
  namespace code = sim::bootloader::code;
  const Case cases[] = {
      {code::kWriteSettings, [&] { return c.write_setting(0, 3); }, "WRITE_SETTINGS got a NACK"},
      {code::kSaveSettings, [&] { return c.save_settings(); }, "SAVE_SETTINGS got a NACK"},
      {code::kFlashLed, [&] { return c.flash_led(); }, "FLASH_LED got a NACK"},
      {code::kJumpToApp, [&] { return c.jump(0x08000000); }, "JUMP_TO_APP failed"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.want);
    // Replaces the refusal of the previous case. The same client serves all four cases, so a
    // refused request must leave it usable for the next.
    f.device(0, [&](Device& d) { d.faults().nack_code = k.code; });
    auto r = f.run(k.call());
    ASSERT_FALSE(r);
    EXPECT_EQ(message(r.error()), k.want);
  }
}

// Replies the bootloader would never send, answered by a scripted port instead.
TEST(IapClient, MalformedRepliesAreRefusedInOrder) {
  struct Case {
    const char* what;
    std::vector<can_driver::CanFrame> replies;  // to the one request made
    bool info;                                  // GET_INFO, else READ_SETTINGS of index 2
    const char* want;
  };
  // The replies go to node 1, so 0x101 and 0x581 are the matching IDs for the two requests. A
  // settings reply needs six bytes: status, index and a four-byte value; the first short one has
  // five. Apart from the empty reply, each case departs from a good reply in one respect, so that
  // the text can be traced to one check.
  const Case cases[] = {
      {"info on another code", {frame(0x181, {0x79, 0, 0, 0, 0, 0, 0, 0})}, true, "GET_INFO reply does not match"},
      {"empty info reply", {frame(0x101, {})}, true, "GET_INFO got no ACK"},
      {"settings too short", {frame(0x581, {0x79, 2, 1, 2, 3})}, false, "READ_SETTINGS reply too short"},
      {"settings refused", {frame(0x581, {0x1F, 2, 0, 0, 0, 0})}, false, "READ_SETTINGS got a NACK"},
      {"settings of another index", {frame(0x581, {0x79, 1, 0, 0, 0, 0})}, false, "READ_SETTINGS returned another index"},
      {"settings on another code", {frame(0x601, {0x79, 2, 0, 0, 0, 0})}, false, "READ_SETTINGS reply does not match"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ClientFixture f;
    // Declared before `attach`, because the handler captures it by reference and sends its answers
    // through it. The handler first needs it when a request arrives, by which time it has been
    // assigned.
    std::shared_ptr<sim::vcan::Port> script;
    script = f.bus.attach("script", [&](const can_driver::CanFrame& req) {
      // The low seven bits hold the node, so frames for other nodes get no scripted answer.
      if ((req.id().value() & 0x7F) == kNode)
        for (auto& r : k.replies) (void)script->send(r);
    });
    auto c = f.client();
    std::string got;
    if (k.info) {
      auto r = f.run(c.get_device_info());
      ASSERT_FALSE(r);
      got = message(r.error());
    } else {
      auto r = f.run(c.read_setting(2));
      ASSERT_FALSE(r);
      got = message(r.error());
    }
    EXPECT_EQ(got, k.want);
    script.reset();
  }
}

TEST(IapClient, NodeZeroNeverHearsAReply) {
  ClientFixture f;
  f.boot->add({.uuid = 0x2A, .reset_period = 5ms});  // announces on 0x500 (node 0)
  auto c = f.client(kShort, 0);
  // With a period of 5 ms about twenty announcements pass during the wait, and none may be
  // delivered.
  auto r = f.run(c.read_frame_timeout(100ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(message(r.error()), "read timed out");
}

TEST(IapClient, SecondClientOfTheNodeClosesTheFirst) {
  ClientFixture f;
  f.add_assigned({.uuid = 0x2A}, kNode);
  auto first = f.client();
  auto second = f.client();
  // The second client took over the node, so this read ends with a closed channel instead of
  // running into its time limit.
  auto r = f.run(first.read_frame_timeout(100ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(message(r.error()), "CAN reader channel closed");
  EXPECT_EQ(f.run(second.read_setting(1)), 500u);
}

// RESET frames of the node while a request waits are never taken as its reply. This device's UUID
// starts with 0x79, so each of its announcements would read as a positive acknowledgement.
TEST(IapClientUpgrade, ResetFramesDuringATransferAreSkipped) {
  std::vector<std::uint8_t> image(1500);
  // The bytes wrap after 255, giving a pattern that repeats every 256 bytes.
  std::iota(image.begin(), image.end(), 0);
  firmware::Firmware fw;
  fw.data = image;
  fw.info.size = image.size();
  const std::uint32_t crc = sim::bootloader::crc32(image);

  {
    ClientFixture f;
    // In little-endian order the UUID goes out as 79 56 34 12. With 256-byte pages a block takes
    // 284 bytes of the image, so the 1500 bytes make five full blocks and one of 80.
    f.add_assigned({.uuid = 0x12345679, .page_size = 256, .reset_period = 1ms, .image_crc = crc}, kNode);
    // Slow replies, so that announcements fall between every request and its reply.
    f.bus.add_fault(sim::vcan::Fault::delay_by(1ms).from("boot-12345679"));
    auto c = f.client();
    auto r = f.run(c.upgrade(fw));
    ASSERT_TRUE(r) << message(r.error());
    f.device(0, [&](Device& d) {
      EXPECT_EQ(d.flash(), image);
      EXPECT_TRUE(d.finished_ok());
    });
    // The device kept announcing throughout.
    std::size_t resets = 0;
    // 0x501 is the announcement code 0x500 with node 1; the comparison adds 1 for each match.
    for (auto& rec : f.bus.records()) resets += rec.frame.id().value() == 0x501;
    // The image takes 5 × 36 + 10 = 190 data frames, and each reply is delayed by 1 ms, so a
    // device announcing every millisecond gets well past 100.
    EXPECT_GT(resets, 100u);
  }
  {
    // One data frame vanishes: the transfer stops there instead of taking an announcement as its
    // acknowledgement and counting the block as written.
    ClientFixture f;
    f.add_assigned({.uuid = 0x12345679, .page_size = 256, .reset_period = 1ms, .image_crc = crc}, kNode);
    f.device(0, [](Device& d) {
      d.faults().no_reply_code = sim::bootloader::code::kWriteMemoryData;
      // Counted from 0. Block 0 takes frames 0 to 35, which makes 40 the fifth frame of block 1.
      d.faults().nth = 40;  // in block 1
    });
    auto c = f.client();
    auto r = f.run(c.upgrade(fw));
    ASSERT_FALSE(r);
    EXPECT_EQ(message(r.error()), "read timed out");
    // Block 0 alone was completed.
    EXPECT_EQ(c.progress().get().blocks_written, 1u);
  }
}

TEST(IapClientUpgrade, WritesA4200ByteImageInThreeBlocks) {
  ClientFixture f;
  std::vector<std::uint8_t> image(4200);
  std::iota(image.begin(), image.end(), 7);
  f.add_assigned({.uuid = 0x2A, .image_crc = sim::bootloader::crc32(image)}, kNode);
  firmware::Firmware fw;
  fw.data = image;
  fw.info.size = image.size();
  auto c = f.client();
  std::vector<IAPClientProgress> after_blocks;
  auto r = f.run(c.upgrade(fw));
  ASSERT_TRUE(r) << message(r.error());

  std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;  // address, length
  std::vector<int> data_frames;
  std::optional<std::uint32_t> jump;
  for (auto& fr : f.host_frames()) {
    // Keeps the command code and drops the node. Code 0x200 opens a block with its address and
    // length, 0x280 carries the data and 0x380 is the jump.
    const auto code = fr.id().value() & 0x780;
    if (code == 0x200) {
      writes.emplace_back(protocol::read_u32le(fr.data()), protocol::read_u32le(fr.data().subspan(4)));
      data_frames.push_back(0);
    } else if (code == 0x280) {
      // Relies on a block having been opened before its data; with no 0x200 frame yet the list
      // would be empty.
      ++data_frames.back();
    } else if (code == 0x380) {
      jump = protocol::read_u32le(fr.data());
    }
  }
  // The image is consumed 2076 bytes at a time while the address moves on by 2048 (0x800), so 28
  // bytes of each block take no room in the address range. The rest is 4200 − 2 × 2076 = 48.
  EXPECT_EQ(writes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                        {0x08020000, 2076}, {0x08020800, 2076}, {0x08021000, 48}}));
  // Eight bytes fit in a frame: 2076 / 8 is 259.5, rounded up to 260, and 48 / 8 is 6.
  EXPECT_EQ(data_frames, (std::vector<int>{260, 260, 6}));
  EXPECT_EQ(jump, 0x08000000u);
  const auto p = c.progress().get();
  EXPECT_EQ(p.state, state::Completed);
  // Three whole pages of 2048 bytes, although the last one is only partly used.
  EXPECT_EQ(p.bytes_total, 6144u);
  // Counts each block without its 28 extra bytes: 2048 + 2048 + 20.
  EXPECT_EQ(p.bytes_written, 4116u);
  EXPECT_EQ(p.blocks_written, 3u);
  EXPECT_TRUE(p.started_at && p.finished_at);
  f.device(0, [&](Device& d) { EXPECT_EQ(d.flash(), image); });
}

TEST(IapClientUpgrade, RefusedDataFrameNamesBlockAndOffset) {
  ClientFixture f;
  f.add_assigned({.uuid = 0x2A}, kNode);
  // Block 0 has 260 data frames; the 263rd data frame overall is block 1's third (offset 16).
  f.device(0, [](Device& d) {
    d.faults().nack_code = sim::bootloader::code::kWriteMemoryData;
    d.faults().nth = 262;
  });
  firmware::Firmware fw;
  // The content is of no matter here, as the transfer stops long before the image could be
  // checked.
  fw.data.assign(4200, 0xAB);
  auto c = f.client();
  auto r = f.run(c.upgrade(fw));
  ASSERT_FALSE(r);
  EXPECT_EQ(message(r.error()), "WRITE_MEMORY_DATA failed: block 1, offset 16");
  // The block refused halfway is not counted, so the progress still shows block 0 alone.
  EXPECT_EQ(c.progress().get().blocks_written, 1u);
  for (auto& fr : f.host_frames()) EXPECT_NE(fr.id().value() & 0x780, 0x300u) << "no UPGRADE_FINISH after a failure";
}
