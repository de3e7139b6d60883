// The display manager against a real X server whose RandR output can change
// mode: Xtigervnc (Xvfb's single output has one fixed mode).
#include <gtest/gtest.h>

#include "host/DisplayManager.h"
#include "platform/x11/XRandrDisplays.h"
#include "platform/x11/XShmScreenSource.h"
#include "support/ChildProcess.h"

namespace lumora {
namespace {

using test::ChildProcess;

struct Xvnc {
  Xvnc() {
    // The display number comes on a line of its own among the server's notes.
    for (int i = 0; i < 100 && name.empty(); ++i) {
      auto line = server.readLine(std::chrono::seconds(20));
      if (!line) break;
      if (!line->empty() && line->find_first_not_of("0123456789") == std::string::npos) name = ":" + *line;
    }
  }
  ChildProcess server{{"/usr/bin/Xtigervnc", "-displayfd", "1", "-geometry", "1280x800", "-SecurityTypes", "None",
                       "-rfbport", "-1", "-nolisten", "tcp"}};
  std::string name;
};

TEST(DisplaysOnXvnc, ModesAndAChangeTheCaptureSees) {
  Xvnc x;
  ASSERT_FALSE(x.name.empty()) << "Xtigervnc did not start";
  DisplayManager manager(std::make_shared<XRandrDisplays>(x.name));
  manager.refresh();
  const auto displays = manager.displays.get();
  ASSERT_EQ(displays.size(), 1u);
  const auto& main = displays[0];
  EXPECT_TRUE(main.isMain);
  EXPECT_EQ(main.name, "Màn hình chính");
  EXPECT_EQ(main.current.width, 1280);
  EXPECT_EQ(main.current.height, 800);
  EXPECT_EQ(manager.combinedSize(), std::pair(1280, 800));
  ASSERT_GT(main.modes.size(), 3u);
  for (size_t i = 1; i < main.modes.size(); ++i)
    EXPECT_GE(main.modes[i - 1].width * main.modes[i - 1].height, main.modes[i].width * main.modes[i].height);
  std::optional<DisplayMode> smaller;
  for (const auto& mode : main.modes)
    if (mode.width == 1024 && mode.height == 768) smaller = mode;
  ASSERT_TRUE(smaller) << "no 1024x768 mode offered";

  manager.setMode(main.id, smaller->id);
  EXPECT_EQ(manager.message.get(), std::nullopt);
  EXPECT_EQ(manager.displays.get()[0].current.width, 1024);
  EXPECT_EQ(manager.combinedSize(), std::pair(1024, 768));
  XShmScreenSource capture(x.name);
  std::string error;
  const auto seen = capture.displays(error);
  ASSERT_EQ(seen.size(), 1u) << error;
  EXPECT_EQ(seen[0].frame, (ScreenRect{0, 0, 1024, 768}));

  // A mode the display does not offer changes nothing.
  manager.setMode(main.id, 0x7fffffff);
  EXPECT_EQ(manager.message.get(), "Không tìm thấy chế độ hiển thị đã chọn");
  EXPECT_EQ(manager.displays.get()[0].current.width, 1024);

  // With one display, mirroring on or off is an empty change that succeeds.
  manager.setMirroring(true);
  EXPECT_EQ(manager.message.get(), std::nullopt);
  EXPECT_EQ(manager.combinedSize(), std::pair(1024, 768));
  manager.setMirroring(false);
  EXPECT_EQ(manager.message.get(), std::nullopt);
}

}  // namespace
}  // namespace lumora
