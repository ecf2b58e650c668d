// Answers from the bus to the studio's LSS procedures (bit-rate change, Global switch, selective
// node-ID change, Fastscan) and to the maintenance tool's bootloader requests, in any order, with
// time passing: every ID a procedure hands on lies in 1..127, every frame it sends is an LSS
// request, a procedure that ended stays ended, and the bootloader's replies decode to what they hold.
#include <cstdio>
#include <cstdlib>
#include <set>

#include "fuzz_input.hpp"
#include "lss/lss.hpp"
#include "orv_common/i18n.hpp"
#include "orv_maintain/client/protocol.hpp"

namespace proto = orv_maintain::client::protocol;

namespace {

// Prints the broken rule before aborting, so the crash output tells which check fired.
[[noreturn]] void fail(const char* why) {
  std::fputs(why, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

using fuzz::Input;

// Holds each action of a step to the limits for its kind; kinds without a rule here pass. It keeps
// no state, so what depends on earlier steps is checked by run() in the fuzzer entry.
void check(const lss::LssStep& step) {
  for (const auto& a : step) {
    if (const auto* f = a.get<lss::LssAction::SendFrame>(); f && (f->frame.id != 0x7E5 || f->frame.len != 8)) fail("a frame that is no LSS request");
    if (const auto* r = a.get<lss::LssAction::ReadIdentity>(); r && (r->node < 1 || r->node > 127 || r->sub < 1 || r->sub > 4))
      fail("an identity read outside node 1..127, sub 1..4");
    if (const auto* c = a.get<lss::LssAction::NodeIdChanged>(); c && (c->new_id < 1 || c->new_id > 127)) fail("a changed ID outside 1..127");
    if (const auto* g = a.get<lss::LssAction::GlobalDone>(); g && (g->new_id < 1 || g->new_id > 127)) fail("a Global ID outside 1..127");
    if (const auto* d = a.get<lss::LssAction::FastscanDone>()) {
      // insert() reports false for an ID already present, which catches two devices given the same
      // one.
      std::set<std::uint8_t> ids;
      for (const auto& [id, identity] : d->assigned)
        if (id < 1 || id > 127 || !ids.insert(id).second) fail("a Fastscan ID outside 1..127 or given twice");
    }
    if (const auto* x = a.get<lss::LssAction::Failed>(); x && x->text.empty()) fail("a failure without its reason");
  }
}

// True when the step holds a success or failure that closes its procedure; run() then expects
// silence until the next start.
bool ends(const lss::LssStep& step) {
  for (const auto& a : step)
    if (a.is<lss::LssAction::Failed>() || a.is<lss::LssAction::BitrateDone>() || a.is<lss::LssAction::NodeIdChanged>() ||
        a.is<lss::LssAction::GlobalDone>() || a.is<lss::LssAction::FastscanDone>())
      return true;
  return false;
}

void bootloader(Input& in) {
  std::array<std::uint8_t, 8> bytes{};
  for (auto& b : bytes) b = in.u8();
  // The length is 0 to 8, so short frames reach the decoder as well; a frame it accepts must carry
  // its UUID little-endian at the front.
  const auto reset = proto::decode_reset(std::span(bytes).first(in.u8() % 9));
  if (reset && reset->uuid != proto::read_u32le(bytes)) fail("a RESET frame read wrong");
  std::array<std::uint8_t, proto::kInfoBlockBytes> block{};
  for (auto& b : block) b = in.u8();
  (void)proto::parse_info_block(block);
  const std::uint32_t page = in.u32();
  const std::uint64_t image = in.u32();
  // For example, 2048-byte blocks and a 5000-byte image need 3 blocks: 3 * 2048 = 6144 covers it,
  // while 2 * 2048 = 4096 does not. A count of 0 passes only for an empty image.
  const auto plan = proto::plan_blocks(page, image);
  if (plan.block_size == 0) fail("blocks of no size");
  // The blocks carry the whole image and no block more than it needs.
  if (plan.block_count * plan.block_size < image || (plan.block_count != 0 && (plan.block_count - 1) * plan.block_size >= image))
    fail("blocks that do not carry the image");
}

}  // namespace

// Reads the input as a list of operations on four procedure records that live side by side, so
// their starts, answers and timeouts interleave freely. Each resulting step goes through run(),
// the one place where the rules are applied.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::english();
  Input in{data, size};
  // Starts an hour past the clock's zero and only moves forward, through operation 4.
  lss::Instant now{std::chrono::hours(1)};
  lss::LssBitrateChange bitrate;
  lss::LssGlobalSwitch global;
  lss::LssNodeIdChange set_id;
  lss::LssFastscan fastscan;
  // Indexed like `which`: 0 bit rate, 1 Global switch, 2 node ID, 3 Fastscan.
  bool ended[4] = {};
  auto run = [&](int which, const lss::LssStep& step, bool started) {
    check(step);
    // Cleared before ends() is asked, so a start that fails at once still leaves its procedure
    // marked as ended.
    if (started) ended[which] = false;
    else if (ended[which] && !step.empty()) fail("an ended procedure acts again");
    if (ends(step)) ended[which] = true;
  };
  while (in.more()) {
    // One byte picks both: 13 gives procedure 13 % 4 = 1 and operation 13 / 4 % 6 = 3. Reads past
    // the end of the input give zeros, so the last operation always completes.
    const auto op = in.u8();
    const int which = op % 4;
    std::vector<std::uint8_t> frame;
    for (int i = 0; i < 8; ++i) frame.push_back(in.u8());
    switch (op / 4 % 6) {
      case 0:
        // Each start takes a fresh record, as the window's does.
        if (which == 0) {
          bitrate = {};
          std::vector<std::uint8_t> nodes;
          // Zero to three nodes, each in 1..127; the same one may come up twice.
          for (int i = in.u8() % 4; i > 0; --i) nodes.push_back(static_cast<std::uint8_t>(1 + in.u8() % 127));  // the node list's
          run(0, lss::bitrate_change_start(bitrate, nodes, in.u8() % 10, in.u8(), now), true);
        } else if (which == 1) {
          global = {};
          // The new ID is any byte, so 0 and values above 127 are tried too; check() fails if one
          // comes back as done.
          run(1, lss::lss_global_start(global, in.u8(), now), true);
        } else if (which == 2) {
          // The old ID is the window's target, always a node's; the new one is typed.
          set_id = {};
          const auto old_id = static_cast<std::uint8_t>(1 + in.u8() % 127);
          run(2, lss::lss_set_id_start(set_id, old_id, in.u8(), now), true);
        } else {
          fastscan = {};
          run(3, lss::fastscan_start(fastscan, in.u8(), now), true);
        }
        break;
      // Two of the six operations deliver a frame, so bus answers come up more often than the
      // others.
      case 1:
      case 2:
        if (which == 0) run(0, lss::bitrate_on_frame(bitrate, frame, now), false);
        if (which == 1) run(1, lss::lss_global_on_frame(global, frame, now), false);
        if (which == 2) run(2, lss::lss_set_id_on_frame(set_id, frame, now), false);
        if (which == 3) run(3, lss::fastscan_on_frame(fastscan, frame, now), false);
        break;
      case 3: {
        const auto node = in.u8(), sub = in.u8();
        const bool ok = in.u8() & 1;
        const auto value = in.u32();
        if (which == 0) run(0, lss::bitrate_on_identity(bitrate, node, sub, ok, value, now), false);
        if (which == 2) run(2, lss::lss_set_id_on_identity(set_id, node, sub, ok, value, now), false);
        // Procedures 1 and 3 take no identity answers, so their slots deliver the busy reply to 0
        // and 2 instead. The index given to run() must name the procedure that receives it, or the
        // wrong ended flag is tested.
        if (which == 1) run(0, lss::bitrate_on_identity_busy(bitrate, node, sub, now), false);
        if (which == 3) run(2, lss::lss_set_id_on_identity_busy(set_id, node, sub, now), false);
        break;
      }
      case 4:
        // Moves time by 0 to 2040 ms in steps of 8, then lets all four procedures see the same
        // instant, including those that are idle or ended.
        now += std::chrono::milliseconds(in.u8() * 8);
        run(0, lss::bitrate_on_timeout(bitrate, now), false);
        run(1, lss::lss_global_on_timeout(global, now), false);
        run(2, lss::lss_set_id_on_timeout(set_id, now), false);
        run(3, lss::fastscan_on_timeout(fastscan, now), false);
        break;
      case 5:
        bootloader(in);
        break;
    }
  }
  return 0;
}
