#pragma once
#include <filesystem>

namespace lumora {

// XDG base folders, resolved from the environment at each call so that tests
// (and a changed HOME) see their own folders.
std::filesystem::path homeFolder();
std::filesystem::path configHome();  // $XDG_CONFIG_HOME or ~/.config
std::filesystem::path dataHome();    // $XDG_DATA_HOME or ~/.local/share
std::filesystem::path stateHome();   // $XDG_STATE_HOME or ~/.local/state
// Where received files go: XDG_DOWNLOAD_DIR of user-dirs.dirs when that
// folder exists, else ~/Downloads when it exists, else the temporary folder.
std::filesystem::path downloadFolder();

}  // namespace lumora
