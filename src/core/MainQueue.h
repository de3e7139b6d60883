#pragma once
#include <chrono>
#include <functional>
#include <memory>

namespace lumora {

// A pending delayed task; cancel() keeps it from running (a no-op once it ran).
class DelayedTask {
 public:
  virtual ~DelayedTask() = default;
  virtual void cancel() = 0;
};

// The queue that owns observable state and the user interface: the Qt event
// loop in the desktop app, a strand in headless binaries, a manual queue in
// tests. Tasks run one at a time, in the order posted.
class MainQueue {
 public:
  virtual ~MainQueue() = default;
  virtual void post(std::function<void()> task) = 0;
  virtual std::shared_ptr<DelayedTask> postAfter(std::chrono::milliseconds delay,
                                                 std::function<void()> task) = 0;
};

}  // namespace lumora
