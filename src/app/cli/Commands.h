#pragma once

namespace CLI {
class App;
}

#include "identity/DeviceIdentity.h"

namespace lumora::cli {

// The "ID: / Passcode: / Key:" lines of `id`, also printed when a host starts.
void printIdentity(DeviceIdentity& identity);
// Says which secret could not be read and why; the exit code to stop with.
int reportIdentityFailure(const DeviceIdentity::LoadFailure& failure);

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
