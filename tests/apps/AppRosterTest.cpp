/*
 * Unit tests for AppRoster and its free helpers ownerOf and sortByName, run against the fakes with
 * a manual main queue on a fake clock. Posted work runs only when runUntilIdle is called, and
 * timed work only when advance moves the clock. The fixture's four entries cover a lowercase name,
 * an accented name, an icon the catalog cannot render and an entry claimed through StartupWMClass.
 * Each test sets wm->list and wm->active, calls the roster, then compares the recorded calls, the
 * frames or the returned entries.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "AppFakes.h"
#include "host/AppRoster.h"
#include "support/ManualMainQueue.h"

namespace lumora {
namespace {

using test::FakeCatalog;
using test::FakeWindowManager;

// Instance and class get the same string, so the window can match an entry through either one; the
// default frame is 800x600 at the origin.
ManagedWindow windowOf(uint32_t id, std::string klass, ScreenRect frame = {0, 0, 800, 600}) {
  ManagedWindow w;
  w.id = id;
  w.wmInstance = klass;
  w.wmClass = klass;
  w.frame = frame;
  return w;
}

struct RosterFixture : ::testing::Test {
  RosterFixture() {
    // As the ownership cases show, the fourth field is the StartupWMClass and the fifth is matched
    // against the window's program. Term claims the class XTerm, Term's icon name is empty, and
    // Alpha's "missing" icon makes the fake return nullopt.
    catalog->entries = {
        {"org.example.Zeta", "zeta", "zeta-icon", "", "zeta"},
        {"org.example.Editor", "Éditeur", "editor-icon", "", "editor"},
        {"org.example.alpha", "Alpha", "missing", "", "alpha"},
        {"org.example.Term", "Terminal", "", "XTerm", "xterm"},
    };
  }
  test::FakeClock clock;
  // Nothing posted to this queue runs until the test drains it or advances the clock, so a test
  // sees every step at a point it chooses.
  test::ManualMainQueue main{clock};
  std::shared_ptr<FakeCatalog> catalog = std::make_shared<FakeCatalog>();
  std::shared_ptr<FakeWindowManager> wm = std::make_shared<FakeWindowManager>();
  std::shared_ptr<AppRoster> roster = AppRoster::create(main, catalog, wm);
};

TEST(AppOwner, WindowsBelongToTheEntryThatClaimsThem) {
  const std::vector<DesktopApp> apps = {
      {"org.example.Viewer", "Viewer", "", "", "viewer"},
      {"debian-xterm", "XTerm", "", "XTerm", "xterm"},
      {"tiny", "Tiny", "", "", "tiny-x"},
      {"org.example.Claims", "Claims", "", "viewer", "claims"},
  };
  struct Case {
    const char* instance;
    const char* klass;
    const char* program;
    std::optional<size_t> owner;
  } cases[] = {
      {"xterm", "XTerm", "xterm", 1},                   // StartupWMClass
      {"xterm", "Viewer", "xterm", 3},                  // the class before the instance
      {"viewer", "Viewer", "", 3},                      // a StartupWMClass beats a desktop ID
      {"org.example.viewer", "Other", "", 0},           // the whole desktop ID
      {"x", "y", "tiny-x", 2},                          // the program's file name
      {"x", "y", "claims", std::nullopt},               // an entry with StartupWMClass needs the class
      {"", "", "", std::nullopt},
      {"nobody", "Nobody", "nobody", std::nullopt},
  };
  for (const auto& c : cases) {
    // Only the three matched fields are set; the streamed text names the failing case.
    ManagedWindow w;
    w.wmInstance = c.instance;
    w.wmClass = c.klass;
    w.executable = c.program;
    EXPECT_EQ(ownerOf(w, apps), c.owner) << c.instance << " " << c.klass << " " << c.program;
  }
}

TEST(AppOwner, SortingIgnoresCaseAndKeepsAccentedNamesInPlace) {
  std::vector<AppEntry> entries;
  for (const char* name : {"zeta", "Éditeur", "alpha", "Beta", "Édition", "eagle"})
    entries.push_back(AppEntry{name, name, false, false, std::nullopt, false});
  // The expected order shows a case-insensitive comparison in which "Beta" sits between "alpha"
  // and "eagle". It also shows the names starting with "É" coming after every plain "e" name and
  // before "zeta".
  sortByName(entries);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Beta", "eagle", "Éditeur", "Édition", "zeta"}));
}

TEST_F(RosterFixture, RunningAppsLeaveTheInstalledListAndCarryTheirState) {
  auto hidden = windowOf(3, "editor");
  hidden.hidden = true;
  // Windows 1 and 2 both belong to Term through its class XTerm, compared without regard to case.
  // Window 2 is hidden but is the active one. Window 3 is the editor's only window and it is
  // hidden, and window 4 is claimed by no entry and is dropped. The AppEntry fields follow the
  // payload order: id, name, active, hidden, icon, windows.
  wm->list = {windowOf(1, "XTerm"), windowOf(2, "xterm"), hidden, windowOf(4, "unclaimed")};
  wm->list[1].hidden = true;
  wm->active = 2;

  const auto list = roster->list();
  ASSERT_EQ(list.running.size(), 2u);
  EXPECT_EQ(list.running[0], (AppEntry{"org.example.Editor", "Éditeur", false, true, "png:editor-icon", false}));
  // Term is active through window 2 and still has a visible window through window 1. Its empty
  // icon name gives no icon, although the fake would answer "png:" for it.
  EXPECT_EQ(list.running[1], (AppEntry{"org.example.Term", "Terminal", true, false, std::nullopt, true}));
  ASSERT_EQ(list.installed.size(), 2u);
  // The entries without windows stay installed, sorted by name; Alpha has no icon because the fake
  // cannot render "missing".
  EXPECT_EQ(list.installed[0], (AppEntry{"org.example.alpha", "Alpha", false, false, std::nullopt, false}));
  EXPECT_EQ(list.installed[1], (AppEntry{"org.example.Zeta", "zeta", false, false, "png:zeta-icon", false}));
}

TEST_F(RosterFixture, PayloadKeysAndAnEntryWithoutIcon) {
  // With no windows all four entries are installed, sorted, so index 0 is Alpha and index 1 is
  // Éditeur.
  const auto bytes = roster->roster();
  const auto text = std::string(bytes.begin(), bytes.end());
  auto json = nlohmann::json::parse(text);
  ASSERT_TRUE(json["running"].is_array());
  ASSERT_EQ(json["installed"].size(), 4u);
  // An icon that cannot be drawn leaves the key out entirely rather than writing null.
  EXPECT_FALSE(json["installed"][0].contains("icon"));  // Alpha's icon cannot be drawn
  EXPECT_EQ(json["installed"][1]["icon"], "png:editor-icon");
  // The serialised text must begin with the running array and use compact output in the key order
  // id, name, active, hidden, icon, windows.
  EXPECT_EQ(text.substr(0, 12), "{\"running\":[");
  EXPECT_NE(text.find("{\"id\":\"org.example.Zeta\",\"name\":\"zeta\",\"active\":false,\"hidden\":false,"
                      "\"icon\":\"png:zeta-icon\",\"windows\":false}"),
            std::string::npos)
      << text;
}

TEST_F(RosterFixture, QuitAsksEachWindowToClose) {
  wm->list = {windowOf(1, "XTerm"), windowOf(2, "editor"), windowOf(3, "XTerm")};
  roster->quit("org.example.Term");
  roster->quit("org.example.Absent");
  main.runUntilIdle();
  // Only the Term windows, 1 and 3, get close requests; the unknown ID produces no call.
  EXPECT_EQ(wm->calls, (std::vector<std::string>{"close 1", "close 3"}));
}

// Term already has window 7, so its launch only activates that window. Zeta has no window and goes
// to the catalog, and the unknown ID is passed to the catalog as it is. Each of the three calls
// runs its callback.
TEST_F(RosterFixture, LaunchStartsOrActivates) {
  wm->list = {windowOf(7, "XTerm")};
  int done = 0;
  roster->launch("org.example.Term", [&] { ++done; });
  roster->launch("org.example.Zeta", [&] { ++done; });
  roster->launch("org.example.Unknown", [&] { ++done; });
  main.runUntilIdle();
  EXPECT_EQ(done, 3);
  EXPECT_EQ(catalog->launched, (std::vector<std::string>{"org.example.Zeta", "org.example.Unknown"}));
  EXPECT_EQ(wm->active, 7u);
}

// Window 5 is hidden and fullscreen, so it must be unhidden, taken out of fullscreen and
// activated. It is then centred on display 1: x = 1920 + (1920 - 1000) / 2 = 2380 and y = (1080 -
// 700) / 2 = 190.
TEST_F(RosterFixture, FocusBringsAnIconifiedAppBackOntoTheCapturedDisplay) {
  wm->screens = {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}};
  auto w = windowOf(5, "editor", {100, 100, 1000, 700});
  w.hidden = true;
  w.fullscreen = true;
  wm->list = {w, windowOf(6, "editor", {300, 300, 150, 150})};
  bool done = false;
  roster->focus("org.example.Editor", 1, [&] { done = true; });
  main.runUntilIdle();
  EXPECT_TRUE(done);
  EXPECT_EQ(wm->active, 5u);
  EXPECT_FALSE(wm->find(5)->hidden);
  EXPECT_EQ(wm->find(5)->frame, (ScreenRect{2380, 190, 1000, 700}));
  EXPECT_EQ(wm->find(6)->frame, (ScreenRect{300, 300, 150, 150}));  // small: left alone
  EXPECT_NE(std::find(wm->calls.begin(), wm->calls.end(), "unfullscreen 5"), wm->calls.end());
}

// A 3000x2000 window cannot fit on a 1920x1080 display. The first refused move is followed by a
// raise and a retry, and the retry is refused too. The window is then shrunk to 1840x1000, 80
// pixels short of the display each way, while still at 0,0, and placed at the display's origin
// 1920,0. bringWindows works synchronously, so no queue drain is needed.
TEST_F(RosterFixture, ARefusedMoveIsRetriedThenTheWindowShrinks) {
  wm->screens = {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}};
  wm->list = {windowOf(5, "editor", {0, 0, 3000, 2000})};
  wm->refusedMoves = 2;
  roster->bringWindows("org.example.Editor", 1);
  EXPECT_EQ(wm->calls, (std::vector<std::string>{"refused", "raise 5", "refused", "place 5 0,0 1840x1000",
                                                 "place 5 1920,0 1840x1000"}));
}

TEST_F(RosterFixture, CaptureSequenceLaunchesAnAppWithoutWindowsAndTestsAgain) {
  std::optional<std::pair<bool, std::string>> result;
  auto record = [&](bool shows, std::string name) { result = std::pair{shows, name}; };

  // Shows a window already: known after the first wait, no launch.
  wm->list = {windowOf(1, "XTerm")};
  // The answer arrives only once kSettle has fully elapsed; it is still absent 1 ms earlier.
  roster->showsWindow("org.example.Term", record);
  main.runUntilIdle();
  main.advance(AppRoster::kSettle - std::chrono::milliseconds(1));
  EXPECT_FALSE(result);
  main.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(result, std::pair(true, std::string("Terminal")));
  EXPECT_TRUE(catalog->launched.empty());

  // Not running: launched, and its window is there after the second wait.
  result.reset();
  // The hook stands in for the launched program by adding its window at the moment of launch.
  catalog->onLaunch = [&](const std::string&) { wm->list.push_back(windowOf(2, "zeta")); };
  roster->showsWindow("org.example.Zeta", record);
  main.runUntilIdle();
  // For an app that had to be launched, the answer waits for kLaunchSettle after the first
  // kSettle.
  main.advance(AppRoster::kSettle);
  EXPECT_FALSE(result);
  main.advance(AppRoster::kLaunchSettle);
  EXPECT_EQ(result, std::pair(true, std::string("zeta")));

  // Never shows a window: the ID names it.
  result.reset();
  catalog->onLaunch = {};
  roster->showsWindow("org.example.alpha", record);
  main.runUntilIdle();
  main.advance(AppRoster::kSettle + AppRoster::kLaunchSettle);
  // With no window, the answer is false and names the app by its ID rather than its display name.
  EXPECT_EQ(result, std::pair(false, std::string("org.example.alpha")));
}

TEST_F(RosterFixture, WindowCommandsActOnTheFocusedWindow) {
  // Display 1's work area starts 30 pixels down and is 1050 tall, so a snap onto it keeps that
  // offset.
  wm->areas = {{0, 0, 1920, 1080}, {1920, 30, 1920, 1050}};
  wm->list = {windowOf(9, "zeta", {100, 100, 300, 200})};
  wm->active = 9;
  struct Case {
    WindowCommand command;
    int display;
    bool ok;
    ScreenRect frame;
  } cases[] = {
      {{"move", 10, -20, 0, 0, ""}, 0, true, {110, 80, 300, 200}},
      {{"resize", 0, 0, -200, -100, ""}, 0, true, {110, 80, 240, 160}},
      {{"snap", 0, 0, 0, 0, "left"}, 1, true, {1920, 30, 960, 1050}},
      {{"snap", 0, 0, 0, 0, "full"}, 0, true, {0, 0, 1920, 1080}},
      {{"snap", 0, 0, 0, 0, "sideways"}, 0, true, {0, 0, 1920, 1080}},  // unknown: nothing
      {{"snap", 0, 0, 0, 0, "right"}, 5, false, {0, 0, 1920, 1080}},    // no such display
  };
  for (const auto& c : cases) {
    EXPECT_EQ(roster->windowCommand(c.command, c.display), c.ok) << c.command.cmd << " " << c.command.to;
    EXPECT_EQ(wm->find(9)->frame, c.frame) << c.command.cmd << " " << c.command.to;
  }
  // No window manager, or no focused window: every command is refused.
  wm->active = 0;
  EXPECT_FALSE(roster->windowCommand({"move", 1, 1, 0, 0, ""}, 0));
  wm->active = 9;
  wm->isReady = false;
  for (const char* cmd : {"move", "resize", "snap"})
    EXPECT_FALSE(roster->windowCommand({cmd, 1, 1, 1, 1, "left"}, 0)) << cmd;
}

}  // namespace
}  // namespace lumora
