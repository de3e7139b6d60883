/*
 * Resolves an icon name and pixel size to a file, following the freedesktop icon theme layout. The
 * theme chain is built once for each IconTheme: breadth-first from the configured theme through
 * its Inherits, with hicolor appended. Each theme's index.theme and folder listings are read once
 * into a Theme kept in themes_. find walks that chain; within a theme it picks the folder closest
 * in size and then prefers png over svg over xpm, and it falls back to the pixmap folders. A mutex
 * guards find's caches.
 */
#include "platform/linux/IconTheme.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace lumora {

namespace fs = std::filesystem;

namespace {

// Unset and empty variables both come back as an empty string.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Empty fields are dropped and fields are not trimmed, so "a::b" split by ':' gives {a, b}.
std::vector<std::string> split(const std::string& text, char by) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, by))
    if (!part.empty()) parts.push_back(part);
  return parts;
}

std::string trim(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  return text.substr(start);
}

// Groups of an ini-style file: group name → key → value.
using Ini = std::map<std::string, std::map<std::string, std::string>>;

Ini readIni(const fs::path& file) {
  Ini ini;
  std::ifstream in(file);
  std::string line, group;
  while (std::getline(in, line)) {
    line = trim(line);
    // Lines starting with # or ; are comments. A key that comes before any group header lands in
    // the group named "".
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      group = line.substr(1, line.size() - 2);
      continue;
    }
    const auto eq = line.find('=');
    // Splits on the first '=' so values may contain '='; a repeated key keeps its last value.
    if (eq != std::string::npos) ini[group][trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  return ini;
}

int number(const std::map<std::string, std::string>& keys, const char* key, int fallback) {
  auto it = keys.find(key);
  if (it == keys.end()) return fallback;
  char* end = nullptr;
  const long value = std::strtol(it->second.c_str(), &end, 10);
  // Only a leading decimal number from 1 to 9999 counts, and trailing text is ignored: "48px"
  // gives 48, while "0", "-1" or "x" give the fallback.
  return end != it->second.c_str() && value > 0 && value < 10000 ? int(value) : fallback;
}

std::vector<std::string> dataDirs() {
  std::vector<std::string> dirs;
  const auto home = env("HOME");
  auto dataHome = env("XDG_DATA_HOME");
  if (dataHome.empty() && !home.empty()) dataHome = home + "/.local/share";
  // The user's data folder comes first (XDG_DATA_HOME, else ~/.local/share), then XDG_DATA_DIRS or
  // its default list.
  if (!dataHome.empty()) dirs.push_back(dataHome);
  auto system = env("XDG_DATA_DIRS");
  if (system.empty()) system = "/usr/local/share:/usr/share";
  for (auto& dir : split(system, ':')) dirs.push_back(dir);
  return dirs;
}

// The theme the desktop is set to, from the GTK settings a desktop writes.
std::string configuredTheme() {
  auto config = env("XDG_CONFIG_HOME");
  if (config.empty() && !env("HOME").empty()) config = env("HOME") + "/.config";
  // gtk-4.0 is read before gtk-3.0, and the first non-empty icon theme name wins; a missing file
  // reads as empty.
  for (const char* version : {"gtk-4.0", "gtk-3.0"}) {
    auto ini = readIni(fs::path(config) / version / "settings.ini");
    auto& settings = ini["Settings"];
    if (auto it = settings.find("gtk-icon-theme-name"); it != settings.end() && !it->second.empty()) return it->second;
  }
  return {};
}

// The index order is the preference order: on equal size distance, png beats svg and svg beats
// xpm.
const char* const kExtensions[] = {".png", ".svg", ".xpm"};

}  // namespace

struct IconTheme::Theme {
  struct Dir {
    int size = 48, minSize = 48, maxSize = 48, threshold = 2;
    std::string type = "Threshold";
    std::vector<fs::path> roots;   // this subdirectory under each base dir that has it
    std::set<std::string> files;   // file names found there, read once
    // Fixed matches only its exact size and Scalable the range MinSize to MaxSize. Any other type,
    // Threshold by default, matches Size ± Threshold, so Size 48 with Threshold 2 matches 46 to
    // 50.
    bool matches(int wanted) const {
      if (type == "Fixed") return size == wanted;
      if (type == "Scalable") return minSize <= wanted && wanted <= maxSize;
      return size - threshold <= wanted && wanted <= size + threshold;
    }
    // How far the wanted size lies outside the folder's range, 0 inside it. For Threshold 48 ± 2,
    // wanting 32 gives 46 − 32 = 14.
    int distance(int wanted) const {
      if (type == "Fixed") return std::abs(size - wanted);
      if (type == "Scalable") return wanted < minSize ? minSize - wanted : wanted > maxSize ? wanted - maxSize : 0;
      if (wanted < size - threshold) return size - threshold - wanted;
      if (wanted > size + threshold) return wanted - size - threshold;
      return 0;
    }
  };
  std::vector<Dir> dirs;
  std::vector<std::string> inherits;
  // False when no base dir held an index.theme; the failed lookup stays cached with this flag.
  bool found = false;
};

IconTheme::IconTheme(std::string theme, std::vector<std::string> baseDirs)
    : themeName_(std::move(theme)), baseDirs_(std::move(baseDirs)) {
  const auto data = dataDirs();
  // Without explicit base dirs, ~/.icons comes first, then icons under each data dir in dataDirs
  // order.
  if (baseDirs_.empty()) {
    if (!env("HOME").empty()) baseDirs_.push_back(env("HOME") + "/.icons");
    for (const auto& dir : data) baseDirs_.push_back(dir + "/icons");
  }
  for (const auto& dir : data) pixmapDirs_.push_back(dir + "/pixmaps");
  pixmapDirs_.push_back("/usr/share/pixmaps");
}

IconTheme::~IconTheme() = default;

const IconTheme::Theme* IconTheme::theme(const std::string& name) {
  auto& slot = themes_[name];
  // Each name is read at most once; a name without an index is remembered as not found.
  if (slot) return slot->found ? slot.get() : nullptr;
  slot = std::make_unique<Theme>();
  // The first index found describes the theme; its folders may be spread over every base dir.
  Ini index;
  for (const auto& base : baseDirs_) {
    std::error_code error;
    if (fs::is_regular_file(fs::path(base) / name / "index.theme", error)) {
      index = readIni(fs::path(base) / name / "index.theme");
      slot->found = true;
      break;
    }
  }
  if (!slot->found) return nullptr;
  auto& main = index["Icon Theme"];
  slot->inherits = split(main["Inherits"], ',');
  for (const auto& sub : split(main["Directories"], ',')) {
    const auto& keys = index[sub];
    Theme::Dir dir;
    dir.size = number(keys, "Size", 48);
    dir.minSize = number(keys, "MinSize", dir.size);
    dir.maxSize = number(keys, "MaxSize", dir.size);
    dir.threshold = number(keys, "Threshold", 2);
    if (auto it = keys.find("Type"); it != keys.end()) dir.type = it->second;
    // Every base dir that holds this subfolder adds its files, so one theme can be spread across
    // the user's folders and the system's.
    for (const auto& base : baseDirs_) {
      const auto root = fs::path(base) / name / sub;
      std::error_code error;
      fs::directory_iterator it(root, error), end;
      if (error) continue;
      dir.roots.push_back(root);
      for (; it != end; it.increment(error)) {
        if (error) break;
        dir.files.insert(it->path().filename().string());
      }
    }
    // Folders with no files are dropped, so they never take part in the size search.
    if (!dir.files.empty()) slot->dirs.push_back(std::move(dir));
  }
  return slot.get();
}

std::optional<std::string> IconTheme::find(const std::string& name, int size) {
  if (name.empty()) return std::nullopt;
  std::error_code error;
  // An absolute path is returned as is when it names a regular file, whatever the size.
  if (name.front() == '/') {
    if (fs::is_regular_file(name, error)) return name;
    return std::nullopt;
  }
  // A relative name containing '/' finds nothing.
  if (name.find('/') != std::string::npos) return std::nullopt;
  std::lock_guard lock(mutex_);
  // The chain is built on the first find; an empty theme name reads the GTK settings at that
  // point.
  if (chain_.empty()) {
    // Breadth-first through the inherited themes; hicolor always last.
    std::vector<std::string> queue{themeName_.empty() ? configuredTheme() : themeName_};
    // At most 32 queue entries are visited, which bounds inheritance loops, and names already in
    // the chain are skipped. If A inherits B and hicolor, and B inherits hicolor, the chain is A,
    // B, hicolor.
    for (size_t i = 0; i < queue.size() && i < 32; ++i) {
      const auto& current = queue[i];
      // hicolor is skipped here so that it appears only once, at the end.
      if (current.empty() || current == "hicolor" ||
          std::find(chain_.begin(), chain_.end(), current) != chain_.end())
        continue;
      chain_.push_back(current);
      if (const auto* t = theme(current))
        for (const auto& parent : t->inherits) queue.push_back(parent);
    }
    chain_.push_back("hicolor");
  }
  for (const auto& themeName : chain_) {
    const auto* t = theme(themeName);
    // A theme without an index stays in the chain but contributes nothing.
    if (!t) continue;
    std::optional<std::string> best;
    int bestDistance = INT_MAX, bestRank = INT_MAX;
    for (const auto& dir : t->dirs) {
      const int distance = dir.matches(size) ? 0 : dir.distance(size);
      for (int rank = 0; rank < 3; ++rank) {
        if (!dir.files.contains(name + kExtensions[rank])) continue;
        // A smaller distance wins; on equal distance the earlier extension wins.
        if (distance < bestDistance || (distance == bestDistance && rank < bestRank)) {
          // Roots are tried in base dir order, so the user's copy wins over the system's; a listed
          // file that is no longer a regular file is passed over.
          for (const auto& root : dir.roots)
            if (fs::is_regular_file(root / (name + kExtensions[rank]), error)) {
              best = (root / (name + kExtensions[rank])).string();
              bestDistance = distance;
              bestRank = rank;
              break;
            }
        }
      }
    }
    // The first theme in the chain that has the icon at any size wins, even if a later theme has a
    // closer size.
    if (best) return best;
  }
  // Pixmap folders have no sizes: the first folder holding any of the extensions wins, checking
  // png before svg before xpm.
  for (const auto& dir : pixmapDirs_)
    for (const char* extension : kExtensions)
      if (fs::is_regular_file(fs::path(dir) / (name + extension), error)) return (fs::path(dir) / (name + extension)).string();
  return std::nullopt;
}

}  // namespace lumora
