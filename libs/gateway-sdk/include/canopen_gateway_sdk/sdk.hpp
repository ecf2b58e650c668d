#pragma once
// The gateway SDK in one include: client, events, errors, ports, and the codec's records.

#include <canopen_gateway_sdk/async.hpp>
#include <canopen_gateway_sdk/client.hpp>
#include <canopen_gateway_sdk/error.hpp>
#include <canopen_gateway_sdk/event.hpp>
#include <canopen_gateway_sdk/ports.hpp>
#include <canopen_gateway_sdk/serial_port.hpp>
#include <canopen_gateway_sdk_codec/commands.hpp>
