#pragma once
#include <set>
#include <string>
#include <string_view>

#include "core/Published.h"
#include "core/UserDefaults.h"

namespace lumora {

// Which shortcut-catalog entries (by their name key) the user switched off.
// Main thread only; every change is stored at once.
class ShortcutSettings {
 public:
  using Hidden = std::set<std::string, std::less<>>;
  static constexpr std::string_view kDisabledKey = "lumra.shortcuts.disabled";

  explicit ShortcutSettings(UserDefaults& defaults);

  Hidden disabled() const { return disabled_.get(); }
  Published<Hidden>& disabledField() { return disabled_; }

  bool isEnabled(std::string_view id) const;
  void setEnabled(bool on, std::string_view id);
  // Stored (as an empty list) even when nothing was off.
  void enableAll();

 private:
  void store(Hidden hidden);

  UserDefaults& defaults_;
  Published<Hidden> disabled_;
};

}  // namespace lumora
