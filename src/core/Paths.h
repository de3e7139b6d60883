#pragma once
#include <filesystem>

namespace lumora {

// XDG base folders, resolved from the environment at each call so that tests
// (and a changed HOME) see their own folders.
std::filesystem::path homeFolder();
std::filesystem::path configHome();  // $XDG_CONFIG_HOME or ~/.config
std::filesystem::path dataHome();    // $XDG_DATA_HOME or ~/.local/share
std::filesystem::path stateHome();   // $XDG_STATE_HOME or ~/.local/state

}  // namespace lumora
