/*
 * Drives AppSettings against UserDefaults kept in a temporary home, with fakes for the dock, the
 * login item and the hotkey registrar that record each call they get. Each start() reads the
 * defaults again from their file, so a test can follow a setting across launches and see what was
 * stored and which system hooks were called. Unknown, empty and missing stored values are covered,
 * as are a refusing login item and settings built without hooks.
 */
#include "prefs/AppSettings.h"

#include <gtest/gtest.h>

#include "core/AtomicFile.h"
#include "log/TechLog.h"
#include "prefs/L10n.h"
#include "support/TempFolder.h"

namespace lumora {
namespace {

struct FakeDock : DockPolicy {
  std::vector<bool> applied;
  // Records each flag in call order, so an empty list means the dock was never touched.
  void apply(bool show) override { applied.push_back(show); }
};

struct FakeLoginItem : LoginItem {
  bool enabled = false;
  std::optional<std::string> refuseWith;
  std::vector<bool> requests;
  bool isEnabled() const override { return enabled; }
  // Every request is recorded; when refuseWith is set, that message is returned and enabled keeps
  // its old value.
  std::optional<std::string> setEnabled(bool on) override {
    requests.push_back(on);
    if (refuseWith) return refuseWith;
    enabled = on;
    return std::nullopt;
  }
};

struct FakeHotkey : HotkeyRegistrar {
  std::vector<std::optional<HotkeyCombo>> registered;
  void registerCombo(std::optional<HotkeyCombo> combo) override { registered.push_back(combo); }
};

struct AppSettingsTest : ::testing::Test {
  // Declaration order matters: file is built from home, defaults from file, and hooks takes the
  // addresses of the three fakes, so each must come before the member that uses it.
  test::TempHome home;
  std::filesystem::path file = home.path() / "defaults.json";
  std::unique_ptr<UserDefaults> defaults = std::make_unique<UserDefaults>(file);
  FakeDock dock;
  FakeLoginItem login;
  FakeHotkey hotkey;
  AppHooks hooks{&dock, &login, &hotkey};

  // A new process: the defaults are read again from their file.
  AppSettings start() {
    // Replacing defaults destroys the previous UserDefaults, so an AppSettings from an earlier
    // start() must not be used after the next one.
    defaults = std::make_unique<UserDefaults>(file);
    return AppSettings(*defaults, hooks);
  }
};

TEST_F(AppSettingsTest, DetailLevelOverSuccessiveStarts) {
  // On an empty file the first launch reads simple, sets the migration flag and writes no detail
  // value.
  EXPECT_EQ(start().detail(), AppSettings::Detail::simple);
  EXPECT_EQ(defaults->boolean(AppSettings::kDetailMigratedKey), true);
  EXPECT_FALSE(defaults->contains(AppSettings::kDetailKey));

  // The next launch finds the flag but no stored detail, and reads detailed.
  EXPECT_EQ(start().detail(), AppSettings::Detail::detailed);

  start().setDetail(AppSettings::Detail::simple);
  EXPECT_EQ(start().detail(), AppSettings::Detail::simple);
  EXPECT_EQ(start().detail(), AppSettings::Detail::simple);
}

TEST_F(AppSettingsTest, ExistingWakeScheduleMeansDetailedOnFirstStart) {
  // Any stored wake-schedule value, even false, makes the first launch read detailed.
  defaults->setBoolean(AppSettings::kWakeScheduleKey, false);
  EXPECT_EQ(start().detail(), AppSettings::Detail::detailed);
}

TEST_F(AppSettingsTest, UnknownStoredDetailIsTreatedAsAbsent) {
  defaults->setString(AppSettings::kDetailKey, "verbose");
  EXPECT_EQ(start().detail(), AppSettings::Detail::simple);
  // The unknown value is read as absent but is left in the file as it was.
  EXPECT_EQ(defaults->string(AppSettings::kDetailKey), "verbose");
}

TEST_F(AppSettingsTest, DetailIsStoredEvenWhenUnchangedAndLabelled) {
  auto settings = start();
  // setDetail writes even though simple is already the current level.
  settings.setDetail(AppSettings::Detail::simple);
  EXPECT_EQ(defaults->string(AppSettings::kDetailKey), "simple");
  // With vi_VN as the preferred language, the labels come from the Vietnamese table.
  L10n l10n(*defaults, [] { return std::vector<std::string>{"vi_VN"}; });
  EXPECT_EQ(AppSettings::detailLabel(AppSettings::Detail::detailed, l10n), "Chi tiết");
  EXPECT_EQ(AppSettings::detailLabel(AppSettings::Detail::simple, l10n), "Đơn giản");
}

TEST_F(AppSettingsTest, StoredHotkeyIsRestoredAndRegistered) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<HotkeyCombo> expected;
  };
  const Case cases[] = {
      {"ctrl-opt-x", HotkeyCombo::ctrlOptX},
      {"ctrl-cmd-m", HotkeyCombo::ctrlCmdM},
      {"", std::nullopt},
      {"ctrl-alt-del", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(absent)"));
    // Each case first stores the text or removes the key, then starts afresh.
    c.stored ? defaults->setString(AppSettings::kHotkeyKey, *c.stored) : defaults->remove(AppSettings::kHotkeyKey);
    hotkey.registered.clear();
    auto settings = start();
    EXPECT_EQ(settings.hotkey(), c.expected);
    // Start registers the parsed combo exactly once, and registers nullopt for empty, unknown or
    // absent text.
    EXPECT_EQ(hotkey.registered, (std::vector<std::optional<HotkeyCombo>>{c.expected}));
    // After start the key reads back as the combo's canonical raw text, or as empty text when
    // there is no combo.
    EXPECT_EQ(defaults->string(AppSettings::kHotkeyKey),
              c.expected ? hotkeyComboInfo(*c.expected).rawValue : "");
  }
}

TEST_F(AppSettingsTest, ChoosingNoHotkeyStoresTheEmptyText) {
  auto settings = start();
  settings.setHotkey(HotkeyCombo::ctrlOptM);
  EXPECT_EQ(defaults->string(AppSettings::kHotkeyKey), "ctrl-opt-m");
  // Choosing no hotkey stores empty text and registers nullopt.
  settings.setHotkey(std::nullopt);
  EXPECT_EQ(defaults->string(AppSettings::kHotkeyKey), "");
  EXPECT_EQ(hotkey.registered.back(), std::nullopt);
}

TEST_F(AppSettingsTest, ShowInDockActsOnlyOnAChange) {
  auto settings = start();
  // False is already the value, so nothing is applied to the dock and nothing is stored.
  settings.setShowInDock(false);
  EXPECT_TRUE(dock.applied.empty());
  EXPECT_FALSE(defaults->contains(AppSettings::kShowInDockKey));

  settings.setShowInDock(true);
  EXPECT_EQ(dock.applied, std::vector<bool>{true});
  // The new value survives a restart.
  EXPECT_EQ(start().showInDock(), true);
}

TEST_F(AppSettingsTest, LaunchAtLoginReadsAndSetsTheSystemState) {
  login.enabled = true;
  auto settings = start();
  // The value comes from the login item, not from the defaults file.
  EXPECT_TRUE(settings.launchAtLogin());
  settings.setLaunchAtLogin(false);
  EXPECT_FALSE(login.enabled);
  EXPECT_EQ(login.requests, std::vector<bool>{false});
}

TEST_F(AppSettingsTest, RefusedLoginItemShowsTheRealStateAndLogs) {
  auto settings = start();
  login.refuseWith = "không có quyền";
  settings.setLaunchAtLogin(true);
  // After the refusal the setting reports the login item's real state, which is false.
  EXPECT_FALSE(settings.launchAtLogin());
  // The second pass asks for the state the system already has, then stops.
  EXPECT_EQ(login.requests, (std::vector<bool>{true, false}));
  auto log = readWholeFile(TechLog::standardFile());
  ASSERT_TRUE(log);
  // The refusal message ends up on a line of TechLog's standard file.
  EXPECT_NE(log->find("] mở khi đăng nhập: đặt không được — không có quyền\n"), std::string::npos);
}

TEST_F(AppSettingsTest, WithoutHooksSettingsAreStillStored) {
  defaults->setString(AppSettings::kHotkeyKey, "ctrl-opt-m");
  defaults = std::make_unique<UserDefaults>(file);
  // With no hooks the hotkey is still parsed from the file, launchAtLogin reads false, and
  // showInDock is still stored.
  AppSettings settings(*defaults);
  EXPECT_EQ(settings.hotkey(), HotkeyCombo::ctrlOptM);
  EXPECT_FALSE(settings.launchAtLogin());
  settings.setShowInDock(true);
  EXPECT_EQ(defaults->boolean(AppSettings::kShowInDockKey), true);
}

}  // namespace
}  // namespace lumora
