#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "core/Clock.h"
#include "core/Runtime.h"
#include "core/Timers.h"

namespace lumora::test {

// A fake clock that strand threads may read while the test moves it.
class SharedFakeClock final : public Clock {
 public:
  Steady now() const override { return Steady(Steady::duration(steady_.load())); }
  Wall wallNow() const override { return Wall(Wall::duration(wall_.load())); }
  void advance(std::chrono::nanoseconds d) {
    steady_ += std::chrono::duration_cast<Steady::duration>(d).count();
    wall_ += std::chrono::duration_cast<Wall::duration>(d).count();
  }
  void advanceTo(Steady t) {
    if (t > now()) advance(t - now());
  }

 private:
  std::atomic<Steady::rep> steady_{std::chrono::duration_cast<Steady::duration>(std::chrono::hours(1000)).count()};
  std::atomic<Wall::rep> wall_{std::chrono::duration_cast<Wall::duration>(
                                   (std::chrono::sys_days{std::chrono::year{2026} / 1 / 31} + std::chrono::hours(8))
                                       .time_since_epoch())
                                   .count()};
};

// Runs `fn` on the strand and waits (bounded) until it has run.
inline bool runOn(const Strand& strand, std::function<void()> fn = [] {},
                  std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  boost::asio::post(strand, [fn = std::move(fn), done] {
    fn();
    done->set_value();
  });
  return future.wait_for(limit) == std::future_status::ready;
}

// Polls a condition that real sockets will make true; bounded.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Strand timers that fire only when the test advances the shared clock. Each
// due task runs on its own strand, and advance() waits for it before going on,
// so tasks that re-arm themselves fire again within the same advance.
class FakeTimers final : public Timers {
 public:
  explicit FakeTimers(SharedFakeClock& clock) : clock_(clock) {}

  std::shared_ptr<DelayedTask> after(const Strand& strand, std::chrono::milliseconds delay,
                                     std::function<void()> task) override {
    auto item = std::make_shared<Item>(strand);
    item->due = clock_.now() + delay;
    item->task = std::move(task);
    std::lock_guard lock(mutex_);
    items_.push_back(item);
    return item;
  }

  void advance(std::chrono::milliseconds d) {
    const auto until = clock_.now() + d;
    for (;;) {
      std::shared_ptr<Item> next;
      {
        std::lock_guard lock(mutex_);
        auto it = std::min_element(items_.begin(), items_.end(), [](auto& a, auto& b) { return a->due < b->due; });
        if (it == items_.end() || (*it)->due > until) break;
        next = *it;
        items_.erase(it);
      }
      clock_.advanceTo(next->due);
      runOn(next->strand, [next] {
        if (!next->cancelled) next->task();
      });
    }
    clock_.advanceTo(until);
  }

  size_t pending() const {
    std::lock_guard lock(mutex_);
    return std::count_if(items_.begin(), items_.end(), [](auto& i) { return !i->cancelled; });
  }

 private:
  struct Item final : DelayedTask {
    explicit Item(Strand s) : strand(std::move(s)) {}
    void cancel() override { cancelled = true; }
    Strand strand;
    Clock::Steady due{};
    std::function<void()> task;
    std::atomic<bool> cancelled{false};
  };
  SharedFakeClock& clock_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Item>> items_;
};

}  // namespace lumora::test
