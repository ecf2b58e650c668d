/*
 * Turns the page record into the dialog's texts, button messages and optional parts, and leaves
 * the page itself unchanged.
 */
#include "gateway/gateway_view_model.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "orv_common/i18n.hpp"

namespace gateway {

DialogModel view(const GatewayPage& page) {
  using M = GatewayFirmwareMessage;
  DialogModel m;
  m.title = tr("gateway.title");
  // The order matters: the bootloader goes before a known version, and a known version before
  // "probing", so the old number stays on screen while it is read again.
  m.app_version = page.in_bootloader ? tr("gateway.version_bootloader")
                  : page.app_version ? tr("gateway.current_version", {{"version", version_text(*page.app_version)}})
                  : page.probing   ? tr("gateway.version_probing")
                                   : tr("gateway.version_unknown");
  if (page.boot_version) m.boot_version = tr("gateway.boot_version", {{"version", version_text(*page.boot_version)}});
  m.local = page.local ? tr("gateway.local_firmware", {{"name", file_name_text(page.local->path)},
                                                       {"version", version_text(page.local->version)}})
                       : tr("gateway.no_firmware");
  m.phase = tr("gateway.phase", {{"phase", page.updating ? page.phase_label : tr("gateway.phase_idle")}});
  m.notice = tr("gateway.stops_nodes_notice");
  m.done_text = page.done_text;
  if (page.updating && page.progress_total != 0) {
    // 500 of 2000 bytes gives 0.25. The cap keeps the bar in range if more is reported done than
    // the total.
    m.progress = std::min(static_cast<float>(page.progress_done) / static_cast<float>(page.progress_total), 1.0f);
    m.progress_text = fmt::format("{}/{} B", page.progress_done, page.progress_total);
  }
  if (page.updating) m.warning = tr("gateway.warning.no_power_off");
  const bool busy = page.updating || page.fetching;
  // Refresh keeps its message even while busy; the other two buttons lose theirs.
  m.refresh = {tr("gateway.refresh"), Message::GatewayFirmware{M::Probe}};
  m.fetch = {tr("gateway.fetch"), busy ? std::nullopt : std::optional<Message>(Message::GatewayFirmware{M::FetchCatalogue})};
  m.upgrade = {tr("gateway.upgrade"),
               busy || !page.local ? std::nullopt : std::optional<Message>(Message::GatewayFirmware{M::StartUpdate})};
  m.status = page.status;
  // Ten lines start at index 4. With six or fewer the start is 0, which also avoids an unsigned
  // wrap.
  const auto first = page.log.size() > kShownLogLines ? page.log.size() - kShownLogLines : 0;
  for (auto i = first; i < page.log.size(); ++i) {
    if (i != first) m.log += '\n';
    m.log += page.log[i];
  }
  m.close = tr("gateway.close");
  return m;
}

}  // namespace gateway
