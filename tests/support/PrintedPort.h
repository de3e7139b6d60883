#pragma once
#include <string>

namespace lumora::test {

// The port a server process started with "--port 0" printed on its
// "port: N" line, as text ("" when there is no such line yet).
inline std::string printedPort(const std::string& output) {
  const std::string prefix = "port: ";
  for (size_t at = output.find(prefix); at != std::string::npos; at = output.find(prefix, at + 1)) {
    if (at != 0 && output[at - 1] != '\n') continue;
    std::string digits;
    for (size_t i = at + prefix.size(); i < output.size() && output[i] >= '0' && output[i] <= '9'; ++i)
      digits += output[i];
    if (!digits.empty() && digits != "0") return digits;
  }
  return {};
}

}  // namespace lumora::test
