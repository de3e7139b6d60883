#include <CLI/CLI.hpp>
#include <csignal>
#include <future>
#include <mutex>
#include <iostream>

#include "app/Coordinator.h"
#include "app/cli/Commands.h"
#include "app/LinuxPower.h"
#include "app/cli/OnMain.h"
#include "core/Runtime.h"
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
#include "platform/x11/X11Clipboard.h"
#include "platform/linux/SystemNetwork.h"
#include "platform/x11/XShmScreenSource.h"
#include "platform/x11/XTestInputDevice.h"
#include "power/PowerManager.h"
#include "power/ThreadWorker.h"

namespace lumora::cli {

namespace {

// Blocks until SIGINT or SIGTERM arrives (they are blocked in every thread).
int waitForStopSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int signal = 0;
  sigwait(&set, &signal);
  return signal;
}

void blockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int runHost(uint16_t port, const std::string& display, const std::string& pairingFlag, bool directLAN) {
  // Before any thread starts, so that only sigwait sees the stop signals.
  blockStopSignals();
  Runtime runtime(2);
  StrandMainQueue main(runtime);
  UserDefaults defaults(UserDefaults::standardFile());
  auto identity = std::make_shared<DeviceIdentity>();
  // The screen of `display` (else $DISPLAY), encoded with FFmpeg.
  HostDesktop desktop;
  auto encoder = ScreenEncoder::create(runtime, std::make_shared<XShmScreenSource>(display),
                                       std::make_shared<FfmpegEncoderFactory>());
  desktop.encoder = encoder;
  desktop.link = std::make_shared<LinkAdaptation>(encoder);
  // The interface of the default route: the hello's "mac" and "lan", and the
  // LAN address registered with the pairing server.
  auto network = std::make_shared<SystemNetwork>();
  desktop.network = network;
  // The controller's input, injected into the same display and mapped onto
  // what the encoder captures.
  std::shared_ptr<InputInjector> injector;
  auto inputDevice = openXTestInputDevice(display);
  if (auto* device = std::get_if<std::shared_ptr<InputDevice>>(&inputDevice)) {
    injector = std::make_shared<InputInjector>(*device, [encoder] {
      const auto area = encoder->current();
      return std::optional<CaptureRect>(
          CaptureRect{double(area.frame.x), double(area.frame.y), double(area.frame.width), double(area.frame.height)});
    });
    desktop.input = injector;
  } else {
    std::cerr << std::get<std::string>(inputDevice) << std::endl;
  }
  // The clipboard of the same display, and files into the download folder.
  auto pasteboard = X11Clipboard::open(display);
  if (auto* board = std::get_if<std::shared_ptr<X11Clipboard>>(&pasteboard))
    desktop.clipboard = ClipboardSync::create(runtime, *board, ClipboardSync::hostConfig());
  else
    std::cerr << std::get<std::string>(pasteboard) << std::endl;
  auto files = std::make_shared<FileReceiver>();
  desktop.files = files;
  auto server = StreamServer::create(runtime, main, identity, desktop);
  files->setOnReceived([&main, weak = std::weak_ptr<StreamServer>(server)](std::string name) {
    // Each file, even one whose name equals the last one's.
    main.post([name] { std::cout << "received: " << name << std::endl; });
    main.post([weak, name] {
      if (auto server = weak.lock()) server->lastReceivedFile.set(name);
    });
  });
  server->setPort(port);
  server->setAllowsDirectLAN(directLAN);
  if (injector) {
    injector->setOnMessage([&main, weak = std::weak_ptr<StreamServer>(server)](std::string text) {
      main.post([weak, text] {
        if (auto server = weak.lock()) server->message.set(text);
      });
    });
  }

  CoordinatorServices services;
  services.identity = identity;
  services.stream = server;
  // Scheduled wakes and holds on this machine, and its VNC service; blocking
  // tool runs go to one worker thread of their own.
  auto worker = std::make_shared<ThreadWorker>();
  services.power = PowerManager::create(main, defaults, linuxPowerPlatform(main, display, worker));
  services.services = linuxScreenSharing(main, display, worker);
  // Registered with a pairing server only when one is named (flag or setting),
  // so a headless host never calls out on its own.
  const std::string pairing =
      !pairingFlag.empty() ? pairingFlag : defaults.string(RelaySettings::kHostKey).value_or("");
  if (!pairing.empty()) {
    // Made once the listener is up: callers are told the port it is bound to.
    services.makeRelay = [&runtime, &main, &defaults, stream = server.get(), pairing, network](DeviceIdentity& id,
                                                                                                auto onSession) {
      auto lanAddress = [network]() -> std::optional<std::string> {
        if (auto primary = network->primary()) return primary->lan;
        return std::nullopt;
      };
      auto link = RelayLink::create(RelayLink::Deps{runtime.io(), main, realTimers(), systemClock(), id, lanAddress,
                                                    stream->boundPort(),
                                                    RelaySettings::trust(defaults)},
                                    pairing, std::move(onSession));
      // Registered: the ID is the one the pairing server gave or confirmed.
      link->status().observe([&id](const RelayLink::Status& status) {
        if (status.kind == RelayLink::Status::Kind::online) std::cout << "ID: " << id.formattedID() << std::endl;
      });
      return link;
    };
  }
  auto coordinator = Coordinator::create(main, defaults, std::move(services));

  // The listener's port once it is up, so that `--port 0` is usable; a
  // listener that cannot open reports through `message` instead.
  std::promise<void> listening;
  std::once_flag listeningOnce;
  auto settled = [&] { std::call_once(listeningOnce, [&] { listening.set_value(); }); };
  StreamServer* stream = server.get();
  server->isRunning.observe([stream, &settled](bool running) {
    if (!running) return;
    std::cout << "port: " << stream->boundPort() << std::endl;
    settled();
  });
  server->message.observe([stream, &settled](const std::optional<std::string>& text) {
    if (text) std::cerr << *text << std::endl;
    if (text && !stream->isRunning.get()) settled();
  });

  // The listener first, so that its port is known before anything announces it.
  identity->load();
  server->start();
  listening.get_future().wait();
  // The host role for this run only: the user's stored role is left alone.
  onMain(main, [&](std::function<void()> done) { coordinator->runRole(AppMode::client, done); });
  printIdentity(*identity);
  server->clientDescription.observe([](const std::optional<std::string>& client) {
    std::cout << (client ? "client: " + *client : std::string("client: none")) << std::endl;
  });

  waitForStopSignal();
  // The session ends as it would on a close: what the controller held on this
  // display is let go before the process goes.
  onMain(main, [&](std::function<void()> done) { server->stop(std::move(done)); });
  runtime.stop();
  return 0;
}

}  // namespace

void addHostCommand(CLI::App& app) {
  auto* host = app.add_subcommand("host", "Serve this machine to controllers until SIGINT or SIGTERM");
  auto port = std::make_shared<uint16_t>(StreamServer::kDefaultPort);
  host->add_option("--port", *port, "TCP port of the listener; 0 picks a free one (the bound port is printed as \"port: N\")")->capture_default_str();
  auto display = std::make_shared<std::string>();
  host->add_option("--display", *display, "the X display to capture, e.g. :1 (default: $DISPLAY)");
  auto pairing = std::make_shared<std::string>();
  host->add_option("--pairing", *pairing, "register with this pairing server (host text, e.g. 127.0.0.1:5921)");
  auto noDirectLAN = std::make_shared<bool>(false);
  host->add_flag("--no-direct-lan", *noDirectLAN, "refuse direct connections from the local network");
  host->callback([port, display, pairing, noDirectLAN] {
    std::exit(runHost(*port, *display, *pairing, !*noDirectLAN));
  });
}

}  // namespace lumora::cli
