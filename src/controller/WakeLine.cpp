/*
 * Decides whether a remote device can be woken from here, by comparing its LAN IPv4 address with
 * the network prefix of each local interface.
 */
#include "controller/WakeLine.h"

#include <arpa/inet.h>

#include <string>

namespace lumora {

std::optional<uint32_t> ipv4Number(std::string_view text) {
  in_addr address{};
  // inet_pton needs a NUL-terminated string, so the view is copied first.
  if (inet_pton(AF_INET, std::string(text).c_str(), &address) != 1) return std::nullopt;
  // Host order lets the subnet masks be applied with plain integer AND.
  return ntohl(address.s_addr);
}

bool offersWake(const RemoteDevice& device, const std::vector<WakeOnLAN::Interface>& interfaces) {
  if (!device.mac || device.mac->empty() || !device.lanIP) return false;
  const auto lan = ipv4Number(*device.lanIP);
  if (!lan) return false;
  for (const auto& i : interfaces) {
    const auto own = ipv4Number(i.ip);
    // A zero mask is skipped; otherwise it would match every address.
    if (own && i.mask != 0 && (*own & i.mask) == (*lan & i.mask)) return true;
  }
  return false;
}

}  // namespace lumora
