// A small X program for the application tests: one window of a given class,
// size and colour; it takes the window manager's close request politely,
// noting it in a file before it exits.
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// Interns an atom by name and waits for the reply. A failed request gives a null reply and
// XCB_NONE is returned; the reply is freed either way, and freeing null does nothing.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
  const xcb_atom_t value = reply ? reply->atom : XCB_NONE;
  std::free(reply);
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  std::string klass = "TinyWindow", closedFile;
  int width = 400, height = 300, x = 0, y = 0;
  uint32_t colour = 0x3080c0;
  // Arguments are read as key and value pairs. Unknown keys and a trailing key without a value are
  // ignored, and a value sscanf cannot parse keeps the default.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--class") klass = value;
    else if (key == "--size") std::sscanf(value.c_str(), "%dx%d", &width, &height);
    else if (key == "--pos") std::sscanf(value.c_str(), "%d,%d", &x, &y);
    else if (key == "--colour") colour = uint32_t(std::strtoul(value.c_str(), nullptr, 16));
    else if (key == "--closed") closedFile = value;
  }
  // A null display name makes xcb use the DISPLAY environment variable; exit code 2 tells the test
  // the server could not be reached.
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return 2;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t window = xcb_generate_id(c);
  // Values must follow the order of their mask bits, so the background pixel comes before the
  // event mask.
  const uint32_t values[] = {colour, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, int16_t(x), int16_t(y), uint16_t(width),
                    uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  std::string lowerClass = klass;
  for (auto& ch : lowerClass) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  // WM_CLASS holds two NUL-terminated strings, the lowercased instance and then the class, e.g.
  // tinywindow\0TinyWindow\0 for the default.
  const std::string wmClass = lowerClass + '\0' + klass + '\0';
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      uint32_t(wmClass.size()), wmClass.data());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, uint32_t(klass.size()),
                      klass.data());
  const uint32_t pid = uint32_t(getpid());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
  // A position the window manager keeps, as the test asked for it.
  uint32_t hints[18] = {};
  hints[0] = 1 | 2 | 4 | 8;  // USPosition, USSize, PPosition, PSize
  hints[1] = uint32_t(x), hints[2] = uint32_t(y), hints[3] = uint32_t(width), hints[4] = uint32_t(height);
  // WM_SIZE_HINTS is 18 32-bit words; the rest stay zero, so only position and size are given.
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18,
                      hints);
  const xcb_atom_t protocols = atom(c, "WM_PROTOCOLS"), deleteWindow = atom(c, "WM_DELETE_WINDOW");
  // Listing WM_DELETE_WINDOW makes the window manager send a close request as a client message
  // instead of destroying the window.
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, protocols, XCB_ATOM_ATOM, 32, 1, &deleteWindow);
  xcb_map_window(c, window);
  xcb_flush(c);
  // The window id is flushed at once, because stdout through a pipe is fully buffered and the test
  // would otherwise wait for it.
  std::printf("window %u\n", window);
  std::fflush(stdout);
  // The loop also ends when the connection is lost and xcb_wait_for_event returns null.
  while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
    // Clearing the top bit also matches events sent by another client, which is how the window
    // manager's client messages arrive.
    const auto type = event->response_type & 0x7f;
    if (type == XCB_CLIENT_MESSAGE) {
      auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
      if (message->type == protocols && message->data.data32[0] == deleteWindow) {
        // The file is written before exiting, so the test can tell a polite close from a killed
        // process.
        if (!closedFile.empty()) std::ofstream(closedFile) << "closed\n";
        std::free(event);
        break;
      }
    }
    std::free(event);
  }
  xcb_disconnect(c);
  return 0;
}
