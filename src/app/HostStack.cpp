#include "app/HostStack.h"

#include "core/Runtime.h"
#include "core/UserDefaults.h"
#include "host/InputInjector.h"
#include "host/LinkAdaptation.h"
#include "host/ScreenEncoder.h"
#include "host/StreamServer.h"
#include "identity/DeviceIdentity.h"
#include "net/RelayLink.h"
#include "net/RelaySettings.h"
#include "net/WakeOnLAN.h"
#include "platform/ffmpeg/FfmpegEncoder.h"
#include "platform/x11/XShmScreenSource.h"
#include "platform/x11/XTestInputDevice.h"

namespace lumora {

HostStack makeHostStack(Runtime& runtime, MainQueue& main, const std::string& display, uint16_t port,
                        bool directLAN) {
  HostStack stack;
  stack.identity = std::make_shared<DeviceIdentity>();
  HostDesktop desktop;
  auto encoder = ScreenEncoder::create(runtime, std::make_shared<XShmScreenSource>(display),
                                       std::make_shared<FfmpegEncoderFactory>());
  desktop.encoder = encoder;
  desktop.link = std::make_shared<LinkAdaptation>(encoder);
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
  stack.server = StreamServer::create(runtime, main, stack.identity, desktop);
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

RelayLinkFactory relayLinkFactory(Runtime& runtime, MainQueue& main, UserDefaults& defaults, uint16_t port,
                                  std::string pairingHost,
                                  std::function<void(const std::shared_ptr<RelayLink>&)> created) {
  return [&runtime, &main, &defaults, port, pairingHost = std::move(pairingHost), created = std::move(created)](
             DeviceIdentity& id, RelayLink::OnSession onSession) -> std::shared_ptr<RelayLinkControl> {
    auto link = RelayLink::create(RelayLink::Deps{runtime.io(), main, realTimers(), systemClock(), id,
                                                  [] { return WakeOnLAN::primaryAddress(); }, port,
                                                  RelaySettings::trust(defaults)},
                                  pairingHost, std::move(onSession));
    if (created) created(link);
    return link;
  };
}

}  // namespace lumora
