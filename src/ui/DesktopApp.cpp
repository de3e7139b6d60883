/*
 * Runs the desktop process. It builds the shared services and the coordinator, and keeps one
 * process per user and display by handing requests to an already running instance over a local
 * socket. When it becomes that instance, it serves later requests from the socket. It shows either
 * the panel (plain start) or only the requested remote screen window (`open`). The event loop then
 * runs until a quit, the last window closing, or SIGTERM/SIGINT. Afterwards the panel is torn down
 * first and the server, relay and runtime are stopped in that order.
 */
#include "ui/DesktopApp.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLocalServer>
#include <QLayout>
#include <QLocalSocket>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <iostream>

#include "app/Coordinator.h"
#include "app/PresetRole.h"
#include "app/HostStack.h"
#include "app/LinuxPower.h"
#include "app/PanelModel.h"
#include "controller/RemoteScreensState.h"
#include "core/Runtime.h"
#include "core/UserDefaults.h"
#include "devices/DeviceBook.h"
#include "host/StreamServer.h"
#include "identity/DeviceIdentity.h"
#include "net/RelaySettings.h"
#include "platform/x11/XkbKeyLookup.h"
#include "power/PowerManager.h"
#include "power/ThreadWorker.h"
#include "power/WakeOnLANSender.h"
#include "prefs/AppSettings.h"
#include "prefs/L10n.h"
#include "prefs/ShortcutSettings.h"
#include "ui/DesktopHooks.h"
#include "ui/PanelShell.h"
#include "ui/PanelWindow.h"
#include "ui/QtMainQueue.h"
#include "ui/RemoteScreenView.h"
#include "ui/RemoteScreenWindow.h"
#include "ui/Toast.h"

namespace lumora::ui {

namespace {

// The device a request names, and whether the book knows it.
std::optional<RemoteDevice> resolve(const DeviceBook& book, const std::string& target) {
  // A name or ID already in the book wins. Otherwise a valid ID becomes an unsaved device named by
  // its digits in groups, for example "123456789" gives "123 456 789".
  if (auto device = book.findByNameOrID(target)) return device;
  if (!DeviceIdentity::isValidID(target)) return std::nullopt;
  RemoteDevice device;
  device.deviceID = DeviceIdentity::digitsOf(target);
  device.name = device.deviceID.substr(0, 3) + " " + device.deviceID.substr(3, 3) + " " + device.deviceID.substr(6);
  return device;
}

xcb_connection_t* x11Connection() {
  if (auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>()) return x11->connection();
  return nullptr;
}

}  // namespace

int runDesktop(int argc, char** argv, const std::optional<OpenRequest>& open) {
  QApplication app(argc, argv);
  app.setApplicationName("Lumora");
  app.setDesktopFileName("lumora");
  QtMainQueue main(&app);
  Runtime runtime(2);
  UserDefaults defaults(UserDefaults::standardFile());
  WakeOnLANSender wakeSender;
  DeviceBook book(DeviceBook::standardFile(), SecretFile(), defaults, &wakeSender);
  book.load();
  L10n l10n(defaults);
  ShortcutSettings shortcuts(defaults);
  auto keys = makeXkbKeyLookup(x11Connection());

  // Both roles' services: the host's on this display, started when the role asks.
  const uint16_t port = StreamServer::kDefaultPort;
  // Direct LAN connections default to allowed when the setting has never been stored.
  auto host = makeHostStack(runtime, main, "", port, defaults.boolean(panel::kAllowsDirectLANKey).value_or(true));
  auto worker = std::make_shared<ThreadWorker>();
  CoordinatorServices services;
  services.identity = host.identity;
  services.stream = host.server;
  auto power = PowerManager::create(main, defaults, linuxPowerPlatform(main, "", worker));
  auto sharing = linuxScreenSharing(main, "", worker);
  services.power = power;
  services.services = sharing;
  std::shared_ptr<RelayLink> relay;
  // The factory hands back each link it makes, so the panel's relay getter and the shutdown can
  // reach the current one.
  services.makeRelay = relayLinkFactory(runtime, main, defaults, host, RelaySettings::host(defaults),
                                        [&relay](const std::shared_ptr<RelayLink>& made) { relay = made; });
  std::unique_ptr<PanelShell> shell;
  // An installed package may preset the role in share/lumora/app.json.
  services.metadataFile = installedMetadataFile();
  // Captures `shell` by reference because the panel is made later and never exists for `lumora
  // open`; arrivals before or without it are dropped.
  services.showArrivalToast = [&shell](std::string peer, bool viaRelay) {
    if (shell) shell->showArrivalToast(peer, viaRelay);
  };
  auto coordinator = Coordinator::create(main, defaults, std::move(services));
  coordinator->bootstrap(false);

  // An `open` request's own pairing host overrides the configured one when it is non-empty.
  RemoteScreenContext context{runtime, main, defaults, book, l10n, shortcuts,
                              open && !open->pairingHost.empty() ? open->pairingHost : RelaySettings::host(defaults),
                              RelaySettings::trust(defaults), keys.get()};
  std::map<std::string, std::string> codes;  // codes given on the command line, by device ID
  // Called by the screens state to make a window. A code given for the device on the command line
  // or over the socket replaces the book's code for that window.
  RemoteScreensState screens([&](const RemoteDevice& device, std::function<void()> closed) {
    auto given = codes.find(device.deviceID);
    auto* window = new RemoteScreenWindow(context, device,
                                          given != codes.end() ? std::optional(given->second) : std::nullopt,
                                          std::move(closed));
    window->show();
    window->activateWindow();
    std::cout << "window: " << device.deviceID << " " << window->surfaceKind() << std::endl;
    return std::make_shared<RemoteScreenWindowHandle>(window);
  });

  // One process per display and user: a second `lumora open` hands its
  // request to the first, which opens or raises the window; a second plain
  // `lumora` asks it to bring its panel forward.
  const QString serverName = "lumora-" + QString::number(getuid()) + "-" + qEnvironmentVariable("DISPLAY");
  // An empty target means "bring the panel forward" and returns true even without a panel. A
  // target that resolves to no device returns false, which makes a first `lumora open` exit with
  // 1.
  auto openTarget = [&](const std::string& target, const std::string& code) {
    if (target.empty()) {
      if (!shell) return true;
      shell->bringToFront();
      // Where each device row's open button sits in the panel, for scripts that click it.
      shell->window()->layout()->activate();
      for (auto* button : shell->window()->findChildren<QPushButton*>("open")) {
        if (!button->isVisible()) continue;
        const auto at = button->mapTo(shell->window(), button->rect().center());
        // mid(7) drops the "device-" prefix that ControllerView puts on each row's object name.
        std::cout << "panel row: " << button->parentWidget()->objectName().mid(7).toStdString() << " " << at.x()
                  << " " << at.y() << std::endl;
      }
      return true;
    }
    auto device = resolve(book, target);
    if (!device) {
      std::cerr << "không hiểu đích: " << target << " (cần ID 9 số hoặc tên trong danh sách)" << std::endl;
      return false;
    }
    if (!code.empty()) codes[device->deviceID] = code;
    // A window that already exists is only raised by open; the line tells scripts which case
    // happened.
    if (screens.window(device->deviceID)) std::cout << "raised: " << device->deviceID << std::endl;
    screens.open(*device);
    return true;
  };

  {
    QLocalSocket peer;
    peer.connectToServer(serverName);
    // A running instance is found when the connection succeeds within 500 ms. The request goes out
    // as "target<TAB>code" and a newline, or a bare newline for a plain start, and the instance's
    // "ok" is awaited before this process exits with 0.
    if (peer.waitForConnected(500)) {
      peer.write(open ? QByteArray::fromStdString(open->target + "\t" + open->code.value_or("") + "\n")
                      : QByteArray("\n"));
      peer.waitForBytesWritten(1000);
      peer.waitForReadyRead(2000);
      std::cout << "handed to the running Lumora" << std::endl;
      return 0;
    }
  }
  QLocalServer server;
  // Removes any socket name left behind by a process that died, which would otherwise make listen
  // fail.
  QLocalServer::removeServer(serverName);
  // Restricts the socket to this user, which is why the code may be sent over it.
  server.setSocketOptions(QLocalServer::UserAccessOption);
  server.listen(serverName);
  QObject::connect(&server, &QLocalServer::newConnection, &app, [&] {
    while (auto* socket = server.nextPendingConnection()) {
      QObject::connect(socket, &QLocalSocket::readyRead, socket, [&, socket] {
        while (socket->canReadLine()) {
          // The socket is this user's only: the code may travel with the target.
          const auto fields = socket->readLine(512).trimmed().split('\t');
          openTarget(fields.value(0).toStdString(), fields.value(1).toStdString());
          socket->write("ok\n");
        }
      });
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    }
  });

  // The panel, its tray icon, toasts and hotkey; `lumora open` is a window only.
  DesktopHooks hooks(main);
  AppSettings settings(defaults, hooks.hooks());
  PanelDeps panelDeps{main, defaults, l10n, settings, shortcuts, book, *coordinator, host.identity, host.server,
                      [&relay] { return relay; }, &screens,
                      [&screens](const std::string& deviceID) {
                        if (auto handle = std::dynamic_pointer_cast<RemoteScreenWindowHandle>(screens.window(deviceID)))
                          if (auto* window = handle->window()) window->close();
                      },
                      [&app] {
                        QApplication::closeAllWindows();
                        app.quit();
                      },
                      power, sharing, host.displays};
  // The panel exists only for a plain start.
  if (!open) {
    shell = std::make_unique<PanelShell>(panelDeps, hooks);
    std::cout << "panel: " << (shell->tray() ? "tray" : "window") << std::endl;
  }

  // The window is the application for `lumora open`: closing it ends the
  // process, once the toasts it left (a kicked session's) have gone.
  app.setQuitOnLastWindowClosed(false);
  // A std::function, so the lambda can name itself. If a toast is still visible, it waits for that
  // toast's destruction and checks again on the next loop turn; it quits only once none is
  // visible.
  std::function<void()> quitWhenNoToast = [&] {
    for (auto* widget : QApplication::topLevelWidgets())
      if (auto* toast = qobject_cast<Toast*>(widget); toast && toast->isVisible()) {
        QObject::connect(toast, &QObject::destroyed, &app, [&] { QTimer::singleShot(0, &app, quitWhenNoToast); });
        return;
      }
    app.quit();
  };
  if (open) {
    if (!openTarget(open->target, open->code.value_or(""))) return 1;
    QObject::connect(&app, &QGuiApplication::lastWindowClosed, &app, [&] { quitWhenNoToast(); });
  }
  // SIGTERM and SIGINT close the windows properly: sessions end, keys let go.
  static int signalPipe[2] = {-1, -1};
  if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    struct sigaction action {};
    // The handler only writes one byte to a non-blocking pipe; the real work happens on the Qt
    // loop when the notifier fires.
    action.sa_handler = [](int) { [[maybe_unused]] auto n = write(signalPipe[1], "x", 1); };
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
  }
  QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
    char drain[16];
    // Drains every pending byte, so several signals lead to one close.
    while (read(signalPipe[0], drain, sizeof drain) > 0) {
    }
    QApplication::closeAllWindows();
    app.quit();
  });
  const int result = app.exec();
  // The panel goes first while the services it holds references to still exist.
  shell.reset();
  host.server->stop();
  if (relay) relay->stop();
  runtime.stop();
  return result;
}

}  // namespace lumora::ui
