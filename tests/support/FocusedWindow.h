#pragma once
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>

namespace lumora::test {

// A window over the whole `width` × `height` of the screen that the window
// manager leaves alone, given the keyboard focus and receiving `events`;
// returned once the server has taken all of it.
inline xcb_window_t focusedWindow(xcb_connection_t* x, const xcb_screen_t* screen, uint16_t width, uint16_t height,
                                  uint32_t events) {
  const xcb_window_t window = xcb_generate_id(x);
  const uint32_t values[] = {1, events};  // override-redirect, event mask
  xcb_create_window(x, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, width, height, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK,
                    values);
  xcb_map_window(x, window);
  xcb_set_input_focus(x, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
  free(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr));
  return window;
}

}  // namespace lumora::test
