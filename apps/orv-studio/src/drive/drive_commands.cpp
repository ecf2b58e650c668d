// Drive-command entry points that the bus services call. The drive commands fill them.

#include "app.hpp"

// The drive commands confirm or reject a pending mode write, or let the picker follow the drive.
void App::on_mode_display_reply(std::uint8_t, std::uint8_t) {}
