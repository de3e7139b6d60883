/*
 * Keeps the host's wrong-passcode accounting: per-peer lock lengths, the key a peer address is
 * counted under, a ten-minute probe window, an hourly host-wide budget with doubling pauses, and a
 * list of peers that proved the code. isLockedOut is the check before a try, and recordFailure or
 * recordSuccess updates the state after it. The time-dependent calls take the caller's steady time
 * rather than reading a clock. admitsDirectPeer is a separate, stateless address filter.
 */
#include "host/PasscodeLockout.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

namespace lumora {

// Counts 1–4 give 0, count 5 gives 60 s, 6 gives 120 s and 10 gives 1920 s. Count 11 (six
// doublings) and above return the hour cap without shifting.
std::chrono::seconds PasscodeLockout::lockLength(int count) {
  if (count <= kFreeTries) return std::chrono::seconds(0);
  const int doublings = count - (kFreeTries + 1);
  // 60 × 2^6 already passes the cap; stop shifting before it could overflow.
  if (doublings >= 6) return kMaxLock;
  return std::min(kBaseLock * (1 << doublings), kMaxLock);
}

std::string PasscodeLockout::peerKey(const std::string& peer) {
  in6_addr v6{};
  // Anything without a colon, or that does not parse as IPv6, is its own key unchanged; IPv4
  // strings take this path.
  if (peer.find(':') == std::string::npos || ::inet_pton(AF_INET6, peer.c_str(), &v6) != 1) return peer;
  const uint8_t* b = v6.s6_addr;
  char text[INET6_ADDRSTRLEN] = {};
  // An IPv4-mapped address is keyed by its last four bytes, so one client counts alike over either
  // family.
  if (IN6_IS_ADDR_V4MAPPED(&v6)) return ::inet_ntop(AF_INET, b + 12, text, sizeof text) ? text : peer;
  in6_addr prefix{};
  // Only the first 8 bytes are copied and the rest stay zero, so every address in one /64 maps to
  // the same key.
  std::copy(b, b + 8, prefix.s6_addr);
  if (!::inet_ntop(AF_INET6, &prefix, text, sizeof text)) return peer;
  return std::string(text) + "/64";
}

bool PasscodeLockout::isLockedOut(const std::string& peer, Clock::Steady now) {
  // Entries whose lock ended an hour ago are dropped on every check. A peer with no lock had until
  // set to its failure time, so its count is forgotten an hour after its last failure.
  std::erase_if(failures_, [&](const auto& item) { return item.second.until <= now - kForgetAfter; });
  const auto key = peerKey(peer);
  auto found = failures_.find(key);
  if (found != failures_.end() && found->second.count > kFreeTries && found->second.until > now) return true;
  // Without a per-peer lock, a running host-wide pause still blocks every key not on the trusted
  // list.
  return pausedUntil_ > now && std::find(trusted_.begin(), trusted_.end(), key) == trusted_.end();
}

PasscodeLockout::Outcome PasscodeLockout::recordFailure(const std::string& peer, Clock::Steady now) {
  // operator[] creates a zero entry for a new key, so its first failure counts as 1.
  auto& entry = failures_[peerKey(peer)];
  const int count = entry.count + 1;
  entry = Failure{count, now + lockLength(count)};
  recent_.push_back(now);
  while (!recent_.empty() && recent_.front() <= now - kRecentWindow) recent_.pop_front();
  Outcome outcome;
  outcome.count = count;
  outcome.recent = recent_.size();
  outcome.probing = recent_.size() >= kProbeWarning;
  outcome.delay = outcome.probing ? kProbeDelay : std::chrono::seconds(0);

  while (!lastHour_.empty() && lastHour_.front() <= now - kHostWindow) lastHour_.pop_front();
  if (lastHour_.empty()) pauses_ = 0;  // a quiet hour starts the doubling afresh
  lastHour_.push_back(now);
  // Only the budget's worth is kept: what matters is when the oldest leaves.
  if (lastHour_.size() > kHostBudget) lastHour_.pop_front();
  if (lastHour_.size() >= kHostBudget) {
    // While the hour stays full, each further failure pops one and pushes one, so it starts a new
    // pause: 60 s, 120 s, 240 s and so on, capped at 3600 s. The std::max keeps a later, shorter
    // pause from cutting a running one short.
    const int doublings = std::min(pauses_++, 6);
    outcome.pause = std::min(kBasePause * (1 << doublings), kMaxPause);
    pausedUntil_ = std::max(pausedUntil_, now + outcome.pause);
  }
  // Counts every failure from anyone and is not reset by a success; the 100th sets newPasscode and
  // the count restarts.
  if (++sinceNewPasscode_ >= kNewPasscodeAfter) {
    sinceNewPasscode_ = 0;
    outcome.newPasscode = true;
  }
  return outcome;
}

void PasscodeLockout::recordSuccess(const std::string& peer) {
  const auto key = peerKey(peer);
  failures_.erase(key);
  // Erasing before pushing moves the key to the back, so the list has no duplicates and the
  // 64-entry cap drops the least recently successful peer.
  std::erase(trusted_, key);
  trusted_.push_back(key);
  if (trusted_.size() > kTrustedCap) trusted_.pop_front();
}

bool admitsDirectPeer(const std::string& peer, bool allowsDirectLAN) {
  if (peer == "127.0.0.1" || peer == "::1") return true;
  if (!allowsDirectLAN) return false;
  std::vector<long> numbers;
  size_t start = 0;
  // Splits on dots and keeps a piece only if it is wholly a decimal number; only a string giving
  // exactly four numbers takes the IPv4 test.
  while (start <= peer.size()) {
    size_t end = peer.find('.', start);
    if (end == std::string::npos) end = peer.size();
    if (end > start) {
      long value = 0;
      const char* first = peer.data() + start;
      const char* last = peer.data() + end;
      auto [ptr, ec] = std::from_chars(first, last, value);
      if (ec == std::errc() && ptr == last) numbers.push_back(value);
    }
    start = end + 1;
  }
  if (numbers.size() == 4) {
    const long a = numbers[0], b = numbers[1];
    // Tests 10/8, 169.254/16, 172.16–31 and 192.168/16 from the first two numbers alone.
    return a == 10 || (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
  }
  std::string lower = peer;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // Otherwise a case-insensitive text prefix test: fc and fd for unique-local, fe80 for
  // link-local.
  return lower.starts_with("fc") || lower.starts_with("fd") || lower.starts_with("fe80");
}

}  // namespace lumora
