#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/RelayLinkControl.h"

namespace lumora {

class DeviceIdentity;
class InputInjector;
class MainQueue;
class RelayLink;
class Runtime;
class StreamServer;
class UserDefaults;

// The host role's services on an X display: screen capture and encoding,
// injected input, the stream server that serves them.
struct HostStack {
  std::shared_ptr<DeviceIdentity> identity;
  std::shared_ptr<StreamServer> server;
  std::shared_ptr<InputInjector> injector;  // empty when the display has no XTest
  std::string inputError;                   // why, then
};

// `display` empty: $DISPLAY.
HostStack makeHostStack(Runtime& runtime, MainQueue& main, const std::string& display, uint16_t port,
                        bool directLAN);

// Makes the relay link for `pairingHost`; `created` sees it once made.
RelayLinkFactory relayLinkFactory(Runtime& runtime, MainQueue& main, UserDefaults& defaults, uint16_t port,
                                  std::string pairingHost,
                                  std::function<void(const std::shared_ptr<RelayLink>&)> created = {});

}  // namespace lumora
