#pragma once
// Two X displays on one machine: a host's (no window manager, one
// full-screen window with a colour pattern that records the input it gets)
// served by lumora-cli through a real lumora-pairing, and a controller's with
// openbox where `lumora open` shows the host. Pictures are read back from both
// X servers; input is driven with xdotool on the controller's display.
#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <QImage>
#include <chrono>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "identity/DeviceIdentity.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/TempFolder.h"
#include "support/XvfbDisplay.h"
#include "XProbe.h"

namespace lumora::test {

// What the host's window saw.
struct HostEvent {
  enum Kind { keyPress, keyRelease, buttonPress, buttonRelease } kind;
  uint32_t keysym = 0;  // keys: as the host's keymap reads the key and its Shift state
  int button = 0;
  int x = 0, y = 0;
};

// The host's full-screen window: a pattern with smooth gradients and sharp
// colour blocks, and the keyboard focus.
class HostWindow {
 public:
  explicit HostWindow(XClient& x) : x_(x) {
    auto* s = x.screen();
    const int w = s->width_in_pixels, h = s->height_in_pixels;
    pattern_ = QImage(w, h, QImage::Format_RGB32);
    for (int row = 0; row < h; ++row) {
      auto* line = reinterpret_cast<QRgb*>(pattern_.scanLine(row));
      for (int col = 0; col < w; ++col) {
        const int r = col * 255 / w, g = row * 255 / h;
        const int b = int(128 + 100 * std::sin(col / 90.0) * std::cos(row / 70.0));
        line[col] = qRgb(r, g, b);
      }
    }
    const QRgb blocks[] = {qRgb(230, 30, 40), qRgb(20, 180, 60), qRgb(30, 60, 220), qRgb(250, 250, 250),
                           qRgb(10, 10, 10), qRgb(240, 200, 20)};
    for (int i = 0; i < 6; ++i) {
      for (int row = h / 8; row < h / 8 + h / 6; ++row)
        for (int col = w / 16 + i * w / 7; col < w / 16 + i * w / 7 + w / 10; ++col)
          reinterpret_cast<QRgb*>(pattern_.scanLine(row))[col] = blocks[i];
    }
    window_ = xcb_generate_id(x.c());
    const uint32_t values[] = {s->black_pixel, 1,
                               XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
                                   XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_EXPOSURE};
    xcb_create_window(x.c(), XCB_COPY_FROM_PARENT, window_, s->root, 0, 0, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      s->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(x.c(), window_);
    paint();
    xcb_set_input_focus(x.c(), XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    free(xcb_get_input_focus_reply(x.c(), xcb_get_input_focus(x.c()), nullptr));
    symbols_ = xcb_key_symbols_alloc(x.c());
  }
  ~HostWindow() { xcb_key_symbols_free(symbols_); }

  const QImage& pattern() const { return pattern_; }

  void paint() {
    auto* s = x_.screen();
    const int w = pattern_.width();
    for (int top = 0; top < pattern_.height(); top += 32) {
      const int rows = std::min(32, pattern_.height() - top);
      xcb_put_image(x_.c(), XCB_IMAGE_FORMAT_Z_PIXMAP, window_, gc(), w, rows, 0, top, 0, s->root_depth,
                    uint32_t(w * rows * 4), pattern_.constScanLine(top));
    }
    free(xcb_get_input_focus_reply(x_.c(), xcb_get_input_focus(x_.c()), nullptr));
  }

  // Events that arrived until `until` holds or the limit passed.
  template <typename Until>
  std::vector<HostEvent> collect(Until until, std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!until(events_) && std::chrono::steady_clock::now() < deadline) {
      xcb_generic_event_t* event = xcb_poll_for_event(x_.c());
      if (!event) {
        pollfd fd{xcb_get_file_descriptor(x_.c()), POLLIN, 0};
        poll(&fd, 1, 50);
        continue;
      }
      const uint8_t type = event->response_type & 0x7f;
      if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(event);
        const int column = (k->state & XCB_MOD_MASK_SHIFT) ? 1 : 0;
        events_.push_back({type == XCB_KEY_PRESS ? HostEvent::keyPress : HostEvent::keyRelease,
                           xcb_key_symbols_get_keysym(symbols_, k->detail, column), 0, k->root_x, k->root_y});
      } else if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
        auto* b = reinterpret_cast<xcb_button_press_event_t*>(event);
        events_.push_back({type == XCB_BUTTON_PRESS ? HostEvent::buttonPress : HostEvent::buttonRelease, 0,
                           b->detail, b->root_x, b->root_y});
      } else if (type == XCB_EXPOSE) {
        paint();
      } else if (type == XCB_MAPPING_NOTIFY) {
        xcb_refresh_keyboard_mapping(symbols_, reinterpret_cast<xcb_mapping_notify_event_t*>(event));
      }
      free(event);
    }
    return events_;
  }
  void clear() { events_.clear(); }

  // The text the key presses typed (printable Latin-1 keysyms only).
  static std::string typed(const std::vector<HostEvent>& events) {
    std::string text;
    for (const auto& e : events)
      if (e.kind == HostEvent::keyPress && e.keysym >= 0x20 && e.keysym < 0x7f) text += char(e.keysym);
    return text;
  }

 private:
  xcb_gcontext_t gc() {
    if (!gc_) {
      gc_ = xcb_generate_id(x_.c());
      xcb_create_gc(x_.c(), gc_, window_, 0, nullptr);
    }
    return gc_;
  }

  XClient& x_;
  QImage pattern_;
  xcb_window_t window_ = 0;
  xcb_gcontext_t gc_ = 0;
  xcb_key_symbols_t* symbols_ = nullptr;
  std::vector<HostEvent> events_;
};

// Pairing server, host on its display and the controller's display with openbox.
// `prepareHost` may put files in the host's home before the host starts; the
// host sees only the applications installed there.
struct RemoteDesk {
  explicit RemoteDesk(int hostWidth = 1920, int hostHeight = 1080, const std::string& layout = "us",
                      const std::function<void(const std::filesystem::path& home)>& prepareHost = {})
      : hostDisplay(hostWidth, hostHeight), controllerDisplay(1600, 1000) {
    if (!hostDisplay.ok() || !controllerDisplay.ok()) return;
    if (layout != "us") {
      run({"/usr/bin/setxkbmap", "-display", hostDisplay.name(), layout});
      run({"/usr/bin/setxkbmap", "-display", controllerDisplay.name(), layout});
    }
    hostX = std::make_unique<XClient>(hostDisplay.name());
    controllerX = std::make_unique<XClient>(controllerDisplay.name());
    hostWindow = std::make_unique<HostWindow>(*hostX);
    windowManager = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"},
        std::vector<std::string>{"DISPLAY=" + controllerDisplay.name()});
    pairing = std::make_unique<ChildProcess>(std::vector<std::string>{
        LUMORA_PAIRING, "--listen", "127.0.0.1:0", "--reflector-port", "0", "--db", (dir.path() / "b.sqlite").string()});
    std::smatch m;
    auto line = pairing->waitFor("listening on");
    if (!line || !std::regex_search(*line, m, std::regex(R"(127\.0\.0\.1:(\d+)/ws)"))) return;
    pairingHost = "127.0.0.1:" + m[1].str();
    if (prepareHost) prepareHost(hostHome.path());
    auto env = homeEnv(hostHome);
    env.push_back("XDG_DATA_DIRS=" + (hostHome / "no-system-data").string());
    host = std::make_unique<ChildProcess>(
        std::vector<std::string>{LUMORA_CLI, "host", "--port", std::to_string(freeTcpPort()), "--display",
                                 hostDisplay.name(), "--pairing", pairingHost},
        env);
    for (int i = 0; i < 20 && (id.empty() || code.empty() || fingerprint.empty()); ++i) {
      auto out = host->readLine(10s);
      if (!out) break;
      const auto digits = DeviceIdentity::digitsOf(*out);
      if (out->starts_with("Passcode: ")) code = digits;
      if (out->starts_with("fingerprint: ")) fingerprint = out->substr(13);
      if (out->starts_with("ID: ") && DeviceIdentity::isValidID(digits)) id = digits;
    }
  }
  bool ok() const { return !id.empty() && code.size() == 6 && hostWindow; }

  std::vector<std::string> controllerEnv() const {
    auto env = homeEnv(controllerHome);
    env.push_back("DISPLAY=" + controllerDisplay.name());
    env.push_back("LIBGL_ALWAYS_SOFTWARE=1");
    return env;
  }

  // `lumora open` with the code on standard input, as a person would pipe it.
  std::unique_ptr<ChildProcess> open(const std::string& target, const std::string& passcode,
                                     std::vector<std::string> env = {}) const {
    auto all = controllerEnv();
    all.insert(all.end(), env.begin(), env.end());
    std::string command = "exec '" + std::string(LUMORA_GUI) + "' open '" + target + "' --pairing " + pairingHost;
    if (!passcode.empty()) command += " --code <<EOF\n" + passcode + "\nEOF";
    return std::make_unique<ChildProcess>(std::vector<std::string>{"/bin/sh", "-c", command}, all);
  }

  // xdotool on the controller's display.
  bool xdotool(std::vector<std::string> args) const {
    args.insert(args.begin(), "/usr/bin/xdotool");
    return run(args, {"DISPLAY=" + controllerDisplay.name()}) == std::optional<int>(0);
  }

  // The remote screen window (its client area) on the controller's display.
  std::optional<xcb_window_t> findWindow() const {
    ChildProcess search({"/usr/bin/xdotool", "search", "--sync", "--name", "— Lumora$"},
                        {"DISPLAY=" + controllerDisplay.name()});
    auto line = search.readLine(20s);
    if (!line || line->empty()) return std::nullopt;
    return xcb_window_t(std::stoul(*line));
  }

  static size_t typedLength(const std::vector<HostEvent>& events) { return HostWindow::typed(events).size(); }

  // Another window on the controller's display takes the keyboard focus.
  xcb_window_t otherWindow() {
    auto* c = controllerX->c();
    auto* s = controllerX->screen();
    const xcb_window_t window = xcb_generate_id(c);
    const uint32_t values[] = {1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, s->root, 0, 0, 100, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      s->root_visual, XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, window);
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    return window;
  }

  // Asks the window manager for full screen, as its key for it would.
  void fullScreen(xcb_window_t window) {
    auto* c = controllerX->c();
    auto atom = [c](const char* name) {
      auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
      const xcb_atom_t a = reply ? reply->atom : 0;
      free(reply);
      return a;
    };
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("_NET_WM_STATE");
    event.data.data32[0] = 1;  // add
    event.data.data32[1] = atom("_NET_WM_STATE_FULLSCREEN");
    event.data.data32[3] = 1;
    xcb_send_event(c, 0, controllerX->screen()->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(c);
  }

  TempFolder dir, hostHome, controllerHome;
  XvfbDisplay hostDisplay, controllerDisplay;
  std::unique_ptr<XClient> hostX, controllerX;
  std::unique_ptr<HostWindow> hostWindow;
  std::unique_ptr<ChildProcess> windowManager, pairing, host;
  std::string pairingHost, id, code;
  std::string fingerprint;  // of the host's key, as it printed it
};

}  // namespace lumora::test
