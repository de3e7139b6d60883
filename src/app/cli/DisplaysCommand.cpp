/*
 * Lists the monitors of an X display through DisplayManager over XRandR, after an optional mode
 * switch or mirroring change. Any error is read from the manager's message after the listing is
 * printed, and only then does the command exit with 1.
 */
#include <CLI/CLI.hpp>
#include <iostream>

#include "app/cli/Commands.h"
#include "host/DisplayManager.h"
#include "platform/x11/XRandrDisplays.h"

namespace lumora::cli {

namespace {

// Prints one line per display with its current mode, then its modes indented, then the combined
// size of all displays.
void printDisplays(const DisplayManager& manager) {
  for (const auto& d : manager.displays.get()) {
    std::cout << "display " << d.id << ": " << d.name << (d.isMain ? " (main)" : "")
              << (d.isMirrored ? " (mirrored)" : "") << " " << d.current.width << "x" << d.current.height << " mode "
              << d.current.id << "\n";
    for (const auto& m : d.modes)
      std::cout << "  mode " << m.id << ": " << m.width << "x" << m.height << " @ " << m.refresh << " Hz\n";
  }
  const auto [width, height] = manager.combinedSize();
  std::cout << "combined: " << width << "x" << height << std::endl;
}

}  // namespace

void addDisplaysCommand(CLI::App& app) {
  auto* displays = app.add_subcommand("displays", "List this X display's monitors; change a mode or mirroring");
  struct Options {
    std::string display;
    uint32_t output = 0;
    int32_t mode = 0;
    std::string mirror;
  };
  auto options = std::make_shared<Options>();
  displays->add_option("--display", options->display, "the X display (default: $DISPLAY)");
  displays->add_option("--set-mode", options->mode, "switch --output to this mode ID");
  displays->add_option("--output", options->output, "the display ID whose mode --set-mode changes");
  displays->add_option("--mirror", options->mirror, "on: every other display shows the main one; off: ends that")
      ->check(CLI::IsMember({"on", "off"}));
  displays->callback([options] {
    DisplayManager manager(std::make_shared<XRandrDisplays>(options->display));
    manager.refresh();
    // A mode of 0 means --set-mode was not given; --output defaults to display 0.
    if (options->mode != 0) manager.setMode(options->output, options->mode);
    if (!options->mirror.empty()) manager.setMirroring(options->mirror == "on");
    printDisplays(manager);
    // The layout is printed even when a change failed, so the exit code 1 comes after the listing.
    if (auto message = manager.message.get()) {
      std::cerr << *message << std::endl;
      std::exit(1);
    }
  });
}

}  // namespace lumora::cli
