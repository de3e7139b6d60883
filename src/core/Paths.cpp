#include "core/Paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace lumora {
namespace {

std::filesystem::path fromEnv(const char* name, const char* fallbackBelowHome) {
  // XDG says relative values are invalid and must be ignored.
  const char* value = std::getenv(name);
  if (value && value[0] == '/') return value;
  return homeFolder() / fallbackBelowHome;
}

}  // namespace

std::filesystem::path homeFolder() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/tmp";
}

std::filesystem::path configHome() { return fromEnv("XDG_CONFIG_HOME", ".config"); }
std::filesystem::path dataHome() { return fromEnv("XDG_DATA_HOME", ".local/share"); }
std::filesystem::path stateHome() { return fromEnv("XDG_STATE_HOME", ".local/state"); }

}  // namespace lumora
