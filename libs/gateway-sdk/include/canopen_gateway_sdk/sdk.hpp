#pragma once
// The gateway SDK in one include: client, events, errors, ports, bootloader steps, firmware image and
// update procedure, and the codec's records.

#include <canopen_gateway_sdk/async.hpp>
#include <canopen_gateway_sdk/bootloader.hpp>
#include <canopen_gateway_sdk/client.hpp>
#include <canopen_gateway_sdk/error.hpp>
#include <canopen_gateway_sdk/event.hpp>
#include <canopen_gateway_sdk/firmware_image.hpp>
#include <canopen_gateway_sdk/ports.hpp>
#include <canopen_gateway_sdk/serial_port.hpp>
#include <canopen_gateway_sdk/update.hpp>
#include <canopen_gateway_sdk_codec/commands.hpp>
