/*
 * Resolves home, XDG base and download folders from the environment on every call, with nothing
 * cached. The download folder is chosen by probing candidates in order and keeping the first that
 * is an existing folder.
 */
#include "core/Paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace lumora {
namespace {

std::filesystem::path fromEnv(const char* name, const char* fallbackBelowHome) {
  // XDG says relative values are invalid and must be ignored.
  const char* value = std::getenv(name);
  // A relative value is ignored, so a variable set to "config" falls back to ~/.config.
  if (value && value[0] == '/') return value;
  return homeFolder() / fallbackBelowHome;
}

// XDG_DOWNLOAD_DIR="$HOME/Downloads" or an absolute path; nothing otherwise.
std::filesystem::path userDownloadDir() {
  std::ifstream in(configHome() / "user-dirs.dirs");
  std::string line;
  std::filesystem::path found;
  while (std::getline(in, line)) {
    const std::string key = "XDG_DOWNLOAD_DIR=\"";
    // Only a double-quoted assignment is parsed. The loop keeps going, so the last matching line
    // wins. A missing file leaves the result empty.
    if (!line.starts_with(key) || line.size() < key.size() + 1 || line.back() != '"') continue;
    std::string value = line.substr(key.size(), line.size() - key.size() - 1);
    // "$HOME/Music" becomes homeFolder()/"Music"; the 6 characters of "$HOME/" are stripped. Any
    // other form is ignored.
    if (value.starts_with("$HOME/"))
      found = homeFolder() / value.substr(6);
    else if (value == "$HOME")
      found = homeFolder();
    else if (value.starts_with("/"))
      found = value;
  }
  return found;
}

bool isFolder(const std::filesystem::path& path) {
  std::error_code error;
  return !path.empty() && std::filesystem::is_directory(path, error);
}

}  // namespace

std::filesystem::path downloadFolder() {
  // An empty result fails isFolder, so a missing user-dirs.dirs falls through to ~/Downloads.
  if (auto xdg = userDownloadDir(); isFolder(xdg)) return xdg;
  if (auto downloads = homeFolder() / "Downloads"; isFolder(downloads)) return downloads;
  std::error_code error;
  auto temp = std::filesystem::temp_directory_path(error);
  return error ? std::filesystem::path("/tmp") : temp;
}

std::filesystem::path homeFolder() {
  // A non-absolute HOME is skipped in favour of the password database, and /tmp is the last
  // resort.
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/tmp";
}

std::filesystem::path configHome() { return fromEnv("XDG_CONFIG_HOME", ".config"); }
std::filesystem::path dataHome() { return fromEnv("XDG_DATA_HOME", ".local/share"); }
std::filesystem::path stateHome() { return fromEnv("XDG_STATE_HOME", ".local/state"); }

}  // namespace lumora
