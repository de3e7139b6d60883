#include "host/PasscodeLockout.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

namespace lumora {

std::chrono::seconds PasscodeLockout::lockLength(int count) {
  if (count <= kFreeTries) return std::chrono::seconds(0);
  const int doublings = count - (kFreeTries + 1);
  // 60 × 2^6 already passes the cap; stop shifting before it could overflow.
  if (doublings >= 6) return kMaxLock;
  return std::min(kBaseLock * (1 << doublings), kMaxLock);
}

bool PasscodeLockout::isLockedOut(const std::string& peer, Clock::Steady now) {
  std::erase_if(failures_, [&](const auto& item) { return item.second.until <= now - kForgetAfter; });
  auto found = failures_.find(peer);
  return found != failures_.end() && found->second.count > kFreeTries && found->second.until > now;
}

PasscodeLockout::Outcome PasscodeLockout::recordFailure(const std::string& peer, Clock::Steady now) {
  auto& entry = failures_[peer];
  const int count = entry.count + 1;
  entry = Failure{count, now + lockLength(count)};
  recent_.push_back(now);
  while (!recent_.empty() && recent_.front() <= now - kRecentWindow) recent_.pop_front();
  Outcome outcome;
  outcome.count = count;
  outcome.recent = recent_.size();
  outcome.probing = recent_.size() >= kProbeWarning;
  outcome.delay = outcome.probing ? kProbeDelay : std::chrono::seconds(0);
  return outcome;
}

bool admitsDirectPeer(const std::string& peer, bool allowsDirectLAN) {
  if (peer == "127.0.0.1" || peer == "::1") return true;
  if (!allowsDirectLAN) return false;
  std::vector<long> numbers;
  size_t start = 0;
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
    return a == 10 || (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
  }
  std::string lower = peer;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.starts_with("fc") || lower.starts_with("fd") || lower.starts_with("fe80");
}

}  // namespace lumora
