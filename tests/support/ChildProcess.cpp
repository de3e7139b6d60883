/*
 * Runs a program as a child process with its stdout and stderr sent into one pipe, then reads that
 * pipe as lines with time limits, signals the child, and reaps it. The constructor spawns the
 * child and keeps the read end of the pipe. readLine buffers raw reads in pending_ and copies
 * every byte into all_. waitFor is built on readLine. wait records the exit status once in
 * status_, and stop, signal and later waits consult it, so a reaped child is never waited for or
 * signalled again.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

extern char** environ;

namespace lumora::test {

using Clock = std::chrono::steady_clock;

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int pipeFds[2];
  // Both ends are close-on-exec; the dup2 copies onto descriptors 1 and 2 do not carry that flag,
  // so the child keeps only those two descriptors. If pipe2 fails, pid_ and out_ stay -1.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);

  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
  for (const auto& extra : env) {
    const auto name = extra.substr(0, extra.find('=') + 1);
    std::erase_if(envStrings, [&](const std::string& s) { return s.starts_with(name); });
    envStrings.push_back(extra);
  }
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // args[0] is used as the path as given; no PATH search is done.
  if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  out_ = pipeFds[0];
}

ChildProcess::~ChildProcess() {
  stop();
  if (out_ >= 0) ::close(out_);
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    // The time left is recomputed on every pass, so repeated reads of partial lines all share one
    // deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // A timed-out or failed poll loops back, and the next deadline check ends the call.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(out_, buffer, sizeof buffer);
    // On end-of-file or a read error, trailing text without a newline is returned as a last line.
    // For example, "abc\ndef" then EOF yields "abc", then "def", then nothing.
    if (n <= 0) {
      ::close(out_);
      out_ = -1;
      if (!pending_.empty()) {
        std::string rest = std::move(pending_);
        pending_.clear();
        return rest;
      }
      return std::nullopt;
    }
    pending_.append(buffer, static_cast<size_t>(n));
    all_.append(buffer, static_cast<size_t>(n));
  }
}

std::optional<std::string> ChildProcess::waitFor(const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    auto line = readLine(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!line) return std::nullopt;
    // Lines read here that do not match are dropped from pending_ but stay in output().
    if (line->find(text) != std::string::npos) return line;
  }
  return std::nullopt;
}

void ChildProcess::signal(int sig) {
  // After reaping, the pid number may belong to another process, so no signal is sent once status_
  // is set.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  // A reaped pid cannot be waited for again, so the cached status is returned.
  if (status_) return status_;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A child killed by SIGTERM (15) is recorded as -15.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::stop() {
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGCONT);
  ::kill(pid_, SIGTERM);
  if (!wait(std::chrono::seconds(5))) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(5));
  }
}

std::string binaryPath(const std::string& name) {
  // /proc/self/exe resolves to the running test binary, and `name` is joined to its directory.
  return (std::filesystem::canonical("/proc/self/exe").parent_path() / name).string();
}

}  // namespace lumora::test
