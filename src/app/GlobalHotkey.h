#pragma once
#include <functional>
#include <optional>
#include <string>

#include "app/KeyGrabber.h"
#include "prefs/AppSettings.h"

namespace lumora {

class MainQueue;

// The one system-wide combination that brings the panel forward. At most one
// combination is grabbed at a time; a press of anything but the current one
// is ignored, and the trigger always runs later on the main queue.
class GlobalHotkey final : public HotkeyRegistrar {
 public:
  GlobalHotkey(KeyGrabber& grabber, MainQueue& main);
  ~GlobalHotkey() override;

  // Releases the current grab first; a refused grab is logged and leaves none.
  void registerCombo(std::optional<HotkeyCombo> combo) override;
  void setOnTrigger(std::function<void()> trigger) { onTrigger_ = std::move(trigger); }

  std::optional<HotkeyCombo> registered() const { return ref_; }
  bool handlerInstalled() const { return handlerInstalled_; }

  static std::string refusedLine(HotkeyCombo combo, int status);

 private:
  void pressed(HotkeyCombo combo);

  KeyGrabber& grabber_;
  MainQueue& main_;
  std::function<void()> onTrigger_;
  std::optional<HotkeyCombo> ref_;
  bool handlerInstalled_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace lumora
