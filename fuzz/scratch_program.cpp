// A block document the reader accepts, through what the page does with it: layout, the start's
// checks and, when they let it run, the interpreter against drives whose feedback the input gives.
// No set-point, target or stream value sent to a drive is NaN or infinite, and a program stopped
// stops.
//
// Input: 8 bytes of drive behaviour, then the document text.
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "fuzz_input.hpp"
#include "eds/model.hpp"
#include "orv_common/i18n.hpp"
#include "scratch/document/document.hpp"
#include "scratch/editor/preflight.hpp"
#include "scratch/interp/interpreter.hpp"
#include "scratch/layout/layout.hpp"

namespace {

namespace interp = scratch::interp;

void check(const std::vector<interp::ScratchAction>& actions) {
  for (const auto& a : actions) {
    if (const auto* t = a.get_if<interp::ScratchAction::SetTarget>(); t && !std::isfinite(t->value)) std::abort();
    if (const auto* u = a.get_if<interp::ScratchAction::UpdateStream>(); u && !std::isfinite(u->value)) std::abort();
    if (const auto* s = a.get_if<interp::ScratchAction::StartStream>(); s && !(std::isfinite(s->start) && std::isfinite(s->target)))
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::english();
  if (size < 8) return 0;
  const std::uint8_t* drive = data;
  auto loaded = scratch::document::from_json(std::string_view(reinterpret_cast<const char*>(data + 8), size - 8));
  if (!loaded) return 0;
  const auto& ws = loaded->workspace;
  const std::uint8_t nodes[] = {1, 2, 3, static_cast<std::uint8_t>(drive[0] % 128)};
  (void)scratch::layout::layout_stacks(ws, std::nullopt, nodes);

  static const auto entries = [] {
    const auto eds = eds::parse_eds(std::filesystem::path(ORV_FUZZ_RES_DIR) / "CiA402.eds");
    return eds ? eds::od_entries(*eds, 1) : std::vector<data::OdEntry>{};
  }();
  const auto issues = scratch::editor::preflight(ws, entries, drive[1] & 1 ? std::optional<std::uint32_t>(0x3FF) : std::nullopt, nodes);
  for (const auto& i : issues)
    if (i.error) return 0;

  interp::Interpreter in;
  in.start(ws);
  interp::ScratchFeedback fb;
  for (int step = 0; step < 3000 && in.running; ++step) {
    fb.now_ms += 1 + drive[2] % 50;
    for (const auto n : interp::bound_nodes(ws)) {
      auto& f = fb.nodes[n];
      // A drive that follows the program (enabled, reaching its targets) or one that does not.
      const bool follows = (drive[3] >> (step % 8)) & 1;
      f.statusword = follows ? (step % 7 == 0 ? 0x0637 : 0x0237) : static_cast<std::uint16_t>(drive[4] | drive[5] << 8);
      f.mode_display = static_cast<std::int8_t>(drive[6] % 11);
      ++f.feedback_count;
      if (follows && step % 5 == 0) {
        ++f.target_reached_count;
        ++f.traj_done_count;
        ++f.axis_stopped_count;
      }
      f.target_reached = follows;
      f.setpoint_outcome = follows ? interp::SetpointOutcome::Ok : interp::SetpointOutcome::Failed;
    }
    if (in.sdo_owner) {
      fb.sdo_result.node = 1;
      if (drive[7] & 1)
        fb.sdo_result.outcome = interp::sdo::Value{drive[7]};
      else
        fb.sdo_result.outcome = interp::sdo::Timeout{};
    }
    check(in.tick(ws, fb));
  }
  check(in.stop_all());
  if (in.running) std::abort();
  return 0;
}
