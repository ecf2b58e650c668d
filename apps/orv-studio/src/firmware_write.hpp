#pragma once
// The firmware write that runs, named for the actions it refuses.

#include <optional>
#include <string>
#include <string_view>

struct App;

/// The running gateway or drive firmware write in the words of `gateway_key`, or of `drive_key`
/// (which takes the drive's %{uuid}); none while no write runs.
std::optional<std::string> running_firmware_write(const App& app, std::string_view gateway_key,
                                                  std::string_view drive_key);
