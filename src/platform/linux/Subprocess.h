#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace lumora {

// A finished child process: its exit code (-signal when killed, -1 when it
// could not be started) and what it printed.
struct ProcessResult {
  int exitCode = -1;
  std::string out;
  std::string err;
  bool ok() const { return exitCode == 0; }
  // The error output, else the standard output, else "exit N": what to show.
  std::string failureText() const;
};

// Runs argv[0] (looked up in PATH when it has no slash) with the caller's
// environment and waits for it. Blocking: never call it on the main queue.
// With a limit, a child still running then is killed.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Whether an executable of that name is found in PATH (or at that path).
bool haveProgram(const std::string& name);

}  // namespace lumora
