// The node probe against the recording link: steps, time-outs, busy retries and the identity match.

#include <gtest/gtest.h>

#include "eds/reader.hpp"
#include "support/app_fixture.hpp"

namespace {

using namespace std::chrono_literals;

// Each test works the probe by hand: respond() delivers a node's answer, while advance() followed
// by watch_node_probe() lets a step time out or a delay run down. Results are read from the calls
// the link recorded, the log lines and the probe state in app_. No real time passes, so limits can
// be tested to the millisecond.
class NodeProbeTest : public AppFixture {
 protected:
  /// A library entry of a small EDS with this identity.
  static eds::EdsLibraryEntry entry(std::string name, std::uint32_t vendor, std::uint32_t product) {
    // The identity stands only in [DeviceInfo]; the text has no 0x1018 object, so a match made
    // with this entry rests on those two numbers.
    const auto text = fmt::format(
        "[DeviceInfo]\nVendorNumber=0x{:X}\nProductNumber=0x{:X}\n[MandatoryObjects]\nSupportedObjects=1\n1=0x1000\n"
        "[1000]\nParameterName=Device type\nDataType=0x0007\nAccessType=ro\nDefaultValue=0x20192\n",
        vendor, product);
    auto eds = eds::parse_eds_text(text);
    EXPECT_TRUE(eds) << (eds ? "" : eds.error().to_string());
    // The last two identity numbers stay 0 while identity() answers 1 and 2 for sub-indexes 3 and
    // 4. The match test below still finds its entry, so these zeros do not prevent a match.
    return {name, name, *eds, {vendor, product, 0, 0}};
  }
  // Answers the four identity reads in the order the probe sends them, sub-index 1 to 4. Call it
  // only while a probe is at its first identity read; afterwards the probe waits on the heartbeat
  // write.
  void identity(std::uint8_t node, std::uint32_t vendor, std::uint32_t product) {
    respond(node, 0x1018, 1, vendor);
    respond(node, 0x1018, 2, product);
    respond(node, 0x1018, 3, 1);
    respond(node, 0x1018, 4, 2);
  }
};

TEST_F(NodeProbeTest, ASilentNodeTimesOutStepByStep) {
  connect_with_target(5);
  app_.start_node_probe(5);
  ASSERT_TRUE(app_.probe.node_probe);
  // The accumulator exists from the start of the probe, before any answer has come in.
  EXPECT_EQ(app_.probe.identity_reads.count(5), 1u);
  std::vector<std::string> sent;
  // Six rounds for six steps: four identity reads, the heartbeat write and the read of 0x3000:03.
  for (int step = 0; step < 6; ++step) {
    // Taken before the clock moves, because the watch then records "cancel 5" and the next request
    // behind it. At this point the last call is the request still waiting for its answer.
    sent.push_back(link_->calls.empty() ? "" : link_->calls.back());
    // One millisecond past the 800 ms limit that the log line names.
    advance(801ms);
    app_.watch_node_probe();
  }
  EXPECT_FALSE(app_.probe.node_probe) << "the queue ran out";
  // The step's own time-out is no answer at all: it was logged as the gateway's confirmation.
  EXPECT_EQ(log_with("no answer from the gateway within 800 ms").size(), 6u);
  EXPECT_TRUE(log_with("confirmed timeout").empty());
  EXPECT_EQ(log_with("[TIMEOUT] SDO W 0x1017:00: no answer").size(), 1u);
  EXPECT_EQ(log_with("[TIMEOUT] SDO R 0x3000:03: no answer").size(), 1u);
  // The last step is cancelled too, although no request follows it.
  EXPECT_EQ(std::count(link_->calls.begin(), link_->calls.end(), "cancel 5"), 6);
  EXPECT_EQ(sent, (std::vector<std::string>{"sdo_read 5 0x1018:01", "sdo_read 5 0x1018:02", "sdo_read 5 0x1018:03",
                                            "sdo_read 5 0x1018:04", "sdo_write 5 0x1017:00 = 0x000003E8 (2B)",
                                            "sdo_read 5 0x3000:03"}));
  EXPECT_TRUE(app_.probe.identity_reads.empty()) << "four failed identity reads close the accumulator";
  // Nothing was read: no identity is matched against the library, and the log says so.
  EXPECT_TRUE(log_with("has no matching EDS").empty());
  EXPECT_EQ(log_with("[WARN] Node #5 identity could not be read").size(), 1u);
}

TEST_F(NodeProbeTest, BusyHeartbeatWriteIsRepeatedEightTimes) {
  connect_with_target(5);
  app_.dict.node_models[5] = NodeModel{};  // a model of its own: no identity reads
  app_.start_node_probe(5);
  int writes = 0;
  for (int i = 0; i < 9; ++i) {
    // Eight busy aborts each lead to another write. The ninth uses up the repetitions, and the
    // probe goes on to the read instead of giving up.
    respond(5, 0x1017, 0, kBusy, kAbort);
    advance(60ms);
    app_.watch_node_probe();
  }
  // Only the object is compared, so a repetition counts whatever value it carries; each true adds
  // 1.
  for (const auto& c : link_->calls) writes += c.starts_with("sdo_write 5 0x1017:00");
  EXPECT_EQ(writes, 9) << "the first write and eight repetitions";
  EXPECT_EQ(link_->calls.back(), "sdo_read 5 0x3000:03") << "the ninth busy abort moves on";
}

// The status line said "producer heartbeat enabled" when the write went out, also for a node that
// then refused it.
TEST_F(NodeProbeTest, TheHeartbeatIsSaidEnabledOnlyOnceTheNodeTookIt) {
  struct Case {
    const char* what;
    std::uint8_t status;
    std::uint32_t value;
    const char* said;
    // Whether the status line must be marked as held afterwards: a refusal is, a success is not.
    bool held;
  };
  const Case cases[] = {
      {"acknowledged", kOk, 1000, "Node #5: producer heartbeat enabled (0x1017 = 1000ms)", false},
      {"refused", kAbort, 0x06010002,
       "Node #5: producer heartbeat not enabled (0x1017 refused: the object is read-only (0x06010002))", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_app();
    connect_with_target(5);
    app_.dict.node_models[5] = NodeModel{};  // a model of its own: the heartbeat comes first
    // A known text, so that a heartbeat message found later can only come from this probe.
    app_.shell.status_text = "before";
    app_.start_node_probe(5);
    // The write must be outstanding before it is answered, otherwise the reply below would prove
    // nothing.
    ASSERT_EQ(link_->calls.back(), "sdo_write 5 0x1017:00 = 0x000003E8 (2B)");
    EXPECT_EQ(app_.shell.status_text.find("heartbeat"), std::string::npos) << app_.shell.status_text;
    respond(5, 0x1017, 0, c.value, c.status);
    EXPECT_EQ(app_.shell.status_text, c.said);
    EXPECT_EQ(app_.shell.status_held, c.held);
  }
}

TEST_F(NodeProbeTest, AVendorZeroLibraryEntryMatchesAnyVendor) {
  connect_with_target(5);
  // The entry that fits comes second, and the first differs in both vendor and product, so simply
  // taking the first entry would fail here.
  app_.dict.eds_library.entries = {entry("other.eds", 0x99, 0x77), entry("drive.eds", 0, 0x402)};
  app_.start_node_probe(5);
  identity(5, 0x1234, 0x402);
  EXPECT_EQ(app_.dict.eds_name, "drive.eds");
  // The match is stored twice: in the dictionary of the current target and in the node's own
  // model, which later probes look for.
  EXPECT_EQ(app_.dict.node_models.at(5).eds_name, "drive.eds");
  EXPECT_EQ(app_.shell.status_text, "Node #5 matched EDS: drive.eds");
  EXPECT_EQ(log_with("[OK] Node #5 identity 0x00001234/0x00000402 → EDS drive.eds").size(), 1u);

  // The next probe reads no identity.
  link_->clear();
  // The first probe still waits for its heartbeat write, and a start is ignored while a probe of
  // the node runs.
  app_.probe.node_probe.reset();
  app_.start_node_probe(5);
  // Node 5 now has a model, so the probe begins at the heartbeat write.
  EXPECT_EQ(link_->calls, (std::vector<std::string>{"sdo_write 5 0x1017:00 = 0x000003E8 (2B)"}));
}

// Identity comes only from 0x1018.
TEST_F(NodeProbeTest, AnotherObjectsReplyDoesNotFillTheIdentity) {
  connect_with_target(5);
  app_.start_node_probe(5);
  // Sub-index 1 is also the one being read from 0x1018. A check of the sub-index alone would store
  // 0xDEAD as the vendor.
  respond(5, 0x2000, 1, 0xDEAD);
  EXPECT_EQ(app_.probe.identity_reads.at(5), IdentityAccumulator{});
  respond(5, 0x1018, 1, 0x1234);
  EXPECT_EQ(app_.probe.identity_reads.at(5).vendor_id, 0x1234u);
  EXPECT_EQ(app_.probe.identity_reads.at(5).answered_ok, 1);
}

TEST_F(NodeProbeTest, StartsOnlyForTheConnectedTarget) {
  connect_with_target(5);
  app_.start_node_probe(6);
  EXPECT_FALSE(app_.probe.node_probe);
  app_.conn.port = PortState::disconnected();
  app_.start_node_probe(5);
  EXPECT_FALSE(app_.probe.node_probe);
  app_.conn.port = PortState::connected("/dev/pts/9");
  app_.start_node_probe(5);
  // A copy, since the second start must leave the running probe exactly as it was.
  const auto first = *app_.probe.node_probe;
  app_.start_node_probe(5);
  EXPECT_EQ(*app_.probe.node_probe, first) << "a probe of the node already runs";
}

TEST_F(NodeProbeTest, CalibrationSupportPollWaitsForOtherWork) {
  connect_with_target(5);
  // Another dictionary read is in flight, so arming may only note the wish and send nothing.
  app_.sdo_book.od_read = OdRead{0x6041, 0, now_};
  app_.arm_calib_support_read();
  EXPECT_TRUE(app_.probe.calib_support_poll.armed);
  EXPECT_TRUE(link_->calls.empty());
  app_.sdo_book.od_read.reset();
  app_.poll_calib_support_mask();
  EXPECT_EQ(link_->calls, (std::vector<std::string>{"sdo_read 5 0x3000:03"}));
  EXPECT_FALSE(app_.probe.calib_support_poll.armed);
  // A busy abort arms the poll again, at the earliest 60 ms later, instead of counting as an
  // answer.
  respond(5, 0x3000, 3, kBusy, kAbort);
  EXPECT_TRUE(app_.probe.calib_support_poll.armed);
  EXPECT_EQ(app_.probe.calib_support_poll.not_before, now_ + 60ms);
}

// The probe runs when the node appears or changes state, not on each heartbeat that repeats it: that
// would be two transfers a second (six without a matching EDS) holding the gateway's one SDO client.
TEST_F(NodeProbeTest, ProbedWhenItAppearsOrChangesStateNotOnRepeatedHeartbeats) {
  connect_with_target(5);
  app_.dict.node_models[5] = NodeModel{};
  app_.pdo_bus.auto_synced.insert(5);  // no PDO sync in between
  // With a model in place each probe sends this write once, so counting the writes counts the
  // probes.
  const auto probes = [&] {
    return std::count(link_->calls.begin(), link_->calls.end(), "sdo_write 5 0x1017:00 = 0x000003E8 (2B)");
  };
  // Answers both remaining steps, which ends the probe as a success and leaves no retry pending.
  const auto answer_probe = [&] {
    respond(5, 0x1017, 0, 0);
    respond(5, 0x3000, 3, 0x1FF);
    ASSERT_FALSE(app_.probe.node_probe);
  };
  app_.start_node_probe(5);
  answer_probe();

  struct Step {
    const char* what;
    std::uint8_t kind, data;
    // A running total that includes the probe started before the loop, hence 1 in the first row.
    // The boot-up raises it to 4, and the heartbeat after it adds none.
    long probes_after;
  };
  const Step steps[] = {
      {"repeated pre-operational", 4, 127, 1}, {"again", 4, 127, 1},
      {"pre-operational to operational", 4, 5, 2}, {"repeated operational", 4, 5, 2},
      {"heartbeat lost", 2, 0, 2}, {"back from offline", 4, 5, 3},
      {"boot-up", 1, 0, 4}, {"first heartbeat after the boot-up", 4, 127, 4},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    app_.shell.status_text = "before";
    app_.handle_bus_event(node_event(s.kind, 5, s.data));
    EXPECT_EQ(probes(), s.probes_after);
    // A probe left open would block the start that a later step expects.
    if (app_.probe.node_probe) answer_probe();
    // The first heartbeat after the boot-up is not in this group: it starts no probe, yet it must
    // change the status line.
    if (std::string_view(s.what).starts_with("repeated") || std::string_view(s.what) == "again")
      EXPECT_EQ(app_.shell.status_text, "before") << "a heartbeat that repeats the known state shows nothing new";
    else
      EXPECT_NE(app_.shell.status_text, "before");
  }
  // Six of the eight steps are of kind 4; the lost heartbeat and the boot-up are not counted here.
  EXPECT_EQ(log_with("[EVT] NMT State node=5").size(), 6u) << "every heartbeat is still logged";
}

TEST_F(NodeProbeTest, AFailedProbeIsRetriedWithAGrowingDelay) {
  connect_with_target(5);
  app_.dict.node_models[5] = NodeModel{};
  app_.pdo_bus.auto_synced.insert(5);
  // With a model the probe has two steps, so two time-outs in a row make it fail.
  const auto fail_probe = [&] {
    ASSERT_TRUE(app_.probe.node_probe);
    for (int step = 0; step < 2; ++step) {
      advance(801ms);
      app_.watch_node_probe();
    }
    ASSERT_FALSE(app_.probe.node_probe);
  };
  app_.start_node_probe(5);
  fail_probe();
  // The delay doubles after each failure and runs from the watch call that ended the probe. Each
  // round checks 1 ms before the end, where nothing may start, and then the end itself.
  for (const auto delay : {1000ms, 2000ms, 4000ms}) {
    SCOPED_TRACE(delay.count());
    advance(delay - 1ms);
    app_.handle_bus_event(node_event(4, 5, 127));  // a heartbeat does not cut the delay short
    app_.watch_node_probe();
    EXPECT_FALSE(app_.probe.node_probe);
    advance(1ms);
    app_.watch_node_probe();
    fail_probe();
  }
  // Answered at last: no more retries.
  advance(8000ms);
  // Four probes have failed by now, and 8000 ms is enough for the next retry to start.
  app_.watch_node_probe();
  respond(5, 0x1017, 0, 0);
  respond(5, 0x3000, 3, 0);
  ASSERT_FALSE(app_.probe.node_probe);
  // Far longer than any delay above, so a retry still pending would show.
  advance(60s);
  app_.watch_node_probe();
  app_.handle_bus_event(node_event(4, 5, 127));
  EXPECT_FALSE(app_.probe.node_probe);
}

}  // namespace
