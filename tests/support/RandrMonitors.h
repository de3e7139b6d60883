#pragma once
#include <xcb/xcb.h>

namespace lumora::test {

// Splits the screen into two RandR monitors side by side, the left one
// primary and holding the first output. Monitors stay while `c` is open.
bool splitIntoTwoMonitors(xcb_connection_t* c, xcb_window_t root, int width, int height);

}  // namespace lumora::test
