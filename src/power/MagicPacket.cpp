/*
 * Parses Wake-on-LAN hardware addresses, builds the magic packet and chooses where to send it. All
 * address arithmetic is done on IPv4 addresses converted to host byte order.
 */
#include "power/MagicPacket.h"

#include <arpa/inet.h>

#include <algorithm>

namespace lumora::WakeOnLAN {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<uint32_t> ipv4(std::string_view text) {
  in_addr address{};
  const std::string copy(text);
  // The copy supplies the terminating null that inet_pton needs and a string_view lacks.
  if (inet_pton(AF_INET, copy.c_str(), &address) != 1) return std::nullopt;
  return ntohl(address.s_addr);
}

}  // namespace

std::optional<HardwareAddress> parseHardwareAddress(std::string_view text) {
  HardwareAddress address{};
  const bool separated = text.size() == 17;
  if (!separated && text.size() != 12) return std::nullopt;
  // The separator is taken from the first gap, and every other gap must match it, so
  // "aa:bb-cc:dd:ee:ff" is rejected.
  const char separator = separated ? text[2] : 0;
  if (separated && separator != ':' && separator != '-') return std::nullopt;
  for (size_t i = 0; i < 6; ++i) {
    // Example: with separators, byte 2 starts at index 6 and index 5 must be the separator.
    const size_t at = separated ? i * 3 : i * 2;
    if (separated && i > 0 && text[at - 1] != separator) return std::nullopt;
    const int high = hexValue(text[at]), low = hexValue(text[at + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    address[i] = uint8_t(high * 16 + low);
  }
  return address;
}

std::vector<uint8_t> magicPacket(const HardwareAddress& address) {
  std::vector<uint8_t> packet(6, 0xFF);
  // 6 leading bytes plus 16 copies of 6 bytes makes 102.
  packet.reserve(102);
  for (int i = 0; i < 16; ++i) packet.insert(packet.end(), address.begin(), address.end());
  return packet;
}

std::optional<Interface> networkHolding(const std::vector<Interface>& interfaces, std::string_view ip) {
  const auto target = ipv4(ip);
  if (!target) return std::nullopt;
  for (const auto& interface : interfaces) {
    const auto own = ipv4(interface.ip);
    if (own && interface.mask && (*own & interface.mask) == (*target & interface.mask)) return interface;
  }
  return std::nullopt;
}

std::vector<std::string> wakeTargets(const std::vector<Interface>& interfaces, const std::optional<std::string>& lanIP) {
  std::vector<std::string> targets;
  auto add = [&](const std::string& target) {
    // Empty entries are skipped and duplicates kept once, in the order first added.
    if (!target.empty() && std::find(targets.begin(), targets.end(), target) == targets.end()) targets.push_back(target);
  };
  // A lanIP that does not parse as IPv4 is treated as no address.
  if (lanIP && ipv4(*lanIP)) {
    if (auto local = networkHolding(interfaces, *lanIP)) add(local->broadcast);
    add(*lanIP);
    return targets;
  }
  add("255.255.255.255");
  for (const auto& interface : interfaces) add(interface.broadcast);
  return targets;
}

}  // namespace lumora::WakeOnLAN
