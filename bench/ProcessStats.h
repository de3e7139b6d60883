#pragma once
#include <sys/types.h>

#include <fstream>
#include <string>

// Resident memory of a process in KiB (-1 when unreadable).
inline long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}
