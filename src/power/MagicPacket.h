#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/WakeOnLAN.h"

namespace lumora::WakeOnLAN {

using HardwareAddress = std::array<uint8_t, 6>;

// Six hexadecimal byte values separated by ":" or "-" (either case), or twelve
// hexadecimal digits without separators; nothing otherwise.
std::optional<HardwareAddress> parseHardwareAddress(std::string_view text);

// 6 bytes 0xFF, then the address 16 times: 102 bytes.
std::vector<uint8_t> magicPacket(const HardwareAddress& address);

// The listed interface whose network holds `ip`, if any: the same-network test.
std::optional<Interface> networkHolding(const std::vector<Interface>& interfaces, std::string_view ip);

// Where the packets go: with a LAN address on one of our networks, that
// network's broadcast and the address itself; with a LAN address elsewhere,
// the address alone; without one, 255.255.255.255 and every broadcast.
std::vector<std::string> wakeTargets(const std::vector<Interface>& interfaces, const std::optional<std::string>& lanIP);

}  // namespace lumora::WakeOnLAN
