#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/RelayLinkControl.h"

namespace lumora {

class AppRoster;
class DeviceIdentity;
class DisplayManager;
class InputInjector;
class MainQueue;
class RelayLink;
class Runtime;
class StreamServer;
class SystemNetwork;
class UserDefaults;

// The host role's services on an X display: screen capture and encoding,
// injected input, clipboard, files into the download folder, applications
// and windows, and the stream server that serves them.
struct HostStack {
  std::shared_ptr<DeviceIdentity> identity;
  std::shared_ptr<StreamServer> server;
  std::shared_ptr<SystemNetwork> network;  // the default route's interface
  std::shared_ptr<AppRoster> apps;          // applications and windows of the display
  std::shared_ptr<DisplayManager> displays; // its RandR outputs for the settings; main queue only
  std::shared_ptr<InputInjector> injector;  // empty when the display has no XTest
  std::string inputError;                   // why, then
  std::string clipboardError;               // why the display's clipboard is not shared
};

// `display` empty: $DISPLAY. `onFileReceived` runs on `main` for each file
// received, under the name it was saved as.
HostStack makeHostStack(Runtime& runtime, MainQueue& main, const std::string& display, uint16_t port,
                        bool directLAN, std::function<void(const std::string&)> onFileReceived = {});

// Makes the relay link for `pairingHost`, telling callers the port `stack`'s
// server is bound to; `created` sees the link once made.
RelayLinkFactory relayLinkFactory(Runtime& runtime, MainQueue& main, UserDefaults& defaults, const HostStack& stack,
                                  std::string pairingHost,
                                  std::function<void(const std::shared_ptr<RelayLink>&)> created = {});

}  // namespace lumora
