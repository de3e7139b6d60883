#include <CLI/CLI.hpp>
#include <csignal>
#include <functional>
#include <future>
#include <mutex>
#include <iostream>

#include "app/Coordinator.h"
#include "app/HostStack.h"
#include "app/cli/Commands.h"
#include "app/LinuxPower.h"
#include "app/cli/OnMain.h"
#include "core/Runtime.h"
#include "core/UserDefaults.h"
#include "host/StreamServer.h"
#include "identity/DeviceIdentity.h"
#include "net/RelayLink.h"
#include "net/RelaySettings.h"
#include "power/PowerManager.h"
#include "power/ThreadWorker.h"

namespace lumora::cli {

namespace {

// The signals this command answers; they are blocked in every thread and
// taken with sigwait.
sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  return set;
}

// Blocks until SIGINT or SIGTERM arrives; each SIGUSR1 before that runs `kick`.
void waitForStopSignal(const std::function<void()>& kick) {
  const sigset_t set = handledSignals();
  int signal = 0;
  while (sigwait(&set, &signal) == 0 && signal == SIGUSR1) kick();
}

void blockStopSignals() {
  const sigset_t set = handledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int runHost(uint16_t port, const std::string& display, const std::string& pairingFlag, bool directLAN) {
  // Before any thread starts, so that only sigwait sees the stop signals.
  blockStopSignals();
  Runtime runtime(2);
  StrandMainQueue main(runtime);
  UserDefaults defaults(UserDefaults::standardFile());
  // The screen of `display` (else $DISPLAY), encoded with FFmpeg, the
  // controller's input injected into the same display, its clipboard, and
  // files into the download folder.
  auto stack = makeHostStack(runtime, main, display, port, directLAN, [](const std::string& name) {
    std::cout << "received: " << name << std::endl;
  });
  if (!stack.inputError.empty()) std::cerr << stack.inputError << std::endl;
  if (!stack.clipboardError.empty()) std::cerr << stack.clipboardError << std::endl;
  auto identity = stack.identity;
  auto server = stack.server;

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
    services.makeRelay = relayLinkFactory(runtime, main, defaults, stack, pairing, [identity](const auto& link) {
      // Registered: the ID is the one the pairing server gave or confirmed.
      link->status().observe([identity](const RelayLink::Status& status) {
        if (status.kind == RelayLink::Status::Kind::online) std::cout << "ID: " << identity->formattedID() << std::endl;
      });
    });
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
  if (auto failure = identity->load()) {
    runtime.stop();
    return reportIdentityFailure(*failure);
  }
  server->start();
  listening.get_future().wait();
  // The host role for this run only: the user's stored role is left alone.
  onMain(main, [&](std::function<void()> done) { coordinator->runRole(AppMode::client, done); });
  printIdentity(*identity);
  server->clientDescription.observe([](const std::optional<std::string>& client) {
    std::cout << (client ? "client: " + *client : std::string("client: none")) << std::endl;
  });

  // SIGUSR1 ends the current session as the panel's disconnect button does.
  waitForStopSignal([&] { server->kickClient(); });
  // The session ends as it would on a close: what the controller held on this
  // display is let go before the process goes.
  onMain(main, [&](std::function<void()> done) { server->stop(std::move(done)); });
  runtime.stop();
  return 0;
}

}  // namespace

void addHostCommand(CLI::App& app) {
  auto* host = app.add_subcommand(
      "host", "Serve this machine to controllers until SIGINT or SIGTERM; SIGUSR1 ends the current session");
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
