#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/AppMode.h"
#include "net/RelayLinkControl.h"

namespace lumora {

class DelayedTask;
class DeviceIdentity;
class MainQueue;
class PowerControl;
class ScreenSharingControl;
class StreamServerControl;
class UserDefaults;

// The services the coordinator owns and wires. A service that is not built
// into this binary is left empty and every step that needs it is skipped.
struct CoordinatorServices {
  std::shared_ptr<ScreenSharingControl> services;
  std::shared_ptr<DeviceIdentity> identity;  // shared by the stream server and the relay link
  std::shared_ptr<StreamServerControl> stream;
  std::shared_ptr<PowerControl> power;
  RelayLinkFactory makeRelay;
  std::function<void(std::string peer, bool viaRelay)> showArrivalToast;
  std::filesystem::path metadataFile;  // where an installer may preset the role
};

// The root object of the process: starts what the chosen role needs and wires
// the services to each other. Lives on the main queue; every callback it
// installs holds it weakly.
class Coordinator : public std::enable_shared_from_this<Coordinator> {
 public:
  static constexpr std::string_view kAutoEnabledOnceKey = "lumra.services.autoEnabledOnce";
  static constexpr std::string_view kServingReason = "Lumora đang phục vụ phiên điều khiển từ xa";
  static constexpr std::chrono::milliseconds kScreenSharingDelay{400};

  static std::shared_ptr<Coordinator> create(MainQueue& main, UserDefaults& defaults, CoordinatorServices services);
  ~Coordinator();

  // Runs the start-up sequence; without `force` only the first call does.
  // `done` (optional) runs when the sequence has ended, also when cut short.
  void bootstrap(bool force, std::function<void()> done = {});
  // The user picked a role: persist it and start what it needs.
  void changeRole(AppMode mode, std::function<void()> done = {});
  // Starts a role for this process without storing it as the user's choice.
  void runRole(AppMode mode, std::function<void()> done = {});

  AppModeStore& modeStore() { return modeStore_; }
  // Created on first use; empty when this binary has no relay link.
  std::shared_ptr<RelayLinkControl> relay();
  bool bootstrapped() const { return bootstrapped_; }
  bool powerStarted() const { return powerStarted_; }
  const CoordinatorServices& services() const { return services_; }

 private:
  Coordinator(MainQueue& main, UserDefaults& defaults, CoordinatorServices services);
  void startHost(std::function<void()> done);
  // The start-up sequence again, from the main queue.
  void rebootstrap(std::function<void()> done);
  void cancelPendingWait();
  void autoEnableScreenSharingOnce(std::function<void()> done);
  void installPowerWiring();
  void handleWake();
  int wakeMinutes() const;
  void applyWakeMinutes();
  bool loadIdentity();  // false when a secret could not be read

  MainQueue& main_;
  UserDefaults& defaults_;
  CoordinatorServices services_;
  AppModeStore modeStore_;
  std::shared_ptr<RelayLinkControl> relay_;
  std::shared_ptr<DelayedTask> pendingWait_;  // the short wait before the screen-sharing step
  std::function<void()> pendingDone_;
  bool bootstrapped_ = false;
  bool powerStarted_ = false;
};

}  // namespace lumora
