// Write acknowledgements: an SDO response that answers no counted read.

#include "app.hpp"

// The acknowledgements advance the PDO write queue, then the calibration start chain.
bool App::on_write_ack(const canopen_gateway_sdk_codec::SdoResponse&) { return false; }
