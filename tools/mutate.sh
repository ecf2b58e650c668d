#!/usr/bin/env bash
# Applies deliberate breaks of the drive channel's and the device image's rules, one at a time, to a scratch copy of the
# tree, and runs the channel's tests on each: every break must fail the test named beside it. A
# break that no longer applies (the code moved) or that no test catches fails the run.
#
#   tools/mutate.sh                  # every break
#   tools/mutate.sh enable-halt      # the breaks whose names contain this
#
# The scratch copy and its build are under $MUTATE_DIR (default build-mutate/), kept between runs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work=${MUTATE_DIR:-$root/build-mutate}
only=${1:-}
mkdir -p "$work"
# The tree as it stands, uncommitted changes included; files the copy keeps are left for the build.
mkdir -p "$work/src"
git ls-files -z -co --exclude-standard | tar --null -cf - -T - | tar -xf - -C "$work/src"
if [ ! -f "$work/build/build.ninja" ]; then
  cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORV_BUILD_BENCH=OFF >/dev/null
fi

python3 - "$work" "$only" <<'EOF'
import pathlib, subprocess, sys

work, only = pathlib.Path(sys.argv[1]), sys.argv[2]
src = work / "src"
channel = "libs/drive-channel/src/channel.cpp"
image = "libs/device-image/src/image.cpp"
sidebar_writes = "apps/orv-studio/src/sdo/sdo_service.cpp"
routing = "apps/orv-studio/src/sdo/sdo_routing.cpp"
calib_replies = "apps/orv-studio/src/calib/calib_replies.cpp"
calib_run = "apps/orv-studio/src/calib/calib_run.cpp"
# name, file, text, its replacement, the test that must fail
breaks = [
    ("enable-halt", channel, "std::uint16_t enable_word() { return static_cast<std::uint16_t>(0x000F | kHaltBit); }",
     "std::uint16_t enable_word() { return static_cast<std::uint16_t>(0x000F); }", "ChannelTable.EveryIntentInEveryState"),
    ("stream-actual-start", channel, "plan_start_ = *actual;", "plan_start_ = 0;",
     "ChannelTable.EveryIntentInEveryState"),
    ("csp-resume-actual", channel, "queue_sdo(fx, true, target, static_cast<std::uint32_t>(*actual)",
     "queue_sdo(fx, true, target, fill(target.index, 0, m.mode).value_or(0)", "ChannelTable.EveryIntentInEveryState"),
    ("rpdo-writes-ignored", channel, "  if (!comm && !mapping) return;", "  return;",
     "ChannelTable.EveryIntentInEveryState"),
    ("nmt-not-waiting", channel, "          } else if (needs_halt()) {\n            nmt_waiting_",
     "          } else if (false) {\n            nmt_waiting_", "ChannelTable.EveryIntentInEveryState"),
    ("reset-node-halt-frame", channel, "pdo->transmission_type <= 240 && nmt_waiting_ != NmtCommand::ResetNode &&",
     "pdo->transmission_type <= 240 &&", "ChannelTable.EveryIntentInEveryState"),
    ("mode-change-no-halt", channel, "const bool halt_first = needs_halt() ||", "const bool halt_first = false &&",
     "ChannelTable.EveryIntentInEveryState"),
    ("cyclic-halt-no-hold", channel, "  if (mode == 9) return 0;\n", "",
     "ChannelTable.EveryIntentInEveryState"),
    ("rpdo-halt-unconfirmed", channel, "  if (halt_watch_ && now - *halt_watch_ >= t_.halt_confirm && halt_) {",
     "  if (false) {", "ChannelTable.EveryIntentInEveryState"),
    ("resend-unrecorded", channel, "  if (p.write) {\n    record(", "  if (p.write && p.busy_tries == 0) {\n    record(",
     "Channel.ABusyAnswerIsSentAgainUnderItsTokenAndRecorded"),
    ("stray-answer-taken", channel,
     "if (!in_flight_ || in_flight_->object.index != index || in_flight_->object.sub != sub) return std::nullopt;",
     "if (!in_flight_) return std::nullopt;", "Channel.TheSdoLaneBindsEachAnswerToItsRequest"),
    ("no-fence", channel, "    fence_until_ = now + t_.fence;\n    fx.log.push_back(fmt::format(\"[WARN] node {}: SDO 0x{:04X}:{:02X} given up: no answer\"",
     "    fx.log.push_back(fmt::format(\"[WARN] node {}: SDO 0x{:04X}:{:02X} given up: no answer\"",
     "Channel.TheSdoLaneBindsEachAnswerToItsRequest"),
    ("other-mode-motion", channel, "  if (*run != m.mode) return refuse(", "  if (false) return refuse(",
     "Channel.AMotionCommandInAnotherModeIsRefused"),
    ("enable-step-unbounded", channel, "  if (step_ && now >= step_->deadline) {", "  if (false) {",
     "Channel.EnablingStepsThroughTheStatesAndNamesTheOneNotReached"),
    ("written-enable-unhalted", channel, "(raw & kStateBits) == 0x000F) raw |= kHaltBit;", "false) raw |= kHaltBit;",
     "Channel.EnablingStepsThroughTheStatesAndNamesTheOneNotReached"),
    ("setpoint-unacknowledged", channel, "  if (setpoint_wait_ && now >= *setpoint_wait_) {", "  if (false) {",
     "Channel.AProfileSetPointTheDriveDoesNotAcknowledgeIsNamedAndHalted"),
    ("overtaken-writes-kept", channel, "  overtaken_run_ = latest_run_;\n  for (auto it", "  for (auto it = queue_.end(); false;) {\n  }\n  for (auto it",
     "Channel.AUserIntentDropsQueuedMotionWritesAndTheRunItOvertook"),
    ("closed-port-sends", channel, "  if (!link_.port_open) {\n    fx.events.push_back({EventKind::HaltOwed, 0, \"the port is closed",
     "  if (false) {\n    fx.events.push_back({EventKind::HaltOwed, 0, \"the port is closed",
     "Channel.AnOwedHaltIsSilentWhileThePortIsClosed"),
    ("halt-ends-on-turning", channel, "(ps != PowerState::OperationEnabled || standing)", "true",
     "Channel.AnOwedHaltEndsOnlyByEvidence"),
    ("standing-one-report", channel, " && still_reports_ >= kStandingReports);", ");",
     "Channel.OnePositionTakenTwiceFarApartIsNoStanding"),
    ("door-late-taken", channel, "if (auto a = take(given_up_, Bound::Late)) return *a;",
     "if (auto a = take(given_up_, Bound::Current)) return *a;", "Channel.TheDoorBindsEachAnswerToTheRequestThatAsked"),
    ("door-any-object", channel,
     "    const auto same = [&](const DoorRequest& d) { return d.object.index == index && d.object.sub == sub; };",
     "    const auto same = [&](const DoorRequest&) { return true; };", "Channel.TheDoorBindsEachAnswerToTheRequestThatAsked"),
    ("halt-keeps-start-bit", channel,
     "std::uint16_t halt_word(std::uint16_t base) { return static_cast<std::uint16_t>((base & (kStateBits | 0x0060)) | kHaltBit); }",
     "std::uint16_t halt_word(std::uint16_t base) { return static_cast<std::uint16_t>(base | kHaltBit); }",
     "ChannelWords.HaltStartAndLeaveKeepOnlyTheBitsTheyMay"),
    ("door-busy-oldest", channel,
     "    if (busy_refusal && it != from.end()) it = std::find_if(from.rbegin(), from.rend(), same).base() - 1;\n", "",
     "Channel.TheDoorBindsEachAnswerToTheRequestThatAsked"),
    ("door-keeps-skipped", channel, "    if (!busy_refusal)\n      while (", "    if (false)\n      while (",
     "Channel.TheDoorBindsEachAnswerToTheRequestThatAsked"),
    ("found-state-as-reported", channel, "  if (reached == 0 || asked <= reached) return sw;", "  return sw;",
     "ChannelWords.HaltStartAndLeaveKeepOnlyTheBitsTheyMay"),
    ("csv-held-at-read", "apps/orv-studio/src/scratch/bridge/stream_job.cpp", "job.object == 0x60FF ? 0.0 : job.start",
     "job.start", "StreamJob.CommandsInOrder"),
    ("hold-streamed-when-disabled", "apps/orv-studio/src/drive/drive_commands.cpp",
     "  return !fb || !fb->valid || drive::MotionOwner::enabled(fb->statusword);", "  return true;",
     "ScratchEndToEnd.AStopOfAStreamToADisabledDriveHoldsWhereTheDriveStands"),
    ("mode-before-hold", "apps/orv-studio/src/scratch/scratch_bridge.cpp", "  if (!hold || !connected()) return false;",
     "  return false;", "ScratchEndToEnd.ACyclicModeNoFrameCarriesTheSetPointOfIsTakenOnlyOnceItIsZeroed"),
    ("nmt-lost-kept", "apps/orv-studio/src/sdo/bus_events.cpp", "  bridge.nmt_sent.erase(sent);\n  bridge.nmt_unseen.erase(w);",
     "  bridge.nmt_unseen.erase(w);", "DriveCommands.AStateChangeTwoHeartbeatsNeverShowWasLost"),
    ("start-read-while-moving", "apps/orv-studio/src/scratch/scratch_bridge.cpp",
     "if (r.index == 0x6064 && r.sub == 0 && (motion.moving(node) || driven)) {", "if (false) {",
     "ScratchEndToEnd.ASecondPositionStreamAtOnceNeverTurnsADriveThatIgnoresTheHaltBack"),
    ("sync-after-stop-unsent", "apps/orv-studio/src/connection.cpp",
     "if (p == 0 && (sync.applied_us != 0 || sync.frames_unsynced)) send_sync_frame();", "",
     "Shrunk/MotionExplorerRegression.RunsClean/AHaltOfAStreamToADisabledDriveHoldsWhereItStands"),
    ("mode-after-stand-unheld", "apps/orv-studio/src/scratch/scratch_bridge.cpp",
     "    if (!wait.hold_written && hold_before_mode(node, wait.mode, wait.panel)) continue;\n", "",
     "ScratchEndToEnd.APositionModeTakenOnceTheDriveStandsHoldsWhereItStandsFirst"),
    ("nmt-behind-unseen-reset", "apps/orv-studio/src/dispatch/update_bus.cpp",
     "if (bridge.sdo_halts.contains(*node) || reset_unsure) {", "if (bridge.sdo_halts.contains(*node)) {",
     "DriveCommands.AStopBehindAResetNotYetSeenWaitsToKnowWhetherTheDriveReset"),
    ("unanswered-rpdo-write-trusted", "apps/orv-studio/src/drive/drive_door.cpp",
     "if (node && *node != 0 && rpdo_param) motion.unanswered(*node, index, sub);", "(void)rpdo_param;",
     "DriveCommands.AControlRpdoWhoseParameterWriteWentUnansweredCarriesNothingUntilReadAgain"),
    ("doubted-word-trusted", "apps/orv-studio/src/drive/motion_owner.hpp",
     "for (auto& [node, n] : nodes_) n.cw_doubted = commanded_.value(node, 0x6040, 0).has_value();",
     "for (auto& [node, n] : nodes_) (void)n;", "MotionOwner.AWordThatMayNotHaveReachedTheDriveIsNoStateOfIt"),
    ("untouched-port-owed-halt", "apps/orv-studio/src/scratch/scratch_halts.cpp",
     "    if (!set_going_on(bridge.halt_port, node)) {", "    if (false) {",
     "Shrunk/MotionExplorerRegression.RunsClean/ARunCutBeforeItsFirstFrameOwesTheOtherPortsDriveNoHalt"),
    ("read-since-taken-for-a-word", "apps/orv-studio/src/scratch/scratch_halts.cpp",
     "    if (bridge.sdo_halts.contains(node) || (sent != bridge.nmt_sent.end() && sent->second != NmtCommand::Start))",
     "    if (bridge.sdo_halts.contains(node) || !motion.value(node, 0x6040, 0) ||\n        (sent != bridge.nmt_sent.end() && sent->second != NmtCommand::Start))",
     "DriveCommands.AStopWordTheDriveMissedGoesAgainBySdoThoughItsControlwordWasReadSince"),
    ("typed-controlword-beside-run", sidebar_writes,
     "  const bool run_cut = controlword && program_drives(*node);", "  const bool run_cut = controlword && false;",
     "Shrunk/MotionExplorerRegression.RunsClean/AControlwordTypedWhileAProgramStreamsEndsTheRunAndStands"),
    ("run-into-nmt-sent", "apps/orv-studio/src/scratch/scratch_bridge.cpp",
     "                  told != bridge.nmt_sent.end() && told->second != NmtCommand::Start &&",
     "                  false && told != bridge.nmt_sent.end() && told->second != NmtCommand::Start &&",
     "ScratchBridge.ARunsModeIsRefusedToANodeToldToLeaveOperational"),
    ("nmt-lost-at-one-beat", "apps/orv-studio/src/sdo/bus_events.cpp", "++w->second.against < 2", "++w->second.against < 1",
     "DriveCommands.AStateChangeTwoHeartbeatsNeverShowWasLost"),
    ("port-lanes-overlap", channel, "    if (ch.busy()) return fx;", "    (void)ch;",
     "PortChannelsTest.OneTransferAtATimeAndAHaltForEveryDrivenNode"),
    # The device image: what the rows show is only what the device sent or confirmed.
    ("boot-up-keeps-values", image, "    v = Value{};\n    v.unknown_why", "    continue;\n    v.unknown_why",
     "DeviceImage.EveryEventInEveryState"),
    ("comm-reset-takes-all", image, "if (r == Reset::Communication && (k.index < 0x1000 || k.index > 0x1FFF)) continue;",
     "if (false) continue;", "DeviceImage.EveryEventInEveryState"),
    ("crossing-read-taken", image, "        if (!v.pending) v.source = Source::Read;\n        else v.before_write",
     "        v.source = Source::Read;\n        if (false) v.before_write", "DeviceImage.EveryEventInEveryState"),
    ("refusal-drops-value", image, "      v.source = Source::Refused;", "      v.raw.reset();\n      v.source = Source::Refused;",
     "DeviceImage.EveryEventInEveryState"),
    ("pdo-refusal-taken", image, "  if (acknowledged) {\n    h.source = Source::Written;", "  if (true) {\n    h.source = Source::Written;",
     "DeviceImage.ThePdoRecordHoldsOnlyWhatTheDeviceSentOrConfirmed"),
    ("pdo-kept-over-boot", image, "  for (auto& [index, p] : pdos_) {\n    p = HeldPdo{};", "  for (auto& [index, p] : pdos_) {\n    continue;",
     "DeviceImage.ThePdoRecordHoldsOnlyWhatTheDeviceSentOrConfirmed"),
    ("stray-ack-taken", image, "  if (!a.read && (it == values_.end() || !it->second.pending)) return false;",
     "  if (!a.read && it == values_.end()) return false;\n  if (!a.read && !it->second.pending) it->second.pending = 0;",
     "DeviceImage.EveryEventInEveryState"),
    # The studio's own paths, through the simulators.
    ("sidebar-enable-no-hold", sidebar_writes,
     "  const bool enabling = entry.index == 0x6040 && entry.sub_index == 0 && (value->value & 0x008F) == 0x000F;",
     "  const bool enabling = false;",
     "DriveEndToEnd.AnEnablingWordTypedInACyclicModeHoldsTheSetPointWhereTheDriveStands"),
    ("sidebar-position-mode-unwaited", sidebar_writes, "  if (!stood && entry.index == 0x6060",
     "  if (false && entry.index == 0x6060",
     "DriveEndToEnd.APositionModeTypedWhileTheDriveTurnsWaitsUntilItStands"),
    ("read-not-by-door", routing, "  const bool matched = r.node != 0 ? was_read.value_or(false)",
     "  const bool matched = r.node != 0 ? was_read.has_value() && sdo_book.od_read && !sdo_book.od_read->write",
     "ScratchBridge.AReadOf6040IsNoAcknowledgementOfAHaltBySdo"),
    ("calib-start-unawaited", calib_replies, "      calib_await_state(*node);\n      return;",
     "      calib_enable_step_reached(*node);\n      return;",
     "Calib.AnEnableStepWaitsForItsStateAndEndsTheRunWhenItDoesNotCome"),
    ("calib-foreign-ack", calib_replies, "  if (!target || token != calib_bus.chain_token) return;", "  if (!target) return;",
     "Calib.AnAnswerBeforeTheChainsWriteWentOutIsNotItsAcknowledgement"),
    ("calib-leave-unwaited", calib_run, "    if (!calib_bus.words_out.empty()) return;\n", "",
     "Calib.TheLeaveWordWaitsForTheRunsControlwordsStillOut"),
    ("reset-unseen-drops-words", "apps/orv-studio/src/drive/drive_commands.cpp",
     "(sent->second == NmtCommand::ResetNode || sent->second == NmtCommand::ResetComm))\n    sent = bridge.nmt_sent.end();",
     "false)\n    sent = bridge.nmt_sent.end();", "DriveCommands.WordsSentWhileAResetIsUnseenAreTheDrivesOwn"),
    ("stream-layout-forgotten", "apps/orv-studio/src/scratch/scratch_bridge.cpp",
     "  bridge.stream_layouts[node] = rpdos_as_written(node);\n", "",
     "ScratchBridge.AStreamsFramesAreLoggedByTheRpdosItWasHandedWith"),
    ("stream-frames-unlogged", "apps/orv-studio/src/scratch/scratch_bridge.cpp",
     "    log_rpdo_fields(node, frame, nullptr, true, &it->second, &sync.engine_port);",
     "    (void)it;", "ScratchEndToEnd.ACspProgramStreamsFromThePositionItRead"),
]
# The test program that holds a break's test, by the library the break is in.
programs = {channel: ("orv-drive-channel-tests", "libs/drive-channel/orv-drive-channel-tests"),
            image: ("orv-device-image-tests", "libs/device-image/orv-device-image-tests"),
            sidebar_writes: ("orv-studio-core-tests", "apps/orv-studio/orv-studio-core-tests"),
            routing: ("orv-studio-core-tests", "apps/orv-studio/orv-studio-core-tests"),
            calib_replies: ("orv-studio-core-tests", "apps/orv-studio/orv-studio-core-tests"),
            calib_run: ("orv-studio-core-tests", "apps/orv-studio/orv-studio-core-tests"),
            "apps/orv-studio/src/scratch/scratch_bridge.cpp": ("orv-studio-core-tests", "apps/orv-studio/orv-studio-core-tests"),
            "apps/orv-studio/src/drive/drive_commands.cpp": ("orv-studio-core-tests", "apps/orv-studio/orv-studio-core-tests"),
            "apps/orv-studio/src/scratch/bridge/stream_job.cpp": ("orv-studio-core-tests", "apps/orv-studio/orv-studio-core-tests"),
            "apps/orv-studio/src/sdo/bus_events.cpp": ("orv-studio-core-tests", "apps/orv-studio/orv-studio-core-tests"),
            "apps/orv-studio/src/connection.cpp": ("orv-studio-core-tests", "apps/orv-studio/orv-studio-core-tests"),
            "apps/orv-studio/src/dispatch/update_bus.cpp": ("orv-studio-core-tests", "apps/orv-studio/orv-studio-core-tests"),
            "apps/orv-studio/src/drive/drive_door.cpp": ("orv-studio-core-tests", "apps/orv-studio/orv-studio-core-tests"),
            "apps/orv-studio/src/drive/motion_owner.hpp": ("orv-studio-core-tests", "apps/orv-studio/orv-studio-core-tests"),
            "apps/orv-studio/src/scratch/scratch_halts.cpp": ("orv-studio-core-tests", "apps/orv-studio/orv-studio-core-tests")}
failed = []
for name, rel, old, new, test in breaks:
    if only and only not in name:
        continue
    path = src / rel
    text = path.read_text()
    if text.count(old) != 1:
        print(f"[mutate] {name}: the break no longer applies to {rel}")
        failed.append(name)
        continue
    path.write_text(text.replace(old, new))
    try:
        target, program = programs[rel]
        build = subprocess.run(["ninja", "-C", str(work / "build"), target], capture_output=True, text=True)
        if build.returncode != 0:
            print(f"[mutate] {name}: does not build\n{build.stdout[-2000:]}")
            failed.append(name)
            continue
        run = subprocess.run([str(work / "build" / program),
                              f"--gtest_filter={test}"], capture_output=True, text=True)
        caught = run.returncode != 0 and f"[  FAILED  ] {test}" in run.stdout
        print(f"[mutate] {name}: {'caught by ' + test if caught else 'NOT CAUGHT by ' + test}")
        if not caught:
            failed.append(name)
    finally:
        path.write_text(text)
subprocess.run(["ninja", "-C", str(work / "build"), *{t for t, _ in programs.values()}], capture_output=True)
if failed:
    print(f"[mutate] {len(failed)} break(s) not caught: {' '.join(failed)}")
    sys.exit(1)
print("[mutate] every break was caught")
EOF
