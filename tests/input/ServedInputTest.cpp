// The stream server with the XTest injector on a private Xvfb, driven by a
// hand-made controller: what reaches the X server, and what never does.
#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <variant>

#include "host/InputInjector.h"
#include "host/StreamServer.h"
#include "identity/DeviceIdentity.h"
#include "identity/SecretFile.h"
#include "platform/x11/XTestInputDevice.h"
#include "protocol/Payload.h"
#include "support/DeviceIDs.h"
#include "support/FakeTimers.h"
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
    const xcb_window_t window = xcb_generate_id(x);
    const uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS};
    xcb_create_window(x, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1280, 720, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK,
                      values);
    xcb_map_window(x, window);
    xcb_set_input_focus(x, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    free(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr));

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

}  // namespace
}  // namespace lumora
