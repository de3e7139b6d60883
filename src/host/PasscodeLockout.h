#pragma once
#include <chrono>
#include <deque>
#include <map>
#include <string>

#include "core/Clock.h"

namespace lumora {

// The host's record of wrong passcodes: a growing lock per peer from the fifth
// wrong code on, and a warning when many wrong codes arrive from anyone in a
// short time. Rotating addresses would sidestep the per-peer lock, so wrong
// codes are also budgeted host-wide: past 30 in an hour everyone but the
// peers that proved the code before waits, for a pause that doubles each time
// the budget is spent again; and every 100th wrong code asks for a new
// passcode. IPv6 peers count per /64 (one subscriber's usual share). In
// memory only; owned by the stream server's strand.
class PasscodeLockout {
 public:
  static constexpr int kFreeTries = 4;
  static constexpr std::chrono::seconds kBaseLock{60};
  static constexpr std::chrono::seconds kMaxLock{3600};
  static constexpr std::chrono::seconds kForgetAfter{3600};
  static constexpr std::chrono::seconds kRecentWindow{600};
  static constexpr size_t kProbeWarning = 20;
  static constexpr std::chrono::seconds kProbeDelay{5};
  static constexpr size_t kHostBudget = 30;  // wrong codes from anyone per hour
  static constexpr std::chrono::seconds kHostWindow{3600};
  static constexpr std::chrono::seconds kBasePause{60};
  static constexpr std::chrono::seconds kMaxPause{3600};
  static constexpr int kNewPasscodeAfter = 100;
  static constexpr size_t kTrustedCap = 64;

  struct Failure {
    int count = 0;
    Clock::Steady until{};
  };
  struct Outcome {
    int count = 0;                     // this peer's wrong codes so far
    std::chrono::seconds delay{0};     // before answering `authFailed`
    size_t recent = 0;                 // wrong codes from anyone in the last 10 minutes
    bool probing = false;              // `recent` reached the warning level
    std::chrono::seconds pause{0};     // a host-wide pause this wrong code began
    bool newPasscode = false;          // the passcode has taken 100 wrong codes
  };

  // 0 below the fifth wrong code, then 60 s doubling up to an hour.
  static std::chrono::seconds lockLength(int count);

  // Whom a peer's wrong codes are counted against: the address itself, or
  // for IPv6 its /64 ("2001:db8:1:2::/64"); IPv4-mapped IPv6 counts as IPv4.
  static std::string peerKey(const std::string& peer);

  bool isLockedOut(const std::string& peer, Clock::Steady now);
  Outcome recordFailure(const std::string& peer, Clock::Steady now);
  // A right code: the peer's record goes and it passes host-wide pauses.
  void recordSuccess(const std::string& peer);

  const std::map<std::string, Failure>& failures() const { return failures_; }
  size_t recentCount() const { return recent_.size(); }
  // The end of the host-wide pause (in the past when none holds).
  Clock::Steady pausedUntil() const { return pausedUntil_; }

 private:
  std::map<std::string, Failure> failures_;
  std::deque<Clock::Steady> recent_;
  std::deque<Clock::Steady> lastHour_;
  Clock::Steady pausedUntil_{};
  int pauses_ = 0;  // in a row, while the hour's budget stays spent
  int sinceNewPasscode_ = 0;
  std::deque<std::string> trusted_;  // oldest first
};

// The network filter for direct TCP peers: loopback always; with direct LAN
// allowed, the private IPv4 ranges, link-local, and IPv6 unique-local or
// link-local addresses.
bool admitsDirectPeer(const std::string& peer, bool allowsDirectLAN);

}  // namespace lumora
