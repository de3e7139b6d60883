#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace lumora {

class DeviceIdentity;
class SessionTransport;

// What the coordinator needs of the host's registration link to the pairing
// server. Called on the main queue; callbacks arrive on the main queue.
class RelayLinkControl {
 public:
  virtual ~RelayLinkControl() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void reconnectNow() = 0;
  virtual void announceSleep(std::optional<std::chrono::system_clock::time_point> wakeAt) = 0;
  virtual void setOnWaitingCallers(std::function<void(int count)> callback) = 0;
  // A session on a direct pipe the link punched for a call, once the caller
  // has moved onto it; called on the link's strand.
  virtual void setOnDirectSession(std::function<void(std::shared_ptr<SessionTransport> connection)> callback) = 0;
};

// Makes the relay link on first use; `onSession` receives each relayed session.
using RelayLinkFactory = std::function<std::shared_ptr<RelayLinkControl>(
    DeviceIdentity& identity,
    std::function<void(std::shared_ptr<SessionTransport> connection, std::string peer)> onSession)>;

}  // namespace lumora
