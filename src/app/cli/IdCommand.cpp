/*
 * Adds the `id` subcommand, which loads this machine's DeviceIdentity and prints its formatted ID,
 * passcode, base64 public key and key fingerprint. If loading fails, the failure goes to standard
 * error and the process exits with status 1 before anything is printed.
 */
#include <CLI/CLI.hpp>
#include <cstring>
#include <iostream>

#include "app/cli/Commands.h"
#include "core/Base64.h"
#include "identity/DeviceIdentity.h"
#include "identity/KeyFingerprint.h"

namespace lumora::cli {

int reportIdentityFailure(const DeviceIdentity::LoadFailure& failure) {
  std::cerr << "không đọc được " << failure.file.string() << ": " << std::strerror(failure.error)
            << " — dừng lại, không tạo ID hay khoá mới (các tệp được để nguyên)" << std::endl;
  return 1;
}

void printIdentity(DeviceIdentity& identity) {
  const auto formatted = identity.formattedID();
  const auto pub = identity.publicKey().value_or(crypto::Key32{});
  // An empty formatted ID is shown as a placeholder word rather than as a blank field.
  std::cout << "ID: " << (formatted.empty() ? "chưa có" : formatted) << "\n"
            << "Passcode: " << identity.formattedPasscode() << "\n"
            << "Key: " << base64Encode(pub.data(), pub.size()) << "\n"
            << "fingerprint: " << keyFingerprint(pub) << std::endl;
}

void addIdCommand(CLI::App& app) {
  auto* id = app.add_subcommand("id", "Print this machine's ID, passcode and public identity key");
  id->callback([] {
    DeviceIdentity identity;
    // load() yields a value only on failure; std::exit ends the process inside the callback, so
    // printIdentity never sees a half-loaded identity.
    if (auto failure = identity.load()) std::exit(reportIdentityFailure(*failure));
    printIdentity(identity);
  });
}

}  // namespace lumora::cli
