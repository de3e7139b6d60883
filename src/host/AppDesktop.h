#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/ScreenSource.h"

namespace lumora {

// An application as its desktop entry describes it.
struct DesktopApp {
  std::string id;          // desktop-file ID without ".desktop"
  std::string name;        // localised name
  std::string icon;        // icon-theme name or absolute file; empty: none
  std::string wmClass;     // StartupWMClass; empty when the entry gives none
  std::string executable;  // file name of the program the entry runs
};

// The installed applications: desktop entries shown in menus, the first of a
// duplicated ID in data-dir order. Thread-safe: the roster calls it on the
// main queue, the capture's window look-up on its own thread.
class AppCatalog {
 public:
  virtual ~AppCatalog() = default;
  virtual std::vector<DesktopApp> apps() = 0;
  // Base64 of a 48 × 48 PNG of the icon; nothing when it cannot be found or drawn.
  virtual std::optional<std::string> iconPng(const std::string& icon) = 0;
  // Starts the entry's program; `done` (any thread, may be empty) runs once
  // the start has finished, with whether it worked. An unknown ID is `done(false)` at once.
  virtual void launch(const std::string& id, std::function<void(bool)> done) = 0;
};

// A managed top-level window.
struct ManagedWindow {
  uint32_t id = 0;
  std::string wmInstance, wmClass;  // WM_CLASS
  std::string executable;           // file name of _NET_WM_PID's program, when known
  uint32_t pid = 0;
  ScreenRect frame;                 // with the window manager's decorations
  bool hidden = false;              // iconified or otherwise hidden
  bool fullscreen = false;
  bool normal = true;               // an ordinary application window (not a dock, menu, …)
};

// The window manager's view of the desktop and the requests it takes.
// Thread-safe, as the catalog. Requests return false when they could not be
// made (no such window, no window manager).
class WindowManager {
 public:
  virtual ~WindowManager() = default;
  // A window manager that supports the hints below is running.
  virtual bool ready() = 0;
  virtual std::vector<ManagedWindow> windows() = 0;
  virtual uint32_t activeWindow() = 0;
  // Monitors, the main one first.
  virtual std::vector<ScreenRect> displays() = 0;
  // Where windows may go on a monitor: the work area within it.
  virtual std::optional<ScreenRect> workArea(int display) = 0;
  // Brings the window back when it is iconified, raises and focuses it.
  virtual bool activate(uint32_t window) = 0;
  virtual bool raise(uint32_t window) = 0;
  // A polite close request.
  virtual bool close(uint32_t window) = 0;
  virtual bool leaveFullscreen(uint32_t window) = 0;
  // Moves and/or resizes the window's frame (decorations included).
  virtual bool place(uint32_t window, std::optional<std::pair<int, int>> position,
                     std::optional<std::pair<int, int>> size) = 0;
};

}  // namespace lumora
