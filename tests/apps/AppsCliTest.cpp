// lumora-cli host on Xvfb with openbox and lumora-cli connect --apps --do:
// the controller launches an application from its desktop entry, sees it in
// the printed roster, and streams its window alone.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "platform/x11/EwmhWindowManager.h"
#include "platform/x11/XShmScreenSource.h"
#include "support/ChildProcess.h"
#include "support/PrintedPort.h"
#include "support/TempFolder.h"
#include "support/XvfbDisplay.h"

#include "support/FakeTimers.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;

// The same value is passed to the window program as --colour 30c030; psnrAgainstColour splits it
// into the bytes 0x30, 0xc0 and 0x30.
constexpr uint32_t kColour = 0x30c030;

// PSNR of the picture against the window's one colour.
double psnrAgainstColour(const fs::path& png, int& width, int& height) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), &error);
  // An unreadable file gives 0, which fails the test's threshold of 30.
  if (!pixbuf) {
    if (error) g_error_free(error);
    return 0;
  }
  width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  // Rows are addressed by the rowstride, which can exceed width times channels. Only the first
  // three channels are compared, so any alpha channel is ignored.
  const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const int want[3] = {int(kColour >> 16 & 0xff), int(kColour >> 8 & 0xff), int(kColour & 0xff)};
  double sum = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) {
        const double d = double(pixels[y * stride + x * channels + c]) - want[c];
        sum += d * d;
      }
  g_object_unref(pixbuf);
  const double mse = sum / (double(width) * height * 3);
  // A perfect match would divide by zero, so 99 is returned instead. For the threshold, 30 dB
  // corresponds to an mse of 65.025, because 65025 / 65.025 = 1000.
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST(AppsCli, LaunchFromTheControllerThenStreamOnlyThatWindow) {
  test::TempFolder home;
  test::XvfbDisplay xvfb(1280, 800);
  ASSERT_TRUE(xvfb.ok());
  // Openbox runs its start-up command once it manages windows: that is when it is ready.
  const auto openboxReady = home / "openbox-ready";
  // The touched file doubles as the readiness signal, since openbox runs the command only once it
  // manages windows.
  ChildProcess openbox({"/usr/bin/openbox", "--sm-disable", "--startup", "/usr/bin/touch " + openboxReady.string()},
                       {"DISPLAY=" + xvfb.name()});
  const auto data = home / "d";
  fs::create_directories(data / "applications");
  std::ofstream(data / "applications/org.example.Tiny.desktop")
      << "[Desktop Entry]\nType=Application\nName=Tiny Painter\nStartupWMClass=PaintedTiny\nExec=" << TINY_WINDOW
      << " --class PaintedTiny --size 500x350 --pos 300,200 --colour 30c030\n";
  // The host and the controller get a scratch home and data folders, and XDG_DATA_DIRS points at a
  // folder that is never created, so the only entry they can find is the one written above.
  // DISPLAY=:none keeps both off the test display through the environment; the host is given that
  // display with --display.
  const std::vector<std::string> env{"HOME=" + home.path().string(),        "XDG_CONFIG_HOME=" + (home / "c").string(),
                                     "XDG_DATA_HOME=" + data.string(),       "XDG_STATE_HOME=" + (home / "s").string(),
                                     "XDG_DATA_DIRS=" + (home / "none").string(), "DISPLAY=:none"};
  // This connection only observes the windows; the host keeps its own.
  EwmhWindowManager wm(xvfb.name(), std::make_shared<XShmScreenSource>(xvfb.name()));
  ASSERT_TRUE(test::eventually([&] { return fs::exists(openboxReady) && wm.ready(); }, 10s))
      << "openbox did not come up";

  // Port 0 lets the host pick a free port, which printedPort reads back from its output.
  ChildProcess host({LUMORA_CLI, "host", "--display", xvfb.name(), "--port", "0"}, env);
  auto passcode = host.waitFor("Passcode:", 10s);
  ASSERT_TRUE(passcode) << host.output();
  const auto port = test::printedPort(host.output());
  std::string code;
  // Only the digits of the passcode line are passed to --code.
  for (char ch : *passcode)
    if (ch >= '0' && ch <= '9') code += ch;
  auto connect = [&](std::vector<std::string> options) {
    std::vector<std::string> argv{LUMORA_CLI, "connect", "127.0.0.1:" + port, "--code", code, "--apps"};
    argv.insert(argv.end(), options.begin(), options.end());
    return std::make_unique<ChildProcess>(argv, env);
  };

  // Installed first; launched by the controller, it runs with a visible window.
  auto launcher = connect({"--do", "app launch org.example.Tiny", "--seconds", "3"});
  ASSERT_TRUE(launcher->waitFor("installed  org.example.Tiny", 30s)) << launcher->output();
  EXPECT_EQ(launcher->wait(30s), 0) << launcher->output();
  const bool shown = test::eventually(
      [&] {
        for (const auto& w : wm.windows())
          if (w.wmClass == "PaintedTiny" && !w.hidden) return true;
        return false;
      },
      10s);
  ASSERT_TRUE(shown) << "the entry's program never showed its window";

  // Only its window is streamed: the picture is the window's size and colour.
  const auto picture = home / "window.png";
  // The capture run must list the app as running and save one frame. That frame must match the
  // window's 500x350 client size and its single colour.
  auto viewer = connect({"--do", "app capture org.example.Tiny", "--seconds", "4", "--save-frame", picture.string()});
  EXPECT_TRUE(viewer->waitFor("running    org.example.Tiny", 30s)) << viewer->output();
  ASSERT_TRUE(viewer->waitFor("picture: " + picture.string(), 40s)) << viewer->output();
  EXPECT_EQ(viewer->wait(20s), 0);
  int width = 0, height = 0;
  const double psnr = psnrAgainstColour(picture, width, height);
  EXPECT_EQ(width, 500);
  EXPECT_EQ(height, 350);
  EXPECT_GT(psnr, 30) << "the streamed picture is not the window";
  // The columns are matched with \s+ because of their padding; the last column only needs a word
  // ending in "windows".
  const std::regex row(R"(running\s+org\.example\.Tiny\s+Tiny Painter\s+\S*windows)");
  EXPECT_TRUE(std::regex_search(viewer->output(), row)) << viewer->output();
}

}  // namespace
}  // namespace lumora
