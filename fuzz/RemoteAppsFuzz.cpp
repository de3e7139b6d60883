// The host's application list as the controller reads it: any bytes give a
// roster or nothing, and every listed entry has an id and a name.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "controller/RemoteApps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto roster = lumora::parseRoster(std::span<const uint8_t>(data, size));
  if (!roster) return 0;
  for (const auto* list : {&roster->running, &roster->installed})
    for (const auto& app : *list) {
      lumora::markerOf(app, list == &roster->running, "x");
      (void)lumora::filterApps({app}, "a");
    }
  return 0;
}
