// The roster and window commands against a real desktop: Xvfb with openbox,
// desktop entries in a scratch XDG data dir, xterm and a tiny X program.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <filesystem>
#include <fstream>
#include <thread>

#include "AppFakes.h"
#include "core/Base64.h"
#include "core/Runtime.h"
#include "host/AppRoster.h"
#include "host/WindowPlacement.h"
#include "platform/linux/GioAppCatalog.h"
#include "platform/x11/EwmhWindowManager.h"
#include "platform/x11/XShmScreenSource.h"
#include "support/ChildProcess.h"
#include "support/RandrMonitors.h"
#include "support/TempFolder.h"
#include "support/XvfbDisplay.h"

#include "support/FakeTimers.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;

// X state changes when the window manager gets to it: checked until it holds, bounded.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 10s) {
  // The same bounded poll as test::eventually, with a default limit of 10 seconds.
  return test::eventually(std::move(predicate), limit);
}

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

std::string entry(const std::string& name, const std::string& exec, const std::string& extra = "") {
  // Any extra lines are appended verbatim after Exec, so each one must end with its own newline.
  return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n" + extra;
}

// Width and height from a PNG's header.
std::pair<int, int> pngSize(const std::string& base64) {
  // A PNG carries "PNG" in bytes 1 to 3 and stores its width and height as big-endian values at
  // offsets 16 and 20. Anything shorter than 24 bytes, or failing the check, gives 0,0.
  auto bytes = base64Decode(base64);
  if (!bytes || bytes->size() < 24 || (*bytes)[1] != 'P' || (*bytes)[2] != 'N' || (*bytes)[3] != 'G') return {0, 0};
  auto be = [&](size_t at) { return int((*bytes)[at]) << 24 | int((*bytes)[at + 1]) << 16 | int((*bytes)[at + 2]) << 8 | int((*bytes)[at + 3]); };
  return {be(16), be(20)};
}

class AppsOnXvfb : public ::testing::Test {
 protected:
  // One temporary folder, one Xvfb and one openbox are shared by every test in the suite. home
  // becomes the user's data folder and system becomes the only system data folder.
  static void SetUpTestSuite() {
    folder = new test::TempFolder();
    const auto root = folder->path();
    const auto home = root / "home", system = root / "system";
    // Read once by GIO: set before its first use, for the whole suite.
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_DIRS", system.c_str(), 1);
    const std::string tiny = TINY_WINDOW;
    // The Tiny program gets --closed with this path; the quit test waits for the file to appear as
    // proof that a close request reached the program.
    closedMark = root / "closed";
    write(home / "applications/org.example.Tiny.desktop",
          entry("Tiny Painter", tiny + " --class TinyPainter --size 500x350 --pos 200,200 --closed " + closedMark.string(),
                "Icon=tinyicon\nStartupWMClass=TinyPainter\n"));
    write(home / "applications/org.example.Vector.desktop", entry("Vector", "/bin/true", "Icon=vectoricon\n"));
    write(home / "applications/org.example.Plain.desktop", entry("plain tool", "/bin/true"));
    write(home / "applications/org.example.Hidden.desktop", entry("Hidden", "/bin/true", "NoDisplay=true\n"));
    // The same ID sits in both folders; the test expects the user's copy, "Dup Home", to be
    // listed.
    write(home / "applications/org.example.Dup.desktop", entry("Dup Home", "/bin/true"));
    write(system / "applications/org.example.Dup.desktop", entry("Dup System", "/bin/true"));
    write(system / "applications/org.example.Term.desktop",
          entry("Terminal", "xterm -class LumoraTerm -geometry 60x20+30+40", "StartupWMClass=LumoraTerm\n"));
    write(system / "applications/org.example.Bring.desktop",
          entry("Bring", tiny + " --class BringMe", "StartupWMClass=BringMe\n"));
    // The theme gives tinyicon a fixed 64x64 PNG and vectoricon only a scalable SVG; the test
    // expects both to come back as 48x48 PNGs.
    write(home / "icons/hicolor/index.theme",
          "[Icon Theme]\nName=Hicolor\nDirectories=64x64/apps,scalable/apps\n\n[64x64/apps]\nSize=64\nType=Threshold\n\n"
          "[scalable/apps]\nSize=48\nMinSize=16\nMaxSize=512\nType=Scalable\n");
    fs::create_directories(home / "icons/hicolor/64x64/apps");
    fs::create_directories(home / "icons/hicolor/scalable/apps");
    fs::copy_file(fs::path(ICON_DATA) / "tinyicon.png", home / "icons/hicolor/64x64/apps/tinyicon.png");
    fs::copy_file(fs::path(ICON_DATA) / "vectoricon.svg", home / "icons/hicolor/scalable/apps/vectoricon.svg");
    // A work area that is not the whole screen: the window manager keeps margins free.
    write(root / "rc.xml",
          "<?xml version=\"1.0\"?>\n<openbox_config xmlns=\"http://openbox.org/3.4/rc\">"
          "<margins><top>40</top><bottom>0</bottom><left>20</left><right>0</right></margins></openbox_config>\n");

    display = new test::XvfbDisplay(1280, 800);
    ::setenv("DISPLAY", display->name().c_str(), 1);
    // Openbox runs its start-up command once it manages windows: that is when it is ready.
    openboxReady = root / "openbox-ready";
    // Openbox gets the usual system data folders rather than the suite's scratch ones.
    windowManager = new ChildProcess({"/usr/bin/openbox", "--sm-disable", "--config-file", (root / "rc.xml").string(),
                                      "--startup", "/usr/bin/touch " + openboxReady.string()},
                                     {"DISPLAY=" + display->name(), "XDG_DATA_DIRS=/usr/local/share:/usr/share"});
  }
  static void TearDownTestSuite() {
    // Torn down in reverse order: openbox before the display it manages, and the display before
    // the folder that holds its files.
    delete windowManager;
    delete display;
    delete folder;
  }

  // Every test gets a fresh screen source, window manager connection, catalog and roster; only the
  // X server, openbox and the files are shared.
  void SetUp() override {
    ASSERT_TRUE(display->ok());
    source = std::make_shared<XShmScreenSource>(display->name());
    wm = std::make_shared<EwmhWindowManager>(display->name(), source);
    catalog = std::make_shared<GioAppCatalog>(display->name());
    roster = AppRoster::create(main, catalog, wm);
    ASSERT_TRUE(eventually([&] { return fs::exists(openboxReady) && wm->ready(); })) << "openbox did not come up";
  }

  std::optional<AppEntry> running(const std::string& id) {
    for (auto& e : roster->runningApps())
      if (e.id == id) return e;
    return std::nullopt;
  }
  // The first window ID the roster gives for the entry is looked up in the window manager's list
  // to get its frame.
  std::optional<ManagedWindow> windowOf(const std::string& id) {
    auto ids = roster->windowIdsOf(id);
    if (ids.empty()) return std::nullopt;
    for (auto& w : wm->windows())
      if (w.id == ids.front()) return w;
    return std::nullopt;
  }
  bool frameIs(const std::string& id, const ScreenRect& frame) {
    // Placement takes effect only when openbox applies it, so the frame is polled.
    return eventually([&] {
      auto w = windowOf(id);
      return w && w->frame == frame;
    });
  }

  static inline test::TempFolder* folder = nullptr;
  static inline test::XvfbDisplay* display = nullptr;
  static inline ChildProcess* windowManager = nullptr;
  static inline fs::path closedMark;
  static inline fs::path openboxReady;

  Runtime runtime{1};
  // The roster's work runs on the runtime's single thread, so the tests wait on promises or poll
  // instead of draining a queue.
  StrandMainQueue main{runtime};
  std::shared_ptr<XShmScreenSource> source;
  std::shared_ptr<EwmhWindowManager> wm;
  std::shared_ptr<GioAppCatalog> catalog;
  std::shared_ptr<AppRoster> roster;
};

TEST_F(AppsOnXvfb, InstalledEntriesWithTheirIcons) {
  const auto list = roster->list();
  std::map<std::string, AppEntry> installed;
  for (const auto& e : list.installed) installed[e.id] = e;
  EXPECT_FALSE(installed.contains("org.example.Hidden"));
  ASSERT_TRUE(installed.contains("org.example.Dup"));
  EXPECT_EQ(installed["org.example.Dup"].name, "Dup Home");  // the user's own folder first
  ASSERT_TRUE(installed["org.example.Tiny"].icon);            // PNG in the theme
  EXPECT_EQ(pngSize(*installed["org.example.Tiny"].icon), std::pair(48, 48));
  ASSERT_TRUE(installed["org.example.Vector"].icon);          // only an SVG
  EXPECT_EQ(pngSize(*installed["org.example.Vector"].icon), std::pair(48, 48));
  EXPECT_FALSE(installed["org.example.Plain"].icon);
  const auto payload = roster->roster();
  const std::string text(payload.begin(), payload.end());
  const auto plain = text.find("\"id\":\"org.example.Plain\"");
  ASSERT_NE(plain, std::string::npos);
  // If the next "icon" after the Plain ID is the same as the next one after its closing brace,
  // that key belongs to a later object, so the Plain object has no icon key.
  EXPECT_EQ(text.find("\"icon\"", plain), text.find("\"icon\"", text.find("}", plain)))
      << "the entry without an icon has no icon key";
  // Sorted by name without regard to case.
  std::vector<std::string> names;
  for (const auto& e : list.installed) names.push_back(e.name);
  // The comparator lowercases its own copies of the names, one byte at a time.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end(), [](std::string a, std::string b) {
    for (auto* s : {&a, &b})
      for (auto& c : *s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return a < b;
  }));
}

TEST_F(AppsOnXvfb, LaunchSnapResizeIconifyFocusAndQuit) {
  const std::string id = "org.example.Tiny";
  // Removing the mark first means only this test's quit can create it.
  fs::remove(closedMark);
  std::promise<void> launched;
  roster->launch(id, [&] { launched.set_value(); });
  ASSERT_EQ(launched.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(eventually([&] {
    auto e = running(id);
    return e && e->windows && e->active;
  })) << "the launched program never showed an active window";
  for (const auto& e : roster->list().installed) EXPECT_NE(e.id, id) << "running, so not under installed";

  const auto area = wm->workArea(0);
  ASSERT_TRUE(area);
  EXPECT_EQ(*area, (ScreenRect{20, 40, 1260, 760}));
  for (auto position : {SnapPosition::left, SnapPosition::center, SnapPosition::full, SnapPosition::bottomRight}) {
    // The names are indexed by int(position), so they must follow the SnapPosition enumerators in
    // order.
    const char* names[] = {"left", "right", "top", "bottom", "topLeft", "topRight", "bottomLeft", "bottomRight", "full", "center"};
    const char* name = names[int(position)];
    EXPECT_TRUE(roster->windowCommand({"snap", 0, 0, 0, 0, name}, 0)) << name;
    EXPECT_TRUE(frameIs(id, snapFrame(position, *area))) << name << ": " << windowOf(id)->frame.x << ","
                                                         << windowOf(id)->frame.y << " " << windowOf(id)->frame.width
                                                         << "x" << windowOf(id)->frame.height;
  }
  // The bottomRight snap leaves the window at 650,420 with a size of 630x380, which is the
  // bottom-right quarter of the work area. Moving it by -100,-50 gives 550,370.
  EXPECT_TRUE(roster->windowCommand({"move", -100, -50, 0, 0, ""}, 0));
  EXPECT_TRUE(frameIs(id, {550, 370, 630, 380}));
  EXPECT_TRUE(roster->windowCommand({"resize", 0, 0, -5000, -5000, ""}, 0));
  // The size is held at the minimum, and the position stays where the move put it.
  EXPECT_TRUE(frameIs(id, {550, 370, kMinWindowWidth, kMinWindowHeight}));

  // Iconified: hidden and without a visible window; focus brings it back to the front.
  const auto window = windowOf(id)->id;
  // The window is minimised outside the roster, and the roster must still report the app as hidden
  // with no visible window.
  ChildProcess({"/usr/bin/xdotool", "windowminimize", std::to_string(window)}, {"DISPLAY=" + display->name()}).wait();
  ASSERT_TRUE(eventually([&] {
    auto e = running(id);
    return e && e->hidden && !e->windows;
  }));
  std::promise<void> focused;
  roster->focus(id, 0, [&] { focused.set_value(); });
  ASSERT_EQ(focused.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(eventually([&] {
    auto e = running(id);
    return e && !e->hidden && e->windows && e->active;
  }));

  // Quit is the window manager's close request, which the program answers itself.
  roster->quit(id);
  EXPECT_TRUE(eventually([&] { return fs::exists(closedMark); })) << "no polite close request arrived";
  EXPECT_TRUE(eventually([&] { return !running(id); }));
}

// The -class LumoraTerm argument matches the entry's StartupWMClass, which is how xterm's window
// is attributed to org.example.Term.
TEST_F(AppsOnXvfb, XtermRunsAsItsEntryAndComesBackWhenFocused) {
  const std::string id = "org.example.Term";
  roster->launch(id, {});
  ASSERT_TRUE(eventually([&] {
    auto e = running(id);
    return e && e->windows;
  })) << "xterm did not start";
  const auto window = windowOf(id)->id;
  ChildProcess({"/usr/bin/xdotool", "windowminimize", std::to_string(window)}, {"DISPLAY=" + display->name()}).wait();
  ASSERT_TRUE(eventually([&] { return running(id) && running(id)->hidden; }));
  std::promise<void> focused;
  // No display is given here, unlike the Tiny test, which focuses onto display 0.
  roster->focus(id, std::nullopt, [&] { focused.set_value(); });
  ASSERT_EQ(focused.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(eventually([&] { return running(id) && !running(id)->hidden && running(id)->active; }));
  roster->quit(id);
  EXPECT_TRUE(eventually([&] { return !running(id); })) << "xterm did not close";
}

TEST_F(AppsOnXvfb, BringingWindowsOntoTheSecondMonitor) {
  const std::vector<std::string> env{"DISPLAY=" + display->name()};
  const std::string tiny = TINY_WINDOW;
  // These windows are started directly rather than through the roster; they are attributed to
  // org.example.Bring through their BringMe class.
  ChildProcess big({tiny, "--class", "BringMe", "--size", "400x300", "--pos", "30,100"}, env);
  ChildProcess small({tiny, "--class", "BringMe", "--size", "150x150", "--pos", "60,500"}, env);
  ChildProcess centred({tiny, "--class", "BringMe", "--size", "300x300", "--pos", "800,250"}, env);
  ASSERT_TRUE(eventually([&] { return roster->windowIdsOf("org.example.Bring").size() == 3; }));
  // Then two monitors side by side on the one screen, for as long as this connection stays.
  std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> x(xcb_connect(display->name().c_str(), nullptr),
                                                                     xcb_disconnect);
  ASSERT_TRUE(test::splitIntoTwoMonitors(x.get(), xcb_setup_roots_iterator(xcb_get_setup(x.get())).data->root, 1280, 800));
  std::string error;
  ASSERT_TRUE(eventually([&] { return source->displays(error).size() == 2; }));
  auto frameOf = [&](ChildProcess& p) -> std::optional<ScreenRect> {
    for (const auto& w : wm->windows())
      if (w.pid == uint32_t(p.pid())) return w.frame;
    return std::nullopt;
  };
  // Measured once the window manager has framed them: decorations make a frame wider than its client.
  auto framed = [&](ChildProcess& p, int clientWidth) {
    auto frame = frameOf(p);
    return frame && frame->width > clientWidth;
  };
  // The frames are read only once decorations have been added, so the frames taken before and
  // after both include them.
  ASSERT_TRUE(eventually([&] { return framed(big, 400) && framed(small, 150) && framed(centred, 300); }));
  const auto bigBefore = *frameOf(big), smallBefore = *frameOf(small), centredBefore = *frameOf(centred);
  roster->bringWindows("org.example.Bring", 1);
  const ScreenRect right{640, 0, 640, 800};
  // Only the large window is expected to be centred on the right monitor {640, 0, 640, 800}. The
  // small one stays put, and so does the one already on the right, for which bringPosition gives
  // no position.
  const ScreenRect expected{640 + (640 - bigBefore.width) / 2, (800 - bigBefore.height) / 2, bigBefore.width,
                            bigBefore.height};
  EXPECT_TRUE(eventually([&] { return frameOf(big) == expected; }))
      << frameOf(big)->x << "," << frameOf(big)->y;
  EXPECT_EQ(*frameOf(small), smallBefore);
  EXPECT_EQ(*frameOf(centred), centredBefore);
  EXPECT_FALSE(bringPosition(centredBefore, right));
}

// On a bare X server with no window manager, ready() is false and every command fails, even though
// a window exists. The catalog is not used, so a fake is enough.
TEST(AppsWithoutWindowManager, EveryWindowCommandFails) {
  test::XvfbDisplay bare(640, 480);
  ASSERT_TRUE(bare.ok());
  auto wm = std::make_shared<EwmhWindowManager>(bare.name(), std::make_shared<XShmScreenSource>(bare.name()));
  ChildProcess window({TINY_WINDOW, "--class", "Alone"}, {"DISPLAY=" + bare.name()});
  ASSERT_TRUE(window.waitFor("window"));
  Runtime runtime{1};
  StrandMainQueue main{runtime};
  auto roster = AppRoster::create(main, std::make_shared<test::FakeCatalog>(), wm);
  EXPECT_FALSE(wm->ready());
  for (const char* cmd : {"move", "resize", "snap"})
    EXPECT_FALSE(roster->windowCommand({cmd, 5, 5, 5, 5, "left"}, 0)) << cmd;
}

}  // namespace
}  // namespace lumora
