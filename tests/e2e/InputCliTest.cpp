// lumora-cli host on a private Xvfb and lumora-cli connect --do: the input
// steps are read back from the X server the host serves.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "identity/DeviceIdentity.h"
#include "identity/SecretFile.h"
#include "support/DeviceIDs.h"
#include "support/FreePort.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"
#include "support/XvfbDisplay.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;


std::string digitsAfter(const std::string& text, const std::string& prefix) {
  auto at = text.find(prefix);
  if (at == std::string::npos) return {};
  auto end = text.find('\n', at);
  return DeviceIdentity::digitsOf(text.substr(at + prefix.size(), end - at - prefix.size()));
}

TEST(InputCli, ConnectDoStepsReachTheHostsDisplay) {
  const std::string cli = LUMORA_CLI;
  test::XvfbDisplay xvfb(1280, 720);
  ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
  test::TempFolder hostHome, controllerHome;
  const std::vector<std::string> hostEnv{"HOME=" + hostHome.path().string(), "DISPLAY=" + xvfb.name(),
                                         "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "XDG_STATE_HOME="};

  // A window on the host's display that receives the keys.
  xcb_connection_t* x = xcb_connect(xvfb.name().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(x), 0);
  auto* screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
  const xcb_window_t window = xcb_generate_id(x);
  const uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS};
  xcb_create_window(x, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1280, 720, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_map_window(x, window);
  xcb_set_input_focus(x, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
  free(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr));

  {
    test::ChildProcess id({cli, "id"}, hostEnv);
    ASSERT_EQ(id.wait(20s), std::optional<int>(0)) << id.output();
    SecretFile(hostHome / ".local/share/tavro").write(test::validDeviceID("98765432"), DeviceIdentity::kIDKey);
  }
  const auto port = std::to_string(test::freeTcpPort());
  test::ChildProcess host({cli, "host", "--port", port, "--display", xvfb.name()}, hostEnv);
  ASSERT_TRUE(host.waitFor("Key: ", 20s)) << host.output();
  const auto id = digitsAfter(host.output(), "ID: ");
  const auto code = digitsAfter(host.output(), "Passcode: ");
  ASSERT_EQ(code.size(), 6u) << host.output();

  test::ChildProcess connect({cli, "connect", "127.0.0.1:" + port, "--code", code, "--id", id, "--seconds", "1",
                              "--do", "move 0.5 0.5", "--do", "click right", "--do", "key 0", "--do", "mods 8",
                              "--do", "key 0", "--do", "mods 0", "--do", "move 1.7 -0.2"},
                             {"HOME=" + controllerHome.path().string(), "XDG_CONFIG_HOME=", "XDG_DATA_HOME=",
                              "XDG_STATE_HOME="});
  ASSERT_EQ(connect.wait(40s), std::optional<int>(0)) << connect.output() << host.output();

  // What the window saw, in order: the right click at the centre, then a and A.
  std::vector<std::string> seen;
  auto* symbols = xcb_key_symbols_alloc(x);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (seen.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    if (xcb_generic_event_t* raw = xcb_poll_for_event(x)) {
      const uint8_t type = raw->response_type & 0x7f;
      if (type == XCB_BUTTON_PRESS) {
        const auto* b = reinterpret_cast<const xcb_button_press_event_t*>(raw);
        seen.push_back("button " + std::to_string(b->detail) + " at " + std::to_string(b->root_x) + "," +
                       std::to_string(b->root_y));
      } else if (type == XCB_KEY_PRESS) {
        const auto* k = reinterpret_cast<const xcb_key_press_event_t*>(raw);
        const auto sym = xcb_key_symbols_get_keysym(symbols, k->detail, (k->state & XCB_MOD_MASK_SHIFT) ? 1 : 0);
        if (sym != 0xffe1) seen.push_back(std::string(1, char(sym)));
      }
      free(raw);
      continue;
    }
    pollfd fd{xcb_get_file_descriptor(x), POLLIN, 0};
    poll(&fd, 1, 50);
  }
  xcb_key_symbols_free(symbols);
  EXPECT_EQ(seen, (std::vector<std::string>{"button 3 at 640,360", "a", "A"}));

  // The last move went to the top-right corner.
  auto* pointer = xcb_query_pointer_reply(x, xcb_query_pointer(x, screen->root), nullptr);
  ASSERT_TRUE(pointer);
  EXPECT_EQ(pointer->root_x, 1279);
  EXPECT_EQ(pointer->root_y, 0);
  free(pointer);

  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(10s), std::optional<int>(0)) << host.output();
  xcb_disconnect(x);
}

}  // namespace
}  // namespace lumora
