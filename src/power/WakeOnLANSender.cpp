/*
 * Builds one magic packet from the hardware address and sends it over a fresh UDP socket to each
 * IPv4 target derived from the current interfaces and the optional LAN address, then logs how many
 * went out.
 */
#include "power/WakeOnLANSender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "log/TechLog.h"
#include "power/MagicPacket.h"

namespace lumora {

WakeOnLANSender::WakeOnLANSender(std::function<std::vector<WakeOnLAN::Interface>()> interfaces, uint16_t port)
    : interfaces_(std::move(interfaces)), port_(port) {}

int WakeOnLANSender::sendWake(const std::string& mac, const std::optional<std::string>& lanIP,
                              const std::string& label) {
  const auto address = WakeOnLAN::parseHardwareAddress(mac);
  // An unreadable hardware address sends nothing and logs nothing.
  if (!address) return 0;
  const auto packet = WakeOnLAN::magicPacket(*address);
  const auto targets = WakeOnLAN::wakeTargets(interfaces_(), lanIP);
  int sent = 0;
  std::string list;
  for (const auto& target : targets) {
    // Every target enters the logged list, including one that is skipped below.
    list += (list.empty() ? "" : ", ") + target;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    if (inet_pton(AF_INET, target.c_str(), &to.sin_addr) != 1) continue;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    // Only a send that hands over the whole packet counts toward the returned number.
    if (::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
        ssize_t(packet.size()))
      ++sent;
    ::close(fd);
  }
  logLine("gửi magic packet tới " + label + ": " + std::to_string(sent) + " gói qua " + list);
  return sent;
}

}  // namespace lumora
