// The stream server with the XTest injector on a private Xvfb, driven by a
// hand-made controller: what reaches the X server, and what never does.
#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <functional>
#include <memory>
#include <variant>

#include "host/InputInjector.h"
#include "host/StreamServer.h"
#include "identity/DeviceIdentity.h"
#include "identity/SecretFile.h"
#include "platform/x11/XTestInputDevice.h"
#include "protocol/Payload.h"
#include "support/DeviceIDs.h"
#include "support/FakeTimers.h"
#include "support/FocusedWindow.h"
#include "support/LogProbe.h"
#include "support/RawPeer.h"
#include "support/TempFolder.h"
#include "support/XvfbDisplay.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;
using test::RawPeer;

class ServedInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::testLogFile();
    ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
    x = xcb_connect(xvfb.name().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(x), 0);
    screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
    test::focusedWindow(x, screen, 1280, 720, XCB_EVENT_MASK_KEY_PRESS);

    auto opened = openXTestInputDevice(xvfb.name());
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<InputDevice>>(opened));
    identity = std::make_shared<DeviceIdentity>(SecretFile(secrets.path()));
    identity->signingKey();
    identity->setID(test::validDeviceID());
    passcode = identity->regeneratePasscode();
    HostDesktop desktop;
    desktop.input = std::make_shared<InputInjector>(std::get<std::shared_ptr<InputDevice>>(opened));
    server = StreamServer::create(runtime, main, identity, desktop, clock, timers);
    server->setPort(0);
    server->start();
    ASSERT_TRUE(test::eventually([&] { return server->boundPort() != 0; }));
  }
  void TearDown() override {
    if (server) server->stop();
    for (int i = 0; i < 3; ++i) test::runOn(main.strand());
    runtime.stop();
    if (x) xcb_disconnect(x);
  }

  struct Pointer {
    int x, y;
    uint16_t mask;
    bool operator==(const Pointer&) const = default;
  };
  Pointer pointer() {
    auto* reply = xcb_query_pointer_reply(x, xcb_query_pointer(x, screen->root), nullptr);
    Pointer p{reply->root_x, reply->root_y, uint16_t(reply->mask & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_3))};
    free(reply);
    return p;
  }
  // The server has handled everything sent before this.
  bool pingAnswered(RawPeer& peer, uint64_t stamp) {
    peer.sendSealed(StreamMessage::ping, pingPayload(stamp));
    auto pong = peer.nextOf(StreamMessage::pong);
    return pong && pong->payload == pingPayload(stamp);
  }
  int keyPresses() {
    free(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr));
    int count = 0;
    while (xcb_generic_event_t* event = xcb_poll_for_event(x)) {
      if ((event->response_type & 0x7f) == XCB_KEY_PRESS) ++count;
      free(event);
    }
    return count;
  }

  test::XvfbDisplay xvfb{1280, 720};
  xcb_connection_t* x = nullptr;
  xcb_screen_t* screen = nullptr;
  test::TempFolder secrets;
  test::SharedFakeClock clock;
  Runtime runtime{2};
  StrandMainQueue main{runtime};
  test::FakeTimers timers{clock};
  std::shared_ptr<DeviceIdentity> identity;
  std::shared_ptr<StreamServer> server;
  std::string passcode;
};

TEST_F(ServedInputTest, OnlyAnAuthorisedControllersWellFormedInputIsInjected) {
  const Pointer start = pointer();
  RawPeer peer;
  ASSERT_TRUE(peer.connect(server->boundPort()));
  // Before the proof: dropped.
  peer.sendPlain(StreamMessage::mouseMove, mouseMovePayload(0.9f, 0.9f));
  peer.sendPlain(StreamMessage::mouseButton, mouseButtonPayload(false, true));
  peer.sendPlain(StreamMessage::keyEvent, keyEventPayload(0, true));
  ASSERT_TRUE(peer.answerChallenge(passcode, test::validDeviceID()));
  ASSERT_TRUE(peer.nextOf(StreamMessage::hello));

  // Too short, or not UTF-8: ignored.
  peer.sendSealed(StreamMessage::mouseMove, Bytes(7, 0x3F));
  peer.sendSealed(StreamMessage::mouseButton, Bytes{0});
  peer.sendSealed(StreamMessage::scroll, Bytes(7, 0x3F));
  peer.sendSealed(StreamMessage::keyEvent, Bytes{0, 0});
  peer.sendSealed(StreamMessage::text, Bytes{'a', 0xC3});
  ASSERT_TRUE(pingAnswered(peer, 1));
  EXPECT_EQ(pointer(), start);
  EXPECT_EQ(keyPresses(), 0);

  peer.sendSealed(StreamMessage::mouseMove, mouseMovePayload(0.25f, 0.25f));
  peer.sendSealed(StreamMessage::keyEvent, keyEventPayload(0, true));
  peer.sendSealed(StreamMessage::keyEvent, keyEventPayload(0, false));
  peer.sendSealed(StreamMessage::mouseButton, mouseButtonPayload(false, true));
  ASSERT_TRUE(pingAnswered(peer, 2));
  EXPECT_TRUE(test::eventually([&] { return pointer() == Pointer{320, 180, XCB_BUTTON_MASK_1}; }));
  EXPECT_TRUE(test::eventually([&] { return keyPresses() == 1; }));

  // The controller goes away with the left button held: the host lets go.
  const std::string line = "khách rời đi khi còn giữ chuột — đã nhả hộ";
  const int before = test::logCount(line);
  peer.close();
  EXPECT_TRUE(test::eventually([&] { return pointer() == Pointer{320, 180, 0}; }));
  EXPECT_TRUE(test::eventually([&] { return test::logCount(line) == before + 1; }));
}

TEST_F(ServedInputTest, NothingStaysHeldOnTheDisplayWhenTheSessionEnds) {
  // Keys down on the X server, from its key map.
  auto keysDown = [&] {
    auto* reply = xcb_query_keymap_reply(x, xcb_query_keymap(x), nullptr);
    int count = 0;
    for (uint8_t byte : reply->keys) count += __builtin_popcount(byte);
    free(reply);
    return count;
  };
  auto modifiersDown = [&] {
    auto* reply = xcb_query_pointer_reply(x, xcb_query_pointer(x, screen->root), nullptr);
    const uint16_t mask = reply->mask & (XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4);
    free(reply);
    return mask;
  };
  struct Case {
    const char* how;
    std::function<void(RawPeer&)> end;
  };
  std::unique_ptr<RawPeer> next;
  const Case cases[] = {
      {"the connection drops", [](RawPeer& peer) { peer.close(); }},
      {"the host user ends it", [&](RawPeer&) { server->kickClient(); }},
      {"another controller proves the passcode",
       [&](RawPeer&) {
         next = std::make_unique<RawPeer>();
         ASSERT_TRUE(next->connect(server->boundPort()));
         ASSERT_TRUE(next->answerChallenge(passcode, test::validDeviceID()));
       }},
      {"the host stops", [&](RawPeer&) { server->stop(); }},
  };
  uint64_t stamp = 10;
  for (const auto& c : cases) {
    RawPeer peer;
    ASSERT_TRUE(peer.connect(server->boundPort())) << c.how;
    ASSERT_TRUE(peer.answerChallenge(passcode, test::validDeviceID())) << c.how;
    // Ctrl+Shift held, a key down, and a drag under way.
    peer.sendSealed(StreamMessage::modifiers, Bytes{0x0C});
    peer.sendSealed(StreamMessage::keyEvent, keyEventPayload(0, true));
    peer.sendSealed(StreamMessage::mouseMove, mouseMovePayload(0.25f, 0.25f));
    peer.sendSealed(StreamMessage::mouseButton, mouseButtonPayload(false, true));
    peer.sendSealed(StreamMessage::mouseMove, mouseMovePayload(0.5f, 0.5f));
    ASSERT_TRUE(pingAnswered(peer, ++stamp)) << c.how;
    ASSERT_TRUE(test::eventually([&] { return pointer() == Pointer{640, 360, XCB_BUTTON_MASK_1}; })) << c.how;
    EXPECT_EQ(keysDown(), 3) << c.how;
    EXPECT_EQ(modifiersDown(), XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL) << c.how;

    c.end(peer);
    EXPECT_TRUE(test::eventually([&] { return pointer() == Pointer{640, 360, 0}; })) << c.how;
    EXPECT_TRUE(test::eventually([&] { return keysDown() == 0; })) << c.how;
    EXPECT_EQ(modifiersDown(), 0) << c.how;
    next.reset();
  }
}

}  // namespace
}  // namespace lumora
