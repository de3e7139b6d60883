#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lumora {

// Finds an application icon's file in the freedesktop icon themes: the named
// theme and those it inherits, then "hicolor", then the pixmaps folder. A size
// that matches wins, then the nearest; at the same match a PNG beats an SVG.
// Theme indexes and folder listings are read once and kept. Thread-safe.
class IconTheme {
 public:
  // `theme` empty: the desktop's configured theme, if any. `baseDirs` empty:
  // ~/.icons, then each XDG data dir's "icons".
  explicit IconTheme(std::string theme = {}, std::vector<std::string> baseDirs = {});
  ~IconTheme();
  // An absolute file is taken as it is, when it exists.
  std::optional<std::string> find(const std::string& name, int size);

 private:
  struct Theme;
  const Theme* theme(const std::string& name);

  std::mutex mutex_;
  std::string themeName_;
  std::vector<std::string> baseDirs_;
  std::vector<std::string> pixmapDirs_;
  std::map<std::string, std::unique_ptr<Theme>> themes_;
  std::vector<std::string> chain_;  // themes in look-up order, once resolved
};

}  // namespace lumora
