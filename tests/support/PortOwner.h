#pragma once
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace lumora::test {

// The process listening on TCP `port` (IPv4 or IPv6), found through /proc:
// the listening socket's inode, then the process holding it. For servers
// that put themselves in the background, so the test can stop them by PID.
inline std::optional<pid_t> pidListeningOn(uint16_t port) {
  std::string inode;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (inode.empty() && std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> node;
      const auto colon = local.rfind(':');
      if (state == "0A" && colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port)
        inode = node;
    }
  }
  if (inode.empty()) return std::nullopt;
  const auto wanted = "socket:[" + inode + "]";
  std::error_code ec;
  for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = process.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", ec))
      if (std::filesystem::read_symlink(fd.path(), ec).string() == wanted) return pid_t(std::stol(name));
  }
  return std::nullopt;
}

}  // namespace lumora::test
