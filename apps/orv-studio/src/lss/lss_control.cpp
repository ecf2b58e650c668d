// LSS entry points that the bus services call. The LSS control fills them.

#include "app.hpp"

// The LSS control offers the frame to the four procedures in turn and carries out their actions.
void App::dispatch_lss_frame(const canopen_gateway_sdk_codec::RawCanFrame&) {}
// The LSS control offers a 0x1018 answer to the bit-rate change, then the selective node-ID change.
void App::dispatch_lss_identity_reply(const canopen_gateway_sdk_codec::SdoResponse&, bool) {}
// The LSS control switches the drives to the chosen rate first, then the gateway.
void App::start_lss_bitrate_change() {}
// The LSS control checks the connection, the target and the dialog's input, then starts the change.
void App::start_lss_node_id_change() {}
void App::start_lss_global_switch() {}
void App::start_lss_fastscan() {}
void App::reset_lss_sessions() {}
void App::reset_lss_sessions_keep_bitrate() {}
void App::poll_lss_sessions() {}
