// `lumora open` on a controller's Xvfb with openbox, showing a host served on
// another Xvfb: what the window shows, where input lands, what it lets go of.
#include <gtest/gtest.h>
#include <poll.h>

#include <QImage>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <set>

#include "OpenedWindow.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;
using test::HostEvent;
using test::Opened;
using test::RemoteDesk;
using test::openAndShow;
using test::printed;
using test::shotPath;

// The host's screen as the window shows it: the video rectangle cut from the
// controller's display and scaled back to the host's size.
double shownPsnr(RemoteDesk& desk, const Opened& opened, const std::array<int, 4>& rect, QImage* shot = nullptr) {
  QImage shown = desk.controllerX->grab(opened.x + rect[0], opened.y + rect[1], rect[2], rect[3]);
  const QImage& host = desk.hostWindow->pattern();
  if (shot) *shot = desk.controllerX->grab();
  return test::psnr(shown.scaled(host.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation), host);
}

// Waits until the shown picture matches the host's screen this well.
double waitForPicture(RemoteDesk& desk, const Opened& opened, const std::array<int, 4>& rect, double goal) {
  double best = 0;
  for (int i = 0; i < 100 && best < goal; ++i) {
    best = std::max(best, shownPsnr(desk, opened, rect));
    if (best < goal) desk.hostWindow->collect([](auto&) { return false; }, 200ms);
  }
  return best;
}

int hostPresses(const std::vector<HostEvent>& events, int button) {
  return int(std::count_if(events.begin(), events.end(), [button](const HostEvent& e) {
    return e.kind == HostEvent::buttonPress && e.button == button;
  }));
}

TEST(RemoteWindow, ShowsTheHostLetterboxedAndClicksLandWhereTheyPoint) {
  RemoteDesk desk;
  ASSERT_TRUE(desk.ok()) << (desk.host ? desk.host->output() : "no host");
  auto opened = openAndShow(desk);
  ASSERT_NE(opened.window, 0u);
  ASSERT_TRUE(printed(*opened.process, "rect: 0 40 1280 720")) << opened.process->output();
  const std::array<int, 4> rect{0, 40, 1280, 720};

  const double quality = waitForPicture(desk, opened, rect, 30);
  QImage shot;
  shownPsnr(desk, opened, rect, &shot);
  shot.save(QString::fromStdString(shotPath("remote-window.png").string()));
  EXPECT_GE(quality, 30.0) << "the window's picture against the host's screen";

  // The bars above and below the picture are black (left of the toolbar).
  const QImage bars = desk.controllerX->grab(opened.x, opened.y, 800, 800);
  for (int y : {0, 20, 39, 760, 799})
    for (int x : {0, 400, 799}) EXPECT_EQ(bars.pixel(x, y) & 0xFFFFFF, 0u) << x << "," << y;

  // Points of the picture, as fractions, land on the matching host pixel.
  struct Case {
    double fx, fy;
    int button;
  };
  const Case cases[] = {{0, 0, 1}, {1, 1, 1}, {0.5, 0.5, 3}, {0.25, 0.75, 1}, {0, 1, 3}};
  for (const auto& c : cases) {
    desk.hostWindow->clear();
    const int px = opened.x + int(std::lround(c.fx * 1279)), py = opened.y + 40 + int(std::lround(c.fy * 719));
    ASSERT_TRUE(desk.xdotool({"mousemove", std::to_string(px), std::to_string(py), "click", std::to_string(c.button)}));
    auto events = desk.hostWindow->collect([](auto& e) { return e.size() >= 2; });
    ASSERT_EQ(events.size(), 2u) << c.fx << "," << c.fy;
    EXPECT_EQ(events[0].kind, HostEvent::buttonPress);
    EXPECT_EQ(events[0].button, c.button);
    EXPECT_EQ(events[1].kind, HostEvent::buttonRelease);
    const int hx = std::min(int(c.fx * 1920), 1919), hy = std::min(int(c.fy * 1080), 1079);
    EXPECT_NEAR(events[0].x, hx, 2) << c.fx << "," << c.fy;
    EXPECT_NEAR(events[0].y, hy, 2) << c.fx << "," << c.fy;
  }

  // A click on the bar above the picture: the press and release still come,
  // where the pointer already was.
  const auto before = desk.hostX->pointer();
  desk.hostWindow->clear();
  ASSERT_TRUE(desk.xdotool({"mousemove", std::to_string(opened.x + 300), std::to_string(opened.y + 20), "click", "1"}));
  auto band = desk.hostWindow->collect([](auto& e) { return e.size() >= 2; });
  ASSERT_EQ(band.size(), 2u);
  EXPECT_EQ(band[0].x, before.x);
  EXPECT_EQ(band[0].y, before.y);

  // One wheel notch is one wheel click on the host, each way.
  ASSERT_TRUE(desk.xdotool({"mousemove", std::to_string(opened.x + 640), std::to_string(opened.y + 400)}));
  desk.hostWindow->collect([](auto&) { return false; }, 300ms);
  desk.hostWindow->clear();
  ASSERT_TRUE(desk.xdotool({"click", "--repeat", "3", "--delay", "30", "5"}));
  ASSERT_TRUE(desk.xdotool({"click", "--repeat", "2", "--delay", "30", "4"}));
  auto wheel = desk.hostWindow->collect([](auto& e) { return hostPresses(e, 4) >= 2; });
  // Stragglers would arrive right after; give them the same bounded chance.
  wheel = desk.hostWindow->collect([](auto& e) { return hostPresses(e, 4) > 2 || hostPresses(e, 5) > 3; }, 500ms);
  EXPECT_EQ(hostPresses(wheel, 5), 3);
  EXPECT_EQ(hostPresses(wheel, 4), 2);
}

// Text typed into the window arrives with the same characters, in the US
// layout and in German (where Y and Z swap places and punctuation moves).
class RemoteWindowTyping : public ::testing::TestWithParam<std::string> {};

TEST_P(RemoteWindowTyping, TextArrivesAsTypedAndFocusLossLetsGo) {
  RemoteDesk desk(1280, 720, GetParam());
  ASSERT_TRUE(desk.ok());
  auto opened = openAndShow(desk);
  ASSERT_NE(opened.window, 0u);
  desk.hostWindow->clear();
  const std::string text = "Hello World, zyx 2024-12.";
  ASSERT_TRUE(desk.xdotool({"type", "--delay", "40", text}));
  // Every key typed, and let go.
  auto events = desk.hostWindow->collect([&](auto& e) {
    const auto presses = std::count_if(e.begin(), e.end(), [](auto& k) { return k.kind == HostEvent::keyPress; });
    const auto releases = std::count_if(e.begin(), e.end(), [](auto& k) { return k.kind == HostEvent::keyRelease; });
    return RemoteDesk::typedLength(e) >= text.size() && releases >= presses;
  });
  EXPECT_EQ(test::HostWindow::typed(events), text);

  // A key held while the window loses the focus is let go on the host.
  desk.hostWindow->clear();
  ASSERT_TRUE(desk.xdotool({"keydown", "b"}));
  events = desk.hostWindow->collect([](auto& e) { return !e.empty(); });
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].kind, HostEvent::keyPress);
  EXPECT_EQ(events[0].keysym, uint32_t('b'));
  const auto other = desk.otherWindow();
  events = desk.hostWindow->collect([](auto& e) { return e.size() >= 2; });
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kind, HostEvent::keyRelease);
  EXPECT_EQ(events[1].keysym, uint32_t('b'));
  EXPECT_TRUE(desk.hostX->keysDown().empty());
  desk.xdotool({"keyup", "b"});
}

INSTANTIATE_TEST_SUITE_P(Layouts, RemoteWindowTyping, ::testing::Values("us", "de"));

TEST(RemoteWindow, FullScreenSendsAltTabToTheHostAndControlPeriodCloses) {
  RemoteDesk desk(1920, 1080);
  ASSERT_TRUE(desk.ok());
  auto opened = openAndShow(desk);
  ASSERT_NE(opened.window, 0u);
  desk.fullScreen(opened.window);
  // 1920 × 1080 on the 1600 × 1000 display.
  ASSERT_TRUE(printed(*opened.process, "rect: 0 50 1600 900")) << opened.process->output();
  desk.xdotool({"windowactivate", "--sync", std::to_string(opened.window)});

  desk.hostWindow->clear();
  ASSERT_TRUE(desk.xdotool({"key", "alt+Tab"}));
  auto events = desk.hostWindow->collect([](auto& e) { return e.size() >= 4; });
  // Alt, then Tab with it held; both let go in the order xdotool lets go.
  std::vector<std::pair<int, uint32_t>> keys;
  for (const auto& e : events) keys.emplace_back(e.kind, e.keysym);
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[0], std::make_pair(int(HostEvent::keyPress), uint32_t(0xffe9)));
  EXPECT_EQ(keys[1], std::make_pair(int(HostEvent::keyPress), uint32_t(0xff09)));
  std::set<std::pair<int, uint32_t>> released(keys.begin() + 2, keys.end());
  EXPECT_EQ(released, (std::set<std::pair<int, uint32_t>>{{HostEvent::keyRelease, 0xffe9}, {HostEvent::keyRelease, 0xff09}}));

  // Ctrl+. is the window's own: it closes, and nothing stays held on the host.
  desk.hostWindow->clear();
  ASSERT_TRUE(desk.xdotool({"key", "ctrl+period"}));
  EXPECT_EQ(opened.process->wait(15s), std::optional<int>(0)) << opened.process->output();
  events = desk.hostWindow->collect([](auto&) { return false; }, 500ms);
  EXPECT_EQ(test::HostWindow::typed(events), "");
  EXPECT_TRUE(desk.hostX->keysDown().empty());
  EXPECT_EQ(desk.hostX->pointer().mask & 0x1F00, 0);
}

TEST(RemoteWindow, OneWindowPerDeviceAndARejectedCodeIsForgotten) {
  RemoteDesk desk(1280, 720);
  ASSERT_TRUE(desk.ok());
  const auto env = desk.controllerEnv();
  ASSERT_EQ(test::run({LUMORA_CLI, "devices", "add", "Desk", desk.id, desk.code}, env), std::optional<int>(0));
  ASSERT_EQ(test::run({LUMORA_CLI, "devices", "add", "Wrong", "111111118", "000000"}, env), std::optional<int>(0));

  // Opened twice by name: the second request raises the first window.
  auto first = desk.open("Desk", "");
  ASSERT_TRUE(first->waitFor("picture: ", 40s)) << first->output();
  auto second = desk.open("Desk", "");
  EXPECT_EQ(second->wait(20s), std::optional<int>(0));
  EXPECT_TRUE(first->waitFor("raised: " + desk.id, 10s)) << first->output();
  const auto windows =
      test::outputOf({"/usr/bin/xdotool", "search", "--name", "— Lumora$"}, {"DISPLAY=" + desk.controllerDisplay.name()});
  EXPECT_EQ(std::count(windows.begin(), windows.end(), '\n'), 1) << windows;
  // The title shows the host key's fingerprint, the same the host printed.
  ASSERT_EQ(desk.fingerprint.size(), 29u) << desk.fingerprint;
  const auto title = test::outputOf({"/usr/bin/xdotool", "getwindowname", windows.substr(0, windows.find('\n'))},
                                    {"DISPLAY=" + desk.controllerDisplay.name()});
  EXPECT_NE(title.find(desk.fingerprint), std::string::npos) << title;
  desk.xdotool({"key", "ctrl+period"});
  EXPECT_EQ(first->wait(15s), std::optional<int>(0));

  // The host answers a wrong code: closing the window forgets it.
  ASSERT_EQ(test::run({LUMORA_CLI, "devices", "add", "Desk", desk.id, "000000"}, env), std::optional<int>(0));
  auto rejected = desk.open("Desk", "");
  ASSERT_TRUE(rejected->waitFor("Sai mã 6 số", 40s)) << rejected->output();
  auto window = desk.findWindow();
  ASSERT_TRUE(window);
  desk.xdotool({"windowactivate", "--sync", std::to_string(*window)});
  desk.xdotool({"key", "ctrl+period"});
  EXPECT_EQ(rejected->wait(15s), std::optional<int>(0));
  const auto list = test::outputOf({LUMORA_CLI, "devices", "list"}, env);
  EXPECT_NE(list.find(desk.id + "\tDesk\t-"), std::string::npos) << list;
  EXPECT_NE(list.find("111111118\tWrong\tcode"), std::string::npos) << list;
}

// A file dragged from another program onto the window, as from a file
// manager, arrives on the host whole (over the direct pipe once the session
// has moved onto it).
TEST(RemoteWindow, AFileDroppedOnTheWindowArrivesOnTheHost) {
  RemoteDesk desk(1280, 720);
  ASSERT_TRUE(desk.ok());
  auto opened = openAndShow(desk);
  ASSERT_NE(opened.window, 0u);
  const auto file = desk.controllerHome / "drop me.bin";
  std::string content(700 * 1024, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7 % 251);
  std::ofstream(file, std::ios::binary) << content;
  const auto downloads = desk.hostHome / "Downloads";
  std::filesystem::create_directories(downloads);

  test::ChildProcess source({DRAG_SOURCE, file.string()}, desk.controllerEnv());
  auto ready = source.waitFor("ready ", 20s);
  ASSERT_TRUE(ready) << source.output();
  int sx = 0, sy = 0;
  ASSERT_EQ(std::sscanf(ready->c_str(), "ready %d %d", &sx, &sy), 2);
  const int tx = opened.x + 640, ty = opened.y + 400;
  // The press starts the drag; the pointer then travels in steps, each step a
  // round trip of the drag protocol, and lets go over the picture.
  ASSERT_TRUE(desk.xdotool({"mousemove", std::to_string(sx), std::to_string(sy), "mousedown", "1"}));
  for (int step = 1; step <= 20; ++step)
    desk.xdotool({"mousemove", std::to_string(sx + (tx - sx) * step / 20), std::to_string(sy + (ty - sy) * step / 20)});
  for (int wiggle = 0; wiggle < 5; ++wiggle) desk.xdotool({"mousemove_relative", "--", wiggle % 2 ? "-2" : "2", "0"});
  ASSERT_TRUE(desk.xdotool({"mouseup", "1"}));
  ASSERT_TRUE(source.waitFor("drag ended: copied", 20s)) << source.output();

  EXPECT_TRUE(printed(*opened.process, "file sent: drop me.bin", 30s)) << opened.process->output();
  ASSERT_TRUE(desk.host->waitFor("received: drop me.bin", 30s)) << desk.host->output();
  // Where the host put it: its download folder, or the temporary folder when
  // it found none.
  std::filesystem::path arrived = downloads / "drop me.bin";
  if (!std::filesystem::exists(arrived)) arrived = std::filesystem::temp_directory_path() / "drop me.bin";
  std::ifstream in(arrived, std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(got == content) << got.size() << " bytes in " << arrived << "; host said:\n" << desk.host->output();
  std::error_code ignored;
  if (arrived.parent_path() != downloads) std::filesystem::remove(arrived, ignored);
}

}  // namespace
}  // namespace lumora
