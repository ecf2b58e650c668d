// The shell's side of the gateway connection: the port list, closing the link and the SYNC
// period written to the gateway.

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>

#include "app.hpp"
#include "orv_common/i18n.hpp"

PortScan App::refresh_serial_ports() const {
  const char* all = std::getenv("CIA402_DEV_ALL_PORTS");
  const bool all_ports = all && std::string_view(all) == "1";
  std::vector<std::string> dev_names;
  if (all_ports) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/dev", ec), end; !ec && it != end; it.increment(ec))
      dev_names.push_back(it->path().filename().string());
  }
  return scan_ports(canopen_gateway_sdk::list_ports(), all_ports, dev_names);
}

void App::set_sync_period(std::uint32_t p) {
  if (connected()) {
    link->gateway_od_write(0x1006, 0, 4, p);
    // TODO(graph-engine): tell the engine the period (EngineCommand set-SYNC-period).
    const std::string d = p == 0          ? tr("status.sync_stop")
                          : p % 1000 == 0 ? tr("status.sync_period_ms", {{"n", std::to_string(p / 1000)}})
                                          : tr("status.sync_period_us", {{"n", std::to_string(p)}});
    log_line(fmt::format("[SEND] GW OD W 0x{:04X}:{:02X} <- 0x{:08X} (4B) — Cmd 0x30 {}", 0x1006, 0, p, d));
  } else {
    log_line(tr("sdo_log.gw_skip_sync",
                {{"index", "1006"}, {"sub", "00"}, {"action", tr(p == 0 ? "status.sync_stop" : "status.sync_set")}}));
  }
}

void App::apply_sync_period() {
  if (maint.tunnel_open()) return;
  std::uint32_t wanted = 0;
  if (engine_streaming) {
    wanted = sync_period_us;
  } else if (const auto id = target.node_id(); id && *id != 0) {
    for (const auto& n : nodes)
      if (n.node_id == *id) {
        if (n.state == data::NodeState::Operational) wanted = sync_period_us;
        break;
      }
  }
  if (wanted != sync_applied_us) {
    set_sync_period(wanted);
    sync_applied_us = wanted;
  }
}

void App::disconnect_bus() {
  if (connected()) set_sync_period(0);
  sync_applied_us = 0;
  link->close();
  on_port_closed();
}

void App::on_port_closed() {
  port = PortState::disconnected();
  maint.close_tunnel();
  link_up->store(false);
  // TODO(graph-engine): EngineCommand stop, not smooth.
  gw_bitrate_read_pending = false;
  sync_applied_us = 0;
  lss_bitrate.reset();
  lss_node_id.reset();
  lss_global.reset();
  lss_fastscan.reset();
  std::erase_if(pending_reads, [](const auto& kv) { return (kv.first & 0xFFFF) == 0x1018; });
  auto_pdo_sync_queue.reset();
  pdo_write_queue.reset();
  node_probe.reset();
  auto_poll_read.reset();
  upload.reset();
  od_read.reset();
  mode_write.reset();
  calib_poll = {};
  calib.reset();
  calib_running_since.reset();
  // TODO(scratch): abort a running block program with the reason "串口已断开".
  status_text = tr("status.port_closed");
  log_line(tr("sdo_log.port_closed"));
}
