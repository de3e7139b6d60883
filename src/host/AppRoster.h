#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Bytes.h"
#include "core/MainQueue.h"
#include "host/AppDesktop.h"
#include "host/HostDesktop.h"

namespace lumora {

// One application of the `appList` payload.
struct AppEntry {
  std::string id;
  std::string name;
  bool active = false;
  bool hidden = false;
  std::optional<std::string> icon;  // Base64 PNG, 48 × 48
  bool windows = false;
  bool operator==(const AppEntry&) const = default;
};

struct AppList {
  std::vector<AppEntry> running;    // applications with a managed window
  std::vector<AppEntry> installed;  // the others
};

// The `appList` payload: {"running": […], "installed": […]}, the entry keys in
// the order id, name, active, hidden, icon, windows; "icon" left out when absent.
Bytes encodeAppList(const AppList& list);

// The application a window belongs to: its entry's StartupWMClass, else the
// desktop ID (or its last dotted part) against WM_CLASS, else the program's
// file name. Case is ignored. Nothing when no entry claims it.
std::optional<size_t> ownerOf(const ManagedWindow& window, const std::vector<DesktopApp>& apps);

// Ascending by name, with the user's locale collation ignoring case; equal
// names keep their order.
void sortByName(std::vector<AppEntry>& entries);

// The host's applications and windows over the desktop's entries and its
// window manager. Holds no state of its own: every call asks afresh. Runs on
// `main`: quit, launch, focus and showsWindow post their work there.
class AppRoster final : public HostApps, public std::enable_shared_from_this<AppRoster> {
 public:
  // Waits of the capture sequence: after activating, and after a launch.
  static constexpr std::chrono::milliseconds kSettle{600};
  static constexpr std::chrono::milliseconds kLaunchSettle{1200};

  static std::shared_ptr<AppRoster> create(MainQueue& main, std::shared_ptr<AppCatalog> catalog,
                                           std::shared_ptr<WindowManager> windows);
  AppRoster(MainQueue& main, std::shared_ptr<AppCatalog> catalog, std::shared_ptr<WindowManager> windows);

  // The application's managed windows; any thread (for the capture's window look-up).
  std::vector<uint32_t> windowIdsOf(const std::string& id);

  // Main queue.
  AppList list();
  std::vector<AppEntry> runningApps();
  std::vector<AppEntry> installedApps();
  bool hasVisibleWindow(const std::string& id);
  // Brings the application's windows back and to the front.
  void activate(const std::string& id);
  void bringWindows(const std::string& id, int display);
  uint32_t focusedWindow();
  bool moveFocusedWindow(double dx, double dy);
  bool resizeFocusedWindow(double dw, double dh);
  bool snapFocusedWindow(const std::string& to, int display);

  // HostApps
  Bytes roster() override;
  void quit(const std::string& id) override;
  void launch(const std::string& id, std::function<void()> done) override;
  void focus(const std::string& id, std::optional<int> display, std::function<void()> done) override;
  void showsWindow(const std::string& id, std::function<void(bool shows, std::string displayName)> done) override;
  bool windowCommand(const WindowCommand& command, int display) override;

 private:
  std::vector<AppEntry> runningApps(const std::vector<DesktopApp>& apps);
  std::vector<AppEntry> installedApps(const std::vector<DesktopApp>& apps);
  // The application's managed windows, in the window manager's order.
  std::vector<ManagedWindow> windowsOf(const std::string& id);
  std::optional<DesktopApp> app(const std::string& id);
  std::optional<ManagedWindow> window(uint32_t id);
  // The capture sequence's test: a running application with a visible window.
  void testShown(const std::string& id, bool launched, std::function<void(bool, std::string)> done);

  MainQueue& main_;
  std::shared_ptr<AppCatalog> catalog_;
  std::shared_ptr<WindowManager> wm_;
};

}  // namespace lumora
