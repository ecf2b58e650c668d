/*
 * Checks how the gateway page record turns job events into what the user sees, without running a
 * real job. Most tests swap the page's spawn function for a stub, push events into its queue
 * themselves and call gateway::poll_job, which applies them to status, log, phase label and
 * versions. The last fixture puts the record inside App, where a Tick polls it and acts on an
 * update's end. Tests that compare translated text set the locale first.
 */
#include "gateway/gateway_page.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app.hpp"
#include "gateway/gateway_jobs.hpp"
#include "support/temp_home.hpp"

namespace {

using gateway::GatewayJobEvent;
using gateway::GatewayPage;

// The page with a spawner that runs nothing: the test posts the job's events itself.
GatewayPage idle_page(int* spawned = nullptr) {
  GatewayPage page;
  // The job function is dropped unrun and an empty JobThread counts as a successful start. The
  // counter must stay alive as long as the page can spawn.
  page.spawn = [spawned](std::function<void()>) -> std::expected<gateway::JobThread, std::string> {
    if (spawned) ++*spawned;
    return gateway::JobThread{};
  };
  return page;
}

GatewayPage failing_page() {
  GatewayPage page;
  page.spawn = [](std::function<void()>) -> std::expected<gateway::JobThread, std::string> {
    return std::unexpected(std::string("Resource temporarily unavailable"));
  };
  return page;
}

// Pushes the whole batch before a single poll, so several events in one call are applied within
// one poll_job.
void post(GatewayPage& page, std::vector<GatewayJobEvent> events) {
  for (auto& e : events) page.events->push(std::move(e));
  gateway::poll_job(page);
}

TEST(GatewayErrorKey, OrderedRulesPickTheMessage) {
  struct Case {
    const char* text;
    const char* key;
  };
  // A text can hold the words of several rules, so their order decides. The first row contains
  // "timed out" like the third, yet has to give boot_timeout, not the general timeout.
  const Case cases[] = {
      {"gateway update error: timed out opening /dev/ttyX in bootloader mode", "gateway.err.boot_timeout"},
      {"gateway update error: timed out opening /dev/ttyX in app mode", "gateway.err.app_timeout"},
      {"SDO request timed out", "gateway.err.timeout"},
      {"client is not open / command channel closed", "gateway.err.io"},  // rule 13, not 12
      {"I/O error: Invalid argument", "gateway.err.bad_image"},           // rule 10 before 11
      {"I/O error: Broken pipe", "gateway.err.io"},
      {"gateway update error: timed out waiting for the bootloader to enumerate", "gateway.err.reenum_timeout"},
      {"gateway update error: timed out waiting for USB serial GW1 to re-enumerate", "gateway.err.reenum_timeout"},
      {"gateway update error: cannot determine USB serial number for the target port", "gateway.err.no_serial"},
      {"peer firmware does not support this feature", "gateway.err.unsupported"},
      {"gateway update error: enter-update rejected (status 3)", "gateway.err.enter_rejected"},
      {"gateway update error: verify failed: running app version 0x00000102 != target 0x00000103 (valid=true)",
       "gateway.err.verify"},
      {"gateway update error: flash finish CRC mismatch", "gateway.err.crc"},
      {"gateway update error: flash finish size mismatch", "gateway.err.layout"},
      {"gateway update error: merged image has no valid app payload", "gateway.err.bad_image"},
      {"gateway update error: update aborted; the gateway stays in its bootloader", "gateway.err.aborted"},
      {"gateway update error: update aborted before the gateway left its application", "gateway.err.aborted_app"},
      {"gateway update error: flash finish failed", "gateway.err.other"},
  };
  for (const auto& c : cases) EXPECT_EQ(gateway::error_key(c.text), c.key) << c.text;
}

TEST(GatewayPoll, FailureBecomesTheUserMessageAndOtherKeepsTheWholeText) {
  i18n::set_locale("en");
  auto page = idle_page();
  page.updating = true;
  page.status = "old";
  post(page, {{GatewayJobEvent::Failed{"gateway update error: flash finish failed"}}});
  EXPECT_FALSE(page.updating);
  EXPECT_TRUE(page.finished);
  EXPECT_EQ(page.status, "Update failed: gateway update error: flash finish failed");
  // The log puts its own prefix before the status text. An unclassified error's status already
  // starts with those words, so they stand twice here and once for the classified error below.
  EXPECT_EQ(page.log.back(), "Update failed: Update failed: gateway update error: flash finish failed");

  page.updating = true;
  post(page, {{GatewayJobEvent::Failed{"SDO request timed out"}}});
  EXPECT_EQ(page.status, "The gateway is not responding. Check the connection and try again.");
  EXPECT_EQ(page.log.back(), "Update failed: The gateway is not responding. Check the connection and try again.");
}

TEST(GatewayPoll, ProgressLogsEachQuarterOnce) {
  i18n::set_locale("en");
  auto page = idle_page();
  post(page, {{GatewayJobEvent::Progress{20480, 81920}}});
  EXPECT_EQ(page.log, std::vector<std::string>{"Written 25%"});
  // 20736 of 81920 is 25.3 %, still quarter 1, which is logged already. The 0/0 report adds no
  // line but still overwrites progress_total.
  post(page, {{GatewayJobEvent::Progress{20736, 81920}}, {GatewayJobEvent::Progress{0, 0}}});
  EXPECT_EQ(page.log.size(), 1u) << "same quarter, then an unknown total: nothing new";
  EXPECT_EQ(page.progress_total, 0u);
  post(page, {{GatewayJobEvent::Progress{81920, 81920}}});
  EXPECT_EQ(page.log.back(), "Written 100%");
  EXPECT_EQ(page.logged_quarter, 4u);
}

TEST(GatewayPoll, PhaseLinesOnChangeOnlyAndUnknownNamesAsLabels) {
  i18n::set_locale("en");
  auto page = idle_page();
  using canopen_gateway_sdk::UpdatePhase;
  // Four reports make three log lines: the second Flashing repeats its predecessor, while the last
  // follows SlaveSkipped and counts as a change again.
  for (auto p : {UpdatePhase::Flashing, UpdatePhase::Flashing, UpdatePhase::SlaveSkipped, UpdatePhase::Flashing})
    gateway::push_progress(*page.events, p, 0, 0);
  gateway::poll_job(page);
  EXPECT_EQ(page.log, (std::vector<std::string>{
                          "Bootloader ready — writing firmware…",
                          "The bootloader cannot flash the adapter firmware — section skipped, writing the application only.",
                          "Bootloader ready — writing firmware…"}));
  EXPECT_EQ(page.phase_label, "flashing");
  post(page, {{GatewayJobEvent::Phase{"rebooting"}}});
  EXPECT_EQ(page.phase_label, "rebooting");
  EXPECT_EQ(page.log.size(), 3u) << "an unknown phase gets no log line";
}

TEST(GatewayPoll, DoneSetsVersionAndCompletionText) {
  i18n::set_locale("en");
  auto page = idle_page();
  page.updating = true;
  // The high byte is the major and the low byte the minor number: 0x0103 reads v1.3.
  post(page, {{GatewayJobEvent::Done{0x0103}}});
  EXPECT_EQ(page.app_version, 0x0103u);
  EXPECT_EQ(page.done_text, "Update complete, version v1.3");
  EXPECT_EQ(page.log.back(), "Update complete, version v1.3");
  // Taking the end also clears it, so a caller that asks on each tick acts once per update.
  EXPECT_TRUE(gateway::take_finished_thread(page));
  EXPECT_FALSE(gateway::take_finished_thread(page)) << "once per end";
}

TEST(GatewayPoll, LogKeepsTheNewestTwoHundredLines) {
  auto page = idle_page();
  // Lines "0" to "199" fill the log to its limit, so one more pushes out "0" and leaves "1" in
  // front.
  for (int i = 0; i < 200; ++i) gateway::push_log(page, std::to_string(i));
  post(page, {{GatewayJobEvent::Log{"new"}}});
  ASSERT_EQ(page.log.size(), 200u);
  EXPECT_EQ(page.log.front(), "1");
  EXPECT_EQ(page.log.back(), "new");
}

TEST(GatewayProbe, OnlyTheNewestProbeCountsAndInvalidAppIsNotTaken) {
  i18n::set_locale("en");
  int spawned = 0;
  auto page = idle_page(&spawned);
  gateway::start_probe(page, std::nullopt);
  EXPECT_EQ(page.log.back(), "Gateway serial not connected; cannot read the current version.");
  EXPECT_FALSE(page.probing);

  page.probing = true;  // as after two presses (the real ones run in the end-to-end test)
  page.probe_seq = 3;
  // The last field is the sequence number of the press. 2 differs from probe_seq 3, so the result
  // changes nothing and the newer probe stays pending.
  post(page, {{GatewayJobEvent::Probed{0x0102, 0x0201, true, 2}}});
  EXPECT_TRUE(page.probing) << "the first press's result is dropped";
  EXPECT_FALSE(page.boot_version);
  // The number matches now, so probing ends and the bootloader version is stored. Application
  // version 0 leaves app_version empty, though the log line still prints v0.0.
  post(page, {{GatewayJobEvent::Probed{0, 0x0201, true, 3}}});
  EXPECT_FALSE(page.probing);
  EXPECT_FALSE(page.app_version) << "version 0 is not taken";
  EXPECT_EQ(page.boot_version, 0x0201u);
  EXPECT_EQ(page.log.back(), "Gateway version: v0.0 (bootloader v2.1)");

  page.probe_seq = 4;
  post(page, {{GatewayJobEvent::Probed{0x0102, 0x0201, false, 4}}});
  EXPECT_FALSE(page.app_version) << "an invalid application is not taken";
  // The bootloader version from the earlier probe must not outlive a failed one. The log line
  // carries the raw error text, unlike a failed update, which shows the message chosen by its key.
  post(page, {{GatewayJobEvent::ProbeFailed{"SDO request timed out", 4}}});
  EXPECT_FALSE(page.boot_version);
  EXPECT_EQ(page.log.back(), "Failed to read gateway version: SDO request timed out");
  EXPECT_EQ(spawned, 0);
}

TEST(GatewayUpdate, StartResetsThePageAndMakesARunningProbeStale) {
  i18n::set_locale("en");
  int spawned = 0;
  auto page = idle_page(&spawned);
  page.probing = true;
  page.probe_seq = 7;
  page.status = "error before";
  page.done_text = "old";
  page.local = gateway::LocalFirmware{"/tmp/fw/gw_v1.3.zip", {}, 0x0103};
  // The fields set above are leftovers of earlier work. The new update has to clear them, or the
  // old error and completion text would stand beside the new run.
  gateway::start_update(page, "/dev/ttyACM0", std::nullopt, {1, 2, 3});
  EXPECT_TRUE(page.updating);
  EXPECT_FALSE(page.probing);
  EXPECT_FALSE(page.status);
  EXPECT_EQ(page.done_text, "");
  EXPECT_EQ(page.phase_label, "probing");
  EXPECT_EQ(page.log.back(), "Starting update: gw_v1.3.zip (v1.3)");
  EXPECT_EQ(spawned, 1);

  gateway::start_update(page, "/dev/ttyACM0", std::nullopt, {});
  gateway::start_probe(page, std::nullopt);
  EXPECT_EQ(spawned, 1) << "ignored while updating";
  // Sequence number 7 was current before the update. Its late answer must not match any more, or
  // it would write versions read before the update into the page.
  post(page, {{GatewayJobEvent::Probed{0x0102, 0x0201, true, 7}}});
  EXPECT_FALSE(page.boot_version) << "the probe started before the update is stale";
}

TEST(GatewayUpdate, ThreadThatCannotStartStillEndsTheUpdateAndTheProbe) {
  i18n::set_locale("en");
  auto page = failing_page();
  // The failure goes into the queue instead of being applied by the call, so updating stays true
  // until poll_job runs and the end takes the same path as a job's own failure.
  gateway::start_update(page, "/dev/ttyACM0", std::nullopt, {});
  EXPECT_TRUE(page.updating) << "the end arrives through the queue";
  gateway::poll_job(page);
  EXPECT_FALSE(page.updating);
  EXPECT_EQ(page.status, "Update failed: gateway update runtime: Resource temporarily unavailable");
  EXPECT_TRUE(gateway::take_finished_thread(page)) << "reported without a thread";

  // The fetch differs: it clears fetching and logs the error within the call, with no poll needed.
  gateway::start_fetch(page);
  EXPECT_FALSE(page.fetching);
  EXPECT_EQ(page.log.back(), "Network fetch failed: Resource temporarily unavailable");
}

TEST(GatewayFileName, LastComponentAsUtf8) {
  EXPECT_EQ(gateway::file_name_text("/a/b/gw.zip"), "gw.zip");
  EXPECT_EQ(gateway::file_name_text("/"), "");
  // The byte 0xFF cannot occur in UTF-8, so it is replaced by U+FFFD, whose three bytes are EF BF
  // BD.
  EXPECT_EQ(gateway::file_name_text(std::string("/a/g\xFFw.zip")), "g\xEF\xBF\xBDw.zip");
  // Only the low two bytes count: 0x00010203 gives 2 and 3, and the upper 0x0001 is dropped.
  EXPECT_EQ(gateway::version_text(0x0001'0203), "v2.3");
}

// The shell's side: the Tick drains the page, and after an update's end reconnects once.
class GatewayTick : public TempHomeTest {};

TEST_F(GatewayTick, SpawnFailureEndsTheUpdateAndTheNextTickReconnects) {
  i18n::set_locale("en");
  App app;
  app.gateway_page = failing_page();
  app.conn.reconnect_port = "/dev/ttyACM0";
  gateway::start_update(app.gateway_page, "/dev/ttyACM0", std::nullopt, {});
  // One Tick does both steps. It has to poll first, because the poll sets finished; then it takes
  // that flag and the reconnect port, so a later Tick does not reconnect again.
  app.update(Message::Tick{});
  EXPECT_FALSE(app.gateway_page.updating);
  EXPECT_EQ(app.gateway_page.status, "Update failed: gateway update runtime: Resource temporarily unavailable");
  EXPECT_FALSE(app.conn.reconnect_port) << "taken and handed to Message::Connect";
  EXPECT_FALSE(app.gateway_page.finished);
}

TEST_F(GatewayTick, OpeningTheDialogScansThenProbesThenShowsIt) {
  i18n::set_locale("en");
  App app;
  app.gateway_page = idle_page();
  app.gateway_page.local = gateway::LocalFirmware{"/x/gw.zip", {}, 0x0103};
  // The log order checked below shows the sequence: the scan's line comes first, the probe's
  // second.
  app.update(Message::OpenGatewayFirmware{});
  EXPECT_TRUE(app.shell.dialogs.gateway_firmware);
  EXPECT_FALSE(app.gateway_page.local) << "the empty folder's scan dropped the old package";
  EXPECT_EQ(app.gateway_page.log,
            (std::vector<std::string>{"No gateway firmware downloaded yet — use Check for updates to fetch it.",
                                      "Gateway serial not connected; cannot read the current version."}));
  app.update(Message::GatewayFirmware{gateway::GatewayFirmwareMessage::Close});
  EXPECT_FALSE(app.shell.dialogs.gateway_firmware);
}

}  // namespace
