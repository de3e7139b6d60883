#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "controller/ShortcutSink.h"
#include "prefs/ShortcutSettings.h"

namespace lumora {

class L10n;

// One entry of the shortcut menu. `key` is a wire virtual key code and `mods`
// the wire modifier bits (0x01 Super, 0x02 Alt, 0x04 Control, 0x08 Shift),
// chosen so that the host's desktop does what the name says; `combo` is the
// combination as a Linux user knows it. With an `action` the keys are unused.
struct MacShortcut {
  std::string nameKey;  // string-table key; also the identity for hiding
  std::string icon;
  std::string combo;
  uint16_t key = 0;
  uint8_t mods = 0;
  std::optional<std::string> action;

  bool operator==(const MacShortcut&) const = default;
};

enum class ShortcutTint { blue, indigo, teal, purple, orange };

struct ShortcutGroup {
  std::string titleKey;
  std::string icon;
  ShortcutTint tint = ShortcutTint::blue;
  std::vector<MacShortcut> items;

  bool operator==(const ShortcutGroup&) const = default;
};

namespace ShortcutCatalog {

// The five groups, in menu order.
const std::vector<ShortcutGroup>& groups();
size_t totalCount();

// The catalog without the hidden entries; a group left empty is dropped.
std::vector<ShortcutGroup> visibleGroups(const ShortcutSettings::Hidden& hidden);
std::vector<ShortcutGroup> visibleGroups(const ShortcutSettings& settings);
size_t enabledCount(const ShortcutSettings::Hidden& hidden);

// An action as one `action` message; keys with their modifiers pressed around
// them, after which the host's modifiers return to the local keyboard's.
void send(const MacShortcut& shortcut, ShortcutSink& sink);

// "đã gửi: " + the entry's name in the current language.
std::string sentNotice(const MacShortcut& shortcut, const L10n& l10n);

}  // namespace ShortcutCatalog
}  // namespace lumora

template <>
struct std::hash<lumora::MacShortcut> {
  size_t operator()(const lumora::MacShortcut& s) const noexcept;
};
