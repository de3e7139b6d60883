/*
 * Reads the kernel route table at each call and passes it, with the current interface list, to
 * defaultRouteEntry. An unreadable table or no default route gives nothing.
 */
#include "platform/linux/SystemNetwork.h"

#include <fstream>
#include <sstream>

#include "net/DefaultRoute.h"
#include "net/WakeOnLAN.h"

namespace lumora {

std::optional<LocalInterface> SystemNetwork::primary() {
  std::ifstream file("/proc/net/route");
  if (!file) return std::nullopt;
  std::ostringstream table;
  table << file.rdbuf();
  auto entry = defaultRouteEntry(table.str(), WakeOnLAN::interfaces());
  if (!entry) return std::nullopt;
  return LocalInterface{entry->mac, entry->ip};
}

}  // namespace lumora
