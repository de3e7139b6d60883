// Something moving on an X display, the same for every measurement and the
// demo: static blocks of colour and two boxes that cross the screen.
// lumora-scene --display :N [--seconds S] [--rate HZ]
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  std::string display;
  double seconds = 30;
  int rate = 60;
  // Options are read as name and value pairs, so an unknown name skips its value and a trailing
  // unpaired argument is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--display") display = argv[i + 1];
    else if (option == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (option == "--rate") rate = std::max(1, std::atoi(argv[i + 1]));
  }
  // An empty --display passes nullptr, and xcb_connect then uses the DISPLAY environment variable.
  xcb_connection_t* c = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
  if (!c || xcb_connection_has_error(c)) {
    std::fprintf(stderr, "lumora-scene: cannot open display %s\n", display.c_str());
    return 1;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const int w = screen->width_in_pixels, h = screen->height_in_pixels;
  const uint32_t background = 0x1e2a3a;
  xcb_window_t window = xcb_generate_id(c);
  // The values must follow the mask bits in ascending order, background pixel first and then
  // override-redirect; override-redirect keeps the window manager from placing or decorating this
  // full-screen window.
  const uint32_t values[] = {background, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, window);
  xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, window, 0, nullptr);
  auto fill = [&](int x, int y, int rw, int rh, uint32_t colour) {
    // A single graphics context serves every fill, so its foreground is reset before each
    // rectangle.
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
    // X rectangles carry 16-bit coordinates and sizes, hence the narrowing casts.
    xcb_rectangle_t r{static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<uint16_t>(rw),
                      static_cast<uint16_t>(rh)};
    xcb_poly_fill_rectangle(c, window, gc, 1, &r);
  };
  auto still = [&] {
    fill(0, 0, w, h, background);
    const uint32_t colours[] = {0xd04040, 0x40a040, 0x4060d0, 0xe0c040, 0x9040a0, 0x40c0c0};
    for (int i = 0; i < 6; ++i) fill(40 + i * 180, 40, 160, 100, colours[i]);
    for (int i = 0; i < 6; ++i) fill(w - 200 - i * 180, h - 140, 160, 100, colours[5 - i]);
  };
  still();
  xcb_flush(c);
  const auto start = std::chrono::steady_clock::now();
  // Rate is at least 1, so the division is defined; 60 Hz gives 16666 µs per frame.
  const auto period = std::chrono::microseconds(1'000'000 / rate);
  auto next = start;
  // A value of -1 marks the first frame, when there is no earlier box to erase.
  int oldA = -1, oldB = -1;
  for (long frame = 0;; ++frame) {
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (t >= seconds || xcb_connection_has_error(c)) break;
    // The wide box steps 12 pixels a frame and wraps so that its 240-pixel width stays on screen;
    // on a 1920-wide screen a runs from 0 to 1679.
    const int a = static_cast<int>(frame * 12 % (w - 240));
    const int b = static_cast<int>(frame * 5 % (h - 480)) + 180;  // stays clear of the bottom row
    // Both old boxes are painted over with the background before the new ones are drawn, so
    // nothing else needs redrawing.
    if (oldA >= 0) fill(oldA, 300, 240, 160, background);
    if (oldB >= 0) fill(w / 2 - 60, oldB, 120, 120, background);
    fill(a, 300, 240, 160, 0xf0f0f0);
    // The inner colour adds 0 to 127 to the low byte, cycling blue from 0x80 to 0xFF with no carry
    // into green.
    fill(a + 20, 320, 200, 120, static_cast<uint32_t>(0x204080 + (frame * 3 % 128)));
    fill(w / 2 - 60, b, 120, 120, 0xe08020);
    oldA = a;
    oldB = b;
    xcb_flush(c);
    next += period;
    // Deadlines advance by a fixed period from the start, so a late frame shortens the next sleep
    // instead of shifting the whole schedule.
    std::this_thread::sleep_until(next);
  }
  xcb_disconnect(c);
  return 0;
}
