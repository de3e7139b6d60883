// lumora-cli host and lumora-cli connect as separate processes on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "identity/DeviceIdentity.h"
#include "identity/SecretFile.h"
#include "support/DeviceIDs.h"
#include "support/PrintedPort.h"
#include "support/TempFolder.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;

// One child process with its own HOME; output is collected from pipes and
// `input` is its whole standard input.
class Child {
 public:
  Child(std::vector<std::string> args, const std::filesystem::path& home, const std::string& input = "") {
    int out[2], err[2], in[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    EXPECT_EQ(pipe(in), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      dup2(in[0], 0);
      close(out[0]), close(out[1]), close(err[0]), close(err[1]), close(in[0]), close(in[1]);
      setenv("HOME", home.c_str(), 1);
      unsetenv("XDG_CONFIG_HOME"), unsetenv("XDG_DATA_HOME"), unsetenv("XDG_STATE_HOME");
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]), close(err[1]), close(in[0]);
    // A few bytes fit the pipe's buffer, so this does not wait for the child.
    EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(in[1]);
    out_ = out[0], err_ = err[0];
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_), close(err_);
  }

  // Reads output until `text` appears in stdout; bounded.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.find(text) == std::string::npos) {
      if (!pump(deadline)) return false;
    }
    return true;
  }
  // Waits for the exit code (collecting output); nothing when still running at the limit.
  std::optional<int> exitCode(std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      pump(std::chrono::steady_clock::now() + 50ms);
    }
    while (pump(std::chrono::steady_clock::now() + 50ms)) {
    }
    return status_;
  }
  void signal(int sig) { kill(pid_, sig); }

  std::string out, err;

 private:
  bool pump(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) return false;
    bool any = false;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      auto n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? out : err).append(buffer, static_cast<size_t>(n));
        any = true;
      }
    }
    return any;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::optional<int> status_;
};


std::string lineValue(const std::string& text, const std::string& prefix) {
  auto at = text.find(prefix);
  if (at == std::string::npos) return {};
  auto end = text.find('\n', at);
  return DeviceIdentity::digitsOf(text.substr(at + prefix.size(), end - at - prefix.size()));
}

TEST(SessionCli, HostServesAndConnectReportsSuccessOrWrongCode) {
  const std::string cli = LUMORA_CLI;
  test::TempFolder hostHome, controllerHome;

  // The host's identity: made by `id`, then given an ID as the pairing server would.
  {
    Child id({cli, "id"}, hostHome.path());
    ASSERT_EQ(id.exitCode(), 0) << id.err;
    SecretFile(hostHome / ".local/share/tavro").write(test::validDeviceID("98765432"), DeviceIdentity::kIDKey);
  }
  Child host({cli, "host", "--port", "0"}, hostHome.path());
  ASSERT_TRUE(host.waitForOutput("Key: ")) << host.out << host.err;
  const auto port = test::printedPort(host.out);
  ASSERT_FALSE(port.empty()) << host.out;
  const auto id = lineValue(host.out, "ID: ");
  const auto code = lineValue(host.out, "Passcode: ");
  ASSERT_EQ(id.size(), 9u) << host.out;
  ASSERT_EQ(code.size(), 6u) << host.out;

  // Should the listener still be opening, the client re-dials by itself.
  Child first({cli, "connect", "127.0.0.1:" + port, "--code", code, "--id", id, "--seconds", "1"},
              controllerHome.path());
  auto firstCode = first.exitCode();
  ASSERT_EQ(firstCode, std::optional<int>(0)) << first.out << first.err;
  EXPECT_NE(first.out.find("connecting: Đang kết nối tới 127.0.0.1…\n"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("connected: Đã kết nối\n"), std::string::npos) << first.out;
  // Both ends print the same fingerprint of the host's key, to compare out of band.
  const auto at = host.out.find("fingerprint: ");
  ASSERT_NE(at, std::string::npos) << host.out;
  const auto fingerprint = host.out.substr(at, host.out.find('\n', at) - at + 1);
  EXPECT_EQ(fingerprint.size(), std::string("fingerprint: ").size() + 29 + 1) << fingerprint;
  EXPECT_NE(first.out.find(fingerprint), std::string::npos) << first.out;

  // Again, now with the host's key pinned, and the code read from standard input.
  Child second({cli, "connect", "127.0.0.1:" + port, "--code", "-", "--id", id}, controllerHome.path(), code + "\n");
  EXPECT_EQ(second.exitCode(), std::optional<int>(0)) << second.out << second.err;

  const std::string wrong = code == "000000" ? "111111" : "000000";
  Child bad({cli, "connect", "127.0.0.1:" + port, "--code", wrong, "--id", id}, controllerHome.path());
  EXPECT_EQ(bad.exitCode(), std::optional<int>(2)) << bad.out << bad.err;
  EXPECT_NE(bad.out.find("failed: Sai mã 6 số — máy kia có thể đã đổi mã\n"), std::string::npos) << bad.out;
  EXPECT_NE(bad.err.find("Sai mã 6 số — máy kia có thể đã đổi mã"), std::string::npos) << bad.err;

  host.signal(SIGTERM);
  EXPECT_EQ(host.exitCode(10s), std::optional<int>(0)) << host.err;
  // The host wrote its technical log.
  EXPECT_TRUE(std::filesystem::exists(hostHome / ".local/state/Lumora/stream.log"));
}

}  // namespace
}  // namespace lumora
