#pragma once
#include <filesystem>

#include "power/PowerPlatform.h"

namespace lumora {

// Mains power from /sys/class/power_supply: on AC when a mains (or USB) supply
// is online, or when the machine has no battery at all.
class SysfsPowerSupply final : public PowerSupply {
 public:
  explicit SysfsPowerSupply(std::filesystem::path sysRoot = "/sys");
  bool onACPower() override;

 private:
  std::filesystem::path folder_;
};

}  // namespace lumora
