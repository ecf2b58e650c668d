// The node probe: identity, heartbeat and calibration-mask reads of one node, one at a time.

#include "app.hpp"

// The probe reads the identity (without a model), writes the heartbeat and reads the mask.
void App::start_node_probe(std::uint8_t) {}
void App::step_node_probe() {}
void App::on_identity_read(std::uint8_t, std::uint16_t, std::uint8_t, bool, std::uint32_t) {}
void App::arm_calib_support_read() {}
void App::poll_calib_support_mask() {}
