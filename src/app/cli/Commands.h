#pragma once

namespace CLI {
class App;
}

namespace lumora {
class DeviceIdentity;
}

namespace lumora::cli {

// The "ID: / Passcode: / Key:" lines of `id`, also printed when a host starts.
void printIdentity(DeviceIdentity& identity);

// Each subcommand of lumora-cli lives in its own file and adds itself here.
void addIdCommand(CLI::App& app);
void addDevicesCommand(CLI::App& app);
void addHostCommand(CLI::App& app);
void addConnectCommand(CLI::App& app);
void addPowerCommand(CLI::App& app);
void addWakeCommand(CLI::App& app);
void addScreenSharingCommand(CLI::App& app);
void addDisplaysCommand(CLI::App& app);

}  // namespace lumora::cli
