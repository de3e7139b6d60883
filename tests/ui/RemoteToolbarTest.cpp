// The remote screen window's toolbar and notices as a user meets them under
// openbox, against a real host: the applications popover launches a host
// application, the shortcut menu's entries reach the host's keyboard, and a
// session the host ends leaves a toast on the desktop.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <set>

#include "OpenedWindow.h"
#include "support/FakeTimers.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;
using test::HostEvent;
using test::RemoteDesk;
using test::whereOf;

// A click where the window said something shows.
bool clickAt(RemoteDesk& desk, const std::optional<std::pair<int, int>>& at) {
  return at && desk.xdotool({"mousemove", "--sync", std::to_string(at->first), std::to_string(at->second), "click", "1"});
}

// Saves the controller's display once what shows around `at` differs from
// `before` (the display earlier) and has settled: the popup is drawn.
void screenshotOnceDrawn(RemoteDesk& desk, const std::string& name, const QImage& before, std::pair<int, int> at) {
  const int x = std::clamp(at.first - 24, 0, before.width() - 48), y = std::clamp(at.second - 8, 0, before.height() - 16);
  const QImage earlier = before.copy(x, y, 48, 16);
  QImage last;
  int same = 0;
  EXPECT_TRUE(test::eventually(
      [&] {
        const QImage now = desk.controllerX->grab(x, y, 48, 16);
        same = now != earlier && now == last ? same + 1 : 0;
        last = now;
        return same >= 20;
      },
      10s))
      << name;
  desk.controllerX->grab().save(QString::fromStdString(test::shotPath(name).string()));
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

std::optional<Geometry> geometryOf(test::XClient& x, xcb_window_t window) {
  auto* reply = xcb_get_geometry_reply(x.c(), xcb_get_geometry(x.c(), window), nullptr);
  auto at = x.origin(window);
  if (!reply || !at) {
    free(reply);
    return std::nullopt;
  }
  Geometry g{at->first, at->second, reply->width, reply->height};
  free(reply);
  return g;
}

TEST(RemoteToolbar, TheApplicationsPopoverLaunchesAnApplicationOnTheHost) {
  // The host offers one installed application; starting it leaves a file.
  std::filesystem::path launched;
  RemoteDesk desk(1280, 720, "us", [&](const std::filesystem::path& home) {
    launched = home / "launched";
    std::filesystem::create_directories(home / ".local/share/applications");
    std::ofstream(home / ".local/share/applications/org.example.Marker.desktop")
        << "[Desktop Entry]\nType=Application\nName=Marker Pad\nExec=/usr/bin/touch " << launched.string() << "\n";
  });
  ASSERT_TRUE(desk.ok()) << (desk.host ? desk.host->output() : "no host");
  auto opened = test::openAndShow(desk);
  ASSERT_NE(opened.window, 0u);
  auto& window = *opened.process;

  // Opened, it asks the host for its applications; nothing runs there, so
  // the list offers to open more.
  QImage before = desk.controllerX->grab();
  ASSERT_TRUE(clickAt(desk, whereOf(window, "tool.apps"))) << window.output();
  const auto more = whereOf(window, "apps.more");
  ASSERT_TRUE(more) << window.output();
  screenshotOnceDrawn(desk, "apps-popover.png", before, *more);

  // The installed application, once the host's list has arrived.
  const size_t printedBefore = window.output().size();
  before = desk.controllerX->grab();
  ASSERT_TRUE(clickAt(desk, more));
  const auto row = whereOf(window, "app.org.example.Marker", printedBefore);
  ASSERT_TRUE(row) << window.output();
  EXPECT_FALSE(whereOf(window, "apps.more", window.output().size(), 500ms)) << "the button stays after use";
  screenshotOnceDrawn(desk, "apps-popover-installed.png", before, *row);

  // Choosing it has the host start it from its entry.
  ASSERT_FALSE(std::filesystem::exists(launched));
  ASSERT_TRUE(clickAt(desk, row));
  EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(launched); }, 15s)) << desk.host->output();
}

// The keys a key entry of the menu must press on the host, around its own.
struct ShortcutCase {
  const char* entry;
  std::set<uint32_t> modifiers;  // keysyms
  uint32_t key;                  // keysym, as the host reads it with Shift held
};

TEST(RemoteToolbar, ShortcutMenuEntriesPressTheirKeysOnTheHost) {
  RemoteDesk desk(1280, 720);
  ASSERT_TRUE(desk.ok()) << (desk.host ? desk.host->output() : "no host");
  auto opened = test::openAndShow(desk);
  ASSERT_NE(opened.window, 0u);
  auto& window = *opened.process;
  const uint32_t control = 0xffe3, shift = 0xffe1;
  const ShortcutCase cases[] = {
      {"sc.copy", {control}, 'c'},
      {"sc.redo", {control, shift}, 'Z'},
      {"sc.fullscreen", {}, 0xffc8},  // F11
  };
  bool shot = false;
  for (const auto& c : cases) {
    const size_t printedBefore = window.output().size();
    const QImage before = desk.controllerX->grab();
    ASSERT_TRUE(clickAt(desk, whereOf(window, "tool.shortcuts"))) << c.entry;
    const auto entry = whereOf(window, c.entry, printedBefore);
    ASSERT_TRUE(entry) << c.entry << window.output();
    if (!shot) screenshotOnceDrawn(desk, "shortcut-menu.png", before, *entry);
    shot = true;
    desk.hostWindow->clear();
    ASSERT_TRUE(clickAt(desk, entry)) << c.entry;

    const size_t keys = 2 * (c.modifiers.size() + 1);
    auto events = desk.hostWindow->collect([&](auto& e) {
      return size_t(std::count_if(e.begin(), e.end(), [](const HostEvent& k) {
               return k.kind == HostEvent::keyPress || k.kind == HostEvent::keyRelease;
             })) >= keys;
    });
    std::vector<HostEvent> pressed;
    for (const auto& e : events)
      if (e.kind == HostEvent::keyPress || e.kind == HostEvent::keyRelease) pressed.push_back(e);
    ASSERT_EQ(pressed.size(), keys) << c.entry;
    // The modifiers go down first, the key is pressed and let go while they
    // are held, and then they are let go.
    std::set<uint32_t> down;
    for (size_t i = 0; i < c.modifiers.size(); ++i) {
      EXPECT_EQ(pressed[i].kind, HostEvent::keyPress) << c.entry;
      down.insert(pressed[i].keysym);
    }
    EXPECT_EQ(down, c.modifiers) << c.entry;
    const size_t k = c.modifiers.size();
    EXPECT_EQ(pressed[k].kind, HostEvent::keyPress) << c.entry;
    EXPECT_EQ(pressed[k].keysym, c.key) << c.entry;
    EXPECT_EQ(pressed[k + 1].kind, HostEvent::keyRelease) << c.entry;
    for (size_t i = k + 2; i < keys; ++i) EXPECT_EQ(pressed[i].kind, HostEvent::keyRelease) << c.entry;
    EXPECT_TRUE(test::eventually([&] { return desk.hostX->keysDown().empty(); }, 5s)) << c.entry;
  }
}

TEST(RemoteToolbar, ASessionTheHostEndsLeavesAToastAfterTheWindowCloses) {
  RemoteDesk desk(1280, 720);
  ASSERT_TRUE(desk.ok()) << (desk.host ? desk.host->output() : "no host");
  auto opened = test::openAndShow(desk, {"LANGUAGE=vi"});
  ASSERT_NE(opened.window, 0u);
  auto& window = *opened.process;

  const QImage before = desk.controllerX->grab();
  desk.host->signal(SIGUSR1);  // as the host's disconnect button does
  ASSERT_TRUE(test::printed(window, "failed: Người dùng máy kia đã ngắt phiên này", 20s)) << window.output();
  const std::string name = desk.id.substr(0, 3) + " " + desk.id.substr(3, 3) + " " + desk.id.substr(6);
  const std::string title =
      "Phiên đã bị ngắt — Người dùng " + name + " đã ngắt kết nối. Mở lại nếu muốn xem tiếp.";
  test::ChildProcess search({"/usr/bin/xdotool", "search", "--sync", "--name", "Mở lại nếu muốn xem tiếp"},
                            {"DISPLAY=" + desk.controllerDisplay.name()});
  const auto found = search.readLine(10s);
  ASSERT_TRUE(found && !found->empty()) << window.output();
  const auto toast = xcb_window_t(std::stoul(*found));
  EXPECT_EQ(test::outputOf({"/usr/bin/xdotool", "getwindowname", *found}, {"DISPLAY=" + desk.controllerDisplay.name()}),
            title + "\n");
  // In the top-right corner of the work area, 12 px from its right edge and
  // 6 px below its top (openbox reserves nothing here).
  const auto g = geometryOf(*desk.controllerX, toast);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->x + g->width, 1600 - 12);
  EXPECT_EQ(g->y, 6);
  screenshotOnceDrawn(desk, "kicked-toast.png", before, {g->x + g->width / 2, g->y + g->height / 2});

  // The window goes; the process ends once the toast has gone too.
  EXPECT_TRUE(test::eventually([&] { return !desk.controllerX->origin(opened.window); }, 10s));
  EXPECT_TRUE(geometryOf(*desk.controllerX, toast)) << "the toast outlives the window";
  EXPECT_EQ(window.wait(15s), std::optional<int>(0)) << window.output();
  EXPECT_FALSE(geometryOf(*desk.controllerX, toast));
}

}  // namespace
}  // namespace lumora
