// Injection on a private Xvfb, read back from the X server: the pointer's
// position and buttons, and what a test window receives.
#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include <xkbcommon/xkbcommon-x11.h>

#include "host/InputInjector.h"
#include "platform/x11/XTestInputDevice.h"
#include "support/ChildProcess.h"
#include "support/LogProbe.h"
#include "support/XvfbDisplay.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;

struct XEvent {
  uint8_t type = 0;
  uint8_t detail = 0;  // key code or button
  uint16_t state = 0;
  int16_t x = 0, y = 0;  // root coordinates
  uint32_t keysym = 0;   // for key events, looked up when the event was read
};

class XTestInputTest : public ::testing::Test {
 protected:
  static constexpr int kWidth = 1600, kHeight = 900;

  void SetUp() override {
    test::testLogFile();
    ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
    connection = xcb_connect(xvfb.name().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(connection), 0);
    screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    ASSERT_TRUE(xkb_x11_setup_xkb_extension(connection, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                            XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr));
    window = xcb_generate_id(connection);
    const uint32_t values[] = {
        1,  // override-redirect
        XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
            XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_EXPOSURE};
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, kWidth, kHeight, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(connection, window);
    ASSERT_TRUE(waitFor([](const XEvent& e) { return e.type == XCB_EXPOSE; }));
    xcb_set_input_focus(connection, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    xcb_flush(connection);

    auto opened = openXTestInputDevice(xvfb.name());
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<InputDevice>>(opened)) << std::get<std::string>(opened);
    device = std::get<std::shared_ptr<InputDevice>>(opened);
    ASSERT_TRUE(device->canInject());
    injector = std::make_shared<InputInjector>(device, [this] { return area; });
    events.clear();
  }

  void TearDown() override {
    injector.reset();
    device.reset();
    if (connection) xcb_disconnect(connection);
  }

  // Reads events (bounded in time) until one matches; everything read is kept in `events`.
  bool waitFor(const std::function<bool(const XEvent&)>& match, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    xcb_flush(connection);
    for (;;) {
      while (xcb_generic_event_t* raw = xcb_poll_for_event(connection)) {
        auto event = translate(raw);
        free(raw);
        events.push_back(event);
        if (match(event)) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{xcb_get_file_descriptor(connection), POLLIN, 0};
      poll(&fd, 1, int(std::min<int64_t>(left.count(), 100)));
    }
  }

  XEvent translate(const xcb_generic_event_t* raw) {
    XEvent event;
    event.type = raw->response_type & 0x7f;
    switch (event.type) {
      case XCB_KEY_PRESS:
      case XCB_KEY_RELEASE: {
        const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(raw);
        event.detail = key->detail;
        event.state = key->state;
        event.keysym = keysymOf(key->detail, key->state);
        break;
      }
      case XCB_BUTTON_PRESS:
      case XCB_BUTTON_RELEASE:
      case XCB_MOTION_NOTIFY: {
        const auto* button = reinterpret_cast<const xcb_button_press_event_t*>(raw);
        event.detail = button->detail;
        event.state = button->state;
        event.x = button->root_x;
        event.y = button->root_y;
        break;
      }
      default:
        break;
    }
    return event;
  }

  // What a client reads for the key: the keymap as it is now (a key lent for
  // a character is still lent) at the shift level and group of the event.
  uint32_t keysymOf(xcb_keycode_t code, uint16_t state) {
    auto* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    const int32_t device = xkb_x11_get_core_keyboard_device_id(connection);
    auto* keymap = xkb_x11_keymap_new_from_device(context, connection, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
    uint32_t keysym = 0;
    if (keymap) {
      auto* xkbState = xkb_state_new(keymap);
      xkb_state_update_mask(xkbState, state & 0xff, 0, 0, 0, 0, (state >> 13) & 3);
      keysym = xkb_state_key_get_one_sym(xkbState, code);
      xkb_state_unref(xkbState);
      xkb_keymap_unref(keymap);
    }
    xkb_context_unref(context);
    return keysym;
  }
  static bool isModifier(uint32_t keysym) { return (keysym >= 0xffe1 && keysym <= 0xffee) || keysym == 0xfe03; }

  struct Pointer {
    int x, y;
    uint16_t mask;
  };
  // The modifier state reaches `on` set and `off` clear within the time limit.
  bool pointerMask(uint16_t on, uint16_t off = 0) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto mask = pointer().mask;
      if ((mask & on) == on && (mask & off) == 0) return true;
      waitFor([](const XEvent&) { return false; }, 20ms);
    }
    return false;
  }
  Pointer pointer() {
    auto* reply = xcb_query_pointer_reply(connection, xcb_query_pointer(connection, screen->root), nullptr);
    Pointer p{reply->root_x, reply->root_y, reply->mask};
    free(reply);
    return p;
  }
  // The pointer reaches (x, y) within the time limit.
  bool pointerAt(int x, int y) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto p = pointer();
      if (p.x == x && p.y == y) return true;
      waitFor([](const XEvent&) { return false; }, 20ms);
    }
    return false;
  }
  // Sends the move and waits for the motion it makes, so what follows is read after it.
  void moveAndWait(float fx, float fy, int x, int y) {
    injector->mouseMove({fx, fy});
    ASSERT_TRUE(waitFor([&](const XEvent& e) { return e.type == XCB_MOTION_NOTIFY && e.x == x && e.y == y; }));
  }
  std::vector<XEvent> take() { return std::exchange(events, {}); }
  static std::vector<uint32_t> keysOf(const std::vector<XEvent>& list, uint8_t type) {
    std::vector<uint32_t> out;
    for (const auto& e : list)
      if (e.type == type) out.push_back(e.keysym);
    return out;
  }
  bool keyPressOf(uint32_t keysym) {
    return waitFor([&](const XEvent& e) { return e.type == XCB_KEY_PRESS && e.keysym == keysym; });
  }

  test::XvfbDisplay xvfb{kWidth, kHeight};
  xcb_connection_t* connection = nullptr;
  xcb_screen_t* screen = nullptr;
  xcb_window_t window = 0;
  std::shared_ptr<InputDevice> device;
  std::shared_ptr<InputInjector> injector;
  std::optional<CaptureRect> area;
  std::vector<XEvent> events;
};

TEST_F(XTestInputTest, PointerLandsOnTheCapturedArea) {
  injector->mouseMove({0.5f, 0.5f});
  EXPECT_TRUE(pointerAt(800, 450));
  injector->mouseMove({-0.2f, 1.7f});  // left and bottom edges
  EXPECT_TRUE(pointerAt(0, 899));
  area = CaptureRect{100, 200, 800, 600};  // one window captured alone
  injector->mouseMove({0.5f, 0.5f});
  EXPECT_TRUE(pointerAt(500, 500));
  injector->mouseMove({1.0f, 1.0f});
  EXPECT_TRUE(pointerAt(899, 799));
}

TEST_F(XTestInputTest, KeysAndModifiersArriveAsTheirCharacters) {
  injector->key({0, true});
  injector->key({0, false});
  ASSERT_TRUE(waitFor([](const XEvent& e) { return e.type == XCB_KEY_RELEASE; }));
  EXPECT_EQ(keysOf(take(), XCB_KEY_PRESS), std::vector<uint32_t>{'a'});

  injector->modifiers(0x08);  // Shift held through the key
  injector->key({0, true});
  injector->key({0, false});
  injector->modifiers(0x00);
  ASSERT_TRUE(waitFor([](const XEvent& e) { return e.type == XCB_KEY_RELEASE && e.keysym == 0xffe1; }));
  EXPECT_EQ(keysOf(take(), XCB_KEY_PRESS), (std::vector<uint32_t>{0xffe1, 'A'}));

  injector->modifiers(0x09);
  injector->modifiers(0x01);
  ASSERT_TRUE(waitFor([](const XEvent& e) { return e.type == XCB_KEY_RELEASE; }));
  injector->key({11, true});  // a marker: nothing else was released before it
  ASSERT_TRUE(keyPressOf('b'));
  auto list = take();
  EXPECT_EQ(keysOf(list, XCB_KEY_PRESS), (std::vector<uint32_t>{0xffeb, 0xffe1, 'b'}));
  EXPECT_EQ(keysOf(list, XCB_KEY_RELEASE), std::vector<uint32_t>{0xffe1});
  EXPECT_TRUE(pointer().mask & XCB_MOD_MASK_4);  // Super still down
  injector->key({11, false});
  injector->modifiers(0x00);
}

TEST_F(XTestInputTest, TextTheLayoutLacksIsTypedThroughALentKey) {
  injector->text("\xC3\xA9");  // é: not on a US keyboard
  EXPECT_TRUE(keyPressOf(0xe9));
  injector->text("\xF0\x9F\x98\x80");  // 😀, outside the basic plane
  EXPECT_TRUE(keyPressOf(0x0101F600));
  injector->text("A!");  // on the layout, with Shift pressed for them
  EXPECT_TRUE(keyPressOf('!'));
  EXPECT_EQ(keysOf(take(), XCB_KEY_PRESS), (std::vector<uint32_t>{0xe9, 0x0101F600, 0xffe1, 'A', 0xffe1, '!'}));
  // Shift held by the controller does not turn typed text upper-case.
  injector->modifiers(0x08);
  injector->text("q");
  EXPECT_TRUE(keyPressOf('q'));
  EXPECT_EQ(keysOf(take(), XCB_KEY_PRESS), (std::vector<uint32_t>{0xffe1, 'q'}));
  injector->modifiers(0x00);
  // Invalid text types nothing.
  injector->text("\xC3");
  injector->key({11, true});
  injector->key({11, false});
  ASSERT_TRUE(waitFor([](const XEvent& e) { return e.type == XCB_KEY_RELEASE && e.keysym == 'b'; }));
  EXPECT_EQ(keysOf(take(), XCB_KEY_PRESS), (std::vector<uint32_t>{'b'}));
  // Lent keys are given back at the next text and when the session ends.
  auto lent = [&](uint32_t keysym) {
    auto* symbols = xcb_key_symbols_alloc(connection);
    auto* codes = xcb_key_symbols_get_keycode(symbols, keysym);
    const bool found = codes != nullptr;
    free(codes);
    xcb_key_symbols_free(symbols);
    return found;
  };
  EXPECT_FALSE(lent(0xe9));
  injector->text("\xC3\xA9");
  EXPECT_TRUE(keyPressOf(0xe9));
  EXPECT_TRUE(lent(0xe9));
  injector->releaseHeld();
  bool given = false;
  for (int i = 0; i < 100 && !given; ++i) {
    given = !lent(0xe9);
    if (!given) waitFor([](const XEvent&) { return false; }, 20ms);
  }
  EXPECT_TRUE(given);
}

TEST_F(XTestInputTest, RightDragThenPlainMotion) {
  moveAndWait(0.25f, 0.25f, 400, 225);
  take();
  injector->mouseButton({true, true});
  injector->mouseMove({0.5f, 0.5f});
  ASSERT_TRUE(waitFor([](const XEvent& e) { return e.type == XCB_MOTION_NOTIFY && e.x == 800; }));
  auto list = take();
  ASSERT_GE(list.size(), 2u);
  EXPECT_EQ(list.front().type, XCB_BUTTON_PRESS);
  EXPECT_EQ(list.front().detail, 3);
  EXPECT_EQ(list.back().state & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_3), XCB_BUTTON_MASK_3);

  injector->mouseButton({true, false});
  moveAndWait(0.75f, 0.75f, 1200, 675);
  list = take();
  EXPECT_EQ(list.front().type, XCB_BUTTON_RELEASE);
  EXPECT_EQ(list.back().state & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_3), 0);
}

TEST_F(XTestInputTest, AButtonIsPressedWhereTheControllerLastPointed) {
  moveAndWait(0.25f, 0.25f, 400, 225);
  // The host's own user moves the pointer away in the meantime.
  xcb_warp_pointer(connection, XCB_NONE, screen->root, 0, 0, 0, 0, 1000, 700);
  ASSERT_TRUE(pointerAt(1000, 700));
  take();
  injector->mouseButton({false, true});
  ASSERT_TRUE(waitFor([](const XEvent& e) { return e.type == XCB_BUTTON_PRESS; }));
  const auto press = take().back();
  EXPECT_EQ(press.x, 400);
  EXPECT_EQ(press.y, 225);
  injector->mouseButton({false, false});
  ASSERT_TRUE(waitFor([](const XEvent& e) { return e.type == XCB_BUTTON_RELEASE; }));
}

TEST_F(XTestInputTest, KeysFollowTheHostsLayout) {
  test::ChildProcess layout({"/usr/bin/setxkbmap", "-display", xvfb.name(), "de"});
  ASSERT_EQ(layout.wait(20s), std::optional<int>(0)) << "setxkbmap failed";
  // A device opened on the German layout, as a host started there would be.
  auto opened = openXTestInputDevice(xvfb.name());
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<InputDevice>>(opened));
  auto german = std::make_shared<InputInjector>(std::get<std::shared_ptr<InputDevice>>(opened));
  take();

  // Wire key codes are positions on the controller's ANSI keyboard; the host
  // types the character that position stands for, with Shift or AltGr when
  // its own layout needs them.
  struct Case {
    uint16_t code;
    uint32_t keysym;
  };
  const Case cases[] = {
      {24, '='},   // Shift+0 on a German keyboard, not '0'
      {29, '0'},   {0, 'a'},    {6, 'z'},  // z and y swap places: the character counts, not the place
      {44, '/'},   // Shift+7
      {30, ']'},   // AltGr+9
      {33, '['},   // AltGr+8
      {42, '\\'},  // AltGr+ß
      {27, '-'},
  };
  for (const auto& c : cases) {
    german->key({c.code, true});
    german->key({c.code, false});
    ASSERT_TRUE(waitFor([](const XEvent& e) { return e.type == XCB_KEY_RELEASE && !isModifier(e.keysym); }))
        << c.code;
    auto typed = keysOf(take(), XCB_KEY_PRESS);
    std::erase_if(typed, isModifier);
    EXPECT_EQ(typed, std::vector<uint32_t>{c.keysym}) << c.code;
    EXPECT_EQ(pointer().mask & (XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_5), 0) << "a level key stayed down after " << c.code;
  }

  // Text on the same layout, AltGr characters included.
  german->text("=@{");
  ASSERT_TRUE(keyPressOf('{'));
  auto typed = keysOf(take(), XCB_KEY_PRESS);
  std::erase_if(typed, isModifier);
  EXPECT_EQ(typed, (std::vector<uint32_t>{'=', '@', '{'}));

  // Caps Lock and the right-hand modifiers are keys that act as modifiers.
  struct Held {
    uint16_t code;
    uint16_t mask;
  };
  const Held held[] = {{60, XCB_MOD_MASK_SHIFT}, {62, XCB_MOD_MASK_CONTROL}, {54, XCB_MOD_MASK_4},
                       {61, XCB_MOD_MASK_5}};  // right Option is AltGr here
  for (const auto& h : held) {
    german->key({h.code, true});
    EXPECT_TRUE(pointerMask(h.mask)) << h.code;
    german->key({h.code, false});
    EXPECT_TRUE(pointerMask(0, h.mask)) << h.code;
  }
  german->key({57, true});
  german->key({57, false});
  EXPECT_TRUE(pointerMask(XCB_MOD_MASK_LOCK));  // Caps Lock latches on
  german->key({57, true});
  german->key({57, false});
  EXPECT_TRUE(pointerMask(0, XCB_MOD_MASK_LOCK));
}

TEST_F(XTestInputTest, ScrollTurnsPixelsIntoWheelClicks) {
  moveAndWait(0.5f, 0.5f, 800, 450);
  take();
  // 0.1 of 900 points × 4.5 = 405 pixels: 7 clicks up (160 pixels to 3 clicks), the rest carried.
  injector->scroll({0, 0.1f, ScrollPhase::changed});
  injector->scroll({0, -0.00012f, ScrollPhase::changed});  // rounds to no pixel at all
  moveAndWait(0.25f, 0.5f, 400, 450);
  auto count = [](const std::vector<XEvent>& list, uint8_t button) {
    return std::count_if(list.begin(), list.end(),
                         [&](const XEvent& e) { return e.type == XCB_BUTTON_PRESS && e.detail == button; });
  };
  auto list = take();
  EXPECT_EQ(count(list, 4), 7);
  EXPECT_EQ(count(list, 5), 0);
  // The carried 0.59 click completes the next one: 405 more pixels make 8.
  injector->scroll({-0.01f, 0.1f, ScrollPhase::changed});  // and 72 pixels right: 1 click of button 7
  moveAndWait(0.5f, 0.5f, 800, 450);
  list = take();
  EXPECT_EQ(count(list, 4), 8);
  EXPECT_EQ(count(list, 7), 1);
  EXPECT_EQ(count(list, 6), 0);
}

TEST_F(XTestInputTest, SessionEndReleasesTheHeldButton) {
  const std::string line = "khách rời đi khi còn giữ chuột — đã nhả hộ";
  const int before = test::logCount(line);
  moveAndWait(0.5f, 0.5f, 800, 450);
  injector->mouseButton({false, true});
  ASSERT_TRUE(waitFor([](const XEvent& e) { return e.type == XCB_BUTTON_PRESS && e.detail == 1; }));
  EXPECT_TRUE(pointer().mask & XCB_BUTTON_MASK_1);
  injector->releaseHeld();
  ASSERT_TRUE(waitFor([](const XEvent& e) { return e.type == XCB_BUTTON_RELEASE && e.detail == 1; }));
  EXPECT_FALSE(pointer().mask & XCB_BUTTON_MASK_1);
  EXPECT_EQ(test::logCount(line), before + 1);
}

TEST_F(XTestInputTest, ShowDesktopAsksTheWindowManagerToToggle) {
  // This connection plays the window manager: it receives the root's requests.
  xcb_connection_t* wm = xcb_connect(xvfb.name().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(wm), 0);
  const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
  ASSERT_EQ(xcb_request_check(wm, xcb_change_window_attributes_checked(wm, screen->root, XCB_CW_EVENT_MASK, &mask)),
            nullptr);
  auto* atomReply = xcb_intern_atom_reply(wm, xcb_intern_atom(wm, 0, 20, "_NET_SHOWING_DESKTOP"), nullptr);
  const xcb_atom_t showing = atomReply->atom;
  free(atomReply);

  auto nextRequest = [&]() -> std::optional<uint32_t> {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (xcb_generic_event_t* raw = xcb_poll_for_event(wm)) {
        std::optional<uint32_t> value;
        if ((raw->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
          const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(raw);
          if (message->type == showing) value = message->data.data32[0];
        }
        free(raw);
        if (value) return value;
        continue;
      }
      pollfd fd{xcb_get_file_descriptor(wm), POLLIN, 0};
      poll(&fd, 1, 50);
    }
    return std::nullopt;
  };
  injector->action("showDesktop");
  EXPECT_EQ(nextRequest(), 1u);
  // Once the desktop shows, the same action brings the windows back.
  const uint32_t on = 1;
  xcb_change_property(wm, XCB_PROP_MODE_REPLACE, screen->root, showing, XCB_ATOM_CARDINAL, 32, 1, &on);
  free(xcb_get_input_focus_reply(wm, xcb_get_input_focus(wm), nullptr));
  injector->action("showDesktop");
  EXPECT_EQ(nextRequest(), 0u);
  xcb_disconnect(wm);
}

TEST(XTestMissing, EveryInputIsDroppedWithThePanelText) {
  test::XvfbDisplay xvfb(640, 480, 24, {"-extension", "XTEST"});
  ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
  auto opened = openXTestInputDevice(xvfb.name());
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<InputDevice>>(opened));
  auto device = std::get<std::shared_ptr<InputDevice>>(opened);
  EXPECT_FALSE(device->canInject());
  InputInjector injector(device);
  std::vector<std::string> messages;
  injector.setOnMessage([&](std::string text) { messages.push_back(std::move(text)); });
  injector.mouseMove({0.1f, 0.1f});
  injector.mouseButton({false, true});
  injector.key({0, true});
  EXPECT_FALSE(injector.leftButtonDown());
  EXPECT_EQ(messages, std::vector<std::string>(3, "Chưa có quyền Trợ năng → không điều khiển được chuột/bàn phím"));
}

TEST(XTestOpen, AnUnreachableDisplayIsAnError) {
  auto opened = openXTestInputDevice(":9999");
  ASSERT_TRUE(std::holds_alternative<std::string>(opened));
  EXPECT_NE(std::get<std::string>(opened).find(":9999"), std::string::npos);
}

}  // namespace
}  // namespace lumora
