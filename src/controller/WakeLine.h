#pragma once
#include <string_view>
#include <vector>

#include "devices/RemoteDevice.h"
#include "net/WakeOnLAN.h"

namespace lumora {

// Whether the window offers to wake the device: its hardware and LAN
// addresses are known and the LAN address is on one of this machine's networks.
bool offersWake(const RemoteDevice& device, const std::vector<WakeOnLAN::Interface>& interfaces);

// The IPv4 address as a number (host order); nothing for other text.
std::optional<uint32_t> ipv4Number(std::string_view text);

}  // namespace lumora
