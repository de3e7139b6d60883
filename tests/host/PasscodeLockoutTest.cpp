/*
 * Tests the host's record of wrong passcodes and the filter for direct LAN peers. PasscodeLockout
 * gets explicit Clock::Steady times in recordFailure and isLockedOut, counted from a fixed start
 * of 1000h, so no test waits in real time. The cases cover per-peer locks that double from the
 * fifth failure up to an hour, a host-wide count of failures in the last 600 s that delays
 * answers, and an hourly budget across all sources that pauses everyone but known peers once it is
 * spent. They also cover a new-passcode signal at the hundredth failure and peer keys that merge
 * an IPv6 /64.
 */
#include "host/PasscodeLockout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumora {
namespace {

using namespace std::chrono_literals;

TEST(PasscodeLockout, LockLengthGrowsFromTheFifthWrongCode) {
  // Maps a failure count to lock seconds: none through 4, 60 at 5, then doubling per failure (10
  // gives 1920), capped at 3600 from 11 on, since one more doubling would give 3840.
  const std::pair<int, int> table[] = {{1, 0},     {4, 0},     {5, 60},    {6, 120},   {7, 240},   {8, 480},
                                       {9, 960},   {10, 1920}, {11, 3600}, {12, 3600}, {40, 3600}, {1000, 3600}};
  for (auto [count, seconds] : table) EXPECT_EQ(PasscodeLockout::lockLength(count).count(), seconds) << count;
}

TEST(PasscodeLockout, PeerIsLockedOnlyFromTheFifthWrongCode) {
  PasscodeLockout lockout;
  Clock::Steady now{1000h};
  for (int i = 1; i <= 4; ++i) {
    auto outcome = lockout.recordFailure("10.0.0.2", now);
    EXPECT_EQ(outcome.count, i);
    EXPECT_EQ(outcome.delay, 0s);
    EXPECT_FALSE(lockout.isLockedOut("10.0.0.2", now));
  }
  // The fifth failure at `now` locks until now + 60 s. The peer is locked at 59 s and open at
  // exactly 60 s, and the lock covers only this peer.
  lockout.recordFailure("10.0.0.2", now);
  EXPECT_TRUE(lockout.isLockedOut("10.0.0.2", now));
  EXPECT_TRUE(lockout.isLockedOut("10.0.0.2", now + 59s));
  EXPECT_FALSE(lockout.isLockedOut("10.0.0.2", now + 60s));
  EXPECT_FALSE(lockout.isLockedOut("10.0.0.3", now));
  // The sixth locks for two minutes from its own time.
  lockout.recordFailure("10.0.0.2", now + 60s);
  EXPECT_TRUE(lockout.isLockedOut("10.0.0.2", now + 179s));
  EXPECT_FALSE(lockout.isLockedOut("10.0.0.2", now + 180s));
  // A right code clears the record.
  lockout.recordSuccess("10.0.0.2");
  // recordSuccess drops the record, so the next failure counts 1 again.
  EXPECT_EQ(lockout.recordFailure("10.0.0.2", now + 200s).count, 1);
}

TEST(PasscodeLockout, ElevenWrongCodesLockForAnHourThenTheRecordIsForgotten) {
  PasscodeLockout lockout;
  Clock::Steady now{1000h};
  for (int i = 0; i < 11; ++i) lockout.recordFailure("peer", now);
  EXPECT_TRUE(lockout.isLockedOut("peer", now + 3599s));
  EXPECT_FALSE(lockout.isLockedOut("peer", now + 3600s));
  // At 3600 s the lock is over but the record is kept. The check at 7200 s removes it, so
  // isLockedOut also changes `failures()`.
  EXPECT_EQ(lockout.failures().count("peer"), 1u);
  // Its `until` more than an hour old: forgotten, the next wrong code is the first.
  EXPECT_FALSE(lockout.isLockedOut("peer", now + 7200s));
  EXPECT_EQ(lockout.failures().count("peer"), 0u);
  EXPECT_EQ(lockout.recordFailure("peer", now + 7200s).count, 1);
}

TEST(PasscodeLockout, TwentyWrongCodesInTenMinutesFromAnyoneDelayTheAnswer) {
  PasscodeLockout lockout;
  Clock::Steady now{1000h};
  // Nineteen failures from different peers at 0, 30, … 540 s all fall within 600 s but stay one
  // short of 20, so none of them is probing.
  for (int i = 0; i < 19; ++i) {
    auto outcome = lockout.recordFailure("peer-" + std::to_string(i), now + std::chrono::seconds(i * 30));
    EXPECT_FALSE(outcome.probing);
  }
  // At 570 s all twenty failures lie within the last 600 s, so this one is probing with a 5 s
  // delay. Its count is 1 because peer-x is new.
  auto twentieth = lockout.recordFailure("peer-x", now + 570s);
  EXPECT_TRUE(twentieth.probing);
  EXPECT_EQ(twentieth.recent, 20u);
  EXPECT_EQ(twentieth.delay, 5s);
  EXPECT_EQ(twentieth.count, 1);
  // Once the first ones are older than 600 s they no longer count.
  auto later = lockout.recordFailure("peer-y", now + 631s);
  EXPECT_FALSE(later.probing);
  EXPECT_EQ(later.recent, 19u);
}

TEST(PasscodeLockout, PeersCountPerAddressOrPerIPv6Slash64) {
  // IPv4 stays whole and IPv6 becomes its lowercased /64 prefix. An IPv4-mapped address becomes
  // plain IPv4, and text that does not parse as an address, such as a relay name, is kept as it
  // stands.
  const std::pair<const char*, const char*> table[] = {
      {"198.51.100.7", "198.51.100.7"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::ffff:198.51.100.7", "198.51.100.7"},
      {"::1", "::/64"},
      {"relay-peer", "relay-peer"},
      {"2001:db8::zz", "2001:db8::zz"},
  };
  for (auto [peer, key] : table) EXPECT_EQ(PasscodeLockout::peerKey(peer), key) << peer;

  // Rotating through one /64 gains nothing over staying on one address.
  PasscodeLockout lockout;
  Clock::Steady now{1000h};
  // Five addresses in one /64 share one record, so the count climbs from 1 to 5. The fifth failure
  // locks the whole /64 for 60 s while the next /64 stays open.
  for (int i = 1; i <= 5; ++i) {
    const std::string peer = "2001:db8:1:2::" + std::to_string(i);
    EXPECT_FALSE(lockout.isLockedOut(peer, now)) << peer;
    EXPECT_EQ(lockout.recordFailure(peer, now).count, i);
  }
  EXPECT_TRUE(lockout.isLockedOut("2001:db8:1:2::99", now + 59s));
  EXPECT_FALSE(lockout.isLockedOut("2001:db8:1:3::1", now));
}

TEST(PasscodeLockout, RotatingSourcesSpendAHostWideBudgetThenEveryoneButKnownPeersWaits) {
  PasscodeLockout lockout;
  const Clock::Steady t0{1000h};
  // A peer that once succeeded; the probes expect it to pass while the host-wide pause holds
  // everyone else.
  lockout.recordSuccess("192.0.2.7");  // a controller that came in before
  // One wrong code from each of 30 addresses, IPv4 and IPv6 /64s in turn, 20 s apart.
  auto source = [](int i) {
    // Odd i give IPv4 addresses and even i give distinct IPv6 /64s, so each key fails once and
    // every count is 1.
    return i % 2 ? "198.51.100." + std::to_string(i) : "2001:db8:" + std::to_string(i) + "::1";
  };
  Clock::Steady now = t0;
  for (int i = 0; i < 30; ++i, now += 20s) {
    EXPECT_FALSE(lockout.isLockedOut(source(i), now)) << i;
    const auto outcome = lockout.recordFailure(source(i), now);
    EXPECT_EQ(outcome.count, 1);
    // Failures 1 to 29, spread over 560 s, cost nothing. The 30th, at 580 s, spends the budget and
    // starts a 60 s pause for every peer.
    EXPECT_EQ(outcome.pause, i < 29 ? 0s : 60s) << i;
  }
  // The time of the 30th failure, since the loop adds 20 s once more after it.
  const Clock::Steady last = now - 20s;
  struct Probe {
    const char* peer;
    std::chrono::seconds after;
    bool locked;
  };
  // New addresses wait at 0 s and at 59 s after it, and the known peer does not. At 60 s the pause
  // is over for everyone, including an address that failed before.
  const Probe probes[] = {
      {"203.0.113.1", 0s, true},           {"2001:db8:ffff::1", 59s, true}, {"192.0.2.7", 0s, false},
      {"203.0.113.1", 60s, false},         {"198.51.100.1", 60s, false},
  };
  for (const auto& p : probes) EXPECT_EQ(lockout.isLockedOut(p.peer, last + p.after), p.locked) << p.peer;

  // While the hour's budget stays spent, each further wrong code doubles the pause.
  const std::pair<std::chrono::seconds, std::chrono::seconds> further[] = {
      {60s, 120s}, {180s, 240s}, {420s, 480s}, {900s, 960s}, {1860s, 1920s}};
  for (auto [at, pause] : further) {
    EXPECT_FALSE(lockout.isLockedOut("203.0.113.50", last + at));
    EXPECT_EQ(lockout.recordFailure("203.0.113.50", last + at).pause, pause) << at.count();
    // A different address is held until one second before the end, which shows the pause is
    // host-wide.
    EXPECT_TRUE(lockout.isLockedOut("203.0.113.51", last + at + pause - 1s));
  }
  // After a quiet hour the budget is whole again and the doubling starts afresh.
  const auto quiet = last + 1860s + 3600s;
  for (int i = 0; i < 29; ++i) EXPECT_EQ(lockout.recordFailure(source(i + 100), quiet).pause, 0s) << i;
  EXPECT_EQ(lockout.recordFailure("203.0.113.60", quiet).pause, 60s);
}

TEST(PasscodeLockout, EveryHundredthWrongCodeAsksForANewPasscode) {
  PasscodeLockout lockout;
  Clock::Steady now{1000h};
  std::vector<int> asked;
  // 250 failures, one minute apart, from rotating addresses; only the 100th and the 200th return
  // newPasscode.
  for (int i = 1; i <= 250; ++i)
    if (lockout.recordFailure("198.51.100." + std::to_string(i % 200), now + std::chrono::minutes(i)).newPasscode)
      asked.push_back(i);
  EXPECT_EQ(asked, (std::vector<int>{100, 200}));
}

TEST(NetworkFilter, AdmitsLoopbackAlwaysAndPrivateNetworksWhenAllowed) {
  struct Case {
    const char* peer;
    bool allowed;    // with direct LAN allowed
    bool loopOnly;   // with it off
  };
  const Case cases[] = {
      {"127.0.0.1", true, true},      {"::1", true, true},           {"192.168.1.5", true, false},
      {"172.15.0.1", false, false},   {"172.32.0.1", false, false},  {"172.16.0.1", true, false},
      {"172.31.255.255", true, false}, {"169.254.3.4", true, false}, {"10.1.2.3", true, false},
      {"fd12::1", true, false},       {"FE80::1", true, false},      {"fc00::5", true, false},
      {"8.8.8.8", false, false},      {"2001:db8::1", false, false}, {"", false, false},
      {"169.253.1.1", false, false},  {"192.169.0.1", false, false}, {"10.0.0", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(admitsDirectPeer(c.peer, true), c.allowed) << c.peer;
    EXPECT_EQ(admitsDirectPeer(c.peer, false), c.loopOnly) << c.peer;
  }
}

}  // namespace
}  // namespace lumora
