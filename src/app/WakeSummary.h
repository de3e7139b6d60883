#pragma once
#include <chrono>
#include <optional>
#include <string_view>

namespace lumora::panel {

// What the wake card's first line depends on, as the power manager has it.
struct WakeConditions {
  bool enabled = false;
  bool needsAuthorization = false;
  bool onACPower = true;
  bool evenOnBattery = false;
  bool holdingAwake = false;
  std::optional<std::chrono::system_clock::time_point> nextWake;
};

// The line's key, and the next wake-up to add ("wake.next") when it is shown.
struct WakeSummary {
  std::string_view key;
  std::optional<std::chrono::system_clock::time_point> next;
  bool operator==(const WakeSummary&) const = default;
};

// The first condition that holds wins: off, missing approval, paused on
// battery, held awake for a session, else the interval with the next wake.
WakeSummary wakeSummary(const WakeConditions& state);

}  // namespace lumora::panel
