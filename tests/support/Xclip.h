#pragma once
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/ChildProcess.h"

namespace lumora::test {

// Another program copying to a display's CLIPBOARD through xclip: it serves
// `bytes` as `type` until another client takes the clipboard, or, with
// `loops`, until it has answered that many requests and exits.
inline std::unique_ptr<ChildProcess> xclipCopy(const std::string& display, const std::filesystem::path& scratch,
                                               const std::string& bytes, const std::string& type = "UTF8_STRING",
                                               int loops = 0) {
  std::ofstream(scratch, std::ios::binary) << bytes;
  return std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/xclip", "-selection", "clipboard", "-t", type, "-quiet", "-loops",
                               std::to_string(loops), "-i", scratch.string()},
      std::vector<std::string>{"DISPLAY=" + display});
}

// What another program reads from the display's CLIPBOARD as `type`.
inline std::string xclipPaste(const std::string& display, const std::string& type = "UTF8_STRING") {
  // Bounded: a reader stays stuck when an owner stops answering half-way.
  const auto command =
      "DISPLAY=" + display + " timeout 10 /usr/bin/xclip -selection clipboard -o -t " + type + " 2>/dev/null";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

}  // namespace lumora::test
