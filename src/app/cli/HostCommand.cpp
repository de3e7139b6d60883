#include <CLI/CLI.hpp>
#include <csignal>
#include <future>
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
  // The screen of `display` (else $DISPLAY), encoded with FFmpeg, and the
  // controller's input injected into the same display.
  auto stack = makeHostStack(runtime, main, display, port, directLAN);
  if (!stack.inputError.empty()) std::cerr << stack.inputError << std::endl;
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
    services.makeRelay = relayLinkFactory(runtime, main, defaults, port, pairing, [identity](const auto& link) {
      // Registered: the ID is the one the pairing server gave or confirmed.
      link->status().observe([identity](const RelayLink::Status& status) {
        if (status.kind == RelayLink::Status::Kind::online) std::cout << "ID: " << identity->formattedID() << std::endl;
      });
    });
  }
  auto coordinator = Coordinator::create(main, defaults, std::move(services));

  // The host role, as if chosen in the panel.
  onMain(main, [&](std::function<void()> done) { coordinator->changeRole(AppMode::client, done); });
  printIdentity(*identity);
  server->message.observe([](const std::optional<std::string>& text) {
    if (text) std::cerr << *text << std::endl;
  });
  server->clientDescription.observe([](const std::optional<std::string>& client) {
    std::cout << (client ? "client: " + *client : std::string("client: none")) << std::endl;
  });

  waitForStopSignal();
  onMain(main, [&](std::function<void()> done) {
    server->stop();
    done();
  });
  // Let the stop reach the server's strand and report back before the pool ends.
  for (int i = 0; i < 2; ++i) onMain(main, [](std::function<void()> done) { done(); });
  runtime.stop();
  return 0;
}

}  // namespace

void addHostCommand(CLI::App& app) {
  auto* host = app.add_subcommand("host", "Serve this machine to controllers until SIGINT or SIGTERM");
  auto port = std::make_shared<uint16_t>(StreamServer::kDefaultPort);
  host->add_option("--port", *port, "TCP port of the listener")->capture_default_str();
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
