#pragma once
#include <filesystem>
#include <optional>

#include "app/AppMode.h"

namespace lumora {

// The role an installer preset in the application's metadata file
// (a JSON object; key "TavroMode"). Only "client" and "remote" count;
// a missing or unreadable file, another text or a non-text value give nothing.
std::optional<AppMode> presetRole(const std::filesystem::path& metadataFile);

// share/lumora/app.json beside the installed binaries (<prefix>/bin/..).
std::filesystem::path installedMetadataFile();

}  // namespace lumora
