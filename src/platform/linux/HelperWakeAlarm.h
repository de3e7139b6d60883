#pragma once
#include <filesystem>

#include "power/PowerPlatform.h"

namespace lumora {

// The wake alarm set through the root-owned helper: run directly when this
// process is root, else through `sudo -n`, which the installed sudoers rule
// allows without a password. Blocking; the power manager's worker calls it.
class HelperWakeAlarm final : public WakeAlarm {
 public:
  // <prefix>/libexec/lumora/ beside our bin folder, /usr/local/libexec/lumora/,
  // /usr/libexec/lumora/, else beside this binary.
  static std::filesystem::path standardHelper();

  explicit HelperWakeAlarm(std::filesystem::path helper = standardHelper(),
                           std::filesystem::path sudoersDir = "/etc/sudoers.d");

  bool approved() override;
  std::optional<std::string> set(Clock::Wall at) override;
  std::optional<std::string> clear() override;
  std::optional<std::string> authorize() override;

 private:
  std::optional<std::string> run(const std::vector<std::string>& args);

  std::filesystem::path helper_;
  std::filesystem::path sudoersDir_;
};

}  // namespace lumora
