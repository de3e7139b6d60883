#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumora::WakeOnLAN {

// One usable network interface of this machine.
struct Interface {
  std::string name;
  std::string ip;         // IPv4 address text
  std::string broadcast;  // the address with every host bit set
  std::string mac;        // "aa:bb:cc:dd:ee:ff", empty when unknown
  uint32_t mask = 0;      // host order

  bool operator==(const Interface&) const = default;
};

// One entry of the system's interface-address list, reduced to what matters.
struct AddressEntry {
  enum class Kind { ipv4, link, other };
  std::string name;
  bool up = false;
  bool loopback = false;
  Kind kind = Kind::other;
  uint32_t address = 0;  // ipv4, host order
  uint32_t netmask = 0;  // ipv4, host order
  std::vector<uint8_t> hardware;  // link
};

// Skips interfaces that are down, loopback or tunnels ("utun", "ipsec",
// "llw"); keeps those with an IPv4 address other than 0.0.0.0, in the order
// their names first appear.
std::vector<Interface> interfacesFrom(const std::vector<AddressEntry>& entries);
std::vector<Interface> interfaces();  // from getifaddrs

// The interface named "en0" when listed, else the first; nothing for none.
std::optional<Interface> primaryInterface(const std::vector<Interface>& list);
std::optional<std::string> primaryAddress();

}  // namespace lumora::WakeOnLAN
