/*
 * Checks that ShortcutSettings stores the disabled shortcut ids as a string list in UserDefaults,
 * so the switches survive a new UserDefaults on the same file, and that a stored value of another
 * type is read as nothing disabled.
 */
#include "prefs/ShortcutSettings.h"

#include <gtest/gtest.h>

#include "support/TempFolder.h"

namespace lumora {
namespace {

TEST(ShortcutSettings, SwitchesSurviveARestart) {
  test::TempFolder dir;
  const auto file = dir / "defaults.json";
  {
    UserDefaults defaults(file);
    ShortcutSettings settings(defaults);
    EXPECT_TRUE(settings.isEnabled("sc.copy"));
    // The flag comes before the id. Disabling sc.copy twice and disabling then enabling sc.lock
    // leaves a single entry, so each id is listed once and only while it is disabled.
    settings.setEnabled(false, "sc.copy");
    settings.setEnabled(false, "sc.lock");
    settings.setEnabled(true, "sc.lock");
    settings.setEnabled(false, "sc.copy");
  }
  UserDefaults defaults(file);
  ShortcutSettings settings(defaults);
  EXPECT_FALSE(settings.isEnabled("sc.copy"));
  EXPECT_TRUE(settings.isEnabled("sc.lock"));
  EXPECT_EQ(defaults.stringList(ShortcutSettings::kDisabledKey), std::vector<std::string>{"sc.copy"});

  // After enableAll the stored list reads back empty.
  settings.enableAll();
  EXPECT_TRUE(settings.isEnabled("sc.copy"));
  EXPECT_EQ(defaults.stringList(ShortcutSettings::kDisabledKey), std::vector<std::string>{});
}

TEST(ShortcutSettings, StoredValueOfAnotherShapeMeansNothingHidden) {
  test::TempFolder dir;
  UserDefaults defaults(dir / "defaults.json");
  defaults.setString(ShortcutSettings::kDisabledKey, "sc.copy");
  EXPECT_TRUE(ShortcutSettings(defaults).disabled().empty());
}

}  // namespace
}  // namespace lumora
