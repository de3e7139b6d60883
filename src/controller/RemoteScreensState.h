#pragma once
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "core/Published.h"
#include "devices/RemoteDevice.h"

namespace lumora {

// An open remote screen window as the registry sees it.
class RemoteScreenHandle {
 public:
  virtual ~RemoteScreenHandle() = default;
  // Bring the window to the front and give it the keyboard.
  virtual void raise() = 0;
};

// One window per device ID: opening a device whose window is open raises
// that window. Main thread only.
class RemoteScreensState {
 public:
  // Makes and shows a window; it calls `closed` once, when it has closed.
  using Factory =
      std::function<std::shared_ptr<RemoteScreenHandle>(const RemoteDevice& device, std::function<void()> closed)>;

  explicit RemoteScreensState(Factory factory) : factory_(std::move(factory)) {}

  // True when a new window was made, false when an open one was raised.
  bool open(const RemoteDevice& device);
  std::shared_ptr<RemoteScreenHandle> window(const std::string& deviceID) const;

  // The device IDs whose window is open.
  Published<std::set<std::string>> openIDs;

 private:
  void closed(const std::string& deviceID, const RemoteScreenHandle* handle);

  Factory factory_;
  std::map<std::string, std::shared_ptr<RemoteScreenHandle>> windows_;
};

}  // namespace lumora
