/*
 * Keeps a machine waking on schedule and decides when it may sleep again. applySchedule copies the
 * settings on the main queue and runs the alarm work on platform_.worker. It posts a Plan back,
 * and finishApply stores it in members and defaults. Wakes arrive from the sleep service's
 * notification or from tick noticing a gap in wall time. wake opens a window that holds off sleep;
 * when the window ends, windowEnded chooses between staying awake and sleepNow. Each setter clamps
 * its value and persists it to UserDefaults.
 */
#include "power/PowerManager.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "log/TechLog.h"
#include "power/WakeSlots.h"

namespace lumora {

using namespace std::chrono_literals;

namespace {

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // Text that is only whitespace gives an empty string.
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

int clampedSetting(UserDefaults& defaults, std::string_view key, int fallback, int low, int high) {
  const auto stored = defaults.integer(key).value_or(fallback);
  // The clamp is done in 64 bits before narrowing, so a huge stored value cannot wrap. Example:
  // 5000 for the interval becomes 1440.
  return int(std::clamp<int64_t>(stored, low, high));
}

}  // namespace

// What one application of the schedule decided, carried back to the main queue.
struct PowerManager::Plan {
  // Whether the alarm service has permission. If false, the other fields are not used.
  bool approved = false;
  // The battery rule as it stood when the apply began.
  bool allowed = false;
  std::vector<Clock::Wall> slots;
  std::optional<Clock::Wall> armed;
  // True only when a clear was asked for and returned no error.
  bool cleared = false;
  std::optional<std::string> message;
};

std::shared_ptr<PowerManager> PowerManager::create(MainQueue& main, UserDefaults& defaults, PowerPlatform platform,
                                                   const Clock& clock, const LocalCalendar& calendar) {
  // Held by shared_ptr so that weak_from_this in the posted callbacks can find a live manager.
  return std::shared_ptr<PowerManager>(new PowerManager(main, defaults, std::move(platform), clock, calendar));
}

PowerManager::PowerManager(MainQueue& main, UserDefaults& defaults, PowerPlatform platform, const Clock& clock,
                           const LocalCalendar& calendar)
    : main_(main),
      defaults_(defaults),
      platform_(std::move(platform)),
      clock_(clock),
      calendar_(calendar),
      enabled_(defaults.boolean(kEnabledKey).value_or(false)),
      intervalMinutes_(clampedSetting(defaults, kIntervalKey, 5, 1, 24 * 60)),
      awakeWindowSeconds_(clampedSetting(defaults, kAwakeWindowKey, 120, 1, 24 * 3600)),
      evenOnBattery_(defaults.boolean(kEvenOnBatteryKey).value_or(false)),
      windowStartHour_(clampedSetting(defaults, kWindowStartKey, 0, 0, 24)),
      windowEndHour_(clampedSetting(defaults, kWindowEndKey, 24, 0, 24)) {
  // Slots that fail to parse are dropped. Sorting keeps nextScheduledWake's first-later-than-now
  // scan on the earliest slot.
  std::vector<Clock::Wall> stored;
  for (const auto& text : defaults.stringList(kScheduledSlotsKey).value_or(std::vector<std::string>{}))
    if (auto slot = WakeSlots::parse(text, calendar_)) stored.push_back(*slot);
  std::sort(stored.begin(), stored.end());
  scheduledWakes_.set(std::move(stored));
}

PowerManager::~PowerManager() {
  // Cancelling keeps timer callbacks from running after the manager is gone; both held sleep
  // assertions are then released.
  for (auto* timer : {&windowTimer_, &renewTimer_, &wakeWatchTimer_})
    if (*timer) (*timer)->cancel();
  if (platform_.sleep) {
    if (windowAssertionID_) platform_.sleep->release(windowAssertionID_);
    if (assertionID_) platform_.sleep->release(assertionID_);
  }
}

template <typename Fn>
void PowerManager::onMain(Fn fn) {
  main_.post([weak = weak_from_this(), fn = std::move(fn)]() mutable {
    if (auto self = weak.lock()) fn(*self);
  });
}

// With no power-supply service, the machine counts as on AC power.
bool PowerManager::isOnACPower() const { return !platform_.supply || platform_.supply->onACPower(); }

bool PowerManager::batteryRuleAllows() const { return enabled_.get() && (isOnACPower() || evenOnBattery_.get()); }

std::optional<Clock::Wall> PowerManager::nextScheduledWake() const {
  const auto now = clock_.wallNow();
  for (const auto& slot : scheduledWakes_.get())
    if (slot > now) return slot;
  return std::nullopt;
}

// Calls after the first do nothing. lastTick_ is set before the first watch, so the first tick
// measures from start.
void PowerManager::start() {
  if (started_) return;
  started_ = true;
  if (platform_.sleep)
    platform_.sleep->setOnPrepareForSleep([weak = weak_from_this()](bool sleeping) {
      auto self = weak.lock();
      if (!self) return;
      if (sleeping)
        self->willSleep();
      else
        self->wake("thông báo hệ thống");
    });
  lastTick_ = clock_.wallNow();
  scheduleRenewal();
  scheduleWatch();
  applySchedule();
}

void PowerManager::scheduleRenewal() {
  // Re-posts itself before applying, so the renewal keeps repeating.
  renewTimer_ = main_.postAfter(kRenewEvery, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->scheduleRenewal();
    self->applySchedule();
  });
}

void PowerManager::scheduleWatch() {
  wakeWatchTimer_ = main_.postAfter(kWatchEvery, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->tick();
  });
}

void PowerManager::tick() {
  // Wall time runs on while the machine sleeps and the timer does not: a
  // tick that finds much more wall time gone than its period slept through.
  const auto now = clock_.wallNow();
  const auto gap = now - lastTick_;
  lastTick_ = now;
  // Rescheduled before wake so that the watch survives whatever wake triggers.
  scheduleWatch();
  if (gap > kWakeGap)
    wake("khe thời gian " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(gap).count()) + "s");
}

void PowerManager::applySchedule(std::function<void()> done) {
  if (applying_) {
    // Runs once the current one ended, so a setting changed meanwhile is not lost.
    again_.push_back(std::move(done));
    return;
  }
  // Without an alarm or a worker there is nothing to program, but done still runs.
  if (!platform_.alarm || !platform_.worker) {
    if (done) done();
    return;
  }
  applying_ = true;
  const auto now = clock_.wallNow();
  const bool allowed = batteryRuleAllows();
  const int interval = intervalMinutes_.get();
  const int start = windowStartHour_.get();
  const int end = windowEndHour_.get();
  // Nothing stored and nothing armed means clear can be skipped.
  const bool hadSlots = !scheduledWakes_.get().empty() || armed_.has_value();
  // The clock and calendar outlive the manager (they are the process's or the test's).
  platform_.worker->run([weak = weak_from_this(), main = &main_, alarm = platform_.alarm, now, allowed, interval,
                         start, end, hadSlots, calendar = &calendar_, clock = &clock_,
                         done = std::move(done)]() mutable {
    Plan plan;
    plan.allowed = allowed;
    plan.approved = alarm->approved();
    if (plan.approved) {
      // One alarm: clearing it cancels whatever was programmed before.
      if (hadSlots) plan.cleared = !alarm->clear().has_value();
      if (allowed) {
        plan.slots = WakeSlots::generate(now, interval, start, end, *calendar);
        const auto s = std::to_string(start), e = std::to_string(end);
        logLine("lịch dậy: khung " + s + "–" + e + ", tính được " + std::to_string(plan.slots.size()) + " mốc");
        if (plan.slots.empty()) {
          logLine("lịch dậy: KHÔNG có mốc nào trong khung " + s + "–" + e);
          plan.message = "Khung giờ " + s + ":00–" + e + ":00 không có mốc nào — máy sẽ không tự dậy.";
        } else {
          const auto began = clock->now();
          // The alarm holds the next slot; the rest are re-armed one by one
          // after each wake, at each renewal and before each sleep.
          auto error = alarm->set(plan.slots.front());
          const double seconds = std::chrono::duration<double>(clock->now() - began).count();
          char line[160];
          std::snprintf(line, sizeof line, "đặt %d mốc mất %.1f giây%s", int(plan.slots.size()), seconds,
                        seconds > 5.0 ? " ⚠ sát cửa sổ chờ 8 giây" : "");
          logLine(line);
          if (error)
            plan.message = "Không đặt được lịch tự dậy: " + *error;
          else
            plan.armed = plan.slots.front();
        }
      }
    }
    // If applies were queued meanwhile, one fresh apply runs for all of them, and its done runs
    // every queued callback. std::exchange empties again_ first, so requests made during that
    // apply queue for the next one.
    main->post([weak, plan = std::move(plan), done = std::move(done)] {
      auto self = weak.lock();
      if (self) self->finishApply(plan);
      if (done) done();
      if (!self || self->again_.empty()) return;
      self->applySchedule([waiting = std::exchange(self->again_, {})] {
        for (const auto& next : waiting)
          if (next) next();
      });
    });
  });
}

void PowerManager::finishApply(const Plan& plan) {
  applying_ = false;
  needsAuthorization_.set(!plan.approved);
  // Without permission, the stored slots and armed_ are left as they were.
  if (!plan.approved) {
    message_.set(std::string(kNeedsApprovalText));
    return;
  }
  // A failed clear on an allowed schedule keeps the old armed_ unless a new slot was armed.
  if (plan.cleared || !plan.allowed) armed_.reset();
  if (plan.armed) armed_ = plan.armed;
  message_.set(plan.message);
  std::vector<std::string> texts;
  for (const auto& slot : plan.slots) texts.push_back(WakeSlots::format(slot, calendar_));
  // Persisted so that the constructor restores the same slots after a restart.
  defaults_.setStringList(kScheduledSlotsKey, texts);
  scheduledWakes_.set(plan.slots);
}

void PowerManager::authorize(std::function<void()> done) {
  if (!platform_.alarm || !platform_.worker) {
    if (done) done();
    return;
  }
  platform_.worker->run([weak = weak_from_this(), main = &main_, alarm = platform_.alarm,
                         done = std::move(done)]() mutable {
    auto error = alarm->authorize();
    main->post([weak, error = std::move(error), done = std::move(done)]() mutable {
      auto self = weak.lock();
      if (!self) {
        if (done) done();
        return;
      }
      if (error) {
        self->message_.set("Chưa cấp được quyền đặt lịch: " + trimmed(*error));
        if (done) done();
        return;
      }
      // On success the schedule is applied again, and that apply carries done.
      self->applySchedule(std::move(done));
    });
  });
}

void PowerManager::wake(const std::string& source) {
  const auto now = clock_.wallNow();
  // A clock set back leaves lastWake in the future; that must not mute wakes.
  if (auto last = lastWake_.get(); last && now >= *last && now - *last < kSameWake) return;
  lastWake_.set(now);
  // Resetting lastTick_ stops the next tick from reporting this same sleep a second time.
  lastTick_ = now;
  logLine("máy vừa thức dậy (" + source + ")");
  if (onWake_) onWake_();
  // Re-arms the alarm, since the slot that woke the machine is now used up.
  applySchedule();
  openWindow();
}

void PowerManager::willSleep() {
  const auto next = nextScheduledWake();
  logLine("máy sắp ngủ — lịch dậy kế tiếp: " + (next ? WakeSlots::format(*next, calendar_) : std::string("không có")));
  endWindow();
  if (onWillSleep_) onWillSleep_();
  auto sleep = platform_.sleep;
  // The alarm may still hold a slot that has passed while the machine was awake.
  if (!next || next == armed_ || !platform_.alarm || !platform_.worker || !batteryRuleAllows()) {
    if (sleep) sleep->readyToSleep();
    return;
  }
  platform_.worker->run([weak = weak_from_this(), main = &main_, alarm = platform_.alarm, sleep, at = *next] {
    const bool armed = !alarm->set(at).has_value();
    main->post([weak, sleep, armed, at] {
      // armed_ changes only when set succeeded, and readyToSleep runs even if the manager is gone.
      if (auto self = weak.lock(); self && armed) self->armed_ = at;
      if (sleep) sleep->readyToSleep();
    });
  });
}

void PowerManager::openWindow() {
  if (!batteryRuleAllows()) return;
  // Ends any earlier window first, so at most one window assertion is held.
  endWindow();
  waitingForClient_.set(true);
  if (platform_.sleep) windowAssertionID_ = platform_.sleep->hold(SleepService::Hold::sleep, std::string(kWindowReason));
  scheduleWindowEnd(std::chrono::seconds(awakeWindowSeconds_.get()));
}

void PowerManager::scheduleWindowEnd(std::chrono::milliseconds after) {
  // Replaces any pending end, so setWaitingCallers can shorten a window already open.
  if (windowTimer_) windowTimer_->cancel();
  windowTimer_ = main_.postAfter(after, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->windowEnded();
  });
}

void PowerManager::endWindow() {
  if (windowTimer_) windowTimer_->cancel();
  windowTimer_.reset();
  waitingForClient_.set(false);
  // Safe to call with no window open; the id is zeroed so it is never released twice.
  if (windowAssertionID_ && platform_.sleep) platform_.sleep->release(windowAssertionID_);
  windowAssertionID_ = 0;
}

void PowerManager::windowEnded() {
  windowTimer_.reset();
  endWindow();
  if (!batteryRuleAllows()) return;
  if (hasActiveSession_ && hasActiveSession_()) {
    logLine("hết cửa sổ chờ nhưng đang có phiên — giữ máy thức");
    return;
  }
  if (waitingCallers_.get() > 0) {
    // A controller is still on its way through the pairing server.
    logLine("hết cửa sổ chờ nhưng còn " + std::to_string(waitingCallers_.get()) + " máy đang đợi — chờ thêm");
    openWindow();
    return;
  }
  // When idle time is unknown, the user counts as present and the machine is not put to sleep.
  const auto idle = platform_.idle ? platform_.idle->sinceLastInput() : std::nullopt;
  // Example: with a 120-second window, 150 seconds idle leads to sleepNow, and 30 seconds keeps
  // the machine awake.
  if (idle && *idle >= std::chrono::seconds(awakeWindowSeconds_.get())) {
    logLine("không ai nối vào — cho máy ngủ lại");
    if (platform_.sleep) platform_.sleep->sleepNow();
  } else {
    logLine("người dùng đang dùng máy — không ngủ lại");
  }
}

void PowerManager::setWaitingCallers(int count) {
  waitingCallers_.set(count);
  // The window shrinks only while one is open, which is when windowTimer_ is set.
  if (count == 0 && windowTimer_) {
    scheduleWindowEnd(kShortWindow);
    logLine("không ai đợi — rút cửa sổ chờ xuống " + std::to_string(kShortWindow.count()) + " giây");
  }
}

void PowerManager::holdAwake(const std::string& reason) {
  // Only one idle assertion is held; repeated calls keep the first one. holdingAwake_ is false if
  // hold returned 0.
  if (assertionID_ == 0 && platform_.sleep) assertionID_ = platform_.sleep->hold(SleepService::Hold::idle, reason);
  holdingAwake_.set(assertionID_ != 0);
  if (platform_.idle) platform_.idle->declareActivity();
  // The explicit hold replaces the wake window, so the window's own assertion and timer are
  // dropped.
  endWindow();
}

void PowerManager::releaseHold() {
  if (assertionID_ && platform_.sleep) platform_.sleep->release(assertionID_);
  assertionID_ = 0;
  holdingAwake_.set(false);
}

void PowerManager::setEnabled(bool on) {
  // The schedule is not re-applied here; the change reaches the alarm at the next applySchedule.
  enabled_.set(on);
  defaults_.setBoolean(kEnabledKey, on);
}

void PowerManager::setIntervalMinutes(int minutes) {
  minutes = std::clamp(minutes, 1, 24 * 60);
  intervalMinutes_.set(minutes);
  defaults_.setInteger(kIntervalKey, minutes);
}

void PowerManager::setAwakeWindowSeconds(int seconds) {
  seconds = std::clamp(seconds, 1, 24 * 3600);
  awakeWindowSeconds_.set(seconds);
  defaults_.setInteger(kAwakeWindowKey, seconds);
}

void PowerManager::setEvenOnBattery(bool on) {
  evenOnBattery_.set(on);
  defaults_.setBoolean(kEvenOnBatteryKey, on);
}

void PowerManager::setWindowHours(int startHour, int endHour) {
  // Each hour is clamped on its own; a start later than the end is not rejected here.
  startHour = std::clamp(startHour, 0, 24);
  endHour = std::clamp(endHour, 0, 24);
  windowStartHour_.set(startHour);
  windowEndHour_.set(endHour);
  defaults_.setInteger(kWindowStartKey, startHour);
  defaults_.setInteger(kWindowEndKey, endHour);
}

}  // namespace lumora
