/*
 * Keeps the switched-off shortcut IDs in a published set and mirrors each change to the defaults
 * as a string list. The constructor loads any stored list once.
 */
#include "prefs/ShortcutSettings.h"

#include <vector>

namespace lumora {

ShortcutSettings::ShortcutSettings(UserDefaults& defaults) : defaults_(defaults) {
  if (auto stored = defaults_.stringList(kDisabledKey)) disabled_.set(Hidden(stored->begin(), stored->end()));
}

bool ShortcutSettings::isEnabled(std::string_view id) const { return !disabled_.get().contains(id); }

void ShortcutSettings::setEnabled(bool on, std::string_view id) {
  Hidden hidden = disabled_.get();
  // erase and emplace report whether the set really changed, so setting a shortcut to its current
  // state writes nothing.
  const bool changed = on ? hidden.erase(std::string(id)) > 0 : hidden.emplace(id).second;
  if (changed) store(std::move(hidden));
}

void ShortcutSettings::enableAll() { store({}); }

// The defaults are written before the published set is replaced.
void ShortcutSettings::store(Hidden hidden) {
  defaults_.setStringList(kDisabledKey, std::vector<std::string>(hidden.begin(), hidden.end()));
  disabled_.set(std::move(hidden));
}

}  // namespace lumora
