#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/Clock.h"

namespace lumora {

// The machine's one wake alarm. Calls may run a privileged helper and wait
// for it (or for a person typing a password), so the power manager makes them
// on its worker, never on the main queue.
class WakeAlarm {
 public:
  virtual ~WakeAlarm() = default;
  // Whether the alarm can be set without asking anyone for a password.
  virtual bool approved() = 0;
  // Each answers an error text, or nothing when it worked.
  virtual std::optional<std::string> set(Clock::Wall at) = 0;
  virtual std::optional<std::string> clear() = 0;
  // Installs the approval; asks for the administrator's password once.
  virtual std::optional<std::string> authorize() = 0;
};

// Sleep and wake of the system. Called on the main queue; the callback comes
// on the main queue too.
class SleepService {
 public:
  enum class Hold {
    sleep,  // no sleep at all while held (the awake window)
    idle,   // no sleep for inactivity while held (a session)
  };
  virtual ~SleepService() = default;
  // A non-zero handle, or 0 when the system refused.
  virtual uint32_t hold(Hold kind, const std::string& why) = 0;
  virtual void release(uint32_t handle) = 0;
  virtual void sleepNow() = 0;
  // `true` when the system is about to sleep, `false` once it woke. Before
  // sleeping the system waits (a short while at most) for readyToSleep().
  virtual void setOnPrepareForSleep(std::function<void(bool sleeping)> callback) = 0;
  virtual void readyToSleep() = 0;
};

// Whether the machine runs on mains power. Quick reads; main queue.
class PowerSupply {
 public:
  virtual ~PowerSupply() = default;
  virtual bool onACPower() = 0;
};

// The person at the machine. Main queue.
class IdleTime {
 public:
  virtual ~IdleTime() = default;
  // Time since the last keyboard or pointer input; nothing when unknown.
  virtual std::optional<std::chrono::seconds> sinceLastInput() = 0;
  // Counts as input: wakes the display and restarts the idle count.
  virtual void declareActivity() = 0;
};

// Runs blocking work in order, away from the main queue.
class Worker {
 public:
  virtual ~Worker() = default;
  virtual void run(std::function<void()> task) = 0;
};

// Everything the power manager needs of the machine, in one bundle so that a
// test swaps it whole.
struct PowerPlatform {
  std::shared_ptr<WakeAlarm> alarm;
  std::shared_ptr<SleepService> sleep;
  std::shared_ptr<PowerSupply> supply;
  std::shared_ptr<IdleTime> idle;
  std::shared_ptr<Worker> worker;
};

}  // namespace lumora
