/*
 * Tests ShortcutCatalog: the fixed menu of groups and entries, a string for each label in both
 * languages, combo text that matches the key and modifier bits sent, which entries
 * ShortcutSettings hides, and the order of calls send makes on a ShortcutSink. RecordingSink turns
 * each sink call into a string, so a whole sequence can be compared at once. The entry helper
 * looks an item up by its name key across all groups.
 */
#include "controller/ShortcutCatalog.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <unordered_set>

#include "prefs/L10n.h"
#include "support/TempFolder.h"

namespace lumora {
namespace {

// What a stream client would put on the wire, in order.
struct RecordingSink : ShortcutSink {
  // Each sink call becomes one string, so a test can compare the whole sequence in one EXPECT_EQ.
  std::vector<std::string> sent;
  // What currentModifiers reports as held on the local keyboard; send restores this after a keyed
  // shortcut.
  uint8_t localModifiers = 0;
  void sendModifiers(uint8_t mods) override { sent.push_back("modifiers " + std::to_string(mods)); }
  void sendKey(uint16_t key, bool down) override {
    sent.push_back("keyEvent " + std::to_string(key) + (down ? " down" : " up"));
  }
  void sendAction(std::string_view name) override { sent.push_back("action " + std::string(name)); }
  uint8_t currentModifiers() const override { return localModifiers; }
};

// Linear search over every group; an unknown key throws, so a misspelt name fails the test with an
// exception rather than a bad reference.
const MacShortcut& entry(std::string_view nameKey) {
  for (const auto& group : ShortcutCatalog::groups())
    for (const auto& item : group.items)
      if (item.nameKey == nameKey) return item;
  throw std::runtime_error("no entry " + std::string(nameKey));
}

TEST(ShortcutCatalog, GroupsAndEntriesInMenuOrder) {
  std::vector<std::string> layout;
  for (const auto& group : ShortcutCatalog::groups()) {
    std::string line = group.titleKey + ":";
    for (const auto& item : group.items) line += " " + item.nameKey;
    layout.push_back(line);
  }
  EXPECT_EQ(layout, (std::vector<std::string>{
                        "sc.group.screen: sc.showDesktop sc.missionControl sc.appWindows sc.spaceLeft "
                        "sc.spaceRight sc.minimise sc.closeWindow sc.fullscreen",
                        "sc.group.find: sc.spotlight sc.launchpad sc.find sc.newTab",
                        "sc.group.edit: sc.copy sc.paste sc.cut sc.selectAll sc.undo sc.redo sc.save",
                        "sc.group.window: sc.tileLeft sc.tileRight sc.tileTop sc.tileBottom sc.tileFill "
                        "sc.tileRestore",
                        "sc.group.system: sc.screenshot sc.forceQuit sc.lock sc.quitApp",
                    }));
  // 8 + 4 + 7 + 6 + 4 entries across the five groups gives 29.
  EXPECT_EQ(ShortcutCatalog::totalCount(), 29u);
  const auto& groups = ShortcutCatalog::groups();
  EXPECT_EQ(groups[0].icon, "macwindow.on.rectangle");
  // Index 4 is the system group, the last in menu order.
  EXPECT_EQ(groups[4].tint, ShortcutTint::orange);
  EXPECT_EQ(entry("sc.lock").icon, "lock");
}

TEST(ShortcutCatalog, EveryLabelIsInBothStringTables) {
  // Inserting each whole item catches two entries that compare equal, since insert's second is
  // false for a duplicate.
  std::unordered_set<MacShortcut> unique;
  for (const auto& group : ShortcutCatalog::groups()) {
    EXPECT_TRUE(L10n::vietnamese().contains(group.titleKey)) << group.titleKey;
    EXPECT_TRUE(L10n::english().contains(group.titleKey)) << group.titleKey;
    for (const auto& item : group.items) {
      EXPECT_TRUE(L10n::vietnamese().contains(item.nameKey)) << item.nameKey;
      EXPECT_TRUE(L10n::english().contains(item.nameKey)) << item.nameKey;
      EXPECT_TRUE(unique.insert(item).second) << item.nameKey;
    }
  }
}

// The combo shown must be the keys actually sent: every modifier named in it
// and no other, and the key it names.
TEST(ShortcutCatalog, ShownCombosMatchTheKeysSent) {
  // Bits that the combo text's modifier names stand for; the key table maps each key name to the
  // code the entry must carry.
  const std::map<std::string, uint8_t> modifierBits = {{"Super", 0x01}, {"Alt", 0x02}, {"Ctrl", 0x04}, {"Shift", 0x08}};
  const std::map<std::string, uint16_t> keyCodes = {
      {"A", 0},    {"S", 1},     {"F", 3},     {"H", 4},     {"Z", 6},      {"X", 7},    {"C", 8},
      {"V", 9},    {"Q", 12},    {"T", 17},    {"L", 37},    {"`", 50},     {"Esc", 53}, {"F5", 96},
      {"F11", 103}, {"Print", 105}, {"F10", 109}, {"F4", 118}, {"F1", 122},  {"←", 123},  {"→", 124},
      {"↓", 125},  {"↑", 126},
  };
  for (const auto& group : ShortcutCatalog::groups()) {
    for (const auto& item : group.items) {
      SCOPED_TRACE(item.nameKey + " " + item.combo);
      // Action entries send a named action instead of keys, so they must carry no key and no
      // modifier bits.
      if (item.action) {
        EXPECT_EQ(item.key, 0);
        EXPECT_EQ(item.mods, 0);
        continue;
      }
      std::vector<std::string> parts;
      std::stringstream in(item.combo);
      // Splits on '+': all parts but the last are modifiers and the last is the key, so
      // Ctrl+Shift+Z gives 0x04 | 0x08 = 0x0C with Z as key 6.
      for (std::string part; std::getline(in, part, '+');) parts.push_back(part);
      ASSERT_FALSE(parts.empty());
      uint8_t mods = 0;
      for (size_t i = 0; i + 1 < parts.size(); ++i) {
        ASSERT_TRUE(modifierBits.contains(parts[i])) << parts[i];
        mods |= modifierBits.at(parts[i]);
      }
      EXPECT_EQ(mods, item.mods);
      ASSERT_TRUE(keyCodes.contains(parts.back())) << parts.back();
      EXPECT_EQ(keyCodes.at(parts.back()), item.key);
    }
  }
}

TEST(ShortcutCatalog, EntriesDoWhatTheirNamesSayOnALinuxDesktop) {
  struct Expect {
    const char* nameKey;
    uint16_t key;
    uint8_t mods;
    const char* combo;
  };
  const Expect keyed[] = {
      {"sc.copy", 8, 0x04, "Ctrl+C"},        {"sc.paste", 9, 0x04, "Ctrl+V"},
      {"sc.cut", 7, 0x04, "Ctrl+X"},         {"sc.selectAll", 0, 0x04, "Ctrl+A"},
      {"sc.undo", 6, 0x04, "Ctrl+Z"},        {"sc.redo", 6, 0x0C, "Ctrl+Shift+Z"},
      {"sc.save", 1, 0x04, "Ctrl+S"},        {"sc.find", 3, 0x04, "Ctrl+F"},
      {"sc.newTab", 17, 0x04, "Ctrl+T"},     {"sc.quitApp", 12, 0x04, "Ctrl+Q"},
      {"sc.lock", 37, 0x01, "Super+L"},      {"sc.closeWindow", 118, 0x02, "Alt+F4"},
      {"sc.tileLeft", 123, 0x01, "Super+←"}, {"sc.spaceLeft", 123, 0x06, "Ctrl+Alt+←"},
  };
  for (const auto& e : keyed) {
    const auto& item = entry(e.nameKey);
    EXPECT_EQ(item.key, e.key) << e.nameKey;
    EXPECT_EQ(item.mods, e.mods) << e.nameKey;
    EXPECT_EQ(item.combo, e.combo) << e.nameKey;
    EXPECT_FALSE(item.action) << e.nameKey;
  }
  // These three entries are actions, checked by their action name.
  EXPECT_EQ(entry("sc.showDesktop").action, "showDesktop");
  EXPECT_EQ(entry("sc.missionControl").action, "missionControl");
  EXPECT_EQ(entry("sc.launchpad").action, "launchpad");
}

TEST(ShortcutCatalog, HidingAWholeGroupDropsItUntilEnableAll) {
  test::TempFolder dir;
  UserDefaults defaults(dir / "defaults.json");
  ShortcutSettings settings(defaults);
  // Disabling every entry of group 1, the four-item find group, hides that group; turning off
  // sc.redo leaves the edit group with 6 of its 7.
  for (const auto& item : ShortcutCatalog::groups()[1].items) settings.setEnabled(false, item.nameKey);
  settings.setEnabled(false, "sc.redo");

  auto visible = ShortcutCatalog::visibleGroups(settings);
  ASSERT_EQ(visible.size(), 4u);
  EXPECT_EQ(visible[0].titleKey, "sc.group.screen");
  EXPECT_EQ(visible[1].titleKey, "sc.group.edit");
  EXPECT_EQ(visible[1].items.size(), 6u);
  EXPECT_EQ(visible[1].items[5].nameKey, "sc.save");
  // 29 minus the four hidden find entries minus sc.redo leaves 24.
  EXPECT_EQ(ShortcutCatalog::enabledCount(settings.disabled()), 24u);

  settings.enableAll();
  // After enableAll the visible groups equal the full catalog, group for group.
  EXPECT_EQ(ShortcutCatalog::visibleGroups(settings), ShortcutCatalog::groups());
}

TEST(ShortcutCatalog, KeysArePressedInsideTheirModifiers) {
  RecordingSink sink;
  ShortcutCatalog::send(entry("sc.redo"), sink);
  // Redo's bits 0x0C are 12: the modifiers go first, the key goes down and up inside them, then
  // the local state, 0 here, is sent back.
  EXPECT_EQ(sink.sent, (std::vector<std::string>{"modifiers 12", "keyEvent 6 down", "keyEvent 6 up", "modifiers 0"}));
}

TEST(ShortcutCatalog, ModifiersReturnToTheLocalKeyboardsAfterwards) {
  RecordingSink sink;
  sink.localModifiers = 0x08;  // Shift held here
  ShortcutCatalog::send(entry("sc.copy"), sink);
  // Copy sends Ctrl (4) around its key, then returns to the held Shift (8) rather than to 0.
  EXPECT_EQ(sink.sent, (std::vector<std::string>{"modifiers 4", "keyEvent 8 down", "keyEvent 8 up", "modifiers 8"}));
}

TEST(ShortcutCatalog, PlainKeysAndActionsSendNoModifiers) {
  RecordingSink sink;
  ShortcutCatalog::send(entry("sc.fullscreen"), sink);
  // Fullscreen has no modifier bits, so with nothing held locally send emits only the key press
  // and release.
  EXPECT_EQ(sink.sent, (std::vector<std::string>{"keyEvent 103 down", "keyEvent 103 up"}));

  sink.sent.clear();
  sink.localModifiers = 0x08;
  ShortcutCatalog::send(entry("sc.missionControl"), sink);
  // An action sends only its name, even with Shift held locally, and no modifier restore follows.
  EXPECT_EQ(sink.sent, (std::vector<std::string>{"action missionControl"}));
}

TEST(ShortcutCatalog, NoticeNamesTheEntryInTheCurrentLanguage) {
  test::TempFolder dir;
  UserDefaults defaults(dir / "defaults.json");
  // The preferred-language list makes the Vietnamese table current until setLang switches to
  // English.
  L10n l10n(defaults, [] { return std::vector<std::string>{"vi_VN"}; });
  EXPECT_EQ(ShortcutCatalog::sentNotice(entry("sc.redo"), l10n), "đã gửi: Làm lại");
  l10n.setLang(L10n::Lang::en);
  // Only the entry name follows the language; the text before it stays the same in both.
  EXPECT_EQ(ShortcutCatalog::sentNotice(entry("sc.redo"), l10n), "đã gửi: Redo");
}

}  // namespace
}  // namespace lumora
