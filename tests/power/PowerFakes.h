/*
 * Test doubles for the PowerPlatform interfaces, each with plain public fields that a test sets
 * before a call and inspects after it. FakeAlarm records every set, clear and authorize and keeps
 * the programmed time in current. FakeSleep hands out increasing handles and keeps released holds
 * in its map, so their reasons stay readable; it also stores the prepare-for-sleep callback for
 * tests to fire. FakeSupply and FakeIdle return fixed answers, and InlineWorker runs each task
 * synchronously, so results wait only on the test's main queue.
 */
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "power/PowerPlatform.h"

namespace lumora::test {

// Records what was asked of the wake alarm.
struct FakeAlarm final : WakeAlarm {
  bool approvedNow = true;
  std::optional<std::string> setError, authorizeError;
  std::vector<Clock::Wall> sets;
  int clears = 0, authorizations = 0;
  std::optional<Clock::Wall> current;

  bool approved() override { return approvedNow; }
  std::optional<std::string> set(Clock::Wall at) override {
    sets.push_back(at);
    // A failing set still lands in sets but leaves current unchanged, so a test can tell an
    // attempted time from a programmed one.
    if (!setError) current = at;
    return setError;
  }
  std::optional<std::string> clear() override {
    ++clears;
    current.reset();
    return std::nullopt;
  }
  std::optional<std::string> authorize() override {
    ++authorizations;
    // Approval changes only on success; a failing authorize leaves approvedNow as it was.
    if (!authorizeError) approvedNow = true;
    return authorizeError;
  }
};

// Holds as logind would keep them, plus the sleep requests.
struct FakeSleep final : SleepService {
  struct Record {
    Hold kind;
    std::string why;
    bool released = false;
  };
  std::map<uint32_t, Record> holds;
  // Handles start at 1, so 0 stays free to mean a refused hold, which hold returns when refuse is
  // set.
  uint32_t next = 1;
  bool refuse = false;
  int sleepNows = 0, ready = 0;
  std::function<void(bool)> prepare;

  uint32_t hold(Hold kind, const std::string& why) override {
    if (refuse) return 0;
    holds[next] = {kind, why};
    return next++;
  }
  // std::map::at throws for an unknown handle, so releasing a handle that was never handed out
  // fails the test.
  void release(uint32_t handle) override { holds.at(handle).released = true; }
  void sleepNow() override { ++sleepNows; }
  void setOnPrepareForSleep(std::function<void(bool)> callback) override { prepare = std::move(callback); }
  void readyToSleep() override { ++ready; }

  int active(Hold kind) const {
    int n = 0;
    // Counts unreleased holds of one kind; released records stay in the map, so holds.size()
    // counts every hold ever taken.
    for (const auto& [id, r] : holds) n += r.kind == kind && !r.released;
    return n;
  }
};

struct FakeSupply final : PowerSupply {
  bool ac = true;
  bool onACPower() override { return ac; }
};

struct FakeIdle final : IdleTime {
  // One hour of idle by default, so the someone-at-the-keyboard check does not keep the machine
  // awake unless a test lowers it.
  std::optional<std::chrono::seconds> idle = std::chrono::seconds(3600);
  int declared = 0;
  std::optional<std::chrono::seconds> sinceLastInput() override { return idle; }
  void declareActivity() override { ++declared; }
};

// Runs the work at once, on the test's thread.
struct InlineWorker final : Worker {
  void run(std::function<void()> task) override { task(); }
};

}  // namespace lumora::test
