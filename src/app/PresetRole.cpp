/*
 * Reads the installer's JSON metadata file, capped at 1 MiB, and takes the role from its
 * "TavroMode" string. The file is found relative to the running executable through /proc/self/exe.
 */
#include "app/PresetRole.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/AtomicFile.h"

namespace lumora {

std::optional<AppMode> presetRole(const std::filesystem::path& metadataFile) {
  auto text = readWholeFile(metadataFile, 1024 * 1024);
  if (!text) return std::nullopt;
  // Parsing runs without exceptions, so malformed text yields a discarded value, which then fails
  // is_object.
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  auto it = json.find("TavroMode");
  if (it == json.end() || !it->is_string()) return std::nullopt;
  auto mode = appModeFromRaw(it->get_ref<const std::string&>());
  if (!mode || *mode == AppMode::unset) return std::nullopt;
  return mode;
}

std::filesystem::path installedMetadataFile() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  // Two levels up from the executable, e.g. /usr/bin/x gives /usr/share/lumora/app.json.
  return exe.parent_path().parent_path() / "share" / "lumora" / "app.json";
}

}  // namespace lumora
