#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "log/TechLog.h"

namespace lumora::test {

// Points the shared technical log at a private folder for the whole test
// binary (before anything logs), so tests can read back what was logged.
inline const std::filesystem::path& testLogFile() {
  struct Folder {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("lumora-log-" + std::to_string(::getpid()));
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static Folder folder;
  static const std::filesystem::path file = [] {
    std::filesystem::create_directories(folder.path);
    ::setenv("XDG_STATE_HOME", folder.path.c_str(), 1);
    return TechLog::shared().file();
  }();
  return file;
}

// How many lines of the log contain `text`.
inline int logCount(const std::string& text) {
  std::ifstream in(testLogFile());
  std::string line;
  int count = 0;
  while (std::getline(in, line))
    if (line.find(text) != std::string::npos) ++count;
  return count;
}

}  // namespace lumora::test
