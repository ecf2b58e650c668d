#pragma once
// The one way views hand user actions to the shell.

#include <functional>

#include "message.hpp"

namespace ui {
using Dispatch = std::function<void(Message)>;
}  // namespace ui
