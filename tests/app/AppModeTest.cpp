/*
 * Tests how the stored app mode and a preset role file are read. AppModeStore accepts only the
 * exact texts client, remote and unset, treating anything else as unset, and it writes every
 * assignment but notifies observers only on a change. presetRole accepts only a JSON object whose
 * TavroMode text names client or remote.
 */
#include "app/AppMode.h"

#include <gtest/gtest.h>

#include "app/PresetRole.h"
#include "core/AtomicFile.h"
#include "core/UserDefaults.h"
#include "support/TempFolder.h"

namespace lumora {
namespace {

TEST(AppModeStore, ReadsKnownRolesAndTreatsAnythingElseAsUnset) {
  test::TempFolder dir;
  UserDefaults defaults(dir / "d.json");
  // Case matters: Client reads as unset, and so do an empty text and a missing key.
  const std::pair<std::optional<std::string>, AppMode> cases[] = {
      {std::nullopt, AppMode::unset}, {"client", AppMode::client}, {"remote", AppMode::remote},
      {"unset", AppMode::unset},      {"Client", AppMode::unset},  {"", AppMode::unset}};
  for (const auto& [stored, expected] : cases) {
    if (stored)
      defaults.setString("tavro.mode", *stored);
    else
      defaults.remove("tavro.mode");
    EXPECT_EQ(AppModeStore(defaults).mode(), expected) << stored.value_or("(none)");
  }
  // A number under the same key is not a text, so it also reads as unset.
  defaults.setInteger("tavro.mode", 1);
  EXPECT_EQ(AppModeStore(defaults).mode(), AppMode::unset);
}

TEST(AppModeStore, EveryAssignmentWritesButOnlyChangesNotify) {
  test::TempFolder dir;
  UserDefaults defaults(dir / "d.json");
  AppModeStore store(defaults);
  int notified = 0;
  store.modeField().observe([&](const AppMode&) { ++notified; });
  store.setMode(AppMode::unset);  // same value: written, not announced
  EXPECT_EQ(defaults.string("tavro.mode"), "unset");
  EXPECT_EQ(notified, 0);
  store.setMode(AppMode::remote);
  // Read back through a new UserDefaults on the same file, which shows the value was written to
  // disk.
  EXPECT_EQ(UserDefaults(dir / "d.json").string("tavro.mode"), "remote");
  EXPECT_EQ(notified, 1);
}

TEST(PresetRole, OnlyATextNamingAHostOrControllerRoleCounts) {
  test::TempFolder dir;
  const auto file = dir / "app.json";
  // unset and host are texts but not accepted roles. A non-text value, a top-level array, JSON cut
  // off before its closing brace and an empty file all give no role.
  const std::pair<std::string, std::optional<AppMode>> cases[] = {
      {R"({"TavroMode":"client"})", AppMode::client},
      {R"({"TavroMode":"remote","other":1})", AppMode::remote},
      {R"({"TavroMode":"unset"})", std::nullopt},
      {R"({"TavroMode":"host"})", std::nullopt},
      {R"({"TavroMode":1})", std::nullopt},
      {R"({"TavroMode":["client"]})", std::nullopt},
      {R"(["client"])", std::nullopt},
      {R"({"TavroMode":"client")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [content, expected] : cases) {
    ASSERT_TRUE(writeFileAtomically(file, content, 0644));
    EXPECT_EQ(presetRole(file), expected) << content;
  }
  // A file that does not exist also gives no role rather than failing.
  EXPECT_EQ(presetRole(dir / "missing.json"), std::nullopt);
}

}  // namespace
}  // namespace lumora
