/*
 * Manages a desktop autostart entry at a fixed path. The entry is on when the file exists and does
 * not switch itself off. Turning it on writes a fresh entry that runs the stored executable;
 * turning it off deletes the file.
 */
#include "platform/xdg/XdgAutostart.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/AtomicFile.h"

namespace lumora {

XdgAutostart::XdgAutostart(std::filesystem::path entry, std::string executable)
    : entry_(std::move(entry)), executable_(std::move(executable)) {}

std::filesystem::path XdgAutostart::standardEntry() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // A set, non-empty XDG_CONFIG_HOME is used; otherwise HOME/.config, or /tmp/.config when HOME is
  // unset.
  std::filesystem::path base = config && *config ? config : std::filesystem::path(home ? home : "/tmp") / ".config";
  return base / "autostart" / "lumora.desktop";
}

std::string XdgAutostart::currentExecutable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  // Falls back to the bare name when /proc/self/exe cannot be read.
  return error ? std::string("lumora") : path.string();
}

bool XdgAutostart::isEnabled() const {
  std::ifstream in(entry_);
  if (!in) return false;
  std::string line;
  // A desktop that switched the entry off marks it hidden or disabled.
  while (std::getline(in, line))
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  return true;
}

std::optional<std::string> XdgAutostart::setEnabled(bool enabled) {
  std::error_code error;
  if (!enabled) {
    // Removing an entry that does not exist sets no error, so turning off twice succeeds.
    std::filesystem::remove(entry_, error);
    if (error) return error.message();
    return std::nullopt;
  }
  std::filesystem::create_directories(entry_.parent_path(), error);
  if (error) return error.message();
  std::ostringstream text;
  // Exec quoting: a path with spaces or quotes goes in double quotes, escaped.
  std::string quoted = "\"";
  for (char c : executable_) {
    // Example: /opt/my "app" becomes "/opt/my \"app\"".
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  text << "[Desktop Entry]\nType=Application\nName=Lumora\nExec=" << quoted
       << "\nX-GNOME-Autostart-enabled=true\nNoDisplay=false\n";
  // Written atomically with mode 0644, so a reader never sees a half-written entry.
  if (!writeFileAtomically(entry_, text.str(), 0644)) return "không ghi được " + entry_.string();
  return std::nullopt;
}

}  // namespace lumora
