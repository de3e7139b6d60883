#pragma once
#include <optional>
#include <string>

// The desktop application's entry, kept free of Qt so that the entry point
// only parses its command line.
namespace lumora::ui {

// `lumora open`: a device of the book by name or ID, or a 9-digit ID.
struct OpenRequest {
  std::string target;
  std::optional<std::string> code;  // replaces the book's code when given
  std::string pairingHost;          // empty: the configured pairing server
};

// Runs the Qt event loop with the coordinator on it; opens a remote screen
// window first when asked. Answers the process's exit code.
int runDesktop(int argc, char** argv, const std::optional<OpenRequest>& open);

}  // namespace lumora::ui
