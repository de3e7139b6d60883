/*
 * Builds the Linux power and screen-sharing pieces for one X display, each given the shared
 * worker.
 */
#include "app/LinuxPower.h"

#include "platform/linux/HelperWakeAlarm.h"
#include "platform/linux/LogindSleepService.h"
#include "platform/linux/SysfsPowerSupply.h"
#include "platform/linux/X11VncService.h"
#include "platform/x11/XScreenSaverIdleTime.h"

namespace lumora {

PowerPlatform linuxPowerPlatform(MainQueue& main, const std::string& display, std::shared_ptr<Worker> worker) {
  // In order: the helper-backed wake alarm, the logind sleep service, the sysfs power supply, the
  // display's idle time, then the worker.
  return {std::make_shared<HelperWakeAlarm>(), LogindSleepService::create(main),
          std::make_shared<SysfsPowerSupply>(), openXScreenSaverIdleTime(display), std::move(worker)};
}

std::shared_ptr<SystemServices> linuxScreenSharing(MainQueue& main, const std::string& display,
                                                   std::shared_ptr<Worker> worker) {
  // Screen sharing runs x11vnc with its standard options for display, driven through
  // SystemServices on the worker.
  return SystemServices::create(main, std::make_shared<X11VncService>(X11VncService::standardOptions(display)),
                                std::move(worker));
}

}  // namespace lumora
