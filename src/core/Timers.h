#pragma once
#include <chrono>
#include <functional>
#include <memory>

#include "core/MainQueue.h"
#include "core/Runtime.h"

namespace lumora {

// Delayed tasks on a strand. Services take this instead of making timers
// themselves so that tests can fire a 15-second rule without waiting for it.
class Timers {
 public:
  virtual ~Timers() = default;
  virtual std::shared_ptr<DelayedTask> after(const Strand& strand, std::chrono::milliseconds delay,
                                             std::function<void()> task) = 0;
};

// Asio steady timers bound to the strand.
Timers& realTimers();

}  // namespace lumora
