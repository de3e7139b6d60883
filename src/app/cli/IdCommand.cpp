#include <CLI/CLI.hpp>
#include <iostream>

#include "app/cli/Commands.h"
#include "core/Base64.h"
#include "identity/DeviceIdentity.h"

namespace lumora::cli {

void printIdentity(DeviceIdentity& identity) {
  const auto formatted = identity.formattedID();
  const auto pub = identity.publicKey();
  std::cout << "ID: " << (formatted.empty() ? "chưa có" : formatted) << "\n"
            << "Passcode: " << identity.formattedPasscode() << "\n"
            << "Key: " << base64Encode(pub.data(), pub.size()) << std::endl;
}

void addIdCommand(CLI::App& app) {
  auto* id = app.add_subcommand("id", "Print this machine's ID, passcode and public identity key");
  id->callback([] {
    DeviceIdentity identity;
    identity.load();
    printIdentity(identity);
  });
}

}  // namespace lumora::cli
