#pragma once
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace lumora::test {

// A program the test starts itself; its standard output is read line by line
// and it is stopped (SIGTERM, then SIGKILL) and reaped at the end.
class ChildProcess {
 public:
  // `env` entries ("NAME=value") are added to the test's environment.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The next line of output, or nothing when none came within `limit`.
  std::optional<std::string> readLine(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Reads lines until one contains `text`; returns it.
  std::optional<std::string> waitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Everything printed so far (including lines already returned).
  const std::string& output() const { return all_; }
  void signal(int sig);
  // Waits (bounded) for the exit; the exit code, or -signal when killed, or nothing on time-out.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
  void stop();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_, all_;
  std::optional<int> status_;
};

// The directory holding the project's binaries (where the test binary lives).
std::string binaryPath(const std::string& name);

}  // namespace lumora::test
