#include "controller/RemoteScreensState.h"

namespace lumora {

bool RemoteScreensState::open(const RemoteDevice& device) {
  if (auto it = windows_.find(device.deviceID); it != windows_.end()) {
    it->second->raise();
    return false;
  }
  // The entry goes in before the window shows, so a second open made while it
  // is being built still finds it.
  auto& slot = windows_[device.deviceID];
  auto ids = openIDs.get();
  ids.insert(device.deviceID);
  openIDs.set(ids);
  auto handle = std::make_shared<const RemoteScreenHandle*>(nullptr);
  auto made = factory_(device, [this, id = device.deviceID, handle] { closed(id, *handle); });
  if (!made) {
    windows_.erase(device.deviceID);
    ids.erase(device.deviceID);
    openIDs.set(ids);
    return false;
  }
  *handle = made.get();
  slot = std::move(made);
  return true;
}

std::shared_ptr<RemoteScreenHandle> RemoteScreensState::window(const std::string& deviceID) const {
  auto it = windows_.find(deviceID);
  return it == windows_.end() ? nullptr : it->second;
}

void RemoteScreensState::closed(const std::string& deviceID, const RemoteScreenHandle* handle) {
  auto it = windows_.find(deviceID);
  // A late close of an older window must not drop a newer one of the same device.
  if (it == windows_.end() || (it->second && it->second.get() != handle)) return;
  windows_.erase(it);
  auto ids = openIDs.get();
  ids.erase(deviceID);
  openIDs.set(ids);
}

}  // namespace lumora
