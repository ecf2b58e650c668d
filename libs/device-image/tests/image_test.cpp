/*
 * Checks the record of what a device is known to hold, covering single object values and whole PDO
 * configurations, by feeding it answers, sent writes and resets and comparing what it then
 * reports. Two tables drive most of it: each row prepares a fresh image, applies one event and
 * states the expected source and value. The remaining tests follow one image through several
 * steps, for the reason a value is unknown, the kept abort code and raw bytes, and the separation
 * of images by port and node. Time is passed in with every event, so nothing waits on a real
 * clock.
 */
#include <gtest/gtest.h>

#include <functional>

#include "device/image/image.hpp"

namespace {

using namespace device::image;
using std::chrono::milliseconds;

// An application object and a communication object (0x1000 to 0x1FFF in CANopen), because a
// communication reset forgets the second and keeps the first.
const Key kObj{0x2010, 0};
const Key kHeartbeat{0x1017, 0};
const Instant t0{};

// Each row: how the object stood, what happened, what it stands at now.
struct Row {
  const char* name;
  // Runs on a new image to build the starting state; the expectations are compared only after
  // `event` has run too.
  std::function<void(DeviceImage&)> before;
  std::function<void(DeviceImage&)> event;
  Source source;
  std::optional<std::uint32_t> device;  ///< device_value(): only what the device sent or confirmed
  std::optional<std::uint32_t> raw;     ///< the value kept beside (under a pending write or a refusal)
};

void read5(DeviceImage& i) { i.answer(kObj, Answer::read_ok(5), t0); }
// Marks the write as sent and no more. After read5 the device value becomes empty while raw stays
// 5; 7 counts as the device's only once a write_ok answer follows.
void write7(DeviceImage& i) { i.write_sent(kObj, 7, t0); }
void nothing(DeviceImage&) {}

TEST(DeviceImage, EveryEventInEveryState) {
  // Rows about stray acknowledgements check the result of answer() inside the lambda, since the
  // loop below sees only the final state. An empty `{}` expects no value at all, which is
  // different from 0.
  const std::vector<Row> rows{
      {"never read", nothing, nothing, Source::Unknown, {}, {}},
      {"read", nothing, read5, Source::Read, 5, 5},
      {"read refused", nothing, [](DeviceImage& i) { i.answer(kObj, Answer::refused(true, 0x06020000), t0); },
       Source::Refused, {}, {}},
      {"read unanswered keeps what was known", read5,
       [](DeviceImage& i) { i.answer(kObj, Answer::unanswered(true), t0); }, Source::Read, 5, 5},
      {"write on its way", read5, write7, Source::Pending, {}, 5},
      {"write acknowledged", read5, [](DeviceImage& i) { write7(i); i.answer(kObj, Answer::write_ok(), t0); },
       Source::Written, 7, 7},
      {"write refused keeps the device's value", read5,
       [](DeviceImage& i) { write7(i); i.answer(kObj, Answer::refused(false, 0x06090030), t0); }, Source::Refused,
       {}, 5},
      {"write unanswered: neither value is the device's", read5,
       [](DeviceImage& i) { write7(i); i.answer(kObj, Answer::unanswered(false), t0); }, Source::Unknown, {}, {}},
      {"a read crossing a write says the old value", nothing,
       [](DeviceImage& i) { write7(i); i.answer(kObj, Answer::read_ok(5), t0); }, Source::Pending, {}, 5},
      {"a late acknowledgement still lands", read5,
       [](DeviceImage& i) { write7(i); i.answer(kObj, Answer::read_ok(5), t0 + milliseconds(900));
                            // The read answered at 900 ms leaves the write pending, so this
                            // acknowledgement still finds it and the value becomes 7. Had the read
                            // settled the write, the acknowledgement would be stray, as in the
                            // next row.
                            i.answer(kObj, Answer::write_ok(), t0 + milliseconds(1500)); },
       Source::Written, 7, 7},
      {"an acknowledgement with no write is stray", read5,
       [](DeviceImage& i) { EXPECT_FALSE(i.answer(kObj, Answer::write_ok(), t0)); }, Source::Read, 5, 5},
      {"a write the busy gateway never ran", read5, [](DeviceImage& i) { write7(i); i.not_run(kObj, t0); },
       Source::Read, 5, 5},
      {"boot-up", [](DeviceImage& i) { write7(i); i.answer(kObj, Answer::write_ok(), t0); },
       [](DeviceImage& i) { i.boot_up(Reset::Node, t0); }, Source::Unknown, {}, {}},
      {"boot-up drops a write on its way", write7,
       [](DeviceImage& i) { i.boot_up(Reset::Node, t0); EXPECT_FALSE(i.answer(kObj, Answer::write_ok(), t0)); },
       Source::Unknown, {}, {}},
      {"a reset of communication keeps the application's objects", read5,
       [](DeviceImage& i) { i.boot_up(Reset::Communication, t0); }, Source::Read, 5, 5},
      {"a refusal then a read", [](DeviceImage& i) { i.answer(kObj, Answer::refused(true, 0x08000000), t0); },
       read5, Source::Read, 5, 5},
  };
  for (const auto& r : rows) {
    DeviceImage img;
    r.before(img);
    r.event(img);
    const auto v = img.value(kObj);
    // The row's name is streamed into each check because all rows share these lines; EXPECT lets
    // the later rows run after a failure.
    EXPECT_EQ(v.source, r.source) << r.name;
    EXPECT_EQ(img.device_value(kObj), r.device) << r.name;
    EXPECT_EQ(v.raw, r.raw) << r.name;
  }
}

TEST(DeviceImage, AResetSaysWhyAndWhichObjectsItTook) {
  DeviceImage img;
  img.answer(kObj, Answer::read_ok(5), t0);
  img.write_sent(kHeartbeat, 500, t0);
  img.answer(kHeartbeat, Answer::write_ok(), t0);
  img.boot_up(Reset::Communication, t0);
  EXPECT_EQ(img.value(kHeartbeat).unknown_why, Unknown::ResetComm);
  EXPECT_EQ(img.device_value(kObj), 5u);
  img.boot_up(Reset::Node, t0);
  EXPECT_EQ(img.value(kObj).unknown_why, Unknown::BootUp);
  // An object never touched keeps NeverRead through both resets, so a reset's reason marks only
  // what was known before it.
  EXPECT_EQ(img.value(Key{0x6040, 0}).unknown_why, Unknown::NeverRead);
}

TEST(DeviceImage, ARefusalKeepsItsCodeAndKind) {
  DeviceImage img;
  img.write_sent(kObj, 9, t0);
  // The first argument tells a refused read (true) from a refused write (false), and comes back as
  // refused_write.
  img.answer(kObj, Answer::refused(false, 0x06090030), t0);
  const auto v = img.value(kObj);
  EXPECT_EQ(v.abort, 0x06090030u);
  EXPECT_TRUE(v.refused_write);
  // An upload is kept as bytes and counts as confirmed at once, with no write or answer before it.
  img.uploaded(Key{0x1008, 0}, {'D', 'r'}, t0);
  EXPECT_EQ(img.value(Key{0x1008, 0}).bytes, (std::vector<std::uint8_t>{'D', 'r'}));
  EXPECT_TRUE(img.confirmed(Key{0x1008, 0}));
}

// ---- the PDO record ----

data::PdoConfig tpdo1(std::uint32_t cob, std::uint16_t status_bits = 16) {
  data::PdoConfig p;
  p.kind = data::PdoKind::TPDO;
  p.number = 1;
  p.enabled = true;
  p.cob_id = cob;
  // The record is looked up by this index, so configurations with different COB-IDs replace one
  // another in the same entry.
  p.comm_index = 0x1800;
  p.mapping_index = 0x1A00;
  p.transmission_type = 1;
  p.mappings = {{"Statusword", 0x6041, 0, data::DataType::UNSIGNED16, static_cast<std::uint8_t>(status_bits)}};
  return p;
}

// Unlike an object, a PDO with a write on its way keeps its source and device value; only the
// `writing` flag shows the write.
struct PdoRow {
  const char* name;
  std::function<void(DeviceImage&)> before;
  std::function<void(DeviceImage&)> event;
  Source source;
  std::optional<std::uint32_t> cob;  ///< the device's COB-ID, when it holds a known PDO
  bool writing = false;              ///< a write still on its way
};

void read181(DeviceImage& i) { i.pdo_read(tpdo1(0x181), t0); }
void send183(DeviceImage& i) { i.pdo_write_sent(tpdo1(0x183), t0); }

TEST(DeviceImage, ThePdoRecordHoldsOnlyWhatTheDeviceSentOrConfirmed) {
  // pdo_write_answered returns whether a write was waiting, not whether it succeeded: a refusal of
  // a sent write also returns true. pdo_written needs no send before it.
  const std::vector<PdoRow> rows{
      {"never read", nothing, nothing, Source::Unknown, {}},
      {"read", nothing, read181, Source::Read, 0x181},
      {"a write on its way leaves the device's", read181, send183, Source::Read, 0x181, true},
      {"a write acknowledged", read181, [](DeviceImage& i) { send183(i); EXPECT_TRUE(i.pdo_write_answered(0x1800, true, t0)); },
       Source::Written, 0x183},
      {"a write refused leaves the device's", read181,
       [](DeviceImage& i) { send183(i); EXPECT_TRUE(i.pdo_write_answered(0x1800, false, t0)); }, Source::Read, 0x181},
      {"an answer with no write on its way is stray", read181,
       [](DeviceImage& i) { EXPECT_FALSE(i.pdo_write_answered(0x1800, true, t0)); }, Source::Read, 0x181},
      {"a parameter written from elsewhere and acknowledged", read181,
       [](DeviceImage& i) { i.pdo_written(tpdo1(0x183), t0); }, Source::Written, 0x183},
      {"boot-up", read181, [](DeviceImage& i) { i.boot_up(Reset::Node, t0); }, Source::Unknown, {}},
      {"boot-up drops a write on its way", send183,
       [](DeviceImage& i) { i.boot_up(Reset::Node, t0); EXPECT_FALSE(i.pdo_write_answered(0x1800, true, t0)); },
       Source::Unknown, {}},
      {"a reset of communication takes the PDOs too", read181,
       [](DeviceImage& i) { i.boot_up(Reset::Communication, t0); }, Source::Unknown, {}},
      {"read again after a reset", [](DeviceImage& i) { read181(i); i.boot_up(Reset::Node, t0); },
       [](DeviceImage& i) { i.pdo_read(tpdo1(0x185), t0); }, Source::Read, 0x185},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    DeviceImage img;
    r.before(img);
    r.event(img);
    const auto* held = img.pdo(0x1800);
    // pdo() gives null when there is no entry, which counts as Unknown here, so a row passes
    // whether the entry is absent or present without a known value.
    EXPECT_EQ(held ? held->source : Source::Unknown, r.source);
    const auto device = img.device_pdo(0x1800);
    // Wrapping the COB-ID in an optional gives both branches a common type, and an absent
    // configuration compares equal to the row's `{}`.
    EXPECT_EQ(device ? std::optional(device->cob_id) : std::nullopt, r.cob);
    EXPECT_EQ(held && held->writing, r.writing);
  }
}

TEST(DeviceImage, APdoRecordSaysWhyItIsUnknownAndThePortForgetsIt) {
  DeviceImage img;
  img.pdo_read(tpdo1(0x181), t0);
  img.pdo_read(tpdo1(0x182, 8), t0);  // the last read is the device's
  EXPECT_EQ(img.device_pdo(0x1800)->mappings.front().bit_length, 8);
  img.boot_up(Reset::Communication, t0);
  // A reset keeps the entry to carry the reason, while device_pdo() turns empty; forget() below
  // removes the entry itself, so pdo() returns null.
  EXPECT_EQ(img.pdo(0x1800)->unknown_why, Unknown::ResetComm);
  EXPECT_EQ(img.device_pdo(0x1800), std::nullopt);
  img.pdo_read(tpdo1(0x181), t0);
  img.forget(t0);
  EXPECT_EQ(img.pdo(0x1800), nullptr);
}

TEST(DeviceImage, ImagesAreKeptPerPortAndNode) {
  Images images;
  // Both ports use node 1 with different values, 5 and 6, so an image keyed by node alone would
  // fail. node() creates the image on first use, whereas find() returns null for node 2, which was
  // never asked for.
  images.node("/dev/ttyUSB0", 1).answer(kObj, Answer::read_ok(5), t0);
  images.node("/dev/ttyUSB1", 1).answer(kObj, Answer::read_ok(6), t0);
  EXPECT_EQ(images.find("/dev/ttyUSB0", 1)->device_value(kObj), 5u);
  EXPECT_EQ(images.find("/dev/ttyUSB1", 1)->device_value(kObj), 6u);
  EXPECT_EQ(images.find("/dev/ttyUSB0", 2), nullptr);
  images.drop_port("/dev/ttyUSB0");
  EXPECT_EQ(images.find("/dev/ttyUSB0", 1), nullptr);
}

}  // namespace
