#pragma once
// Reading X servers back in tests: root-window pictures, the pointer, the
// keys held, window positions; PSNR; running helper programs.
#include <poll.h>
#include <xcb/xcb.h>

#include <QImage>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempFolder.h"

namespace lumora::test {

using namespace std::chrono_literals;

// One connection to an X display, with what the tests read from it.
class XClient {
 public:
  explicit XClient(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    if (!xcb_connection_has_error(c_)) screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  }
  ~XClient() { xcb_disconnect(c_); }
  bool ok() const { return screen_ != nullptr; }
  xcb_connection_t* c() { return c_; }
  xcb_screen_t* screen() { return screen_; }

  // The root window's pixels (or a part of it).
  QImage grab(int x = 0, int y = 0, int w = 0, int h = 0) {
    if (w == 0) w = screen_->width_in_pixels;
    if (h == 0) h = screen_->height_in_pixels;
    QImage image(w, h, QImage::Format_RGB32);
    // Strips keep each reply well under the request size limit.
    for (int top = 0; top < h; top += 64) {
      const int rows = std::min(64, h - top);
      auto* reply = xcb_get_image_reply(
          c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, x, y + top, w, rows, ~0u), nullptr);
      if (!reply) return {};
      const uint8_t* data = xcb_get_image_data(reply);
      for (int r = 0; r < rows; ++r) memcpy(image.scanLine(top + r), data + size_t(r) * w * 4, size_t(w) * 4);
      free(reply);
    }
    return image;
  }

  struct Pointer {
    int x = 0, y = 0;
    uint16_t mask = 0;
  };
  Pointer pointer() {
    auto* reply = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, screen_->root), nullptr);
    Pointer p;
    if (reply) p = {reply->root_x, reply->root_y, reply->mask};
    free(reply);
    return p;
  }

  // Keycodes the server holds down.
  std::vector<int> keysDown() {
    std::vector<int> down;
    auto* reply = xcb_query_keymap_reply(c_, xcb_query_keymap(c_), nullptr);
    if (!reply) return down;
    for (int i = 0; i < 256; ++i)
      if (reply->keys[i / 8] & (1 << (i % 8))) down.push_back(i);
    free(reply);
    return down;
  }

  // A window's top-left corner on the root window.
  std::optional<std::pair<int, int>> origin(xcb_window_t window) {
    auto* reply = xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, window, screen_->root, 0, 0), nullptr);
    if (!reply) return std::nullopt;
    std::pair<int, int> at{reply->dst_x, reply->dst_y};
    free(reply);
    return at;
  }

 private:
  xcb_connection_t* c_;
  xcb_screen_t* screen_ = nullptr;
};

// PSNR in dB of two same-sized pictures over R, G and B.
inline double psnr(const QImage& a, const QImage& b) {
  double sum = 0;
  for (int y = 0; y < a.height(); ++y) {
    auto* pa = reinterpret_cast<const QRgb*>(a.constScanLine(y));
    auto* pb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
    for (int x = 0; x < a.width(); ++x) {
      const int dr = qRed(pa[x]) - qRed(pb[x]), dg = qGreen(pa[x]) - qGreen(pb[x]), db = qBlue(pa[x]) - qBlue(pb[x]);
      sum += dr * dr + dg * dg + db * db;
    }
  }
  const double mse = sum / (3.0 * a.width() * a.height());
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

inline std::vector<std::string> homeEnv(const TempFolder& home) {
  return {"HOME=" + home.path().string(), "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "XDG_STATE_HOME="};
}

// Runs a command to its end; everything it printed.
inline std::string outputOf(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  ChildProcess process(argv, env);
  while (process.readLine(20s)) {
  }
  process.wait(10s);
  return process.output();
}

// Runs a command to its end; its exit code.
inline std::optional<int> run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  ChildProcess process(argv, env);
  return process.wait(30s);
}

}  // namespace lumora::test
