#pragma once
#include <chrono>

namespace lumora {

// Time source injected into every rule that depends on time, so tests move a
// fake clock instead of sleeping.
class Clock {
 public:
  using Steady = std::chrono::steady_clock::time_point;
  using Wall = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual Steady now() const = 0;    // for durations and deadlines
  virtual Wall wallNow() const = 0;  // for calendar times (wake slots, dates shown)
};

// The process's real clocks.
Clock& systemClock();

}  // namespace lumora
