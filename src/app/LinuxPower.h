#pragma once
#include <memory>
#include <string>

#include "core/MainQueue.h"
#include "power/PowerPlatform.h"
#include "power/SystemServices.h"

namespace lumora {

// This machine's power pieces: the wake alarm through the root-owned helper,
// logind on the system bus, mains power from sysfs, idle time of `display`.
PowerPlatform linuxPowerPlatform(MainQueue& main, const std::string& display, std::shared_ptr<Worker> worker);

// x11vnc sharing `display` as the desktop's VNC service.
std::shared_ptr<SystemServices> linuxScreenSharing(MainQueue& main, const std::string& display,
                                                   std::shared_ptr<Worker> worker);

}  // namespace lumora
