#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "host/AppDesktop.h"

namespace lumora {

class ScreenSource;

// The window manager of an X display through EWMH: the managed windows of
// _NET_CLIENT_LIST with WM_CLASS, _NET_WM_PID and _NET_WM_STATE, the active
// window, the work area, and requests as a pager sends them (activate,
// close, restack, state change, move-resize). Monitors come from `screens`.
// Thread-safe; the connection is opened on first use and again after it broke.
class EwmhWindowManager final : public WindowManager {
 public:
  EwmhWindowManager(std::string display, std::shared_ptr<ScreenSource> screens);
  ~EwmhWindowManager() override;

  bool ready() override;
  std::vector<ManagedWindow> windows() override;
  uint32_t activeWindow() override;
  std::vector<ScreenRect> displays() override;
  std::optional<ScreenRect> workArea(int display) override;
  bool activate(uint32_t window) override;
  bool raise(uint32_t window) override;
  bool close(uint32_t window) override;
  bool leaveFullscreen(uint32_t window) override;
  bool place(uint32_t window, std::optional<std::pair<int, int>> position,
             std::optional<std::pair<int, int>> size) override;

 private:
  struct Connection;
  // The open connection, or nothing when the display cannot be reached. Under `mutex_`.
  Connection* connection();
  // Sends a request about an existing window and flushes it; false when the window or display is gone.
  bool request(uint32_t window, const std::function<void(Connection&)>& send);

  std::string display_;
  std::shared_ptr<ScreenSource> screens_;
  std::mutex mutex_;
  std::unique_ptr<Connection> connection_;
};

}  // namespace lumora
