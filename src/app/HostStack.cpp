#include "app/HostStack.h"

#include "core/Runtime.h"
#include "host/AppRoster.h"
#include "host/DisplayManager.h"
#include "core/UserDefaults.h"
#include "host/ClipboardSync.h"
#include "host/FileReceiver.h"
#include "host/InputInjector.h"
#include "host/LinkAdaptation.h"
#include "host/ScreenEncoder.h"
#include "host/StreamServer.h"
#include "identity/DeviceIdentity.h"
#include "net/RelayLink.h"
#include "net/RelaySettings.h"
#include "platform/ffmpeg/FfmpegEncoder.h"
#include "platform/linux/GioAppCatalog.h"
#include "platform/linux/SystemNetwork.h"
#include "platform/x11/EwmhWindowManager.h"
#include "platform/x11/XRandrDisplays.h"
#include "platform/x11/X11Clipboard.h"
#include "platform/x11/XShmScreenSource.h"
#include "platform/x11/XTestInputDevice.h"

namespace lumora {

HostStack makeHostStack(Runtime& runtime, MainQueue& main, const std::string& display, uint16_t port,
                        bool directLAN, std::function<void(const std::string&)> onFileReceived) {
  HostStack stack;
  stack.identity = std::make_shared<DeviceIdentity>();
  HostDesktop desktop;
  auto source = std::make_shared<XShmScreenSource>(display);
  auto encoder = ScreenEncoder::create(runtime, source, std::make_shared<FfmpegEncoderFactory>());
  desktop.encoder = encoder;
  // Applications from the desktop entries, windows through the window manager;
  // the window-only capture finds an application's windows the same way.
  stack.apps = AppRoster::create(main, std::make_shared<GioAppCatalog>(display),
                                 std::make_shared<EwmhWindowManager>(display, source));
  desktop.apps = stack.apps;
  stack.displays = std::make_shared<DisplayManager>(std::make_shared<XRandrDisplays>(display));
  source->setAppWindows([weak = std::weak_ptr<AppRoster>(stack.apps)](const std::string& id) {
    auto apps = weak.lock();
    return apps ? apps->windowIdsOf(id) : std::vector<uint32_t>{};
  });
  desktop.link = std::make_shared<LinkAdaptation>(encoder);
  // The interface of the default route: the hello's "mac" and "lan", and the
  // LAN address registered with the pairing server.
  stack.network = std::make_shared<SystemNetwork>();
  desktop.network = stack.network;
  // The controller's input goes to the same display, mapped onto what the encoder captures.
  auto inputDevice = openXTestInputDevice(display);
  if (auto* device = std::get_if<std::shared_ptr<InputDevice>>(&inputDevice)) {
    stack.injector = std::make_shared<InputInjector>(*device, [encoder] {
      const auto area = encoder->current();
      return std::optional<CaptureRect>(
          CaptureRect{double(area.frame.x), double(area.frame.y), double(area.frame.width), double(area.frame.height)});
    });
    desktop.input = stack.injector;
  } else {
    stack.inputError = std::get<std::string>(inputDevice);
  }
  // The clipboard of the same display, and files into the download folder.
  auto pasteboard = X11Clipboard::open(display);
  if (auto* board = std::get_if<std::shared_ptr<X11Clipboard>>(&pasteboard))
    desktop.clipboard = ClipboardSync::create(runtime, *board, ClipboardSync::hostConfig());
  else
    stack.clipboardError = std::get<std::string>(pasteboard);
  auto files = std::make_shared<FileReceiver>();
  desktop.files = files;
  stack.server = StreamServer::create(runtime, main, stack.identity, desktop);
  files->setOnReceived([&main, weak = std::weak_ptr<StreamServer>(stack.server),
                        onFileReceived = std::move(onFileReceived)](std::string name) {
    // Each file, even one whose name equals the last one's.
    main.post([weak, name, onFileReceived] {
      if (onFileReceived) onFileReceived(name);
      if (auto server = weak.lock()) server->lastReceivedFile.set(name);
    });
  });
  stack.server->setPort(port);
  stack.server->setAllowsDirectLAN(directLAN);
  if (stack.injector) {
    stack.injector->setOnMessage([&main, weak = std::weak_ptr<StreamServer>(stack.server)](std::string text) {
      main.post([weak, text] {
        if (auto server = weak.lock()) server->message.set(text);
      });
    });
  }
  return stack;
}

RelayLinkFactory relayLinkFactory(Runtime& runtime, MainQueue& main, UserDefaults& defaults, const HostStack& stack,
                                  std::string pairingHost,
                                  std::function<void(const std::shared_ptr<RelayLink>&)> created) {
  // Made once the listener is up: callers are told the port it is bound to.
  return [&runtime, &main, &defaults, server = stack.server, network = stack.network,
          pairingHost = std::move(pairingHost),
          created = std::move(created)](DeviceIdentity& id,
                                        RelayLink::OnSession onSession) -> std::shared_ptr<RelayLinkControl> {
    auto lanAddress = [network]() -> std::optional<std::string> {
      if (auto primary = network->primary()) return primary->lan;
      return std::nullopt;
    };
    auto link = RelayLink::create(RelayLink::Deps{runtime.io(), main, realTimers(), systemClock(), id, lanAddress,
                                                  server->boundPort(), RelaySettings::trust(defaults)},
                                  pairingHost, std::move(onSession));
    if (created) created(link);
    return link;
  };
}

}  // namespace lumora
