#pragma once
#include <functional>
#include <memory>
#include <string>

namespace lumora {
class AppSettings;
class Coordinator;
class DeviceBook;
class DeviceIdentity;
class DisplayManager;
class L10n;
class MainQueue;
class PowerManager;
class RelayLink;
class RemoteScreensState;
class ShortcutSettings;
class StreamServer;
class SystemServices;
class UserDefaults;
}  // namespace lumora

namespace lumora::ui {

// What the panel reads and calls. Everything lives on the main thread and
// outlives the panel; `stream`, the relay link, `power`, `sharing` and `displays` may be missing.
struct PanelDeps {
  MainQueue& main;
  UserDefaults& defaults;
  L10n& l10n;
  AppSettings& settings;
  ShortcutSettings& shortcuts;
  DeviceBook& book;
  Coordinator& coordinator;
  std::shared_ptr<DeviceIdentity> identity;
  std::shared_ptr<StreamServer> stream;
  // The relay link once the coordinator made it; empty before.
  std::function<std::shared_ptr<RelayLink>()> relay;
  RemoteScreensState* screens = nullptr;
  std::function<void(const std::string& deviceID)> closeScreen;
  std::function<void()> quit;
  std::shared_ptr<PowerManager> power;
  std::shared_ptr<SystemServices> sharing;
  // The host display's outputs (RandR); may be missing.
  std::shared_ptr<DisplayManager> displays;
};

}  // namespace lumora::ui
