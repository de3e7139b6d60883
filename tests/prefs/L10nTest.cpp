/*
 * Checks how L10n picks a language and finds a text. The first preferred system language decides
 * between Vietnamese and English unless a stored choice overrides it, and lookups fall back from
 * the chosen table to Vietnamese and then to the key. environmentLanguages builds the preferred
 * list from the locale variables, and fillPlaceholders is checked on its own.
 */
#include "prefs/L10n.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/TempFolder.h"

namespace lumora {
namespace {

struct L10nTest : ::testing::Test {
  test::TempFolder dir;
  UserDefaults defaults{dir / "defaults.json"};
  std::vector<std::string> preferred;
  L10n make() {
    // The lambda reads preferred at each call, so changing the field changes what the next L10n
    // sees.
    return L10n(defaults, [this] { return preferred; });
  }
};

TEST_F(L10nTest, SystemLanguageFollowsTheFirstPreferredLanguage) {
  struct Case {
    std::vector<std::string> preferred;
    L10n::Lang expected;
    const char* on;
  };
  // Only the first entry counts: French before Vietnamese gives English, and an empty list gives
  // English too.
  const Case cases[] = {
      {{"vi_VN.UTF-8", "en_US.UTF-8"}, L10n::Lang::vi, "Đang bật"},
      {{"vi"}, L10n::Lang::vi, "Đang bật"},
      {{"fr_FR.UTF-8", "vi_VN.UTF-8"}, L10n::Lang::en, "On"},
      {{"en_GB"}, L10n::Lang::en, "On"},
      {{}, L10n::Lang::en, "On"},
  };
  for (const auto& c : cases) {
    preferred = c.preferred;
    L10n l10n = make();
    EXPECT_EQ(l10n.effectiveLang(), c.expected);
    EXPECT_EQ(l10n.text("common.on"), c.on);
  }
}

TEST_F(L10nTest, ChosenLanguageWinsOverTheSystemAndIsStored) {
  preferred = {"vi_VN"};
  {
    L10n l10n = make();
    EXPECT_EQ(l10n.lang(), L10n::Lang::system);
    l10n.setLang(L10n::Lang::en);
    EXPECT_EQ(l10n.text("settings.about.title"), "About Lumora");
  }
  // Once the object is gone the choice is still in the defaults, stored as en.
  EXPECT_EQ(defaults.string(L10n::kLanguageKey), "en");
  EXPECT_EQ(make().lang(), L10n::Lang::en);

  // Stored even when unchanged; an unknown stored value means system.
  defaults.remove(L10n::kLanguageKey);
  make().setLang(L10n::Lang::system);
  EXPECT_EQ(defaults.string(L10n::kLanguageKey), "system");
  defaults.setString(L10n::kLanguageKey, "fr");
  // fr is not a known choice, so it reads as system and the vi_VN preference decides.
  EXPECT_EQ(make().lang(), L10n::Lang::system);
  EXPECT_EQ(make().text("settings.about.title"), "Về Lumora");
}

TEST_F(L10nTest, LookupFallsBackToVietnameseThenToTheKey) {
  const L10n::Table vi = {{"only.vi", "Chỉ tiếng Việt"}, {"both", "Cả hai"}};
  const L10n::Table en = {{"both", "Both"}};
  // The order is the chosen table, then the Vietnamese table, then the key itself.
  EXPECT_EQ(L10n::lookup("both", L10n::Lang::en, vi, en), "Both");
  EXPECT_EQ(L10n::lookup("both", L10n::Lang::vi, vi, en), "Cả hai");
  EXPECT_EQ(L10n::lookup("only.vi", L10n::Lang::en, vi, en), "Chỉ tiếng Việt");
  EXPECT_EQ(L10n::lookup("nowhere.key", L10n::Lang::en, vi, en), "nowhere.key");

  preferred = {"en_US"};
  EXPECT_EQ(make().text("no.such.key"), "no.such.key");
}

TEST(L10nEnvironment, LanguageListComesBeforeTheLocaleVariables) {
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  // The four variables are saved first and restored at the end, so the environment is left as it
  // was found.
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = getenv(name);
    saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
  }
  setenv("LANGUAGE", "vi:en_GB", 1);
  setenv("LC_ALL", "", 1);
  setenv("LC_MESSAGES", "fr_FR.UTF-8", 1);
  setenv("LANG", "de_DE.UTF-8", 1);
  // LANGUAGE is split at colons and comes first; the empty LC_ALL adds nothing; LC_MESSAGES and
  // LANG follow in that order.
  EXPECT_EQ(L10n::environmentLanguages(), (std::vector<std::string>{"vi", "en_GB", "fr_FR.UTF-8", "de_DE.UTF-8"}));
  unsetenv("LANGUAGE");
  EXPECT_EQ(L10n::environmentLanguages().front(), "fr_FR.UTF-8");
  for (const auto& s : saved)
    s.value ? setenv(s.name, s.value->c_str(), 1) : unsetenv(s.name);
}

TEST(FillPlaceholders, FillsInOrder) {
  // %d and %@ are filled alike, in order; %% gives one percent sign; a placeholder with no value
  // left stays as written, and a lone trailing percent sign is kept.
  EXPECT_EQ(fillPlaceholders("%d/%d đang bật", {"3", "29"}), "3/29 đang bật");
  EXPECT_EQ(fillPlaceholders("Người dùng %@ đã ngắt", {"Máy 123"}), "Người dùng Máy 123 đã ngắt");
  EXPECT_EQ(fillPlaceholders("100%% %d", {"5"}), "100% 5");
  EXPECT_EQ(fillPlaceholders("%d:00 – %d:00", {"8"}), "8:00 – %d:00");
  EXPECT_EQ(fillPlaceholders("trailing %", {"x"}), "trailing %");
}

}  // namespace
}  // namespace lumora
