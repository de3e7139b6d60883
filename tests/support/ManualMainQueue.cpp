/*
 * A test-driven main queue. post appends to a FIFO deque, and postAfter stores a delayed item
 * whose due time comes from the FakeClock. runUntilIdle drains the deque. advance fires due
 * delayed items from earliest to latest, moving the clock to each one's time. Cancellation only
 * sets a flag, so the item is skipped when due.
 */
#include "support/ManualMainQueue.h"

#include <algorithm>

namespace lumora::test {

struct ManualMainQueue::Delayed final : DelayedTask {
  Clock::Steady due;
  std::function<void()> task;
  bool cancelled = false;
  void cancel() override { cancelled = true; }
};

std::shared_ptr<DelayedTask> ManualMainQueue::postAfter(std::chrono::milliseconds delay,
                                                        std::function<void()> task) {
  auto d = std::make_shared<Delayed>();
  d->due = clock_.now() + delay;
  d->task = std::move(task);
  delayed_.push_back(d);
  return d;
}

size_t ManualMainQueue::runUntilIdle() {
  size_t ran = 0;
  // The emptiness check repeats, so tasks posted by running tasks also run in this call.
  while (!tasks_.empty()) {
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    task();
    ++ran;
  }
  return ran;
}

void ManualMainQueue::advance(std::chrono::milliseconds d) {
  const auto until = clock_.now() + d;
  runUntilIdle();
  for (;;) {
    auto next = std::min_element(delayed_.begin(), delayed_.end(),
                                 [](auto& a, auto& b) { return a->due < b->due; });
    if (next == delayed_.end() || (*next)->due > until) break;
    auto item = *next;
    delayed_.erase(next);
    if (item->due > clock_.now()) clock_.advance(item->due - clock_.now());
    if (!item->cancelled) item->task();
    // Draining after each item lets its follow-up posts run before the next delayed item. For
    // advance(100ms) with items at +30 and +80, the clock goes to +30, then +80, then +100.
    runUntilIdle();
  }
  if (until > clock_.now()) clock_.advance(until - clock_.now());
}

size_t ManualMainQueue::pendingDelayed() const {
  return std::count_if(delayed_.begin(), delayed_.end(), [](auto& d) { return !d->cancelled; });
}

}  // namespace lumora::test
