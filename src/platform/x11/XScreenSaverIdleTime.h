#pragma once
#include <memory>
#include <string>

#include "power/PowerPlatform.h"

namespace lumora {

// Idle time from the X server's screen-saver extension; declared activity
// resets the screen saver (waking a blanked display). `display` is a DISPLAY
// value ("" = the environment's). Answers nothing when the server cannot tell.
std::shared_ptr<IdleTime> openXScreenSaverIdleTime(const std::string& display = "");

}  // namespace lumora
