#pragma once
#include <optional>
#include <string>

namespace lumora {

// Sends Wake-on-LAN magic packets for one hardware address, also directed at
// `lanIP` when known; answers how many packets went out. `label` names the
// target in the log.
class WakeSender {
 public:
  virtual ~WakeSender() = default;
  virtual int sendWake(const std::string& mac, const std::optional<std::string>& lanIP,
                       const std::string& label) = 0;
};

}  // namespace lumora
