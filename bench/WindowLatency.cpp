// Glass to glass through the remote screen window: a marker changes on the
// host's display and the time until the controller's display shows it inside
// the window is measured, CHANGES times.
// lumora-window-latency --host :A --controller :B --window ID --rect X Y W H [--changes C]
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Display {
  explicit Display(const std::string& name) : c(xcb_connect(name.c_str(), nullptr)) {
    if (!xcb_connection_has_error(c)) screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  }
  ~Display() { xcb_disconnect(c); }
  xcb_connection_t* c;
  xcb_screen_t* screen = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  std::string host, controller;
  xcb_window_t window = 0;
  int rect[4] = {0, 0, 0, 0};
  int changes = 60;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--host" && i + 1 < argc) host = argv[++i];
    else if (option == "--controller" && i + 1 < argc) controller = argv[++i];
    else if (option == "--window" && i + 1 < argc) window = xcb_window_t(std::strtoul(argv[++i], nullptr, 0));
    else if (option == "--changes" && i + 1 < argc) changes = std::atoi(argv[++i]);
    else if (option == "--rect" && i + 4 < argc)
      for (int k = 0; k < 4; ++k) rect[k] = std::atoi(argv[++i]);
  }
  Display a(host), b(controller);
  if (!a.screen || !b.screen || !window || rect[2] <= 0) {
    std::fprintf(stderr, "usage: lumora-window-latency --host :A --controller :B --window ID --rect X Y W H\n");
    return 1;
  }
  // The marker: a 160×160 square in its own window above everything else.
  const int W = a.screen->width_in_pixels, H = a.screen->height_in_pixels;
  const int mx = W / 2 - 80, my = H / 2 - 80, size = 160;
  const xcb_window_t marker = xcb_generate_id(a.c);
  const uint32_t values[] = {a.screen->black_pixel, 1};
  xcb_create_window(a.c, XCB_COPY_FROM_PARENT, marker, a.screen->root, mx, my, size, size, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, a.screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                    values);
  xcb_map_window(a.c, marker);
  const xcb_gcontext_t gc = xcb_generate_id(a.c);
  xcb_create_gc(a.c, gc, marker, 0, nullptr);
  auto paint = [&](bool white) {
    const uint32_t colour = white ? 0xffffff : 0x000000;
    xcb_change_gc(a.c, gc, XCB_GC_FOREGROUND, &colour);
    xcb_rectangle_t r{0, 0, uint16_t(size), uint16_t(size)};
    xcb_poly_fill_rectangle(a.c, marker, gc, 1, &r);
    free(xcb_get_input_focus_reply(a.c, xcb_get_input_focus(a.c), nullptr));  // drawn once this returns
  };

  // Where a point of the marker (off its middle, where the pointer may be drawn) shows.
  auto* origin = xcb_translate_coordinates_reply(b.c, xcb_translate_coordinates(b.c, window, b.screen->root, 0, 0),
                                                 nullptr);
  if (!origin) return 1;
  const int sx = origin->dst_x + rect[0] + (mx + 30) * rect[2] / W;
  const int sy = origin->dst_y + rect[1] + (my + 30) * rect[3] / H;
  free(origin);
  auto seen = [&] {
    auto* reply = xcb_get_image_reply(b.c, xcb_get_image(b.c, XCB_IMAGE_FORMAT_Z_PIXMAP, b.screen->root, sx, sy, 1, 1, ~0u),
                                      nullptr);
    int luma = -1;
    if (reply) {
      const uint8_t* p = xcb_get_image_data(reply);
      luma = (p[0] + p[1] + p[2]) / 3;
      free(reply);
    }
    return luma;
  };

  // The black marker shown first, so that the first change is timed from a settled picture.
  paint(false);
  for (const double t0 = now(); now() - t0 < 5.0;) {
    const int luma = seen();
    if (luma >= 0 && luma < 50) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<double> samples;
  for (int i = 0; i < changes; ++i) {
    const bool white = i % 2 == 0;
    const double t0 = now();
    paint(white);
    while (now() - t0 < 2.0) {
      const int luma = seen();
      if ((white && luma > 200) || (!white && luma >= 0 && luma < 50)) {
        samples.push_back((now() - t0) * 1000);
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  if (samples.empty()) {
    std::printf("changes_seen 0\n");
    return 1;
  }
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[std::min(samples.size() - 1, size_t(q * samples.size()))]; };
  std::printf("changes %d\nchanges_seen %zu\nlatency_median_ms %.1f\nlatency_p95_ms %.1f\nlatency_min_ms %.1f\n",
              changes, samples.size(), at(0.5), at(0.95), samples.front());
  return 0;
}
