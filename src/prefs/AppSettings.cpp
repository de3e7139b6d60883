#include "prefs/AppSettings.h"

#include "log/TechLog.h"
#include "prefs/L10n.h"

namespace lumora {

AppSettings::AppSettings(UserDefaults& defaults, AppHooks hooks) : defaults_(defaults), hooks_(hooks) {
  // Installs from before the level existed showed everything; keep them on the
  // detailed level, and every later start too once a first start has passed.
  const auto storedDetail = defaults_.string(kDetailKey);
  if (storedDetail == "simple") {
    detail_.set(Detail::simple);
  } else if (storedDetail == "detailed") {
    detail_.set(Detail::detailed);
  } else {
    const bool migrated = defaults_.boolean(kDetailMigratedKey).value_or(false);
    detail_.set(migrated || defaults_.contains(kWakeScheduleKey) ? Detail::detailed : Detail::simple);
  }
  defaults_.setBoolean(kDetailMigratedKey, true);

  showInDock_.set(defaults_.boolean(kShowInDockKey).value_or(false));
  launchAtLogin_.set(hooks_.loginItem && hooks_.loginItem->isEnabled());

  std::optional<HotkeyCombo> combo;
  if (auto raw = defaults_.string(kHotkeyKey)) combo = hotkeyComboFromRaw(*raw);
  setHotkey(combo);
}

void AppSettings::setDetail(Detail detail) {
  defaults_.setString(kDetailKey, rawValue(detail));
  detail_.set(detail);
}

void AppSettings::setShowInDock(bool show) {
  if (!showInDock_.set(show)) return;
  defaults_.setBoolean(kShowInDockKey, show);
  applyDockPolicy();
}

void AppSettings::applyDockPolicy() {
  if (hooks_.dock) hooks_.dock->apply(showInDock_.get());
}

void AppSettings::setLaunchAtLogin(bool enabled) {
  // A refused change shows what the system really has; a differing state passes
  // through this handling once more (asking for the state the system already
  // has), and never more than that.
  for (int pass = 0; pass < 2; ++pass) {
    if (!launchAtLogin_.set(enabled) || !hooks_.loginItem) return;
    auto error = hooks_.loginItem->setEnabled(enabled);
    if (!error) return;
    logLine("mở khi đăng nhập: đặt không được — " + *error);
    enabled = hooks_.loginItem->isEnabled();
  }
}

void AppSettings::setHotkey(std::optional<HotkeyCombo> combo) {
  defaults_.setString(kHotkeyKey, combo ? hotkeyComboInfo(*combo).rawValue : std::string_view());
  hotkey_.set(combo);
  if (hooks_.hotkey) hooks_.hotkey->registerCombo(combo);
}

std::string_view AppSettings::rawValue(Detail detail) {
  return detail == Detail::detailed ? "detailed" : "simple";
}

std::string AppSettings::detailLabel(Detail detail, const L10n& l10n) {
  return l10n.text(detail == Detail::detailed ? "settings.detail.detailed" : "settings.detail.simple");
}

}  // namespace lumora
