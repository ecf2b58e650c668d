// Maintenance-page and gateway hand-over entry points that the dispatch calls. The maintenance
// pages fill them.

#include "app.hpp"

// The maintenance page stops SYNC and starts its worker on the gateway's tunnel when connected.
void App::open_maint_tunnel() {}
// The maintenance page drops its worker, clears the tunnel filters and restores SYNC.
void App::close_maint_tunnel() {}
// The hand-over ends LSS, block-program, SDO and calibration work, stops SYNC and the nodes.
void App::prepare_gateway_update() {}
