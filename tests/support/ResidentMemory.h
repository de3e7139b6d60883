#pragma once
#include <sys/types.h>

#include <fstream>
#include <string>

namespace lumora::test {

// Resident memory of a process in kB, from /proc; -1 when it cannot be read.
inline long residentKilobytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// What a process may hold besides its own bounds: under AddressSanitizer freed
// blocks wait in its quarantine (256 MiB of them by default, plus their
// redzones) before they are reused.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr long kSanitizerHoardKilobytes = 2 * 256 * 1024;
#else
inline constexpr long kSanitizerHoardKilobytes = 0;
#endif

}  // namespace lumora::test
