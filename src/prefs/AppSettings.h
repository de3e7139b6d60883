#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/Published.h"
#include "core/UserDefaults.h"
#include "prefs/HotkeyCombo.h"

namespace lumora {

class L10n;

// Whether the application shows a window-list/Dock presence or lives in the
// tray only; `apply(true)` also brings the application forward.
class DockPolicy {
 public:
  virtual ~DockPolicy() = default;
  virtual void apply(bool showInDock) = 0;
};

// The start-at-login registration (on Linux, the XDG autostart entry).
class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual bool isEnabled() const = 0;
  // The error's description when the change was refused.
  virtual std::optional<std::string> setEnabled(bool enabled) = 0;
};

// The process's global hotkey; `registerCombo(nothing)` leaves none registered.
class HotkeyRegistrar {
 public:
  virtual ~HotkeyRegistrar() = default;
  virtual void registerCombo(std::optional<HotkeyCombo> combo) = 0;
};

// Where the settings act on the desktop. A missing hook means the facility does
// not exist in this process (a headless binary): the setting is still stored.
struct AppHooks {
  DockPolicy* dock = nullptr;
  LoginItem* loginItem = nullptr;
  HotkeyRegistrar* hotkey = nullptr;
};

// The panel's detail level, the Dock/tray presence, start at login and the
// global hotkey. Main thread only; every change is stored at once.
class AppSettings {
 public:
  enum class Detail { simple, detailed };

  static constexpr std::string_view kDetailKey = "lumra.ui.detail";
  static constexpr std::string_view kDetailMigratedKey = "lumra.ui.detailMigrated";
  static constexpr std::string_view kShowInDockKey = "lumra.ui.showInDock";
  static constexpr std::string_view kHotkeyKey = "lumra.ui.hotkey";
  static constexpr std::string_view kWakeScheduleKey = "lumra.power.wakeSchedule";

  AppSettings(UserDefaults& defaults, AppHooks hooks = {});

  Detail detail() const { return detail_.get(); }
  bool showInDock() const { return showInDock_.get(); }
  bool launchAtLogin() const { return launchAtLogin_.get(); }
  std::optional<HotkeyCombo> hotkey() const { return hotkey_.get(); }

  Published<Detail>& detailField() { return detail_; }
  Published<bool>& showInDockField() { return showInDock_; }
  Published<bool>& launchAtLoginField() { return launchAtLogin_; }
  Published<std::optional<HotkeyCombo>>& hotkeyField() { return hotkey_; }

  // Stored even when unchanged.
  void setDetail(Detail detail);
  // Stored and applied only when it changes.
  void setShowInDock(bool show);
  void applyDockPolicy();
  void setLaunchAtLogin(bool enabled);
  // Stored and registered on every assignment.
  void setHotkey(std::optional<HotkeyCombo> combo);

  static std::string_view rawValue(Detail detail);
  static std::string detailLabel(Detail detail, const L10n& l10n);

 private:
  UserDefaults& defaults_;
  AppHooks hooks_;
  Published<Detail> detail_{Detail::simple};
  Published<bool> showInDock_{false};
  Published<bool> launchAtLogin_{false};
  Published<std::optional<HotkeyCombo>> hotkey_;
};

}  // namespace lumora
