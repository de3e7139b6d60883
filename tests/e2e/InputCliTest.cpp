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

#include <algorithm>
#include <chrono>
#include <memory>
#include <csignal>
#include <string>
#include <vector>

#include "core/UserDefaults.h"
#include "identity/DeviceIdentity.h"
#include "identity/SecretFile.h"
#include "support/DeviceIDs.h"
#include "support/ChildProcess.h"
#include "support/FocusedWindow.h"
#include "support/PrintedPort.h"
#include "support/TempFolder.h"
#include "support/XvfbDisplay.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;


// Returns the digits on the rest of the line after the first `prefix`, or empty when `prefix` is
// absent; with no newline after it, end is npos and substr takes the rest of the text.
std::string digitsAfter(const std::string& text, const std::string& prefix) {
  auto at = text.find(prefix);
  if (at == std::string::npos) return {};
  auto end = text.find('\n', at);
  return DeviceIdentity::digitsOf(text.substr(at + prefix.size(), end - at - prefix.size()));
}

// A host on its own Xvfb with a window that receives the keys, started with
// --port 0 and read back from its output.
class InputCli : public ::testing::Test {
 protected:
  // A separate X connection to the same Xvfb lets the test read back what the host injects,
  // through a 1280x720 window from test::focusedWindow that selects key and button presses.
  void SetUp() override {
    ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
    x = xcb_connect(xvfb.name().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(x), 0);
    screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
    test::focusedWindow(x, screen, 1280, 720, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS);

    {
      // The id command must run to completion in the host's home first; the stored ID is then
      // replaced through SecretFile with one built by test::validDeviceID, all before the host
      // starts.
      test::ChildProcess id({cli, "id"}, hostEnv);
      ASSERT_EQ(id.wait(20s), std::optional<int>(0)) << id.output();
      SecretFile(hostHome / ".local/share/tavro").write(test::validDeviceID("98765432"), DeviceIdentity::kIDKey);
    }
    host = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{cli, "host", "--port", "0", "--display", xvfb.name()}, hostEnv);
    // Once "Key: " is printed, the output already holds the port, ID and passcode lines parsed
    // below, and the passcode must be 6 digits.
    ASSERT_TRUE(host->waitFor("Key: ", 20s)) << host->output();
    port = test::printedPort(host->output());
    id = digitsAfter(host->output(), "ID: ");
    code = digitsAfter(host->output(), "Passcode: ");
    ASSERT_FALSE(port.empty()) << host->output();
    ASSERT_EQ(code.size(), 6u) << host->output();
  }
  void TearDown() override {
    if (x) xcb_disconnect(x);
  }

  // Each step becomes its own --do argument in the given order; the controller gets its own home
  // and empty XDG variables.
  std::unique_ptr<test::ChildProcess> connect(std::vector<std::string> steps, const std::string& seconds) {
    std::vector<std::string> argv{cli, "connect", "127.0.0.1:" + port, "--code", code, "--id", id, "--seconds", seconds};
    for (auto& step : steps) {
      argv.push_back("--do");
      argv.push_back(std::move(step));
    }
    return std::make_unique<test::ChildProcess>(
        argv, std::vector<std::string>{"HOME=" + controllerHome.path().string(), "XDG_CONFIG_HOME=", "XDG_DATA_HOME=",
                                       "XDG_STATE_HOME="});
  }
  // Buttons and modifiers down on the host's display.
  uint16_t heldMask() {
    auto* reply = xcb_query_pointer_reply(x, xcb_query_pointer(x, screen->root), nullptr);
    // A failed query gives 0xffff, which after the mask is both buttons and both modifiers, so it
    // never matches 0 or the drag mask checked later.
    const uint16_t mask = reply ? reply->mask : 0xffff;
    free(reply);
    return mask & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_3 | XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL);
  }
  // Checks about every 20 ms for up to 20 s. X events are discarded while waiting, so this must
  // not run before a test reads the window's events.
  bool heldBecomes(uint16_t mask) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (heldMask() == mask) return true;
      // Woken early by anything the window receives.
      pollfd fd{xcb_get_file_descriptor(x), POLLIN, 0};
      poll(&fd, 1, 20);
      while (xcb_generic_event_t* raw = xcb_poll_for_event(x)) free(raw);
    }
    return false;
  }

  const std::string cli = LUMORA_CLI;
  test::XvfbDisplay xvfb{1280, 720};
  test::TempFolder hostHome, controllerHome;
  // Declared after xvfb and hostHome because members initialise in declaration order and this uses
  // both.
  const std::vector<std::string> hostEnv{"HOME=" + hostHome.path().string(), "DISPLAY=" + xvfb.name(),
                                         "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "XDG_STATE_HOME="};
  xcb_connection_t* x = nullptr;
  xcb_screen_t* screen = nullptr;
  std::unique_ptr<test::ChildProcess> host;
  std::string port, id, code;
};

TEST_F(InputCli, ConnectDoStepsReachTheHostsDisplay) {
  // mods 8 acts as Shift (key 0 then gives A), and move takes fractions of the screen: 0.5 0.5
  // lands at 640,360 on 1280x720.
  auto connect = this->connect({"move 0.5 0.5", "click right", "key 0", "mods 8", "key 0", "mods 0", "move 1.7 -0.2"},
                               "1");
  ASSERT_EQ(connect->wait(40s), std::optional<int>(0)) << connect->output() << host->output();

  // What the window saw, in order: the right click at the centre, then a and A.
  std::vector<std::string> seen;
  auto* symbols = xcb_key_symbols_alloc(x);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (seen.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    if (xcb_generic_event_t* raw = xcb_poll_for_event(x)) {
      // The high bit only marks events delivered by SendEvent; masking it lets such events match
      // the type checks.
      const uint8_t type = raw->response_type & 0x7f;
      if (type == XCB_BUTTON_PRESS) {
        const auto* b = reinterpret_cast<const xcb_button_press_event_t*>(raw);
        seen.push_back("button " + std::to_string(b->detail) + " at " + std::to_string(b->root_x) + "," +
                       std::to_string(b->root_y));
      } else if (type == XCB_KEY_PRESS) {
        const auto* k = reinterpret_cast<const xcb_key_press_event_t*>(raw);
        // Column 1 of the keysym table is the shifted symbol, used when Shift is in the event's
        // state.
        const auto sym = xcb_key_symbols_get_keysym(symbols, k->detail, (k->state & XCB_MOD_MASK_SHIFT) ? 1 : 0);
        // 0xffe1 is the Shift_L keysym, left out so only the letters are recorded.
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
  // 1.7 of the width is clamped to the last column, 1279, and -0.2 to row 0.
  EXPECT_EQ(pointer->root_x, 1279);
  EXPECT_EQ(pointer->root_y, 0);
  free(pointer);

  host->signal(SIGTERM);
  EXPECT_EQ(host->wait(10s), std::optional<int>(0)) << host->output();
}

TEST_F(InputCli, AStoppedHostLetsGoOfWhatTheControllerHeldAndKeepsTheUsersRole) {
  // Ctrl+Shift and the left button held in the middle of a drag, then the
  // host is told to stop while the controller is still connected.
  auto connect = this->connect({"mods 12", "move 0.25 0.25", "down left", "move 0.5 0.5"}, "60");
  // mods 12 is Control plus Shift (4 plus 8), held together with the left button before the host
  // is stopped.
  ASSERT_TRUE(heldBecomes(XCB_BUTTON_MASK_1 | XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL))
      << heldMask() << connect->output() << host->output();
  host->signal(SIGTERM);
  EXPECT_EQ(host->wait(10s), std::optional<int>(0)) << host->output();
  EXPECT_EQ(heldMask(), 0);
  auto* keymap = xcb_query_keymap_reply(x, xcb_query_keymap(x), nullptr);
  ASSERT_TRUE(keymap);
  // The keymap is 32 bytes with one bit per keycode, so 32 zero bytes means no key is down.
  EXPECT_EQ(std::count(std::begin(keymap->keys), std::end(keymap->keys), 0), 32) << "a key is still down";
  free(keymap);

  // Serving from the command line is not the user choosing the host role.
  UserDefaults settings(hostHome / ".config/lumora/defaults.json");
  EXPECT_FALSE(settings.contains("tavro.mode"));
}

}  // namespace
}  // namespace lumora
