// The maintenance page's and the gateway update's work on the application: the IAP tunnel opened
// and closed with SYNC, and the bus activity stopped before the gateway's firmware is flashed.

#include <canopen_gateway_sdk/client.hpp>

#include "app.hpp"
#include "orv_common/i18n.hpp"

void App::open_maint_tunnel() {
  if (!connected() || maint.tunnel_open()) return;
  // The worker owns the bus while the tunnel is open: no SYNC frames among its IAP traffic.
  if (sync.applied_us != 0) set_sync_period(0);
  sync.applied_us = 0;
  auto client = conn.link->client();
  if (!client) return;
  maint.open_tunnel(std::move(*client));
}

void App::close_maint_tunnel() {
  maint.close_tunnel();
  conn.link->clear_iap_filters();
  sync.applied_us = 0;
  apply_sync_period();
}

void App::prepare_gateway_update() {
  // The drives' halts are out (hand_over_to_gateway_update waited for them).
  gateway::push_log(gateway_page, tr("gateway.log.stopping"));
  if (maint.tunnel_open()) maint.close_tunnel();
  conn.link->clear_iap_filters();
  reset_lss_sessions();
  abort_scratch_run(tr("scratch.abort.gateway_update"));
  // The abort leaves the run's report, not-sent outcomes and node caches behind: none of it
  // holds once every node has been stopped for the update.
  scratch.reset_run();
  abort_sdo_queue();
  cancel_sdo_requests(0);
  if (calib.active || calib.all_mode) {
    run_calib_command(0x8001);
    calib.reset();
  }
  if (scope_capture.capturing) {
    scope_capture.capturing = false;
    scope.set_running(false);
  }
  if (sync.applied_us != 0) {
    set_sync_period(0);
    sync.applied_us = 0;
  }
  if (connected()) send_nmt_frame(0, 2);
  for (auto& n : dict.nodes)
    if (n.state != data::NodeState::Offline) n.state = data::NodeState::Stopped;
  observed.drive_feedback.clear();
  motion.forget_reports();
  if (!dict.target.is_none()) {
    const auto old = dict.target;
    const auto old_name = dict.eds_name;
    const auto old_modes = dict.supported_modes;
    dict.target = NodeTarget::none();
    reset_node_view(false, 0);
    switch_node(true, old.node, NodeTarget::none(), old_name, old_modes);
    calib.reset();
    calib_bus.running_since.reset();
  }
  gateway::push_log(gateway_page, tr("gateway.log.nodes_stopped"));
}
