/*
 * Works with the X window manager through EWMH properties and client messages, over one lazily
 * opened xcb connection held in Connection and guarded by mutex_. Each query or request takes the
 * mutex, lets connection() reuse or reopen the link, then reads properties or sends messages to
 * the root as a pager would. Frame rectangles add _NET_FRAME_EXTENTS to the client geometry, and
 * place subtracts them again, so callers work in frame coordinates. Monitor rectangles come from
 * the ScreenSource, not from X, and workArea clips the window manager's work area to one of them.
 */
#include "platform/x11/EwmhWindowManager.h"

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "host/ScreenSource.h"
#include "platform/x11/XcbReply.h"

namespace lumora {

namespace {

using xcb::Reply;

// Requests come from a pager on the user's behalf: window managers honour
// those without focus-stealing checks.
constexpr xcb_ewmh_client_source_type_t kSource = XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER;

// Returns the file name of the process's /proc exe link, or its comm line when the link can't be
// read (for instance without permission). Pid 0, or both reads failing, gives an empty name.
std::string programOf(uint32_t pid) {
  if (pid == 0) return {};
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  if (!error) return exe.filename().string();
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// Example: a = {0,0,1920,1080} and b = {0,32,3840,1048} give {0,32,1920,1048}. Rectangles that
// only touch or miss each other give an empty rectangle.
ScreenRect intersection(const ScreenRect& a, const ScreenRect& b) {
  const int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const int x1 = std::min(a.x + a.width, b.x + b.width), y1 = std::min(a.y + a.height, b.y + b.height);
  if (x1 <= x0 || y1 <= y0) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

// Owns the xcb connection and its EWMH atoms. The destructor wipes the atoms only when they were
// interned, and disconnects last.
struct EwmhWindowManager::Connection {
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;
  xcb_ewmh_connection_t ewmh{};
  bool atoms = false;
  ~Connection() {
    if (atoms) xcb_ewmh_connection_wipe(&ewmh);
    if (c) xcb_disconnect(c);
  }

  struct Extents {
    uint32_t left = 0, right = 0, top = 0, bottom = 0;
  };
  // All extents stay zero when the window has no _NET_FRAME_EXTENTS, so an undecorated window's
  // frame equals its client rectangle.
  Extents extentsOf(xcb_window_t window) {
    Extents extents;
    xcb_ewmh_get_extents_reply_t reply;
    if (xcb_ewmh_get_frame_extents_reply(&ewmh, xcb_ewmh_get_frame_extents(&ewmh, window), &reply, nullptr))
      extents = {reply.left, reply.right, reply.top, reply.bottom};
    return extents;
  }

  // The frame: the client's rectangle on the root with the decorations around it.
  std::optional<ScreenRect> frameOf(xcb_window_t window) {
    // Translating the client's origin to the root gives its position whatever window it is
    // reparented into. Either request failing, such as for a window that is gone, gives nothing.
    Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
    Reply<xcb_translate_coordinates_reply_t> origin(
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, screen->root, 0, 0), nullptr));
    if (!geometry || !origin) return std::nullopt;
    const auto e = extentsOf(window);
    // Example: a client at (100,80) on the root, 800x600, with extents left 2, right 2, top 30 and
    // bottom 2, gives the frame {98,50,804,632}.
    return ScreenRect{origin->dst_x - int(e.left), origin->dst_y - int(e.top),
                      geometry->width + int(e.left + e.right), geometry->height + int(e.top + e.bottom)};
  }

  // A window counts as existing when X answers its attribute request; an error leaves the reply
  // null.
  bool exists(xcb_window_t window) {
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
    return attributes != nullptr;
  }
};

EwmhWindowManager::EwmhWindowManager(std::string display, std::shared_ptr<ScreenSource> screens)
    : display_(std::move(display)), screens_(std::move(screens)) {}

EwmhWindowManager::~EwmhWindowManager() = default;

EwmhWindowManager::Connection* EwmhWindowManager::connection() {
  // The connection is reused while xcb reports no error; a broken one is dropped and a new one
  // opened. Each failed step returns null, and the half-built Connection's destructor cleans up
  // what was set.
  if (connection_ && !xcb_connection_has_error(connection_->c)) return connection_.get();
  connection_.reset();
  auto opened = std::make_unique<Connection>();
  int number = 0;
  opened->c = xcb_connect(display_.empty() ? nullptr : display_.c_str(), &number);
  if (!opened->c || xcb_connection_has_error(opened->c)) return nullptr;
  opened->screen = xcb::screenOf(opened->c, number);
  if (!opened->screen) return nullptr;
  opened->atoms =
      xcb_ewmh_init_atoms_replies(&opened->ewmh, xcb_ewmh_init_atoms(opened->c, &opened->ewmh), nullptr) != 0;
  if (!opened->atoms) return nullptr;
  connection_ = std::move(opened);
  return connection_.get();
}

bool EwmhWindowManager::ready() {
  std::lock_guard lock(mutex_);
  auto* x = connection();
  if (!x) return false;
  // A running window manager names its check window on the root and on the window itself.
  xcb_window_t check = 0, self = 0;
  // Requiring the check window to name itself rejects a stale root property left by a window
  // manager that has exited.
  if (!xcb_ewmh_get_supporting_wm_check_reply(&x->ewmh, xcb_ewmh_get_supporting_wm_check(&x->ewmh, x->screen->root),
                                              &check, nullptr) ||
      !xcb_ewmh_get_supporting_wm_check_reply(&x->ewmh, xcb_ewmh_get_supporting_wm_check(&x->ewmh, check), &self,
                                              nullptr) ||
      self != check)
    return false;
  xcb_ewmh_get_atoms_reply_t supported;
  if (!xcb_ewmh_get_supported_reply(&x->ewmh, xcb_ewmh_get_supported(&x->ewmh, 0), &supported, nullptr)) return false;
  // The hints that listing, activation, closing, move-resize and state changes rely on must all
  // appear in _NET_SUPPORTED.
  const xcb_atom_t needed[] = {x->ewmh._NET_CLIENT_LIST, x->ewmh._NET_ACTIVE_WINDOW, x->ewmh._NET_CLOSE_WINDOW,
                               x->ewmh._NET_MOVERESIZE_WINDOW, x->ewmh._NET_WM_STATE};
  bool all = true;
  for (auto atom : needed)
    all = all && std::find(supported.atoms, supported.atoms + supported.atoms_len, atom) !=
                     supported.atoms + supported.atoms_len;
  xcb_ewmh_get_atoms_reply_wipe(&supported);
  return all;
}

std::vector<ManagedWindow> EwmhWindowManager::windows() {
  std::lock_guard lock(mutex_);
  auto* x = connection();
  if (!x) return {};
  xcb_ewmh_get_windows_reply_t list;
  if (!xcb_ewmh_get_client_list_reply(&x->ewmh, xcb_ewmh_get_client_list(&x->ewmh, 0), &list, nullptr)) return {};
  // The ids are copied before the reply is wiped, because the list memory belongs to the reply.
  std::vector<xcb_window_t> ids(list.windows, list.windows + list.windows_len);
  xcb_ewmh_get_windows_reply_wipe(&list);
  std::vector<ManagedWindow> result;
  for (auto id : ids) {
    auto frame = x->frameOf(id);
    if (!frame) continue;  // gone since the list was read
    ManagedWindow w;
    w.id = id;
    w.frame = *frame;
    // The length argument counts 4-byte units, so up to 1024 bytes of WM_CLASS are read.
    Reply<xcb_get_property_reply_t> wmClass(xcb_get_property_reply(
        x->c, xcb_get_property(x->c, 0, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr));
    if (wmClass && wmClass->value_len > 0) {
      const std::string value(static_cast<const char*>(xcb_get_property_value(wmClass.get())), wmClass->value_len);
      // WM_CLASS holds two NUL-terminated strings, instance then class. For example,
      // "xterm\0XTerm\0" gives instance xterm and class XTerm. With no NUL the whole value becomes
      // the instance and the class stays empty.
      const auto split = value.find('\0');
      w.wmInstance = value.substr(0, split);
      if (split != std::string::npos) w.wmClass = value.substr(split + 1, value.find('\0', split + 1) - split - 1);
    }
    if (xcb_ewmh_get_wm_pid_reply(&x->ewmh, xcb_ewmh_get_wm_pid(&x->ewmh, id), &w.pid, nullptr))
      w.executable = programOf(w.pid);
    xcb_ewmh_get_atoms_reply_t state;
    if (xcb_ewmh_get_wm_state_reply(&x->ewmh, xcb_ewmh_get_wm_state(&x->ewmh, id), &state, nullptr)) {
      for (uint32_t i = 0; i < state.atoms_len; ++i) {
        // The window is marked hidden either by _NET_WM_STATE_HIDDEN here or, further down, by a
        // map state other than viewable.
        w.hidden = w.hidden || state.atoms[i] == x->ewmh._NET_WM_STATE_HIDDEN;
        w.fullscreen = w.fullscreen || state.atoms[i] == x->ewmh._NET_WM_STATE_FULLSCREEN;
      }
      xcb_ewmh_get_atoms_reply_wipe(&state);
    }
    xcb_ewmh_get_atoms_reply_t types;
    if (xcb_ewmh_get_wm_window_type_reply(&x->ewmh, xcb_ewmh_get_wm_window_type(&x->ewmh, id), &types, nullptr)) {
      // The first type the window names is its own; the others are fallbacks.
      if (types.atoms_len > 0)
        w.normal = types.atoms[0] == x->ewmh._NET_WM_WINDOW_TYPE_NORMAL ||
                   types.atoms[0] == x->ewmh._NET_WM_WINDOW_TYPE_DIALOG;
      xcb_ewmh_get_atoms_reply_wipe(&types);
    }
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(x->c, xcb_get_window_attributes(x->c, id), nullptr));
    // A failed attribute request leaves the hidden flag as the state property set it.
    if (attributes && attributes->map_state != XCB_MAP_STATE_VIEWABLE) w.hidden = true;
    result.push_back(std::move(w));
  }
  return result;
}

// Returns zero, which X never uses as a window id, when the display is unreachable or
// _NET_ACTIVE_WINDOW can't be read.
uint32_t EwmhWindowManager::activeWindow() {
  std::lock_guard lock(mutex_);
  auto* x = connection();
  xcb_window_t active = 0;
  if (!x || !xcb_ewmh_get_active_window_reply(&x->ewmh, xcb_ewmh_get_active_window(&x->ewmh, 0), &active, nullptr))
    return 0;
  return active;
}

// Takes no lock, because monitors come from the ScreenSource; its error text is ignored.
std::vector<ScreenRect> EwmhWindowManager::displays() {
  std::string error;
  std::vector<ScreenRect> rects;
  for (const auto& display : screens_->displays(error)) rects.push_back(display.frame);
  return rects;
}

std::optional<ScreenRect> EwmhWindowManager::workArea(int display) {
  // Monitors are read before the mutex is taken, since displays() does not lock.
  const auto monitors = displays();
  if (display < 0 || display >= int(monitors.size())) return std::nullopt;
  const auto monitor = monitors[size_t(display)];
  std::lock_guard lock(mutex_);
  auto* x = connection();
  if (!x) return std::nullopt;
  uint32_t desktop = 0;
  // If _NET_CURRENT_DESKTOP can't be read, desktop stays 0 and the first work area is used.
  xcb_ewmh_get_current_desktop_reply(&x->ewmh, xcb_ewmh_get_current_desktop(&x->ewmh, 0), &desktop, nullptr);
  xcb_ewmh_get_workarea_reply_t areas;
  // Without _NET_WORKAREA the whole monitor serves as the work area.
  if (!xcb_ewmh_get_workarea_reply(&x->ewmh, xcb_ewmh_get_workarea(&x->ewmh, 0), &areas, nullptr)) return monitor;
  std::optional<ScreenRect> result = monitor;
  if (desktop < areas.workarea_len) {
    const auto& a = areas.workarea[desktop];
    // One rectangle spans all monitors: what lies on this one is its share.
    const auto shared = intersection(monitor, {int(a.x), int(a.y), int(a.width), int(a.height)});
    // Example: monitor {1920,0,1920,1080} and work area {0,0,3840,1048} give {1920,0,1920,1048}.
    // With no overlap the whole monitor is kept.
    if (shared.width > 0) result = shared;
  }
  xcb_ewmh_get_workarea_reply_wipe(&areas);
  return result;
}

// The existence check keeps messages about a vanished window from being sent. Nothing waits for a
// reply, so the flush pushes the message out at once.
bool EwmhWindowManager::request(uint32_t window, const std::function<void(Connection&)>& send) {
  std::lock_guard lock(mutex_);
  auto* x = connection();
  if (!x || !x->exists(window)) return false;
  send(*x);
  xcb_flush(x->c);
  return true;
}

bool EwmhWindowManager::activate(uint32_t window) {
  return request(window, [window](Connection& x) {
    // Mapping an iconified window is how ICCCM brings it back; the activation then raises and focuses it.
    xcb_map_window(x.c, window);
    xcb_ewmh_request_change_active_window(&x.ewmh, 0, window, kSource, XCB_CURRENT_TIME, XCB_NONE);
  });
}

bool EwmhWindowManager::raise(uint32_t window) {
  return request(window, [window](Connection& x) {
    xcb_ewmh_request_restack_window(&x.ewmh, 0, window, XCB_NONE, XCB_STACK_MODE_ABOVE);
  });
}

bool EwmhWindowManager::close(uint32_t window) {
  return request(window, [window](Connection& x) {
    xcb_ewmh_request_close_window(&x.ewmh, 0, window, XCB_CURRENT_TIME, kSource);
  });
}

bool EwmhWindowManager::leaveFullscreen(uint32_t window) {
  return request(window, [window](Connection& x) {
    xcb_ewmh_request_change_wm_state(&x.ewmh, 0, window, XCB_EWMH_WM_STATE_REMOVE, x.ewmh._NET_WM_STATE_FULLSCREEN,
                                     XCB_NONE, kSource);
  });
}

bool EwmhWindowManager::place(uint32_t window, std::optional<std::pair<int, int>> position,
                              std::optional<std::pair<int, int>> size) {
  // The lambda captures by reference; this holds because request runs it before place returns.
  return request(window, [&](Connection& x) {
    // North-west gravity: the position is the frame's corner; the size is the
    // client's, so the decorations come off the frame's size.
    const auto e = x.extentsOf(window);
    uint32_t flags = 0;
    int px = 0, py = 0, w = 0, h = 0;
    if (position) {
      flags |= XCB_EWMH_MOVERESIZE_WINDOW_X | XCB_EWMH_MOVERESIZE_WINDOW_Y;
      std::tie(px, py) = *position;
    }
    if (size) {
      flags |= XCB_EWMH_MOVERESIZE_WINDOW_WIDTH | XCB_EWMH_MOVERESIZE_WINDOW_HEIGHT;
      // Example: an 800x632 frame with extents left 2, right 2, top 30 and bottom 2 asks for a
      // 796x600 client. Neither side ever drops below 1.
      w = std::max(1, size->first - int(e.left + e.right));
      h = std::max(1, size->second - int(e.top + e.bottom));
    }
    // The flags tell the window manager which of x, y, width and height to apply; the fields
    // without a flag are sent as zero.
    xcb_ewmh_request_moveresize_window(&x.ewmh, 0, window, XCB_GRAVITY_NORTH_WEST, kSource,
                                       xcb_ewmh_moveresize_window_opt_flags_t(flags), uint32_t(px), uint32_t(py),
                                       uint32_t(w), uint32_t(h));
  });
}

}  // namespace lumora
