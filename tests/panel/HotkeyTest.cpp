// The global hotkey on a real X server: grabs made and released as the
// setting changes, a combination another client holds, and a press sent with
// xdotool reaching the trigger through the main queue.
#include <gtest/gtest.h>
#include <poll.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include "app/GlobalHotkey.h"
#include "core/UserDefaults.h"
#include "platform/x11/XcbKeyGrabber.h"
#include "prefs/AppSettings.h"
#include "support/ChildProcess.h"
#include "support/LogProbe.h"
#include "support/ManualMainQueue.h"
#include "support/TempFolder.h"
#include "support/XvfbDisplay.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kLockVariants[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};

// Another program on the same display, trying the same grabs.
class OtherClient {
 public:
  explicit OtherClient(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    symbols_ = xcb_key_symbols_alloc(c_);
  }
  ~OtherClient() {
    xcb_key_symbols_free(symbols_);
    xcb_disconnect(c_);
  }
  // Whether every lock variant of the chord could be grabbed (then kept).
  bool grab(xcb_keysym_t keysym, uint16_t mods) {
    bool all = true;
    for (uint16_t locks : kLockVariants) {
      auto cookie = xcb_grab_key_checked(c_, 0, root_, mods | locks, keycode(keysym), XCB_GRAB_MODE_ASYNC,
                                         XCB_GRAB_MODE_ASYNC);
      if (auto* error = xcb_request_check(c_, cookie)) {
        all = false;
        free(error);
      }
    }
    return all;
  }
  void ungrab(xcb_keysym_t keysym, uint16_t mods) {
    for (uint16_t locks : kLockVariants)
      xcb_ungrab_key(c_, keycode(keysym), root_, mods | locks);
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  // Grabs and lets go at once: answers whether the chord was free.
  bool isFree(xcb_keysym_t keysym, uint16_t mods) {
    const bool free = grab(keysym, mods);
    ungrab(keysym, mods);
    return free;
  }

 private:
  xcb_keycode_t keycode(xcb_keysym_t keysym) {
    auto* codes = xcb_key_symbols_get_keycode(symbols_, keysym);
    const auto code = codes ? codes[0] : 0;
    free(codes);
    return code;
  }
  xcb_connection_t* c_;
  xcb_window_t root_;
  xcb_key_symbols_t* symbols_;
};

constexpr uint16_t kCtrlAlt = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
constexpr uint16_t kCtrlSuper = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_4;

struct Chord {
  xcb_keysym_t keysym;
  uint16_t mods;
};
Chord chordOf(HotkeyCombo combo) {
  switch (combo) {
    case HotkeyCombo::ctrlOptM: return {XK_m, kCtrlAlt};
    case HotkeyCombo::ctrlOptX: return {XK_x, kCtrlAlt};
    case HotkeyCombo::ctrlCmdM: return {XK_m, kCtrlSuper};
  }
  return {};
}

class Hotkey : public ::testing::Test {
 protected:
  void SetUp() override {
    test::testLogFile();
    ASSERT_TRUE(xvfb.ok());
    auto opened = openXcbKeyGrabber(xvfb.name());
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<XcbKeyGrabber>>(opened));
    grabber = std::move(std::get<std::unique_ptr<XcbKeyGrabber>>(opened));
    hotkey = std::make_unique<GlobalHotkey>(*grabber, main);
  }
  // Which combos a second client can no longer grab.
  std::vector<HotkeyCombo> held() {
    std::vector<HotkeyCombo> result;
    for (const auto& info : hotkeyCombos()) {
      const auto chord = chordOf(info.combo);
      if (!other->isFree(chord.keysym, chord.mods)) result.push_back(info.combo);
    }
    return result;
  }
  // Reads the grabber's connection until a press arrives or `limit` passes.
  void pumpFor(std::chrono::milliseconds limit) {
    pollfd fd{grabber->fd(), POLLIN, 0};
    if (poll(&fd, 1, int(limit.count())) > 0) grabber->dispatchPending();
    main.runUntilIdle();
  }

  test::XvfbDisplay xvfb{640, 480};
  test::FakeClock clock;
  test::ManualMainQueue main{clock};
  std::unique_ptr<XcbKeyGrabber> grabber;
  std::unique_ptr<GlobalHotkey> hotkey;
  std::unique_ptr<OtherClient> other = std::make_unique<OtherClient>(xvfb.name());
};

TEST_F(Hotkey, EverySequenceOfChoicesLeavesExactlyTheLastOneGrabbed) {
  using C = HotkeyCombo;
  using Choice = std::optional<C>;
  struct Case {
    const char* name;
    std::vector<Choice> choices;
    std::vector<C> held;
  };
  const Case cases[] = {
      {"one combo", {C::ctrlOptM}, {C::ctrlOptM}},
      {"switch to another key", {C::ctrlOptM, C::ctrlOptX}, {C::ctrlOptX}},
      {"switch modifiers on the same key", {C::ctrlOptM, C::ctrlCmdM}, {C::ctrlCmdM}},
      {"none after a combo", {C::ctrlOptX, std::nullopt}, {}},
      {"the same combo twice", {C::ctrlOptM, C::ctrlOptM}, {C::ctrlOptM}},
      {"round trip", {C::ctrlOptM, C::ctrlOptX, C::ctrlCmdM, C::ctrlOptM}, {C::ctrlOptM}},
  };
  for (const auto& c : cases) {
    for (const auto& choice : c.choices) hotkey->registerCombo(choice);
    EXPECT_EQ(held(), c.held) << c.name;
    EXPECT_EQ(hotkey->registered(), c.held.empty() ? Choice() : Choice(c.held.front())) << c.name;
    hotkey->registerCombo(std::nullopt);
    EXPECT_TRUE(held().empty()) << c.name;
  }
}

TEST_F(Hotkey, AComboHeldByAnotherProgramIsLoggedAndTheSettingStays) {
  OtherClient holder(xvfb.name());
  ASSERT_TRUE(holder.grab(XK_x, kCtrlAlt));
  const auto line = GlobalHotkey::refusedLine(HotkeyCombo::ctrlOptX, XCB_ACCESS);
  EXPECT_EQ(line, "phím tắt Ctrl+Alt+X đăng ký không được (mã 10) — có app khác đang giữ?");
  const int before = test::logCount(line);

  test::TempFolder dir;
  UserDefaults defaults(dir / "defaults.json");
  hotkey->registerCombo(HotkeyCombo::ctrlOptM);
  AppSettings settings(defaults, AppHooks{nullptr, nullptr, hotkey.get()});
  settings.setHotkey(HotkeyCombo::ctrlOptX);

  EXPECT_EQ(test::logCount(line), before + 1);
  EXPECT_EQ(hotkey->registered(), std::nullopt);
  EXPECT_EQ(settings.hotkey(), HotkeyCombo::ctrlOptX);
  EXPECT_EQ(defaults.string(AppSettings::kHotkeyKey), "ctrl-opt-x");
  // Only the other program's grab remains: the old combo was let go first.
  EXPECT_EQ(held(), std::vector<HotkeyCombo>{HotkeyCombo::ctrlOptX});
  holder.ungrab(XK_x, kCtrlAlt);
  EXPECT_TRUE(held().empty());
}

TEST_F(Hotkey, APressRunsTheTriggerOnTheMainQueueOnlyForTheRegisteredCombo) {
  int triggered = 0;
  hotkey->setOnTrigger([&] { ++triggered; });
  hotkey->registerCombo(HotkeyCombo::ctrlOptM);
  EXPECT_TRUE(hotkey->handlerInstalled());
  for (int i = 0; i < 3; ++i) hotkey->registerCombo(HotkeyCombo::ctrlOptM);

  auto press = [&](const char* keys) {
    test::ChildProcess xdotool({"/usr/bin/xdotool", "key", keys}, {"DISPLAY=" + xvfb.name()});
    EXPECT_EQ(xdotool.wait(10s), 0);
  };
  press("ctrl+alt+m");
  // Delivered to the grabber, but the trigger waits for the main queue.
  pollfd fd{grabber->fd(), POLLIN, 0};
  ASSERT_GT(poll(&fd, 1, 10000), 0);
  grabber->dispatchPending();
  EXPECT_EQ(triggered, 0);
  main.runUntilIdle();
  EXPECT_EQ(triggered, 1);

  // With CapsLock on the grab still matches.
  press("Caps_Lock");
  press("ctrl+alt+m");
  pumpFor(10s);
  press("Caps_Lock");
  EXPECT_EQ(triggered, 2);

  // After switching, the old combination no longer reaches the trigger: the
  // new one's press is the next thing the grabber sees.
  hotkey->registerCombo(HotkeyCombo::ctrlOptX);
  press("ctrl+alt+m");
  press("ctrl+alt+x");
  pumpFor(10s);
  EXPECT_EQ(triggered, 3);
}

}  // namespace
}  // namespace lumora
