// lumora: the desktop application. `lumora open` opens one host's remote
// screen window directly.
#include <CLI/CLI.hpp>
#include <iostream>

#include "ui/DesktopApp.h"

int main(int argc, char** argv) {
  CLI::App app{"Lumora"};
  auto* open = app.add_subcommand("open", "Open the remote screen window of a host");
  std::string target, pairing;
  bool codeFromStdin = false;
  open->add_option("device", target, "a device of the book by name or ID, or a 9-digit ID")->required();
  open->add_flag("--code", codeFromStdin, "read the host's 6-digit passcode from standard input");
  open->add_option("--pairing", pairing, "pairing server host text, e.g. 127.0.0.1:5921");
  CLI11_PARSE(app, argc, argv);

  std::optional<lumora::ui::OpenRequest> request;
  if (open->parsed()) {
    request = lumora::ui::OpenRequest{target, std::nullopt, pairing};
    if (codeFromStdin) {
      std::string line;
      std::getline(std::cin, line);
      request->code = line;
    }
  }
  // Qt takes its own options (-display, -platform) from what is left.
  int qtArgc = 1;
  return lumora::ui::runDesktop(qtArgc, argv, request);
}
