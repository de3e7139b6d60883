#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace lumora {

// What the coordinator needs of the power manager (scheduled wakes, holding
// the machine awake). Called and calling back on the main queue.
class PowerControl {
 public:
  virtual ~PowerControl() = default;
  virtual void start() = 0;
  virtual bool enabled() const = 0;
  virtual int intervalMinutes() const = 0;
  virtual bool evenOnBattery() const = 0;
  virtual bool isOnACPower() const = 0;
  virtual void holdAwake(const std::string& reason) = 0;
  virtual void releaseHold() = 0;
  virtual void setWaitingCallers(int count) = 0;
  virtual std::optional<std::chrono::system_clock::time_point> nextScheduledWake() const = 0;
  virtual void setHasActiveSession(std::function<bool()> callback) = 0;
  virtual void setOnWake(std::function<void()> callback) = 0;
  virtual void setOnWillSleep(std::function<void()> callback) = 0;
};

// The desktop's own screen-sharing (VNC) service.
class ScreenSharingControl {
 public:
  virtual ~ScreenSharingControl() = default;
  virtual void refresh() = 0;
  virtual bool screenSharingOn() const = 0;
  // Switches the service; `done` runs on the main queue when the attempt ends.
  virtual void setScreenSharing(bool on, std::function<void()> done) = 0;
};

}  // namespace lumora
