/*
 * Maps each role to and from its stored case name; the store reads the role from the defaults once
 * at construction and writes them on every setMode before publishing it.
 */
#include "app/AppMode.h"

#include "core/UserDefaults.h"

namespace lumora {

std::string_view rawValue(AppMode mode) {
  switch (mode) {
    case AppMode::client: return "client";
    case AppMode::remote: return "remote";
    case AppMode::unset: break;
  }
  return "unset";
}

std::optional<AppMode> appModeFromRaw(std::string_view raw) {
  if (raw == "unset") return AppMode::unset;
  if (raw == "client") return AppMode::client;
  if (raw == "remote") return AppMode::remote;
  return std::nullopt;
}

AppModeStore::AppModeStore(UserDefaults& defaults) : defaults_(defaults) {
  // An absent key keeps the initial unset; an unrecognised stored text also becomes unset.
  if (auto stored = defaults_.string(kKey))
    mode_.set(appModeFromRaw(*stored).value_or(AppMode::unset));
}

void AppModeStore::setMode(AppMode mode) {
  defaults_.setString(kKey, rawValue(mode));
  mode_.set(mode);
}

}  // namespace lumora
