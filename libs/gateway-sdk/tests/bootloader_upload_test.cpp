/*
 * Uploads firmware through upload_image to a simulated bootloader and checks both ends: the frames
 * the simulator received and what it flashed, and the result and progress the caller saw. BootLink
 * bundles simulator, io_context and client. A test scripts the simulator's answers first, then
 * runs one upload to its end, then compares the recorded offsets. The wire exchange is a begin
 * frame, data frames that each carry their offset, and a finish frame with a CRC over the whole
 * stream. The last two tests send single requests to the simulator itself, because the upload
 * tests rely on its verdicts.
 */
#include "canopen_gateway_sdk/bootloader.hpp"

#include "bootloader_support.hpp"

#include <functional>

using namespace gw_test;
using codec::Bytes;
using sdk::UpdatePhase;
using Ack = sim::GatewayBootloader::ScriptedAck;

namespace {

// A client on a simulated gateway that already runs its bootloader.
struct BootLink {
  explicit BootLink(sim::GatewayBootloader::Options o = boot_options()) : rig(o) {
    auto port = sdk::SerialClient::open_port({rig.path});
    EXPECT_TRUE(port);
    auto spawned = sdk::SerialClient::spawn(io.get_executor(), std::move(*port));
    EXPECT_TRUE(spawned);
    // Only the client half of the spawned pair is kept; the other half goes away at the end of the
    // constructor.
    client.emplace(spawned->first);
  }
  // The close needs the io_context to run its remaining handlers, so the loop is pumped before the
  // members are destroyed.
  ~BootLink() {
    client->close();
    pump(io, 10ms);
  }
  static sim::GatewayBootloader::Options boot_options() {
    sim::GatewayBootloader::Options o;
    o.start_in_bootloader = true;
    return o;
  }

  sdk::SdkResult<void> upload(std::span<const std::uint8_t> app, std::span<const std::uint8_t> candle,
                              std::size_t chunk = 256) {
    // The CRCs match the data here, and an absent candleLight section is announced with CRC 0.
    // Tests that need a wrong CRC call upload_with_crcs directly.
    return upload_with_crcs(app, sdk::crc32_mpeg2(app), candle, candle.empty() ? 0 : sdk::crc32_mpeg2(candle), chunk);
  }
  sdk::SdkResult<void> upload_with_crcs(std::span<const std::uint8_t> app, std::uint32_t app_crc,
                                        std::span<const std::uint8_t> candle, std::uint32_t candle_crc,
                                        std::size_t chunk = 256) {
    // The version is fixed at 0x0103, which is the value the tests look for in the begin frame and
    // in app_version().
    sdk::UploadSettings s{request_timeout, chunk, 0x0103};
    auto r = run(io, sdk::upload_image(*client, app, app_crc, candle, candle_crc, s,
                                       [this](UpdatePhase p, std::uint32_t d, std::uint32_t t) {
                                         progress.push_back({p, d, t});
                                       }));
    // An empty result means the coroutine did not end while run() drove it. It becomes an ordinary
    // error, so a hanging upload fails the text comparison instead of dereferencing nothing.
    if (!r) return std::unexpected(sdk::SdkError::update("did not finish"));
    return *r;
  }
  // Each flash data payload starts with a 32-bit offset. The list keeps the order of arrival and
  // includes repeats, so a rewind or a resent request shows up as a repeated offset.
  std::vector<std::uint32_t> data_offsets() const {
    std::vector<std::uint32_t> out;
    for (const auto& f : rig.gw.received(codec::cmd::kFlashData)) out.push_back(codec::get_u32(f.payload.data()));
    return out;
  }

  // Long enough for a simulator thread starved on a loaded machine: a time-out here would repeat a
  // request and change the offsets the tests compare.
  std::chrono::milliseconds request_timeout = 2000ms;
  // Declaration order matters: members are destroyed in reverse, so the client goes before the
  // io_context it runs on, and both go before the simulator at the other end of the port.
  GatewayRig rig;
  asio::io_context io;
  std::optional<sdk::SerialClient> client;
  std::vector<Progress> progress;
};

// Success gives "ok", which matches no expected error text, so an upload that wrongly succeeds
// fails the comparison readably.
std::string error_text(const sdk::SdkResult<void>& r) { return r ? "ok" : r.error().display(); }

}  // namespace

TEST(UploadImage, ThousandBytesGoOutInFourChunks) {
  BootLink link;
  const Bytes app = pattern(1000, 1);
  auto r = link.upload(app, {});
  ASSERT_TRUE(r) << error_text(r);

  auto begin = link.rig.gw.received(codec::cmd::kFlashBegin);
  ASSERT_EQ(begin.size(), 1u);
  Bytes want_begin;
  codec::put_u32(want_begin, 1000);
  codec::put_u32(want_begin, sdk::crc32_mpeg2(app));
  codec::put_u32(want_begin, 0x0103);
  codec::put_u32(want_begin, 0);
  EXPECT_EQ(begin[0].payload, want_begin);  // 16 bytes: no candleLight words

  EXPECT_EQ(link.data_offsets(), (std::vector<std::uint32_t>{0, 256, 512, 768}));
  // The last chunk is the remainder: 1000 - 3 * 256 = 232 bytes, after the 4 bytes of offset.
  EXPECT_EQ(link.rig.gw.received(codec::cmd::kFlashData).back().payload.size(), 4u + 232u);
  EXPECT_EQ(link.progress, (std::vector<Progress>{{UpdatePhase::Flashing, 256, 1000},
                                                  {UpdatePhase::Flashing, 512, 1000},
                                                  {UpdatePhase::Flashing, 768, 1000},
                                                  {UpdatePhase::Flashing, 1000, 1000}}));
  auto finish = link.rig.gw.received(codec::cmd::kFlashFinish);
  ASSERT_EQ(finish.size(), 1u);
  EXPECT_EQ(codec::get_u32(finish[0].payload.data()), sdk::crc32_mpeg2(app));
  EXPECT_EQ(link.rig.boot.flashed_app(), app);
  EXPECT_EQ(link.rig.boot.app_version(), 0x0103u);
}

TEST(UploadImage, CandleLightFollowsTheApplicationInOneStream) {
  BootLink link;
  const Bytes app = pattern(1000, 1);
  const Bytes candle = pattern(0x6000, 2);
  auto r = link.upload(app, candle, codec::kMaxFlashChunk + 100);  // limited to what a frame carries
  ASSERT_TRUE(r) << error_text(r);

  auto begin = link.rig.gw.received(codec::cmd::kFlashBegin);
  ASSERT_EQ(begin.size(), 1u);
  ASSERT_EQ(begin[0].payload.size(), 24u);
  // The candleLight length and CRC follow the 16 bytes that an application-only begin consists of,
  // hence offsets 16 and 20.
  EXPECT_EQ(codec::get_u32(begin[0].payload.data() + 16), 0x6000u);
  EXPECT_EQ(codec::get_u32(begin[0].payload.data() + 20), sdk::crc32_mpeg2(candle));
  ASSERT_FALSE(link.progress.empty());
  EXPECT_EQ(link.progress.back(), (Progress{UpdatePhase::Flashing, 1000 + 0x6000, 1000 + 0x6000}));
  // The second offset equals the size of the first chunk, so it shows that the 100 bytes asked for
  // beyond the limit were cut off.
  EXPECT_EQ(link.data_offsets()[1], codec::kMaxFlashChunk);

  // Begin carries one CRC per section, but finish carries a single CRC over application and
  // candleLight joined in sending order.
  Bytes all = app;
  all.insert(all.end(), candle.begin(), candle.end());
  EXPECT_EQ(codec::get_u32(link.rig.gw.received(codec::cmd::kFlashFinish)[0].payload.data()), sdk::crc32_mpeg2(all));
  EXPECT_EQ(link.rig.boot.flashed_app(), app);
  EXPECT_EQ(link.rig.boot.flashed_candle_light(), candle);
}

TEST(UploadImage, ContinueFromRewindsWithoutAProgressReport) {
  BootLink link;
  // A scripted ack names the offset it answers, then the status, then the value. Here the chunk at
  // 512 gets status 5 with value 0, which tells the client to continue from 0.
  link.rig.boot.push_data_ack({512, 5, 0});
  const Bytes app = pattern(1000, 1);
  auto r = link.upload(app, {});
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(link.data_offsets(), (std::vector<std::uint32_t>{0, 256, 512, 0, 256, 512, 768}));
  std::vector<std::uint32_t> done;
  for (auto& p : link.progress) done.push_back(p.done);
  // The refused chunk at 512 adds no entry, so the count goes from 512 back to 256. A progress
  // consumer must accept a falling value.
  EXPECT_EQ(done, (std::vector<std::uint32_t>{256, 512, 256, 512, 768, 1000}));
  EXPECT_EQ(link.rig.boot.flashed_app(), app);
}

TEST(UploadImage, ALateDataAnswerIsWaitedForAndTheRequestRepeated) {
  // The first answer comes after the time-out (a loaded host): the repeat of offset 0 waits for the
  // link's slot, and the bootloader, which already holds 256 bytes, asks to continue from there.
  BootLink link;
  // The answer is due after 3000 ms: later than the first time-out at 2000 ms, but within the
  // further 2000 ms that the repeat may wait for the slot.
  link.rig.boot.delay_next_data_ack(link.request_timeout + 1000ms);
  const Bytes app = pattern(1000, 1);
  auto r = link.upload(app, {});
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(link.data_offsets(), (std::vector<std::uint32_t>{0, 0, 256, 512, 768}));
  EXPECT_EQ(link.rig.boot.flashed_app(), app);
}

TEST(UploadImage, EndlessContinueFromGivesUp) {
  BootLink link;
  // Each answer asks to continue from the very offset just sent, so nothing advances. The script
  // must hold more answers than the client makes tries, or a regular answer would let the upload
  // go on.
  for (int i = 0; i < 20; ++i) link.rig.boot.push_data_ack({256, 5, 256});
  auto r = link.upload(pattern(1000, 1), {});
  EXPECT_EQ(error_text(r), "gateway update error: flash data rejected at offset 256 (status 5)");
  const auto offsets = link.data_offsets();
  // The first send of offset 256 is not a rewind, hence one more send than the rewinds allowed.
  EXPECT_EQ(std::count(offsets.begin(), offsets.end(), 256u), sdk::kMaxRewindsWithoutProgress + 1);
  EXPECT_TRUE(link.rig.gw.received(codec::cmd::kFlashFinish).empty());
}

TEST(UploadImage, RefusalsAndBrokenInputs) {
  const Bytes app = pattern(1000, 1);
  const Bytes candle = pattern(0x100, 2);
  const Bytes big_candle = pattern(0x6004, 2);
  struct Case {
    const char* want;
    std::function<void(BootLink&)> setup;
    std::function<sdk::SdkResult<void>(BootLink&)> act;
    // False for inputs that upload_image rejects by itself, before a frame goes out.
    bool sends_begin = true;
  };
  auto plain = [&](BootLink& l) { return l.upload(app, {}); };
  // The status is captured by value because the inner function outlives this call.
  auto finish_status = [](std::uint8_t s) { return [s](BootLink& l) { l.rig.boot.set_finish_status(s); }; };
  auto nothing = [](BootLink&) {};
  // Two data cases differ subtly. {256, 0, 256} reports success but an accepted count that did not
  // move past the chunk's start. {256, 5, 1000} asks to continue beyond the 512 bytes sent so far,
  // so it is treated as a refusal, not followed. Finish statuses 1 and 9 share the general text.
  const std::vector<Case> cases = {
      {"empty app image", nothing, [&](BootLink& l) { return l.upload({}, {}); }, false},
      {"app CRC mismatch before upload", nothing,
       [&](BootLink& l) { return l.upload_with_crcs(app, 1, {}, 0); }, false},
      {"candleLight image too large", nothing, [&](BootLink& l) { return l.upload(app, big_candle); }, false},
      {"candleLight CRC mismatch before upload", nothing,
       [&](BootLink& l) { return l.upload_with_crcs(app, sdk::crc32_mpeg2(app), candle, 7); }, false},
      {"flash data offset stalled at 256 (accepted 256)", [](BootLink& l) { l.rig.boot.push_data_ack({256, 0, 256}); },
       plain},
      {"flash data rejected at offset 256 (status 5)", [](BootLink& l) { l.rig.boot.push_data_ack({256, 5, 1000}); },
       plain},
      {"flash data rejected at offset 512 (status 2)", [](BootLink& l) { l.rig.boot.push_data_ack({512, 2, 0}); },
       plain},
      {"flash finish failed", finish_status(1), plain},
      {"flash finish size mismatch", finish_status(2), plain},
      {"flash finish layout incompatible", finish_status(3), plain},
      {"flash finish CRC mismatch", finish_status(4), plain},
      {"flash finish candleLight CRC mismatch", finish_status(7), plain},
      {"flash finish failed", finish_status(9), plain},
      {"malformed 0x47 ack",
       [](BootLink& l) {
         l.rig.gw.set_command_handler(codec::cmd::kFlashBegin,
                                      [&l](const codec::RawFrame&) { l.rig.gw.send_frame(0x47, 0, Bytes(7, 0)); });
       },
       plain},
  };
  for (const auto& c : cases) {
    // A fresh link per case keeps scripted answers and recorded frames from leaking into the next
    // one.
    BootLink link;
    c.setup(link);
    auto r = c.act(link);
    EXPECT_EQ(error_text(r), std::string("gateway update error: ") + c.want);
    // Exactly one begin is expected even after the malformed ack, so a bad answer does not cause a
    // repeat.
    EXPECT_EQ(link.rig.gw.received(codec::cmd::kFlashBegin).size(), c.sends_begin ? 1u : 0u) << c.want;
  }

  // The bootloader refuses a candleLight section it cannot write.
  auto o = BootLink::boot_options();
  o.boot_capabilities = 0;
  BootLink no_candle(o);
  // The refusal comes at begin, before any data is sent, so the application is not written without
  // its candleLight section.
  EXPECT_EQ(error_text(no_candle.upload(app, candle)), "gateway update error: flash begin rejected (status 3)");
  EXPECT_TRUE(no_candle.rig.gw.received(codec::cmd::kFlashData).empty());
}

TEST(UploadImage, RequestErrorsPassUnchanged) {
  BootLink link;
  link.request_timeout = 200ms;  // it runs out twice: for the request and for its repeat's wait
  link.rig.gw.set_command_handler(codec::cmd::kFlashData, [](const codec::RawFrame&) {});  // never answers
  auto r = link.upload(pattern(1000, 1), {});
  ASSERT_FALSE(r);
  // The kind stays Timeout and is not wrapped as an update error, so callers can still tell a
  // silent link from a refusal.
  EXPECT_EQ(r.error().kind(), sdk::SdkError::Kind::Timeout);
  EXPECT_TRUE(link.progress.empty());
  EXPECT_EQ(link.data_offsets(), (std::vector<std::uint32_t>{0})) << "no repeat while the first request holds the slot";
}

// The simulated bootloader is the only judge of the uploads above: it must refuse what a real one refuses.
TEST(SimulatedBootloader, ChecksWhatItIsGiven) {
  BootLink link;
  // Sends one frame and returns the ack's status and value. -1 stands for no usable answer and -2
  // for an ack that does not decode; both are negative, so they match no status expected below.
  auto ack = [&](Bytes frame) -> std::pair<int, std::uint32_t> {
    auto r = run(link.io, link.client->request_bootloader(std::move(frame), codec::cmd::kFlashAck, 2000ms));
    if (!r || !*r) return {-1, 0};
    auto a = codec::decode_flash_ack(**r);
    return a ? std::pair<int, std::uint32_t>{a->status, a->value} : std::pair<int, std::uint32_t>{-2, 0};
  };
  const Bytes app = pattern(8, 1);
  const Bytes candle = pattern(4, 2);
  const auto app_crc = sdk::crc32_mpeg2(app);
  Bytes both = app;
  both.insert(both.end(), candle.begin(), candle.end());
  using P = std::pair<int, std::uint32_t>;

  EXPECT_EQ(ack(codec::encode_flash_data(0, app)), (P{1, 0}));  // no begin yet
  EXPECT_EQ(ack(codec::encode_flash_begin(6, app_crc, 1, 0, 0)), (P{2, 0}));
  EXPECT_EQ(ack(codec::encode_flash_begin(8, app_crc, 1, 0, 0)), (P{0, 0}));
  EXPECT_EQ(ack(codec::encode_flash_data(4, std::span(app).subspan(4))), (P{5, 0}));  // continue from 0
  // On success the value is the total accepted so far: 4 after this half, 8 after the full
  // application, 12 with candleLight.
  EXPECT_EQ(ack(codec::encode_flash_data(0, std::span(app).first(4))), (P{0, 4}));
  EXPECT_EQ(ack(codec::encode_flash_finish(app_crc)), (P{2, 0}));  // half of it
  // A new begin starts over: offset 0 is accepted again although 4 bytes had already been taken.
  EXPECT_EQ(ack(codec::encode_flash_begin(8, app_crc, 1, 0, 0)), (P{0, 0}));
  EXPECT_EQ(ack(codec::encode_flash_data(0, app)), (P{0, 8}));
  EXPECT_EQ(ack(codec::encode_flash_data(8, candle)), (P{2, 0}));  // beyond the announced length
  EXPECT_EQ(ack(codec::encode_flash_finish(app_crc ^ 1)), (P{4, 0}));
  // Begin accepts the wrong candleLight CRC. It is found only at finish, which answers 7 even
  // though the CRC over the whole stream is right.
  EXPECT_EQ(ack(codec::encode_flash_begin(8, app_crc, 1, 4, sdk::crc32_mpeg2(candle) ^ 1)), (P{0, 0}));
  EXPECT_EQ(ack(codec::encode_flash_data(0, both)), (P{0, 12}));
  EXPECT_EQ(ack(codec::encode_flash_finish(sdk::crc32_mpeg2(both))), (P{7, 0}));
  // None of the failed finishes above left an application behind, although complete data had been
  // received.
  EXPECT_TRUE(link.rig.boot.flashed_app().empty());
  EXPECT_EQ(ack(codec::encode_flash_begin(8, app_crc, 0x0105, 4, sdk::crc32_mpeg2(candle))), (P{0, 0}));
  EXPECT_EQ(ack(codec::encode_flash_data(0, both)), (P{0, 12}));
  EXPECT_EQ(ack(codec::encode_flash_finish(sdk::crc32_mpeg2(both))), (P{0, 0}));
  EXPECT_EQ(link.rig.boot.flashed_app(), app);
  EXPECT_EQ(link.rig.boot.app_version(), 0x0105u);
}

TEST(SimulatedBootloader, ApplicationChecksTheGuardWord) {
  GatewayRig rig;  // application mode
  asio::io_context io;
  auto port = sdk::SerialClient::open_port({rig.path});
  ASSERT_TRUE(port);
  auto [client, task] = *sdk::SerialClient::spawn(io.get_executor(), std::move(*port));
  Bytes wrong = codec::encode_enter_update(0);
  wrong[6] ^= 1;  // first byte of the guard word
  // Encoding the changed payload again gives a well-formed frame in which only the guard word is
  // wrong. The span into the old buffer is read before the assignment replaces it.
  wrong = codec::encode_frame(codec::cmd::kEnterUpdate, 0, std::span(wrong).subspan(6, 8));
  auto r = run(io, client.request_bootloader(wrong, codec::cmd::kModeAck, 2000ms));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(codec::decode_mode_ack(**r)->status, 1);
  // The application does not know the bootloader's commands.
  auto begin =
      run(io, client.request_bootloader(codec::encode_flash_begin(8, 0, 0, 0, 0), codec::cmd::kFlashAck, 50ms));
  ASSERT_TRUE(begin && !*begin);
  EXPECT_EQ(begin->error().kind(), sdk::SdkError::Kind::Timeout);
  // Leaves time for a mistaken restart to show before mode and port are checked.
  pump(io, 50ms);
  EXPECT_FALSE(rig.boot.in_bootloader());
  EXPECT_EQ(sdk::find_port_by_usb_serial(kSerial), rig.path);
  client.close();
  pump(io, 10ms);
}
