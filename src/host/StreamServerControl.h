#pragma once
#include <functional>
#include <memory>
#include <string>

namespace lumora {

class DeviceIdentity;
class SessionTransport;

// What the coordinator needs of the host's stream server. Called on the main
// queue; the server does its own work on its strand and calls the callbacks
// back on the main queue.
class StreamServerControl {
 public:
  virtual ~StreamServerControl() = default;
  virtual DeviceIdentity& identity() = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  // A relayed session handed over by the relay link; adopted on the server's strand.
  virtual void adoptRelayConnection(std::shared_ptr<SessionTransport> connection, std::string peer) = 0;
  // A session on a direct pipe the relay link punched for a call. The peer is
  // the pipe's real address: its lockout is its own. It came through a call
  // the pairing server introduced, as a relayed one does, so the filter for
  // unsolicited LAN connections does not apply. Adopted on the server's strand.
  virtual void adoptDirectPipe(std::shared_ptr<SessionTransport> connection) = 0;
  virtual int wakeIntervalMinutes() const = 0;
  virtual void setWakeIntervalMinutes(int minutes) = 0;
  // True while a controller is connected (the client description is present).
  virtual bool hasClient() const = 0;
  virtual void setOnSessionChange(std::function<void(bool active)> callback) = 0;
  virtual void setOnClientArrived(std::function<void(std::string peer, bool viaRelay)> callback) = 0;
};

}  // namespace lumora
