#pragma once
#include <chrono>
#include <deque>
#include <map>
#include <string>

#include "core/Clock.h"

namespace lumora {

// The host's record of wrong passcodes: a growing lock per peer from the fifth
// wrong code on, and a warning when many wrong codes arrive from anyone in a
// short time. In memory only; owned by the stream server's strand.
class PasscodeLockout {
 public:
  static constexpr int kFreeTries = 4;
  static constexpr std::chrono::seconds kBaseLock{60};
  static constexpr std::chrono::seconds kMaxLock{3600};
  static constexpr std::chrono::seconds kForgetAfter{3600};
  static constexpr std::chrono::seconds kRecentWindow{600};
  static constexpr size_t kProbeWarning = 20;
  static constexpr std::chrono::seconds kProbeDelay{5};

  struct Failure {
    int count = 0;
    Clock::Steady until{};
  };
  struct Outcome {
    int count = 0;                     // this peer's wrong codes so far
    std::chrono::seconds delay{0};     // before answering `authFailed`
    size_t recent = 0;                 // wrong codes from anyone in the last 10 minutes
    bool probing = false;              // `recent` reached the warning level
  };

  // 0 below the fifth wrong code, then 60 s doubling up to an hour.
  static std::chrono::seconds lockLength(int count);

  bool isLockedOut(const std::string& peer, Clock::Steady now);
  Outcome recordFailure(const std::string& peer, Clock::Steady now);
  void recordSuccess(const std::string& peer) { failures_.erase(peer); }

  const std::map<std::string, Failure>& failures() const { return failures_; }
  size_t recentCount() const { return recent_.size(); }

 private:
  std::map<std::string, Failure> failures_;
  std::deque<Clock::Steady> recent_;
};

// The network filter for direct TCP peers: loopback always; with direct LAN
// allowed, the private IPv4 ranges, link-local, and IPv6 unique-local or
// link-local addresses.
bool admitsDirectPeer(const std::string& peer, bool allowsDirectLAN);

}  // namespace lumora
