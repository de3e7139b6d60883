/*
 * Spawns a child with stdin from /dev/null and stdout and stderr on two pipes. One poll loop
 * drains both pipes until each reaches end of file or the time limit passes. The parent then reaps
 * the child and turns its wait status into exitCode. haveProgram searches PATH by hand.
 */
#include "platform/linux/Subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

extern char** environ;

namespace lumora {

namespace {

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

std::string ProcessResult::failureText() const {
  // Error output wins over standard output. For example, err "  \n" with out "busy\n" gives
  // "busy", and both empty with exitCode 2 gives "exit 2".
  if (auto e = trimmed(err); !e.empty()) return e;
  if (auto o = trimmed(out); !o.empty()) return o;
  return exitCode == -1 ? "cannot start" : "exit " + std::to_string(exitCode);
}

ProcessResult runProcess(const std::vector<std::string>& argv, std::optional<std::chrono::milliseconds> limit) {
  ProcessResult result;
  if (argv.empty()) return result;
  int outPipe[2], errPipe[2];
  // The pipes are close-on-exec, so the child keeps only the ends dup2 places on 1 and 2.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return result;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // With the parent's write ends closed, a read returns 0 only once the child's side is closed
  // too. A failed spawn leaves exitCode at -1.
  if (spawned != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    result.err = std::string(argv[0]) + ": cannot start";
    return result;
  }

  const auto deadline = limit ? std::optional(std::chrono::steady_clock::now() + *limit) : std::nullopt;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  bool killed = false;
  while (open > 0) {
    int wait = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      // At the deadline the child is killed and reading stops. It then reports exitCode -9 and, if
      // there was no error output, "timed out".
      if (left.count() <= 0) {
        ::kill(pid, SIGKILL);
        killed = true;
        break;
      }
      wait = int(left.count());
    }
    if (::poll(fds, 2, wait) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      // The cap is checked before appending, so a sink can pass 65536 by up to one buffer. For
      // example, at 65000 bytes a 4096-byte read leaves 69096.
      if (n > 0) {
        // Bounded: a chatty child cannot fill our memory.
        if (sinks[i]->size() < 65536) sinks[i]->append(buffer, size_t(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // End of file or a read error closes that pipe; once both are closed the loop ends.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  // Reaping waits with no limit and retries when a signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status))
    result.exitCode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.exitCode = -WTERMSIG(status);
  if (killed && result.err.empty()) result.err = std::string(argv[0]) + ": timed out";
  return result;
}

bool haveProgram(const std::string& name) {
  // A name with a slash is checked as a path. Otherwise each non-empty PATH entry is tried, using
  // /usr/bin:/bin when PATH is unset.
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && ::access((std::filesystem::path(dir) / name).c_str(), X_OK) == 0) return true;
  return false;
}

}  // namespace lumora
