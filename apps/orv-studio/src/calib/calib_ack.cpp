// The calibration start chain on write acknowledgements: mode -1, enable (shutdown, switch on,
// enable operation), sub-mode, the bit-4 start edge; and the acknowledgement of the parameter save.

#include <fmt/format.h>

#include "app.hpp"
#include "orv_common/i18n.hpp"

namespace {

// Phases of the calibration record.
constexpr std::uint8_t kSetMode = 1, kEnable = 2, kWriteSubmode = 3, kStart = 4, kRunning = 5, kFailed = 7,
                       kSaving = 8, kSaved = 9;
// As an int16_t this is 32767, so the cast into selected_submode below keeps it positive.
constexpr std::uint16_t kAllSubmodes = 0x7FFF;

// The next write of the chain, chosen in the switch and sent after it; the label only goes to the
// log.
struct CalibWrite {
  std::uint32_t value;
  std::uint16_t index;
  std::uint8_t sub;
  std::uint8_t size;
  const char* label;
};

}  // namespace

// The phase tells which object's acknowledgement is awaited. A match moves the phase on and sends
// the next write, whose own acknowledgement drives the step after.
void App::on_calib_write_ack(const canopen_gateway_sdk_codec::SdoResponse& r) {
  auto& c = calib;
  // A save is acknowledged even when no calibration is active; every other phase needs the active
  // flag.
  if (!(c.phase == kSaving || c.active) || c.phase < kSetMode || c.phase > kSaving) return;
  const std::pair<std::uint16_t, std::uint8_t> want = c.phase == kSetMode                      ? std::pair{0x6060, 0}
                                                      : c.phase == kEnable || c.phase == kStart ? std::pair{0x6040, 0}
                                                      : c.phase == kWriteSubmode                ? std::pair{0x3000, 1}
                                                      : c.phase == kSaving                      ? std::pair{0x1010, 1}
                                                                                                : std::pair{0, 0};
  // Index 0 stands for phases that await no write, such as kRunning, so acknowledgements arriving
  // then change nothing.
  if (want.first == 0 || want.first != r.index || want.second != r.sub) return;
  // A refused write ends the whole run, queued sub-modes included; with active cleared, later
  // acknowledgements stop at the first test.
  if (r.status != 0) {
    c.active = false;
    c.all_submodes = false;
    c.all_submodes_queue.clear();
    c.phase = kFailed;
    calib_running_since.reset();
    return;
  }
  const auto node = target.node_id();
  if (!node) return;

  std::optional<CalibWrite> write;
  const char* line = nullptr;
  auto controlword = [&](std::uint16_t cw, const char* label) {
    write = CalibWrite{cw, 0x6040, 0, 2, label};
    last_controlword = cw;
  };
  switch (c.phase) {
    case kSetMode:
      c.phase = kEnable;
      c.enable_step = 0;
      controlword(0x0006, "shutdown 0x06");
      line = "calib.log.ack_mode";
      break;
    case kEnable:
      // Three acknowledgements of 0x6040 pass through here: the one for 0x06 sends 0x07, that one
      // sends 0x0F, and the third leads to the sub-mode write.
      if (c.enable_step == 0) {
        c.enable_step = 1;
        controlword(0x0007, "switch on 0x07");
      } else if (c.enable_step == 1) {
        c.enable_step = 2;
        controlword(0x000F, "enable op 0x0F");
      } else {
        c.phase = kWriteSubmode;  // the enable step stays at 2
        write = CalibWrite{static_cast<std::uint16_t>(c.selected_submode), 0x3000, 1, 2, "submode"};
        line = "calib.log.ack_enabled";
      }
      break;
    case kWriteSubmode:
      c.phase = kStart;
      c.bit4_step = 0;
      // The start is a rising edge, so bit 4 is first written low (0x0F) and raised (0x1F = 0x0F +
      // 0x10) only once that is acknowledged.
      controlword(0x000F, "bit4 clear");
      line = "calib.log.ack_submode";
      break;
    case kStart:
      if (c.bit4_step == 0) {
        c.bit4_step = 1;
        controlword(0x001F, "bit4 set");
      } else {
        c.bit4_step = 2;
        c.phase = kRunning;
        c.last_status_3000_02 = 0;
        // Keeps a negative or too large selection from indexing outside the results.
        if (c.selected_submode >= 0 && c.selected_submode < static_cast<std::int16_t>(calib::kSubmodes))
          c.submode_results[static_cast<std::size_t>(c.selected_submode)] = calib::kSubmodeRunning;
        calib_running_since = now();
        line = "calib.log.ack_start";
      }
      break;
    case kSaving:
      c.phase = kSaved;
      c.active = false;
      // Must come before the flag is cleared: it puts the selection back to all sub-modes.
      if (c.all_submodes) c.selected_submode = static_cast<std::int16_t>(kAllSubmodes);
      c.all_submodes = false;
      c.all_submodes_queue.clear();
      status_text = tr("status.calib_saved");
      line = "calib.log.ack_saved";
      break;
    default: return;
  }
  if (!connected() || sdo_blocked_by_nmt_stop(*node)) return;
  std::vector<std::string> lines;
  if (line) lines.push_back(tr(line));
  if (write) {
    link->sdo_write(*node, write->index, write->sub, write->size, write->value);
    // After the mode write this reads "[SEND] SDO W 0x6040:00 <- 0x00000006 node 5 (shutdown
    // 0x06)" for node 5, following the acknowledgement's own line.
    lines.push_back(fmt::format("[SEND] SDO W 0x{:04X}:{:02X} <- 0x{:08X} node {} ({})", write->index, write->sub,
                                write->value, *node, write->label));
  }
  for (auto& l : lines) log_line(std::move(l));
}
