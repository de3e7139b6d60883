#pragma once
// One X desktop for the whole test program (Xvfb, openbox, trayer) with a
// QApplication on it, and per test a panel over real services: the host's
// stream server on that display, the relay link to a real lumora-pairing,
// the device book and the preferences in a private folder, the power manager
// over this machine's pieces (its wake alarm helper and sudoers folder in that
// folder, no system bus: the test machine never sleeps or gets an alarm), and
// x11vnc on that display and a free port as the screen-sharing service.
#include <QApplication>
#include <QSystemTrayIcon>
#include <QTest>
#include <memory>
#include <csignal>
#include <regex>
#include <string>

#include "app/Coordinator.h"
#include "app/HostStack.h"
#include "core/Runtime.h"
#include "core/UserDefaults.h"
#include "devices/DeviceBook.h"
#include "host/StreamServer.h"
#include "identity/DeviceIdentity.h"
#include "net/RelayLink.h"
#include "net/RelaySettings.h"
#include "platform/linux/HelperWakeAlarm.h"
#include "platform/linux/LogindSleepService.h"
#include "platform/linux/SysfsPowerSupply.h"
#include "platform/linux/X11VncService.h"
#include "platform/x11/XScreenSaverIdleTime.h"
#include "power/PowerManager.h"
#include "power/ThreadWorker.h"
#include "prefs/AppSettings.h"
#include "prefs/L10n.h"
#include "prefs/ShortcutSettings.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/LogProbe.h"
#include "support/PortOwner.h"
#include "support/TempFolder.h"
#include "support/XvfbDisplay.h"
#include "ui/DesktopHooks.h"
#include "ui/PanelShell.h"
#include "ui/PanelWindow.h"
#include "ui/QtMainQueue.h"

namespace lumora::test {

using namespace std::chrono_literals;

// A lumora-pairing of its own on a free port.
struct PairingServer {
  PairingServer() {
    process = std::make_unique<ChildProcess>(std::vector<std::string>{
        LUMORA_PAIRING, "--listen", "127.0.0.1:0", "--reflector-port", "0", "--db", (dir / "b.sqlite").string()});
    std::smatch m;
    auto line = process->waitFor("listening on");
    if (line && std::regex_search(*line, m, std::regex(R"(127\.0\.0\.1:(\d+)/ws)"))) host = "127.0.0.1:" + m[1].str();
  }
  // Stops it and answers how many hosts were registered at that moment.
  int hostsOnlineAtStop() {
    process->signal(SIGTERM);
    std::smatch m;
    auto line = process->waitFor("stopping;");
    if (!line || !std::regex_search(*line, m, std::regex(R"(hosts online (\d+))"))) return -1;
    return std::stoi(m[1].str());
  }
  TempFolder dir;
  std::unique_ptr<ChildProcess> process;
  std::string host;
};

// The display, window manager, tray and application, made once.
struct Desktop {
  Desktop() {
    testLogFile();
    if (!xvfb.ok()) return;
    ::setenv("DISPLAY", xvfb.name().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    openbox = std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"});
    trayer = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24", "--SetDockType",
        "true", "--transparent", "false", "--tint", "0x333333"});
    static int argc = 1;
    static char name[] = "panel_ui_tests";
    static char* argv[] = {name, nullptr};
    app = std::make_unique<QApplication>(argc, argv);
    app->setQuitOnLastWindowClosed(false);
    QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 15000);
  }
  // Qt's own globals are gone by the time statics are destroyed, and a
  // QApplication deleted then crashes on windows still open (a toast): the
  // process is ending, so the application is left to it.
  ~Desktop() { (void)app.release(); }
  static Desktop& shared() {
    static Desktop desktop;
    return desktop;
  }
  XvfbDisplay xvfb{1280, 800};
  TempHome home;
  std::unique_ptr<ChildProcess> openbox, trayer;
  std::unique_ptr<QApplication> app;
};

// The panel and the services behind it, as `lumora` wires them.
struct PanelHarness {
  // `wakeHelper`: the program the wake alarm runs as root; by default one that
  // does not exist, so scheduling waits for an approval that cannot be given.
  explicit PanelHarness(const std::string& pairingHost, L10n::Lang lang = L10n::Lang::en,
                        std::filesystem::path wakeHelper = {}) {
    defaults.setString(RelaySettings::kHostKey, pairingHost);
    l10n.setLang(lang);
    stack = makeHostStack(runtime, main, Desktop::shared().xvfb.name(), port, true);
    CoordinatorServices services;
    services.identity = stack.identity;
    services.stream = stack.server;
    const auto display = Desktop::shared().xvfb.name();
    power = PowerManager::create(
        main, defaults,
        {std::make_shared<HelperWakeAlarm>(wakeHelper.empty() ? dir / "no-helper" : wakeHelper, dir / "sudoers.d"),
         LogindSleepService::create(main, "unix:path=" + (dir / "no-bus").string()),
         std::make_shared<SysfsPowerSupply>(dir / "sys"), openXScreenSaverIdleTime(display), worker});
    X11VncService::Options vnc;
    vnc.display = display;
    vnc.port = vncPort;
    vnc.passwordFile = dir / "vnc.passwd";
    vnc.unitFolder = dir / "units";
    vnc.logFile = dir / "x11vnc.log";
    vnc.runner = X11VncService::Runner::direct;
    X11VncService::storePassword(vnc.passwordFile, "panel-test");
    sharing = SystemServices::create(main, std::make_shared<X11VncService>(vnc), worker);
    services.power = power;
    services.services = sharing;
    // The tests switch the service themselves.
    defaults.setBoolean(Coordinator::kAutoEnabledOnceKey, true);
    services.makeRelay = relayLinkFactory(runtime, main, defaults, stack, pairingHost,
                                          [this](const std::shared_ptr<RelayLink>& made) { link = made; });
    services.showArrivalToast = [this](std::string peer, bool viaRelay) {
      if (shell) shell->showArrivalToast(peer, viaRelay);
    };
    coordinator = Coordinator::create(main, defaults, std::move(services));
    deps = std::make_unique<ui::PanelDeps>(ui::PanelDeps{main, defaults, l10n, settings, shortcuts, book, *coordinator,
                                                         stack.identity, stack.server, [this] { return link; },
                                                         nullptr, {}, {}, power, sharing, stack.displays});
    shell = std::make_unique<ui::PanelShell>(*deps, hooks);
    coordinator->bootstrap(false);
  }
  ~PanelHarness() {
    shell.reset();
    stack.server->stop();
    if (link) link->stop();
    QTest::qWaitFor([this] { return !stack.server->isRunning.get(); }, 5000);
    // x11vnc puts itself in the background: whatever still listens on its port is ours.
    if (auto vnc = test::pidListeningOn(vncPort)) ::kill(*vnc, SIGTERM);
  }
  ui::PanelWindow& window() { return *shell->window(); }
  template <typename T = QWidget>
  T* find(const char* name) {
    return window().findChild<T*>(name);
  }
  std::string text(std::string_view key) const { return l10n.text(key); }
  bool online() const { return link && link->status().get().kind == RelayLink::Status::Kind::online; }

  TempFolder dir;
  UserDefaults defaults{dir / "defaults.json"};
  L10n l10n{defaults, [] { return std::vector<std::string>{"en_US.UTF-8"}; }};
  ui::QtMainQueue main{qApp};
  Runtime runtime{2};
  DeviceBook book{dir / "devices.json", SecretFile(dir / "secrets"), defaults};
  ShortcutSettings shortcuts{defaults};
  ui::DesktopHooks hooks{main};
  AppSettings settings{defaults, hooks.hooks()};
  uint16_t port = freeTcpPort();
  uint16_t vncPort = freeTcpPort();
  std::shared_ptr<ThreadWorker> worker = std::make_shared<ThreadWorker>();
  std::shared_ptr<PowerManager> power;
  std::shared_ptr<SystemServices> sharing;
  HostStack stack;
  std::shared_ptr<RelayLink> link;
  std::shared_ptr<Coordinator> coordinator;
  std::unique_ptr<ui::PanelDeps> deps;
  std::unique_ptr<ui::PanelShell> shell;
};

}  // namespace lumora::test
