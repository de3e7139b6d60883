#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/WakeOnLAN.h"

namespace lumora {

// The name of the interface that carries the IPv4 default route, read from a
// routing table in the kernel's /proc/net/route text form (a header line, then
// whitespace-separated columns Iface, Destination, Gateway, Flags, RefCnt,
// Use, Metric, Mask, ...; numbers in hexadecimal). Of several default routes
// that are up, the lowest metric wins. Nothing when there is none; malformed
// lines are skipped.
std::optional<std::string> defaultRouteInterface(std::string_view routeTable);

// That interface among `interfaces`, when it has an IPv4 address.
std::optional<WakeOnLAN::Interface> defaultRouteEntry(std::string_view routeTable,
                                                      const std::vector<WakeOnLAN::Interface>& interfaces);

}  // namespace lumora
