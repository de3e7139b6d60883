// The injector's rules against a device that records what it was asked.
#include "host/InputInjector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <variant>

#include "support/LogProbe.h"

namespace lumora {
namespace {

struct Moved {
  PixelPoint point;
  bool operator==(const Moved&) const = default;
};
struct Placed {
  PixelPoint point;
  bool operator==(const Placed&) const = default;
};
struct Pressed {
  PointerButton button;
  bool down;
  bool operator==(const Pressed&) const = default;
};
struct Keyed {
  uint32_t keysym;
  bool down;
  bool operator==(const Keyed&) const = default;
};
struct Typed {
  std::u32string text;
  bool operator==(const Typed&) const = default;
};
struct ShowDesktop {
  bool operator==(const ShowDesktop&) const = default;
};
struct Restored {
  bool operator==(const Restored&) const = default;
};
using Call = std::variant<Moved, Placed, Pressed, Keyed, Typed, ShowDesktop, Restored>;

class RecordingDevice final : public InputDevice {
 public:
  bool canInject() override { return injects; }
  CaptureRect screenBounds() override { return screen; }
  void movePointer(PixelPoint point) override { calls.push_back(Moved{point}); }
  void placePointer(PixelPoint point) override { calls.push_back(Placed{point}); }
  void button(PointerButton b, bool down) override { calls.push_back(Pressed{b, down}); }
  void key(uint32_t keysym, bool down) override { calls.push_back(Keyed{keysym, down}); }
  void type(const std::u32string& text) override { calls.push_back(Typed{text}); }
  std::string windowManagerName() override { return wmName; }
  void toggleShowingDesktop() override { calls.push_back(ShowDesktop{}); }
  void restoreKeyboard() override { calls.push_back(Restored{}); }

  bool injects = true;
  CaptureRect screen{0, 0, 1600, 900};
  std::string wmName;
  std::vector<Call> calls;
};

class InputInjectorTest : public ::testing::Test {
 protected:
  void SetUp() override { test::testLogFile(); }
  std::vector<Call> take() { return std::exchange(device->calls, {}); }

  std::shared_ptr<RecordingDevice> device = std::make_shared<RecordingDevice>();
  std::optional<CaptureRect> area;
  InputInjector injector{device, [this] { return area; }};
};

using PB = PointerButton;

TEST_F(InputInjectorTest, MovesLandOnTheCapturedAreaOrTheWholeScreen) {
  injector.mouseMove({0.5f, 0.5f});
  area = CaptureRect{100, 200, 800, 600};
  injector.mouseMove({0.5f, 0.5f});
  injector.mouseMove({-0.2f, 1.7f});
  EXPECT_EQ(take(), (std::vector<Call>{Moved{{800, 450}}, Moved{{500, 500}}, Moved{{100, 799}}}));
  EXPECT_EQ(injector.lastPoint(), (ScreenPoint{100, 800}));
}

TEST_F(InputInjectorTest, ButtonsArePressedAtTheLastPosition) {
  injector.mouseButton({false, true});  // no position yet: where the pointer is
  injector.mouseMove({0.25f, 0.25f});
  injector.mouseButton({false, false});
  injector.mouseButton({true, true});
  EXPECT_EQ(take(), (std::vector<Call>{Pressed{PB::left, true}, Moved{{400, 225}}, Placed{{400, 225}},
                                       Pressed{PB::left, false}, Placed{{400, 225}}, Pressed{PB::right, true}}));
  EXPECT_TRUE(injector.rightButtonDown());
}

TEST_F(InputInjectorTest, SessionEndLetsGoOfEverythingHeld) {
  const std::string line = "khách rời đi khi còn giữ chuột — đã nhả hộ";
  const int before = test::logCount(line);
  // Ctrl+Shift held, a key down, the left button dragging.
  injector.modifiers(0x0C);
  injector.key({0, true});
  injector.key({11, true});
  injector.key({11, false});
  injector.mouseMove({0.25f, 0.25f});
  injector.mouseButton({false, true});
  injector.mouseMove({0.5f, 0.5f});
  take();
  injector.releaseHeld();
  EXPECT_EQ(take(), (std::vector<Call>{Placed{{800, 450}}, Pressed{PB::left, false}, Keyed{'a', false},
                                       Keyed{Keysym::ControlL, false}, Keyed{Keysym::ShiftL, false}, Restored{}}));
  EXPECT_FALSE(injector.leftButtonDown());
  EXPECT_EQ(injector.heldModifiers(), 0);
  EXPECT_EQ(injector.modifierFlags(), 0u);
  EXPECT_EQ(test::logCount(line), before + 1);
  // Nothing held: no release and no log line; a later Shift is pressed anew.
  injector.releaseHeld();
  EXPECT_EQ(take(), (std::vector<Call>{Restored{}}));
  EXPECT_EQ(test::logCount(line), before + 1);
  injector.modifiers(0x08);
  EXPECT_EQ(take(), (std::vector<Call>{Keyed{Keysym::ShiftL, true}}));
}

TEST_F(InputInjectorTest, ScrollGoesToTheLastPointInWholeClicks) {
  injector.scroll({0, 0.1f, ScrollPhase::changed});  // 405 px over 900: 7 clicks up, no point yet
  auto calls = take();
  ASSERT_EQ(calls.size(), 14u);
  EXPECT_EQ(calls[0], Call(Pressed{PB::wheelUp, true}));
  injector.mouseMove({0.5f, 0.5f});
  take();
  // -0.00012 rounds to no pixel; dx 0.05 over 1600 is 360 px: 6 clicks left.
  injector.scroll({0.05f, -0.00012f, ScrollPhase::began});
  calls = take();
  ASSERT_EQ(calls.size(), 13u);
  EXPECT_EQ(calls[0], Call(Placed{{800, 450}}));
  EXPECT_EQ(calls[1], Call(Pressed{PB::wheelLeft, true}));
  injector.scroll({-0.05f, -0.05f, ScrollPhase::changed});
  calls = take();
  EXPECT_EQ(calls[1], Call(Pressed{PB::wheelDown, true}));
  EXPECT_EQ(calls.back(), Call(Pressed{PB::wheelRight, false}));
  // Ten times the wheel delta of a whole screen still turns one screen's worth.
  injector.scroll({0, 10.0f, ScrollPhase::changed});
  calls = take();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), Call(Pressed{PB::wheelUp, true})), 16);
  area = CaptureRect{0, 0, 400, 300};  // a window captured alone: its height is the screen
  injector.scroll({0, -10.0f, ScrollPhase::changed});
  calls = take();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), Call(Pressed{PB::wheelDown, true})), 4);  // 5.6 clicks less the 0.7 carried up
}

TEST_F(InputInjectorTest, ModifiersPressOnlyWhatChangedAndKeepFnAsAFlag) {
  injector.modifiers(0x09);
  injector.modifiers(0x01);
  injector.modifiers(0x11);
  EXPECT_EQ(take(), (std::vector<Call>{Keyed{Keysym::SuperL, true}, Keyed{Keysym::ShiftL, true},
                                       Keyed{Keysym::ShiftL, false}}));
  EXPECT_EQ(injector.modifierFlags(), 0x100000u | 0x800000u);
  EXPECT_EQ(injector.heldModifiers(), 0x11);
}

TEST_F(InputInjectorTest, KeysAndTextReachTheDevice) {
  injector.key({0, true});
  injector.key({0, false});
  injector.key({55, true});    // Command travels as `modifiers`, not as a key
  injector.key({4000, true});  // no such key
  injector.text("\xC3\xA9\xF0\x9F\x98\x80");
  injector.text("bad \xC3");
  injector.text("");
  EXPECT_EQ(take(), (std::vector<Call>{Keyed{'a', true}, Keyed{'a', false}, Typed{U"\u00E9\U0001F600"}}));
}

TEST_F(InputInjectorTest, WithoutXTestEveryInputIsDroppedAndThePanelTold) {
  device->injects = false;
  std::vector<std::string> messages;
  injector.setOnMessage([&](std::string text) { messages.push_back(std::move(text)); });
  injector.mouseMove({0.5f, 0.5f});
  injector.mouseButton({false, true});
  injector.scroll({0, 0.5f, ScrollPhase::changed});
  injector.key({0, true});
  injector.modifiers(0x08);
  injector.text("a");
  EXPECT_TRUE(take().empty());
  EXPECT_FALSE(injector.leftButtonDown());
  EXPECT_EQ(injector.heldModifiers(), 0);
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(messages[0], "Chưa có quyền Trợ năng → không điều khiển được chuột/bàn phím");
  // Actions are not gated: showing the desktop needs no synthetic input.
  injector.action("showDesktop");
  EXPECT_EQ(take(), (std::vector<Call>{ShowDesktop{}}));
}

TEST_F(InputInjectorTest, ActionsAreLoggedAndFollowTheDesktop) {
  const int logged = test::logCount("hành động: missionControl");
  injector.action("missionControl");  // no known desktop: only logged
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(test::logCount("hành động: missionControl"), logged + 1);

  device->wmName = "GNOME Shell";
  injector.action("missionControl");
  EXPECT_EQ(take(), (std::vector<Call>{Keyed{Keysym::SuperL, true}, Keyed{Keysym::SuperL, false}}));
  injector.modifiers(0x01);  // the controller already holds Super: it stays held
  take();
  injector.action("launchpad");
  EXPECT_EQ(take(), (std::vector<Call>{Keyed{'a', true}, Keyed{'a', false}}));

  const int unknown = test::logCount("hành động: reboot");
  injector.action("reboot");
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(test::logCount("hành động: reboot"), unknown + 1);
}

}  // namespace
}  // namespace lumora
