/*
 * Builds the list of this machine's usable IPv4 interfaces for Wake-on-LAN. interfaces() copies
 * the getifaddrs list into plain AddressEntry records, and interfacesFrom merges those by name
 * into Interface values that carry the address, mask, broadcast address and MAC text.
 * primaryInterface and primaryAddress pick one interface from that list.
 */
#include "net/WakeOnLAN.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdio>

namespace lumora::WakeOnLAN {

namespace {

// Takes a host-order address and writes it out in dotted form.
std::string ipv4Text(uint32_t hostOrder) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr address{htonl(hostOrder)};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

std::string macText(const std::vector<uint8_t>& bytes) {
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char part[4];
    // Gives lowercase hex pairs, so {0xAA, 0x01} becomes "aa:01"; no bytes gives an empty text.
    std::snprintf(part, sizeof part, "%02x", bytes[i]);
    if (i) text += ':';
    text += part;
  }
  return text;
}

bool skipped(const AddressEntry& entry) {
  if (!entry.up || entry.loopback) return true;
  for (const char* prefix : {"utun", "ipsec", "llw"})
    if (entry.name.starts_with(prefix)) return true;
  return false;
}

}  // namespace

std::vector<Interface> interfacesFrom(const std::vector<AddressEntry>& entries) {
  struct Found {
    Interface interface;
    bool hasIPv4 = false;
  };
  std::vector<Found> found;
  // A linear search by name keeps interfaces in the order their names first appear; a link-only
  // interface still gets a slot but is dropped at the end.
  auto slot = [&](const std::string& name) -> Found& {
    for (auto& f : found)
      if (f.interface.name == name) return f;
    found.push_back({});
    found.back().interface.name = name;
    return found.back();
  };
  for (const auto& entry : entries) {
    if (skipped(entry)) continue;
    if (entry.kind == AddressEntry::Kind::ipv4) {
      auto& f = slot(entry.name);
      // The first IPv4 address of an interface is its address; aliases are ignored.
      if (f.hasIPv4) continue;
      f.hasIPv4 = entry.address != 0;
      f.interface.ip = ipv4Text(entry.address);
      f.interface.mask = entry.netmask;
      f.interface.broadcast = ipv4Text(entry.address | ~entry.netmask);
    } else if (entry.kind == AddressEntry::Kind::link && !entry.hardware.empty()) {
      slot(entry.name).interface.mac = macText(entry.hardware);
    }
  }
  std::vector<Interface> list;
  for (auto& f : found)
    if (f.hasIPv4) list.push_back(std::move(f.interface));
  return list;
}

std::vector<Interface> interfaces() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return {};
  std::vector<AddressEntry> entries;
  for (auto* item = head; item; item = item->ifa_next) {
    if (!item->ifa_addr || !item->ifa_name) continue;
    AddressEntry entry;
    entry.name = item->ifa_name;
    entry.up = item->ifa_flags & IFF_UP;
    entry.loopback = item->ifa_flags & IFF_LOOPBACK;
    if (item->ifa_addr->sa_family == AF_INET) {
      entry.kind = AddressEntry::Kind::ipv4;
      entry.address = ntohl(reinterpret_cast<const sockaddr_in*>(item->ifa_addr)->sin_addr.s_addr);
      if (item->ifa_netmask)
        entry.netmask = ntohl(reinterpret_cast<const sockaddr_in*>(item->ifa_netmask)->sin_addr.s_addr);
    } else if (item->ifa_addr->sa_family == AF_PACKET) {
      entry.kind = AddressEntry::Kind::link;
      const auto* link = reinterpret_cast<const sockaddr_ll*>(item->ifa_addr);
      // The length is clamped to the 8-byte sll_addr field.
      const size_t length = std::min<size_t>(link->sll_halen, sizeof link->sll_addr);
      entry.hardware.assign(link->sll_addr, link->sll_addr + length);
    } else {
      continue;
    }
    entries.push_back(std::move(entry));
  }
  // The entries hold copies, so the system list can be freed before they are merged.
  freeifaddrs(head);
  return interfacesFrom(entries);
}

std::optional<Interface> primaryInterface(const std::vector<Interface>& list) {
  for (const auto& interface : list)
    if (interface.name == "en0") return interface;
  if (list.empty()) return std::nullopt;
  return list.front();
}

std::optional<std::string> primaryAddress() {
  auto primary = primaryInterface(interfaces());
  if (!primary) return std::nullopt;
  return primary->ip;
}

}  // namespace lumora::WakeOnLAN
