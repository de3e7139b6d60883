// `lumora-cli devices …`: the controller's device book for headless machines
// and scripts; the same file and secret store as the desktop application.
#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <string>

#include "app/cli/Commands.h"
#include "app/cli/QuietInput.h"
#include "core/UserDefaults.h"
#include "devices/DeviceBook.h"
#include "prefs/L10n.h"

namespace lumora::cli {
namespace {

// defaults is declared first because l10n and book are built from it, and members are built in
// declaration order. Each subcommand builds its own Book, so the book is loaded once per run.
struct Book {
  UserDefaults defaults{UserDefaults::standardFile()};
  L10n l10n{defaults};
  DeviceBook book{DeviceBook::standardFile(), SecretFile(), defaults};
  Book() { book.load(); }
};

// Raises a CLI11 runtime error carrying exit code 1 instead of calling exit directly.
[[noreturn]] void fail(const std::string& message) {
  std::cerr << message << std::endl;
  throw CLI::RuntimeError(1);
}

// Prints one tab-separated row: ID, name, "code" or "-", MAC or "-", LAN IP or "-".
void printDevice(const RemoteDevice& device, const DeviceBook& book) {
  std::cout << device.deviceID << '\t' << device.name << '\t' << (book.code(device.deviceID) ? "code" : "-") << '\t'
            << device.mac.value_or("-") << '\t' << device.lanIP.value_or("-") << '\n';
}

}  // namespace

void addDevicesCommand(CLI::App& app) {
  auto* devices = app.add_subcommand("devices", "The list of machines this controller can open");
  devices->require_subcommand(1);

  auto* list = devices->add_subcommand("list", "Print ID, name, whether a code is stored, MAC and LAN address");
  list->callback([] {
    Book b;
    const auto all = b.book.devices();
    // The empty-list message goes to standard error, so standard output stays empty for scripts.
    if (all.empty()) std::cerr << b.l10n.text("remote.empty") << std::endl;
    for (const auto& device : all) printDevice(device, b.book);
  });

  // Shared by the add, remove and rename subcommands; exactly one subcommand is required, so each
  // run fills them once.
  auto name = std::make_shared<std::string>();
  auto id = std::make_shared<std::string>();
  auto code = std::make_shared<std::string>();
  auto* add = devices->add_subcommand("add", "Add a machine, or rename it when its ID is already listed");
  add->add_option("NAME", *name, "Display name (empty: \"Máy \" and the first three digits)")->required();
  add->add_option("ID", *id, "The 9-digit ID")->required();
  add->add_option("CODE", *code, "The 6-digit code; omitted or \"-\": read from standard input");
  add->callback([name, id, code] {
    Book b;
    std::string passcode = *code;
    if (passcode.empty() || passcode == "-") {
      // The ID is checked first so a typo is reported before the code is asked for.
      if (auto error = DeviceBook::validateForm(*id, "000000"))
        fail(b.l10n.text(DeviceBook::messageKey(*error)));
      passcode = readCodeFromInput();
    }
    // Checks the full form again with the real code, whether it came from the argument or from
    // standard input.
    if (auto error = DeviceBook::validateForm(*id, passcode)) fail(b.l10n.text(DeviceBook::messageKey(*error)));
    auto device = b.book.add(*name, *id, passcode);
    // A failed add is reported with the bad-ID message.
    if (!device) fail(b.l10n.text("remote.err.badID"));
    printDevice(*device, b.book);
  });

  auto* remove = devices->add_subcommand("remove", "Remove a machine, its stored code and its pinned key");
  remove->add_option("ID", *id, "The 9-digit ID")->required();
  remove->callback([id] {
    Book b;
    auto device = b.book.find(*id);
    if (!device) fail("Không có máy " + *id + " trong danh sách.");
    b.book.remove(device->id);
  });

  auto* rename = devices->add_subcommand("rename", "Give a listed machine a new name");
  rename->add_option("ID", *id, "The 9-digit ID")->required();
  rename->add_option("NAME", *name, "The new name")->required();
  rename->callback([id, name] {
    Book b;
    if (name->empty()) fail("Tên không được để trống.");
    // rename fails only for an ID not in the list, so the find below runs only after a successful
    // rename.
    if (!b.book.rename(*id, *name)) fail("Không có máy " + *id + " trong danh sách.");
    printDevice(*b.book.find(*id), b.book);
  });
}

}  // namespace lumora::cli
