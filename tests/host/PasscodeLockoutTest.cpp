#include "host/PasscodeLockout.h"

#include <gtest/gtest.h>

namespace lumora {
namespace {

using namespace std::chrono_literals;

TEST(PasscodeLockout, LockLengthGrowsFromTheFifthWrongCode) {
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
  EXPECT_EQ(lockout.recordFailure("10.0.0.2", now + 200s).count, 1);
}

TEST(PasscodeLockout, ElevenWrongCodesLockForAnHourThenTheRecordIsForgotten) {
  PasscodeLockout lockout;
  Clock::Steady now{1000h};
  for (int i = 0; i < 11; ++i) lockout.recordFailure("peer", now);
  EXPECT_TRUE(lockout.isLockedOut("peer", now + 3599s));
  EXPECT_FALSE(lockout.isLockedOut("peer", now + 3600s));
  EXPECT_EQ(lockout.failures().count("peer"), 1u);
  // Its `until` more than an hour old: forgotten, the next wrong code is the first.
  EXPECT_FALSE(lockout.isLockedOut("peer", now + 7200s));
  EXPECT_EQ(lockout.failures().count("peer"), 0u);
  EXPECT_EQ(lockout.recordFailure("peer", now + 7200s).count, 1);
}

TEST(PasscodeLockout, TwentyWrongCodesInTenMinutesFromAnyoneDelayTheAnswer) {
  PasscodeLockout lockout;
  Clock::Steady now{1000h};
  for (int i = 0; i < 19; ++i) {
    auto outcome = lockout.recordFailure("peer-" + std::to_string(i), now + std::chrono::seconds(i * 30));
    EXPECT_FALSE(outcome.probing);
  }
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
