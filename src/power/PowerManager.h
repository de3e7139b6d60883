#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Clock.h"
#include "core/MainQueue.h"
#include "core/Published.h"
#include "core/UserDefaults.h"
#include "power/LocalCalendar.h"
#include "power/PowerControl.h"
#include "power/PowerPlatform.h"

namespace lumora {

// Keeps a host reachable: programs wake-ups at regular minutes, keeps the
// machine awake for a short window after each wake and while sessions run,
// and lets it sleep again when nobody came. Lives on the main queue; blocking
// alarm calls go to the platform's worker and report back to the main queue.
class PowerManager final : public PowerControl, public std::enable_shared_from_this<PowerManager> {
 public:
  static constexpr std::string_view kEnabledKey = "lumra.power.wakeSchedule";
  static constexpr std::string_view kIntervalKey = "lumra.power.intervalMinutes";
  static constexpr std::string_view kWindowStartKey = "lumra.power.windowStartHour";
  static constexpr std::string_view kWindowEndKey = "lumra.power.windowEndHour";
  static constexpr std::string_view kAwakeWindowKey = "lumra.power.awakeWindow";
  static constexpr std::string_view kEvenOnBatteryKey = "lumra.power.evenOnBattery";
  static constexpr std::string_view kScheduledSlotsKey = "lumra.power.scheduledSlots";

  static constexpr std::chrono::seconds kRenewEvery{1800};
  static constexpr std::chrono::seconds kWatchEvery{20};
  static constexpr std::chrono::seconds kWakeGap{60};
  static constexpr std::chrono::seconds kSameWake{30};
  static constexpr std::chrono::seconds kShortWindow{8};

  static constexpr std::string_view kWindowReason = "Lumora đang chờ máy điều khiển nối vào";
  static constexpr std::string_view kNeedsApprovalText = "Cần cho phép Lumora đặt lịch nguồn (một lần duy nhất).";

  static std::shared_ptr<PowerManager> create(MainQueue& main, UserDefaults& defaults, PowerPlatform platform,
                                              const Clock& clock = systemClock(),
                                              const LocalCalendar& calendar = systemCalendar());
  ~PowerManager() override;

  // PowerControl
  void start() override;
  bool enabled() const override { return enabled_.get(); }
  int intervalMinutes() const override { return intervalMinutes_.get(); }
  bool evenOnBattery() const override { return evenOnBattery_.get(); }
  bool isOnACPower() const override;
  void holdAwake(const std::string& reason) override;
  void releaseHold() override;
  void setWaitingCallers(int count) override;
  std::optional<Clock::Wall> nextScheduledWake() const override;
  void setHasActiveSession(std::function<bool()> callback) override { hasActiveSession_ = std::move(callback); }
  void setOnWake(std::function<void()> callback) override { onWake_ = std::move(callback); }
  void setOnWillSleep(std::function<void()> callback) override { onWillSleep_ = std::move(callback); }

  // (Re)programs the wakes; requests made while one runs are served by one
  // more run after it. `done` (optional) runs on the main queue when this
  // request has ended.
  void applySchedule(std::function<void()> done = {});
  // Installs the administrator approval, then applies the schedule.
  void authorize(std::function<void()> done = {});

  // Settings: each is written to its preference key; the schedule is applied
  // again only when asked.
  void setEnabled(bool on);
  void setIntervalMinutes(int minutes);
  void setAwakeWindowSeconds(int seconds);
  void setEvenOnBattery(bool on);
  void setWindowHours(int startHour, int endHour);

  // Scheduling and awake windows run only when on and (on AC or allowed on battery).
  bool batteryRuleAllows() const;

  Published<bool>& enabledField() { return enabled_; }
  Published<int>& intervalMinutesField() { return intervalMinutes_; }
  Published<int>& awakeWindowSeconds() { return awakeWindowSeconds_; }
  Published<int>& waitingCallers() { return waitingCallers_; }
  Published<bool>& evenOnBatteryField() { return evenOnBattery_; }
  Published<std::vector<Clock::Wall>>& scheduledWakes() { return scheduledWakes_; }
  Published<std::optional<Clock::Wall>>& lastWake() { return lastWake_; }
  Published<bool>& holdingAwake() { return holdingAwake_; }
  Published<std::optional<std::string>>& message() { return message_; }
  Published<bool>& needsAuthorization() { return needsAuthorization_; }
  Published<bool>& waitingForClient() { return waitingForClient_; }
  Published<int>& windowStartHour() { return windowStartHour_; }
  Published<int>& windowEndHour() { return windowEndHour_; }
  uint32_t assertionID() const { return assertionID_; }
  uint32_t windowAssertionID() const { return windowAssertionID_; }
  bool applying() const { return applying_; }

 private:
  PowerManager(MainQueue& main, UserDefaults& defaults, PowerPlatform platform, const Clock& clock,
               const LocalCalendar& calendar);
  struct Plan;
  void finishApply(const Plan& plan);
  void tick();
  void wake(const std::string& source);
  void willSleep();
  void openWindow();
  void endWindow();
  void windowEnded();
  void scheduleWindowEnd(std::chrono::milliseconds after);
  void scheduleRenewal();
  void scheduleWatch();
  template <typename Fn>
  void onMain(Fn fn);

  MainQueue& main_;
  UserDefaults& defaults_;
  PowerPlatform platform_;
  const Clock& clock_;
  const LocalCalendar& calendar_;

  Published<bool> enabled_;
  Published<int> intervalMinutes_;
  Published<int> awakeWindowSeconds_;
  Published<int> waitingCallers_{0};
  Published<bool> evenOnBattery_;
  Published<std::vector<Clock::Wall>> scheduledWakes_;
  Published<std::optional<Clock::Wall>> lastWake_;
  Published<bool> holdingAwake_{false};
  Published<std::optional<std::string>> message_;
  Published<bool> needsAuthorization_{false};
  Published<bool> waitingForClient_{false};
  std::function<bool()> hasActiveSession_;
  std::function<void()> onWake_;
  std::function<void()> onWillSleep_;
  Published<int> windowStartHour_;
  Published<int> windowEndHour_;
  uint32_t assertionID_ = 0;
  uint32_t windowAssertionID_ = 0;
  std::shared_ptr<DelayedTask> windowTimer_;
  std::shared_ptr<DelayedTask> renewTimer_;
  std::shared_ptr<DelayedTask> wakeWatchTimer_;
  Clock::Wall lastTick_{};
  bool started_ = false;
  bool applying_ = false;
  std::vector<std::function<void()>> again_;  // requests made while applying
  // The time the alarm holds now, so a sleep re-arms it only when it differs.
  std::optional<Clock::Wall> armed_;
};

}  // namespace lumora
