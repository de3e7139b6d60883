#pragma once
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "core/Clock.h"
#include "core/MainQueue.h"

namespace lumora::test {

// A clock that moves only when the test says so.
class FakeClock final : public Clock {
 public:
  Steady now() const override { return steady_; }
  Wall wallNow() const override { return wall_; }
  void advance(std::chrono::nanoseconds d) {
    steady_ += std::chrono::duration_cast<Steady::duration>(d);
    wall_ += std::chrono::duration_cast<Wall::duration>(d);
  }
  void setWall(Wall w) { wall_ = w; }

 private:
  Steady steady_{std::chrono::hours(1000)};
  Wall wall_{std::chrono::sys_days{std::chrono::year{2026} / 1 / 31} + std::chrono::hours(8)};
};

// A main queue that runs its tasks only when the test drains it; delayed
// tasks fire when the test advances its clock past their time.
class ManualMainQueue final : public MainQueue {
 public:
  explicit ManualMainQueue(FakeClock& clock) : clock_(clock) {}
  void post(std::function<void()> task) override { tasks_.push_back(std::move(task)); }
  std::shared_ptr<DelayedTask> postAfter(std::chrono::milliseconds delay, std::function<void()> task) override;

  // Runs tasks (and those they post) until none is left; returns how many ran.
  size_t runUntilIdle();
  // Moves the clock forward, firing due delayed tasks in time order.
  void advance(std::chrono::milliseconds d);
  size_t pendingDelayed() const;

 private:
  struct Delayed;
  FakeClock& clock_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::shared_ptr<Delayed>> delayed_;
};

}  // namespace lumora::test
