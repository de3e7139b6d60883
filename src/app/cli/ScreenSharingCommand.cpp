// `lumora-cli screen-sharing …`: the desktop's VNC service (x11vnc) as the
// host's fallback for ordinary VNC viewers.
#include <CLI/CLI.hpp>
#include <iostream>

#include "app/cli/Commands.h"
#include "app/LinuxPower.h"
#include "app/cli/OnMain.h"
#include "app/cli/QuietInput.h"
#include "core/Runtime.h"
#include "platform/linux/X11VncService.h"
#include "power/ThreadWorker.h"

namespace lumora::cli {
namespace {

enum class Action { status, on, off, openSettings };

int runScreenSharing(Action action, const std::string& display) {
  Runtime runtime(1);
  StrandMainQueue main(runtime);
  auto services = linuxScreenSharing(main, display, std::make_shared<ThreadWorker>());
  // Each action hands `done` to an asynchronous call, so onMain blocks until the service has
  // reported. `settings` opens the desktop's sharing settings and then refreshes, so the state
  // printed afterwards is current.
  onMain(main, [&](std::function<void()> done) {
    switch (action) {
      case Action::status: return services->refresh(done);
      case Action::on: return services->setScreenSharing(true, done);
      case Action::off: return services->setScreenSharing(false, done);
      case Action::openSettings:
        services->openSharingSettings();
        return services->refresh(done);
    }
  });
  int result = 0;
  onMain(main, [&](std::function<void()> done) {
    std::cout << "screen sharing: " << (services->screenSharingOn() ? "on" : "off") << std::endl;
    // Any message from the service makes the exit status 1, even though the state line was already
    // printed.
    if (auto message = services->message().get()) {
      std::cerr << *message << std::endl;
      result = 1;
    }
    // The services are released on the main queue, before runtime.stop(), so their teardown runs
    // on the strand they were created for.
    services.reset();
    done();
  });
  runtime.stop();
  return result;
}

int storePassword() {
  const auto password = readLineQuietly("Mật khẩu VNC: ");
  // The password is read from standard input without echo and stored in the password file of the
  // standard options. An error comes back as text and gives exit status 1.
  if (auto error = X11VncService::storePassword(X11VncService::standardOptions().passwordFile, password)) {
    std::cerr << *error << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace

void addScreenSharingCommand(CLI::App& app) {
  auto* sharing = app.add_subcommand("screen-sharing", "The desktop's VNC service (x11vnc) on port 5900");
  sharing->require_subcommand(1);
  // Stays empty unless --display is given; it is shared by every action's callback.
  auto display = std::make_shared<std::string>();
  sharing->add_option("--display", *display, "the X display to share (default: $DISPLAY)");
  const std::pair<const char*, Action> actions[] = {{"status", Action::status},
                                                    {"on", Action::on},
                                                    {"off", Action::off},
                                                    {"settings", Action::openSettings}};
  // One subcommand per entry; each callback captures its own action by value and reads the display
  // at run time.
  for (auto [name, action] : actions)
    sharing->add_subcommand(name, std::string("Screen sharing: ") + name)->callback([display, action] {
      std::exit(runScreenSharing(action, *display));
    });
  sharing->add_subcommand("password", "Set the VNC password (read from standard input)")->callback([] {
    std::exit(storePassword());
  });
}

}  // namespace lumora::cli
