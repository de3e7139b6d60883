#pragma once
#include <memory>
#include <string>
#include <variant>

#include "host/InputDevice.h"

namespace lumora {

// Synthetic input on an X server through XTest, with keysyms placed on keys
// through the server's XKB keymap and desktop actions through EWMH.
// `display` is a DISPLAY value ("" = the environment's). The device owns its
// own connection; a server without XTest gives a device whose
// `canInject()` is false. A connection failure is the error text.
std::variant<std::shared_ptr<InputDevice>, std::string> openXTestInputDevice(const std::string& display = "");

}  // namespace lumora
