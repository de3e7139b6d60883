#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "prefs/AppSettings.h"

namespace lumora {

// Start at login as an XDG autostart entry ($XDG_CONFIG_HOME/autostart).
class XdgAutostart final : public LoginItem {
 public:
  // `executable`: what the entry starts.
  XdgAutostart(std::filesystem::path entry, std::string executable);
  // ~/.config/autostart/lumora.desktop starting this process's executable.
  static std::filesystem::path standardEntry();
  static std::string currentExecutable();

  bool isEnabled() const override;
  std::optional<std::string> setEnabled(bool enabled) override;

 private:
  std::filesystem::path entry_;
  std::string executable_;
};

}  // namespace lumora
