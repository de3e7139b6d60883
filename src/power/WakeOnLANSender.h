#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "devices/WakeSender.h"
#include "net/WakeOnLAN.h"

namespace lumora {

// Sends the magic packet once to each wake target over UDP (port 9) and logs
// the outcome. The interface list is injected so tests choose the networks.
class WakeOnLANSender final : public WakeSender {
 public:
  static constexpr uint16_t kPort = 9;

  explicit WakeOnLANSender(std::function<std::vector<WakeOnLAN::Interface>()> interfaces = WakeOnLAN::interfaces,
                           uint16_t port = kPort);

  int sendWake(const std::string& mac, const std::optional<std::string>& lanIP, const std::string& label) override;

 private:
  std::function<std::vector<WakeOnLAN::Interface>()> interfaces_;
  uint16_t port_;
};

}  // namespace lumora
