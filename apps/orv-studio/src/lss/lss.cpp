/*
 * Builds LSS request frames and runs three dialogues as state machines: a bit-rate change over
 * several nodes, a global node-ID change and a selective one. A start function resets the state
 * and returns the first actions. The caller carries them out and passes in frames, identity
 * replies and the time; a handler that finds its step matching moves on, sets the next deadline
 * and returns further actions. Nothing here sends or waits by itself. A finished or failed
 * dialogue has no deadline and a step that no handler acts on.
 */
#include "lss/lss.hpp"

#include <fmt/format.h>

#include "orv_common/i18n.hpp"

namespace lss {
namespace {

using namespace std::chrono_literals;

constexpr auto kReplyWait = 300ms;
constexpr auto kGlobalPause = 50ms;
// Counts per sub-index, as a successful reply resets it: 20 busy answers are retried, the 21st
// fails the read.
constexpr std::uint32_t kMaxBusyRetries = 20;

LssStep one(LssAction a) {
  LssStep s;
  s.push_back(std::move(a));
  return s;
}
LssAction send(RawCanFrame f) { return {LssAction::SendFrame{f}}; }
LssAction failed(std::string text) { return {LssAction::Failed{std::move(text)}}; }

// Lowest byte first, with three trailing zeros: 0x12345678 gives 78 56 34 12 00 00 00.
// fastscan_frame() fills those three.
std::array<std::uint8_t, 7> u32_rest(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

bool valid_node_id(std::uint8_t id) { return id >= 1 && id <= 127; }

// ---- the identity read ----

LssStep identity_read_start(IdentityRead& r, std::uint8_t node) {
  r = IdentityRead{};
  r.node = node;
  r.sub = 1;
  return one({LssAction::ReadIdentity{node, 1}});
}

// Tells the dialogue how to go on: Ignored leaves the read untouched, Next has already moved `sub`
// on, and Complete means that all four values are in.
enum class ReadOutcome { Ignored, Failed, Next, Complete };

ReadOutcome identity_read_reply(IdentityRead& r, std::uint8_t node, std::uint8_t sub, bool success,
                                std::uint32_t value) {
  // Only the one outstanding request may be answered, so a late reply for another node or
  // sub-index cannot fill the wrong value.
  if (node != r.node || sub != r.sub) return ReadOutcome::Ignored;
  if (!success) return ReadOutcome::Failed;
  r.busy_retries = 0;
  switch (sub) {
    case 1: r.identity.vendor_id = value; break;
    case 2: r.identity.product_code = value; break;
    case 3: r.identity.revision = value; break;
    case 4: r.identity.serial = value; break;
    default: break;
  }
  // One bit per sub-index: sub 3 sets 0x04, and 0x0F means that all four values have arrived.
  if (sub >= 1 && sub <= 4) r.received |= static_cast<std::uint8_t>(1u << (sub - 1));
  if (r.received == 0x0F) return ReadOutcome::Complete;
  ++r.sub;
  return ReadOutcome::Next;
}

std::string read_failed_text(const IdentityRead& r) { return tr("lss.log.read_failed", {{"node", std::to_string(r.node)}, {"sub", std::to_string(r.sub)}}); }
std::string read_busy_text(const IdentityRead& r) {
  return tr("lss.log.read_busy", {{"node", std::to_string(r.node)}, {"sub", std::to_string(r.sub)}});
}
std::string read_timeout_text(const IdentityRead& r) { return tr("lss.log.read_timeout", {{"node", std::to_string(r.node)}, {"sub", std::to_string(r.sub)}}); }

// Select the node just read and wait for its 0x44.
LssStep select(const Identity& id) {
  LssStep s;
  for (auto& f : switch_selective_frames(id)) s.push_back(send(f));
  return s;
}

std::string code_hex(std::uint8_t code) { return fmt::format("0x{:02X}", code); }

}  // namespace

// ---- frames ----------------------------------------------------------------------------------------

RawCanFrame request(std::uint8_t specifier, std::array<std::uint8_t, 7> rest) {
  // The array's remaining bytes start at zero, and the frame has 8 data bytes even when the
  // request uses fewer.
  std::array<std::uint8_t, 8> d{specifier};
  std::copy(rest.begin(), rest.end(), d.begin() + 1);
  return RawCanFrame(kRequestId, 8, d);
}

RawCanFrame switch_global(std::uint8_t mode) { return request(cs::kSwitchGlobal, {mode}); }

RawCanFrame fastscan_frame(std::uint32_t id_number, std::uint8_t bit_checked, std::uint8_t lss_sub,
                           std::uint8_t lss_next) {
  auto rest = u32_rest(id_number);
  // These positions become data bytes 5 to 7, behind the specifier and the four bytes of the
  // number.
  rest[4] = bit_checked;
  rest[5] = lss_sub;
  rest[6] = lss_next;
  return request(cs::kFastscan, rest);
}

std::vector<RawCanFrame> switch_selective_frames(std::span<const std::pair<std::uint8_t, std::uint32_t>> pairs) {
  std::vector<RawCanFrame> out;
  out.reserve(pairs.size());
  for (const auto& [spec, value] : pairs) out.push_back(request(spec, u32_rest(value)));
  return out;
}

std::vector<RawCanFrame> switch_selective_frames(const Identity& id) {
  // The order matters: a slave follows the selection through vendor, product, revision and serial,
  // and answers after the last one matches.
  const std::pair<std::uint8_t, std::uint32_t> pairs[] = {{cs::kSelectVendor, id.vendor_id},
                                                          {cs::kSelectProduct, id.product_code},
                                                          {cs::kSelectRevision, id.revision},
                                                          {cs::kSelectSerial, id.serial}};
  return switch_selective_frames(pairs);
}

// ---- bit-rate change -------------------------------------------------------------------------------

namespace {

// Step 5 is the end state for failure and success alike. One failing node ends the whole change,
// so the activation is not sent.
LssStep bitrate_fail(LssBitrateChange& c, std::string text) {
  c.deadline.reset();
  c.step = 5;
  return one(failed(std::move(text)));
}

// Entered once per node. Restarting the read drops the previous node's identity, which would
// otherwise count as complete.
LssStep bitrate_read_node(LssBitrateChange& c, Instant now) {
  c.step = 1;
  c.deadline = now + kReplyWait;
  return identity_read_start(c.read, c.nodes[c.current]);
}

}  // namespace

// Step 1 reads the identity, 2 selects the node and 3 configures its bit timing, repeated for each
// node. Step 4 then waits out the switch delay for all of them, and 5 is the end.
LssStep bitrate_change_start(LssBitrateChange& c, std::vector<std::uint8_t> nodes, std::uint8_t table_index,
                             std::uint16_t switch_delay_ms, Instant now) {
  // Checked before the state is replaced; it also guarantees that nodes[0] exists for the first
  // read.
  if (nodes.empty()) return one(failed(tr("lss.log.no_targets")));
  c = LssBitrateChange{};
  c.nodes = std::move(nodes);
  c.table_index = table_index;
  c.switch_delay_ms = switch_delay_ms;
  c.current = 0;
  return bitrate_read_node(c, now);
}

LssStep bitrate_on_identity(LssBitrateChange& c, std::uint8_t node, std::uint8_t sub, bool success,
                            std::uint32_t value, Instant now) {
  if (c.step != 1) return {};
  switch (identity_read_reply(c.read, node, sub, success, value)) {
    case ReadOutcome::Ignored: return {};
    case ReadOutcome::Failed: return bitrate_fail(c, read_failed_text(c.read));
    // identity_read_reply() has already advanced c.read.sub, so this asks for the next value with
    // a fresh deadline.
    case ReadOutcome::Next: c.deadline = now + kReplyWait; return one({LssAction::ReadIdentity{node, c.read.sub}});
    case ReadOutcome::Complete: break;
  }
  c.step = 2;
  // One deadline covers the whole selection, since four frames go out together and a single answer
  // is expected.
  c.deadline = now + kReplyWait;
  return select(c.read.identity);
}

LssStep bitrate_on_identity_busy(LssBitrateChange& c, std::uint8_t node, std::uint8_t sub, Instant now) {
  if (c.step != 1 || node != c.read.node || sub != c.read.sub) return {};
  // Repeats the same sub-index with a new deadline, so a busy node does not run into the read
  // timeout.
  if (++c.read.busy_retries > kMaxBusyRetries) return bitrate_fail(c, read_busy_text(c.read));
  c.deadline = now + kReplyWait;
  return one({LssAction::ReadIdentity{node, sub}});
}

LssStep bitrate_on_frame(LssBitrateChange& c, Bytes data, Instant now) {
  if (data.empty()) return {};
  const std::uint8_t node = c.read.node;
  // Step and specifier must both match, so an answer that comes late or twice changes nothing.
  if (c.step == 2 && data[0] == cs::kSelectiveAnswer) {
    c.step = 3;
    c.deadline = now + kReplyWait;
    return one(send(request(cs::kConfigureBitTiming, {0, c.table_index})));
  }
  if (c.step == 3 && data[0] == cs::kConfigureBitTiming) {
    // An answer without an error byte counts as success.
    const std::uint8_t code = data.size() > 1 ? data[1] : 0;
    if (code == 0xFF) return bitrate_fail(c, tr("lss.log.rate_unsupported", {{"node", std::to_string(node)}}));
    if (code != 0) return bitrate_fail(c, tr("lss.log.rate_refused", {{"node", std::to_string(node)}, {"code", code_hex(code)}}));
    c.deadline.reset();
    // With nodes 5 and 9, the first success makes current 1 and reads node 9; the second makes it
    // 2 and falls through to the activation. Configured nodes are not switched back in between, so
    // they are still in configuration state then.
    if (++c.current < c.nodes.size()) return bitrate_read_node(c, now);
    // Every slave still in configuration state switches after the delay.
    c.step = 4;
    c.deadline = now + std::chrono::milliseconds(c.switch_delay_ms);
    const auto d = c.switch_delay_ms;
    // The switch to configuration state must precede the activation, which only slaves in that
    // state obey. The delay goes low byte first: 500 ms is 0x01F4 and is sent as F4 01.
    return {send(switch_global(1)),
            send(request(cs::kActivateBitTiming, {static_cast<std::uint8_t>(d), static_cast<std::uint8_t>(d >> 8)}))};
  }
  return {};
}

LssStep bitrate_on_timeout(LssBitrateChange& c, Instant now) {
  // Can be called at any time: before the deadline, or without one, nothing happens.
  if (!c.deadline || now < *c.deadline) return {};
  const std::uint8_t node = c.read.node;
  switch (c.step) {
    case 1: return bitrate_fail(c, read_timeout_text(c.read));
    case 2: return bitrate_fail(c, tr("lss.log.select_no_reply", {{"node", std::to_string(node)}}));
    case 3: return bitrate_fail(c, tr("lss.log.configure_no_reply", {{"node", std::to_string(node)}}));
    // No answer is awaited here, so running out of time is the normal way to finish.
    case 4:
      c.deadline.reset();
      c.step = 5;
      return one({LssAction::BitrateDone{}});
    default: return {};
  }
}

// ---- Global node-ID change ---------------------------------------------------------------------------

namespace {

LssStep lss_global_fail(LssGlobalSwitch& g, std::string text) {
  g.deadline.reset();
  g.step = 5;
  // The text is logged before it is moved into the action; the other way round the log could show
  // an empty text.
  g.log.push_back(tr("lss.log.failed", {{"text", text}}));
  return one(failed(std::move(text)));
}

// Reached whether or not the ID was stored. Step 4 then only waits for the pause to pass.
LssStep global_leave(LssGlobalSwitch& g, Instant now) {
  g.step = 4;
  g.deadline = now + kGlobalPause;
  return one(send(switch_global(0)));
}

}  // namespace

// Step 1 is the pause after the switch to configuration state, 2 awaits the ID answer, 3 the store
// answer, 4 is the pause after leaving, and 5 is the end. An ID out of range is refused before the
// state is touched.
LssStep lss_global_start(LssGlobalSwitch& g, std::uint8_t new_id, Instant now) {
  if (!valid_node_id(new_id)) return one(failed(tr("lss.log.new_id_range")));
  g = LssGlobalSwitch{};
  g.new_id = new_id;
  g.log.push_back(tr("lss.log.global_start", {{"id", std::to_string(new_id)}}));
  g.step = 1;
  // The global switch gets no answer, so the timeout and not a frame leads to step 2.
  g.deadline = now + kGlobalPause;
  g.log.push_back(tr("lss.log.global_config"));
  return one(send(switch_global(1)));
}

LssStep lss_global_on_frame(LssGlobalSwitch& g, Bytes data, Instant now) {
  if (data.empty()) return {};
  const std::uint8_t code = data.size() > 1 ? data[1] : 0;
  // The first matching answer moves the step on. The same answer from a further slave then finds
  // step 3 and is ignored.
  if (g.step == 2 && data[0] == cs::kConfigureNodeId) {
    if (code != 0) return lss_global_fail(g, tr("lss.log.global_id_refused", {{"code", code_hex(code)}}));
    g.deadline = now + kReplyWait;
    g.step = 3;
    g.log.push_back(tr("lss.log.global_id_set", {{"id", std::to_string(g.new_id)}}));
    return one(send(request(cs::kStoreConfiguration)));
  }
  if (g.step == 3 && data[0] == cs::kStoreConfiguration) {
    if (code != 0) {
      g.log.push_back(tr("lss.log.global_store_failed", {{"code", code_hex(code)}}));
      // A refused store does not fail the change, because the ID is already configured. The reason
      // is kept for GlobalDone and the dialogue still leaves configuration state.
      g.not_stored = tr("lss.store_refused", {{"code", code_hex(code)}});
    } else
      g.log.push_back(tr("lss.log.global_stored"));
    return global_leave(g, now);
  }
  return {};
}

LssStep lss_global_on_timeout(LssGlobalSwitch& g, Instant now) {
  // Of the steps below, a timeout is the normal course in 1 and 4, a failure in 2, and in 3 it
  // only marks the ID as not stored.
  if (!g.deadline || now < *g.deadline) return {};
  switch (g.step) {
    case 1:
      g.step = 2;
      g.deadline = now + kReplyWait;
      g.log.push_back(tr("lss.log.global_configure", {{"id", std::to_string(g.new_id)}}));
      return one(send(request(cs::kConfigureNodeId, {g.new_id})));
    case 2: return lss_global_fail(g, tr("lss.log.global_no_reply"));
    case 3:
      g.log.push_back(tr("lss.log.global_store_no_reply"));
      g.not_stored = tr("lss.store_no_reply");
      return global_leave(g, now);
    case 4:
      g.deadline.reset();
      g.step = 5;
      return one({LssAction::GlobalDone{g.new_id, g.not_stored}});
    default: return {};
  }
}

// ---- selective node-ID change --------------------------------------------------------------------------

namespace {

// Step 6 ends this dialogue after a failure as well as after success.
LssStep lss_set_id_fail(LssNodeIdChange& c, std::string text) {
  c.deadline.reset();
  c.step = 6;
  c.log.push_back(tr("lss.log.failed", {{"text", text}}));
  return one(failed(std::move(text)));
}

LssStep set_id_leave(LssNodeIdChange& c, Instant now) {
  c.step = 5;
  c.deadline = now + kGlobalPause;
  return one(send(switch_global(0)));
}

}  // namespace

// Step 1 reads the identity of the old ID, 2 selects that slave, 3 sets the new ID, 4 stores it, 5
// is the pause after leaving configuration state, and 6 is the end. Both refusals come before the
// reset and leave an earlier state as it was.
LssStep lss_set_id_start(LssNodeIdChange& c, std::uint8_t old_id, std::uint8_t new_id, Instant now) {
  if (!valid_node_id(new_id)) return one(failed(tr("lss.log.new_id_range")));
  if (new_id == old_id) return one(failed(tr("lss.log.same_id")));
  c = LssNodeIdChange{};
  c.old_id = old_id;
  c.new_id = new_id;
  c.log.push_back(tr("lss.log.change_start", {{"old", std::to_string(old_id)}, {"new", std::to_string(new_id)}}));
  c.step = 1;
  c.deadline = now + kReplyWait;
  // LSS addresses a slave by its identity and not by its node ID, so the four values must be read
  // before it can be selected.
  return identity_read_start(c.read, old_id);
}

LssStep lss_set_id_on_identity(LssNodeIdChange& c, std::uint8_t node, std::uint8_t sub, bool success,
                               std::uint32_t value, Instant now) {
  // Replies that arrive after the read is over are dropped here.
  if (c.step != 1) return {};
  switch (identity_read_reply(c.read, node, sub, success, value)) {
    case ReadOutcome::Ignored: return {};
    case ReadOutcome::Failed: return lss_set_id_fail(c, read_failed_text(c.read));
    case ReadOutcome::Next: c.deadline = now + kReplyWait; return one({LssAction::ReadIdentity{node, c.read.sub}});
    case ReadOutcome::Complete: break;
  }
  const auto& id = c.read.identity;
  c.log.push_back(tr("lss.log.identity", {{"node", std::to_string(c.old_id)},
                                                {"vendor", fmt::format("{:08X}", id.vendor_id)},
                                                {"product", fmt::format("{:08X}", id.product_code)},
                                                {"revision", fmt::format("{:08X}", id.revision)},
                                                {"serial", fmt::format("{:08X}", id.serial)}}));
  c.step = 2;
  c.deadline = now + kReplyWait;
  // Four frames go out under one deadline; the next step waits for the selected slave's single
  // answer.
  return select(id);
}

LssStep lss_set_id_on_identity_busy(LssNodeIdChange& c, std::uint8_t node, std::uint8_t sub, Instant now) {
  // A busy answer counts only for the outstanding request; otherwise a late one would use up its
  // retries.
  if (c.step != 1 || node != c.read.node || sub != c.read.sub) return {};
  if (++c.read.busy_retries > kMaxBusyRetries) return lss_set_id_fail(c, read_busy_text(c.read));
  c.deadline = now + kReplyWait;
  return one({LssAction::ReadIdentity{node, sub}});
}

LssStep lss_set_id_on_frame(LssNodeIdChange& c, Bytes data, Instant now) {
  if (data.empty()) return {};
  const std::uint8_t code = data.size() > 1 ? data[1] : 0;
  // Only the selected slave is in configuration state by this dialogue, so the ID request that
  // follows is meant for it alone.
  if (c.step == 2 && data[0] == cs::kSelectiveAnswer) {
    c.deadline = now + kReplyWait;
    c.step = 3;
    c.log.push_back(tr("lss.log.in_config", {{"node", std::to_string(c.old_id)}, {"new", std::to_string(c.new_id)}}));
    return one(send(request(cs::kConfigureNodeId, {c.new_id})));
  }
  if (c.step == 3 && data[0] == cs::kConfigureNodeId) {
    // 0xFF gets its own message, while other non-zero codes are reported with their number. Both
    // end the change before anything is stored.
    if (code == 0xFF) return lss_set_id_fail(c, tr("lss.log.id_unsupported", {{"node", std::to_string(c.old_id)}}));
    if (code != 0) return lss_set_id_fail(c, tr("lss.log.id_refused", {{"node", std::to_string(c.old_id)}, {"code", code_hex(code)}}));
    c.step = 4;
    c.deadline = now + kReplyWait;
    c.log.push_back(tr("lss.log.id_set", {{"node", std::to_string(c.old_id)}, {"new", std::to_string(c.new_id)}}));
    return one(send(request(cs::kStoreConfiguration)));
  }
  if (c.step == 4 && data[0] == cs::kStoreConfiguration) {
    // From here on the change can no longer fail: a refused store is noted in not_stored and the
    // slave still leaves configuration state.
    if (code != 0) {
      c.log.push_back(tr("lss.log.store_failed", {{"node", std::to_string(c.old_id)}, {"code", code_hex(code)}}));
      c.not_stored = tr("lss.store_refused", {{"code", code_hex(code)}});
    } else {
      c.log.push_back(tr("lss.log.stored", {{"node", std::to_string(c.old_id)}}));
    }
    return set_id_leave(c, now);
  }
  return {};
}

LssStep lss_set_id_on_timeout(LssNodeIdChange& c, Instant now) {
  // The steps below do not clear the deadline up front, so each one has to replace or reset it, or
  // the next call would fire again.
  if (!c.deadline || now < *c.deadline) return {};
  switch (c.step) {
    case 1: return lss_set_id_fail(c, read_timeout_text(c.read));
    case 2: return lss_set_id_fail(c, tr("lss.log.select_no_reply", {{"node", std::to_string(c.old_id)}}));
    case 3: return lss_set_id_fail(c, tr("lss.log.configure_id_no_reply", {{"node", std::to_string(c.old_id)}}));
    case 4:
      // The new ID is configured: the node leaves the configuration state and takes it unstored.
      c.log.push_back(tr("lss.log.store_no_reply", {{"node", std::to_string(c.old_id)}}));
      c.not_stored = tr("lss.store_no_reply");
      return set_id_leave(c, now);
    // The pause is over, so the change is reported. A filled not_stored tells the receiver that
    // the new ID was set but not saved.
    case 5:
      c.deadline.reset();
      c.step = 6;
      return one({LssAction::NodeIdChanged{c.old_id, c.new_id, c.not_stored}});
    default: return {};
  }
}

}  // namespace lss
