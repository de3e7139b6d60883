// lumora-cli: the core without a user interface, for headless hosts, scripts and tests.
#include <CLI/CLI.hpp>

#include "app/cli/Commands.h"

int main(int argc, char** argv) {
  CLI::App app{"Lumora without a user interface"};
  app.require_subcommand(1);
  lumora::cli::addIdCommand(app);
  lumora::cli::addDevicesCommand(app);
  lumora::cli::addHostCommand(app);
  lumora::cli::addConnectCommand(app);
  lumora::cli::addPowerCommand(app);
  lumora::cli::addWakeCommand(app);
  lumora::cli::addScreenSharingCommand(app);
  lumora::cli::addDisplaysCommand(app);
  CLI11_PARSE(app, argc, argv);
  return 0;
}
