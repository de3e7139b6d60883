/*
 * Holds the fixed shortcut menu: five groups, built once. Each entry is either a wire key with
 * modifier bits or a named host action. Callers read the menu through groups(), filter it by
 * hidden name keys, count it, and send an entry through a ShortcutSink. For key entries, send
 * wraps the key press in modifier messages and then restores the local keyboard's modifiers. A
 * std::hash specialisation covers every field of an entry, so it agrees with the defaulted
 * operator==.
 */
#include "controller/ShortcutCatalog.h"

#include "prefs/L10n.h"

namespace lumora {
namespace {

// Wire modifier bits.
constexpr uint8_t kSuper = 0x01;
constexpr uint8_t kAlt = 0x02;
constexpr uint8_t kCtrl = 0x04;
constexpr uint8_t kShift = 0x08;

// Wire virtual key codes used below.
enum Key : uint16_t {
  kA = 0, kS = 1, kF = 3, kH = 4, kZ = 6, kX = 7, kC = 8, kV = 9, kQ = 12, kT = 17,
  kL = 37, kGrave = 50, kEscape = 53, kF5 = 96, kF11 = 103, kPrint = 105 /* F13, where PC keyboards have Print Screen */,
  kF10 = 109, kF4 = 118, kF1 = 122, kLeft = 123, kRight = 124, kDown = 125, kUp = 126,
};

// A key entry has no action, so send uses its key and mods.
MacShortcut keys(const char* nameKey, const char* icon, const char* combo, uint16_t key, uint8_t mods) {
  return MacShortcut{nameKey, icon, combo, key, mods, std::nullopt};
}

// An action entry leaves key and mods at zero; send ignores them once the action is present.
MacShortcut action(const char* nameKey, const char* icon, const char* combo, const char* name) {
  return MacShortcut{nameKey, icon, combo, 0, 0, std::string(name)};
}

// The desktop bindings are those of GNOME where the common desktops differ;
// KDE and Xfce share most of them.
std::vector<ShortcutGroup> buildCatalog() {
  // Group and item order here is the menu order. nameKey is what hiding and perform's lookup match
  // on, and perform takes the first match, so a repeated nameKey would hide the later entry from
  // it.
  return {
      {"sc.group.screen", "macwindow.on.rectangle", ShortcutTint::blue,
       {
           action("sc.showDesktop", "menubar.dock.rectangle", "Super+D", "showDesktop"),
           action("sc.missionControl", "square.grid.3x3", "Super", "missionControl"),
           // Cycles through the windows of the focused application.
           keys("sc.appWindows", "rectangle.stack", "Alt+`", kGrave, kAlt),
           keys("sc.spaceLeft", "chevron.left.square", "Ctrl+Alt+←", kLeft, kCtrl | kAlt),
           keys("sc.spaceRight", "chevron.right.square", "Ctrl+Alt+→", kRight, kCtrl | kAlt),
           keys("sc.minimise", "arrow.down.right.and.arrow.up.left", "Super+H", kH, kSuper),
           keys("sc.closeWindow", "xmark.square", "Alt+F4", kF4, kAlt),
           keys("sc.fullscreen", "arrow.up.left.and.arrow.down.right", "F11", kF11, 0),
       }},
      {"sc.group.find", "magnifyingglass", ShortcutTint::indigo,
       {
           // The overview (GNOME) or the launcher (KDE, Xfce), both with search.
           keys("sc.spotlight", "sparkle.magnifyingglass", "Alt+F1", kF1, kAlt),
           action("sc.launchpad", "square.grid.2x2", "Super+A", "launchpad"),
           keys("sc.find", "text.magnifyingglass", "Ctrl+F", kF, kCtrl),
           keys("sc.newTab", "plus.square.on.square", "Ctrl+T", kT, kCtrl),
       }},
      {"sc.group.edit", "square.and.pencil", ShortcutTint::teal,
       {
           keys("sc.copy", "doc.on.doc", "Ctrl+C", kC, kCtrl),
           keys("sc.paste", "doc.on.clipboard", "Ctrl+V", kV, kCtrl),
           keys("sc.cut", "scissors", "Ctrl+X", kX, kCtrl),
           keys("sc.selectAll", "checklist", "Ctrl+A", kA, kCtrl),
           keys("sc.undo", "arrow.uturn.backward", "Ctrl+Z", kZ, kCtrl),
           keys("sc.redo", "arrow.uturn.forward", "Ctrl+Shift+Z", kZ, kCtrl | kShift),
           keys("sc.save", "square.and.arrow.down", "Ctrl+S", kS, kCtrl),
       }},
      {"sc.group.window", "rectangle.split.2x1", ShortcutTint::purple,
       {
           keys("sc.tileLeft", "rectangle.lefthalf.filled", "Super+←", kLeft, kSuper),
           keys("sc.tileRight", "rectangle.righthalf.filled", "Super+→", kRight, kSuper),
           keys("sc.tileTop", "rectangle.tophalf.filled", "Super+↑", kUp, kSuper),
           keys("sc.tileBottom", "rectangle.bottomhalf.filled", "Super+↓", kDown, kSuper),
           keys("sc.tileFill", "rectangle.fill", "Alt+F10", kF10, kAlt),
           keys("sc.tileRestore", "arrow.uturn.backward.square", "Alt+F5", kF5, kAlt),
       }},
      {"sc.group.system", "gearshape.2", ShortcutTint::orange,
       {
           // The desktop's screenshot tool, which starts on selecting an area.
           keys("sc.screenshot", "camera.viewfinder", "Print", kPrint, 0),
           // Turns the pointer into a window killer (KDE, Xfce).
           keys("sc.forceQuit", "exclamationmark.octagon", "Ctrl+Alt+Esc", kEscape, kCtrl | kAlt),
           keys("sc.lock", "lock", "Super+L", kL, kSuper),
           keys("sc.quitApp", "power", "Ctrl+Q", kQ, kCtrl),
       }},
  };
}

}  // namespace

namespace ShortcutCatalog {

const std::vector<ShortcutGroup>& groups() {
  // A function-local static is built on the first call, and C++ makes that initialisation
  // thread-safe. Every caller then gets the same vector.
  static const std::vector<ShortcutGroup> catalog = buildCatalog();
  return catalog;
}

size_t totalCount() {
  size_t count = 0;
  for (const auto& group : groups()) count += group.items.size();
  return count;
}

// Works on copies, keeping group and item order. An entry is dropped when its nameKey is in
// hidden, and a group left with no items is dropped entirely.
std::vector<ShortcutGroup> visibleGroups(const ShortcutSettings::Hidden& hidden) {
  std::vector<ShortcutGroup> visible;
  for (const auto& group : groups()) {
    ShortcutGroup kept{group.titleKey, group.icon, group.tint, {}};
    for (const auto& item : group.items)
      if (!hidden.contains(item.nameKey)) kept.items.push_back(item);
    if (!kept.items.empty()) visible.push_back(std::move(kept));
  }
  return visible;
}

std::vector<ShortcutGroup> visibleGroups(const ShortcutSettings& settings) {
  return visibleGroups(settings.disabled());
}

size_t enabledCount(const ShortcutSettings::Hidden& hidden) {
  size_t count = 0;
  // Counts through the filtered copy, so hidden name keys that match no entry do not lower the
  // count.
  for (const auto& group : visibleGroups(hidden)) count += group.items.size();
  return count;
}

// An action is one message, and its key fields are never sent. A key entry with mods 0 sends only
// the press and release. Ctrl+Shift+Z, for example, sends modifiers 0x0C, then key 6 down, then
// key 6 up, then whatever currentModifiers() reports (usually 0).
void send(const MacShortcut& shortcut, ShortcutSink& sink) {
  if (shortcut.action) {
    sink.sendAction(*shortcut.action);
    return;
  }
  if (shortcut.mods != 0) sink.sendModifiers(shortcut.mods);
  sink.sendKey(shortcut.key, true);
  sink.sendKey(shortcut.key, false);
  // Hand the host back the modifiers the local keyboard really holds.
  if (shortcut.mods != 0) sink.sendModifiers(sink.currentModifiers());
}

// The name is looked up in the current language through its nameKey; the prefix is fixed.
std::string sentNotice(const MacShortcut& shortcut, const L10n& l10n) {
  return "đã gửi: " + l10n.text(shortcut.nameKey);
}

}  // namespace ShortcutCatalog
}  // namespace lumora

// Seeds the hash with nameKey and mixes in every other field that operator== compares. Equal
// entries therefore hash equally.
size_t std::hash<lumora::MacShortcut>::operator()(const lumora::MacShortcut& s) const noexcept {
  size_t h = std::hash<std::string>()(s.nameKey);
  auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<std::string>()(s.icon));
  mix(std::hash<std::string>()(s.combo));
  // key and mods are packed into one value so that both count: key 6 with mods 0x0C becomes
  // 0x060C.
  mix(std::hash<uint32_t>()((uint32_t{s.key} << 8) | s.mods));
  // A missing action mixes in 0, which is kept apart from a present action string.
  mix(s.action ? std::hash<std::string>()(*s.action) : 0);
  return h;
}
