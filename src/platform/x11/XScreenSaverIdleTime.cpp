/*
 * Reports user idle time and resets the screen saver through the X screen-saver extension. It uses
 * a private xcb connection opened in the constructor and closed in the destructor. Any setup
 * failure makes sinceLastInput() answer nothing.
 */
#include "platform/x11/XScreenSaverIdleTime.h"

#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <cstdlib>

namespace lumora {

namespace {

class XScreenSaverIdleTime final : public IdleTime {
 public:
  explicit XScreenSaverIdleTime(const std::string& display) {
    int screenNumber = 0;
    connection_ = xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber);
    if (xcb_connection_has_error(connection_)) return;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    // Walks to the screen that the connection names; if that number is out of range, root_ stays 0
    // and every query answers nothing.
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    if (it.rem) root_ = it.data->root;
    const auto* extension = xcb_get_extension_data(connection_, &xcb_screensaver_id);
    present_ = extension && extension->present;
  }
  ~XScreenSaverIdleTime() override { xcb_disconnect(connection_); }

  std::optional<std::chrono::seconds> sinceLastInput() override {
    if (!present_ || !root_ || xcb_connection_has_error(connection_)) return std::nullopt;
    auto* reply = xcb_screensaver_query_info_reply(connection_, xcb_screensaver_query_info(connection_, root_), nullptr);
    if (!reply) return std::nullopt;
    // Milliseconds are truncated to whole seconds: 1999 ms gives 1 s.
    const auto idle = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::milliseconds(reply->ms_since_user_input));
    std::free(reply);
    return idle;
  }

  void declareActivity() override {
    if (xcb_connection_has_error(connection_)) return;
    xcb_force_screen_saver(connection_, XCB_SCREEN_SAVER_RESET);
    xcb_flush(connection_);
  }

 private:
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
  bool present_ = false;
};

}  // namespace

// Always returns an object, even when no server is reachable; failure shows only as empty answers.
std::shared_ptr<IdleTime> openXScreenSaverIdleTime(const std::string& display) {
  return std::make_shared<XScreenSaverIdleTime>(display);
}

}  // namespace lumora
