#include "net/DatagramPipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace lumora {
namespace {

using namespace std::chrono_literals;
namespace DP = DatagramPipe;

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 1200);
  return b;
}

const Clock::Steady t0 = Clock::Steady(1000h);

TEST(DatagramFraming, FragmentSizesAndHeaders) {
  auto one = DP::frames(pattern(1200), 0x01020304, true);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].size(), 1209u);
  EXPECT_EQ(Bytes(one[0].begin(), one[0].begin() + 9), (Bytes{1, 1, 2, 3, 4, 0, 0, 0, 1}));

  auto two = DP::frames(pattern(1201), 7, false);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].size(), 1209u);
  EXPECT_EQ(two[1].size(), 10u);
  EXPECT_EQ(Bytes(two[1].begin(), two[1].begin() + 9), (Bytes{0, 0, 0, 0, 7, 0, 1, 0, 2}));
  EXPECT_EQ(two[1][9], pattern(1201)[1200]);

  auto empty = DP::frames({}, 9, true);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0], (Bytes{1, 0, 0, 0, 9, 0, 0, 0, 1}));
}

TEST(DatagramFraming, LargestMessageAndOneByteMore) {
  Bytes big(DP::kMaxMessage);
  ASSERT_EQ(big.size(), 78'642'000u);
  auto all = DP::frames(big, 1, false);
  ASSERT_EQ(all.size(), 65'535u);
  EXPECT_EQ(all.back()[5], 0xFF);  // index 65,534
  EXPECT_EQ(all.back()[6], 0xFE);
  EXPECT_EQ(all.back()[7], 0xFF);  // total 65,535
  EXPECT_EQ(all.back()[8], 0xFF);
  all.clear();
  big.push_back(0);
  EXPECT_TRUE(DP::frames(big, 1, false).empty());
}

TEST(DatagramFraming, ControlPacketsAndParsing) {
  EXPECT_EQ(DP::controlPacket(5), (Bytes{0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(DP::controlPacket(0), Bytes(9, 0));

  const Bytes ack = {0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00};
  auto parsed = DP::Header::parse(ack);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->header.messageID, 5u);
  EXPECT_EQ(parsed->header.total, 0);
  EXPECT_FALSE(parsed->header.needsAck);

  struct Case {
    Bytes datagram;
    bool ok;
  };
  const Case cases[] = {
      {{0, 0, 0, 0, 1, 0, 0, 0}, false},                // 8 bytes
      {{0, 0, 0, 0, 1, 0, 2, 0, 2}, false},             // index == total
      {{0, 0, 0, 0, 1, 0, 3, 0, 2}, false},             // index > total
      {{0, 0, 0, 0, 1, 0, 5, 0, 0}, true},              // control: index not checked against 0
      {{0, 0, 0, 0, 1, 0xFF, 0xFE, 0xFF, 0xFF}, true},  // the last of 65,535
      {{0xFE, 0, 0, 0, 1, 0, 0, 0, 1, 42}, true},       // only bit 0 of the flags counts
  };
  for (const auto& c : cases) EXPECT_EQ(DP::Header::parse(c.datagram).has_value(), c.ok);
  auto flags = DP::Header::parse(cases[5].datagram);
  EXPECT_FALSE(flags->header.needsAck);
  EXPECT_EQ(Bytes(flags->payload.begin(), flags->payload.end()), Bytes{42});
}

TEST(Reassembler, ReverseOrderAssemblesAndAcknowledgesOnce) {
  DP::Reassembler r;
  const Bytes message = pattern(5000);
  auto datagrams = DP::frames(message, 77, true);
  ASSERT_EQ(datagrams.size(), 5u);
  std::reverse(datagrams.begin(), datagrams.end());
  for (size_t i = 0; i + 1 < datagrams.size(); ++i) {
    auto result = r.accept(datagrams[i], t0);
    EXPECT_FALSE(result.message);
    EXPECT_FALSE(result.acknowledge);
    // A duplicate fragment in the middle changes nothing.
    EXPECT_FALSE(r.accept(datagrams[i], t0).message);
  }
  auto done = r.accept(datagrams.back(), t0);
  ASSERT_TRUE(done.message);
  EXPECT_EQ(*done.message, message);
  EXPECT_EQ(done.acknowledge, 77u);

  // A repeat after completion: acknowledged again, never delivered again.
  auto repeat = r.accept(datagrams[2], t0 + 1s);
  EXPECT_FALSE(repeat.message);
  EXPECT_EQ(repeat.acknowledge, 77u);
  EXPECT_EQ(r.inProgressCount(), 0u);

  // Unreliable messages are delivered without an acknowledgement.
  auto plain = r.accept(DP::frames(pattern(10), 78, false)[0], t0);
  ASSERT_TRUE(plain.message);
  EXPECT_FALSE(plain.acknowledge);
  EXPECT_FALSE(r.accept(DP::frames(pattern(10), 78, false)[0], t0).acknowledge);
}

// A resend can come long after its message completed (its acknowledgement
// lost, hundreds of messages later): it must never be delivered twice. An ID
// is forgotten only once no resend of it can arrive any more.
TEST(Reassembler, RemembersCompletedIDsForAsLongAsAResendCanArrive) {
  DP::Reassembler r;
  for (uint32_t id = 1; id <= 1000; ++id) ASSERT_TRUE(r.accept(DP::frames(pattern(3), id, true)[0], t0).message);
  struct Case {
    const char* what;
    uint32_t id;
    std::chrono::milliseconds after;
  };
  const Case repeats[] = {
      {"the first of 1000, at once", 1, 0ms},
      {"the 744th, at once", 744, 0ms},
      {"the first, after the sender's last resend", 1, 1500ms},
      {"the first, at the end of the memory", 1, DP::kCompletedMemory},
  };
  for (const auto& c : repeats) {
    auto again = r.accept(DP::frames(pattern(3), c.id, true)[0], t0 + c.after);
    EXPECT_FALSE(again.message) << c.what;
    EXPECT_EQ(again.acknowledge, c.id) << c.what;
  }
  // Past the memory the ID is free again: a message reusing it after a wrap
  // starts a new reassembly.
  auto twoPart = DP::frames(pattern(2000), 1, true);
  EXPECT_FALSE(r.accept(twoPart[0], t0 + DP::kCompletedMemory + 1ms).acknowledge);
  EXPECT_EQ(r.inProgressCount(), 1u);
  EXPECT_TRUE(r.accept(twoPart[1], t0 + DP::kCompletedMemory + 2ms).message);
}

TEST(Reassembler, CompletedMemoryIsBoundedInCount) {
  DP::Reassembler r;
  const uint32_t n = DP::kCompletedMemoryCap + 1;
  for (uint32_t id = 1; id <= n; ++id) ASSERT_TRUE(r.accept(DP::frames({}, id, false)[0], t0).message);
  // Only the oldest went; the newest are all still known.
  EXPECT_TRUE(r.accept(DP::frames({}, 1, false)[0], t0).message);
  EXPECT_FALSE(r.accept(DP::frames({}, n, false)[0], t0).message);
  EXPECT_FALSE(r.accept(DP::frames({}, 3, false)[0], t0).message);
}

TEST(Reassembler, MissingFragmentIsEvictedAfterTwoSecondsAndCounted) {
  DP::Reassembler r;
  auto parts = DP::frames(pattern(3000), 10, false);
  r.accept(parts[0], t0);
  r.accept(parts[1], t0 + 1500ms);  // does not extend the deadline
  EXPECT_EQ(r.takeFramesLost(), 0);
  // Exactly at the deadline it is not yet late.
  r.accept(DP::frames(pattern(1), 11, false)[0], t0 + 2s);
  EXPECT_EQ(r.takeFramesLost(), 0);
  r.accept(DP::frames(pattern(1), 12, false)[0], t0 + 2s + 1ms);
  EXPECT_EQ(r.takeFramesLost(), 1);
  EXPECT_EQ(r.takeFramesLost(), 0);  // read and reset
  // The late fragment now starts a new entry rather than completing the old one.
  EXPECT_FALSE(r.accept(parts[2], t0 + 2s + 2ms).message);
  EXPECT_EQ(r.inProgressCount(), 1u);
}

TEST(Reassembler, TwentyThousandUnfinishedMessagesKeepOnlyTheNewest) {
  DP::Reassembler r;
  constexpr uint32_t kCount = 20'000;
  const Bytes body = pattern(2000);
  // Only the first half of each two-fragment message arrives.
  for (uint32_t id = 1; id <= kCount; ++id) r.accept(DP::frames(body, id, false)[0], t0 + id * 1us);
  EXPECT_EQ(r.inProgressCount(), DP::kMaxUnfinished);
  EXPECT_EQ(r.takeFramesLost(), int(kCount - DP::kMaxUnfinished));

  const auto later = t0 + 1s;
  // The oldest kept one and the newest still complete.
  const uint32_t oldestKept = kCount - DP::kMaxUnfinished + 1;
  for (uint32_t id : {oldestKept, kCount}) {
    auto done = r.accept(DP::frames(body, id, false)[1], later);
    ASSERT_TRUE(done.message) << id;
    EXPECT_EQ(*done.message, body);
  }
  // One given up is not completed by its late half: that starts a new entry.
  EXPECT_FALSE(r.accept(DP::frames(body, oldestKept - 1, false)[1], later).message);
  EXPECT_EQ(r.inProgressCount(), DP::kMaxUnfinished - 1);
  EXPECT_EQ(r.takeFramesLost(), 0);
  // All expire together once their deadline has passed.
  r.accept(DP::frames(body, kCount + 1, false)[0], t0 + 1h);
  EXPECT_EQ(r.inProgressCount(), 1u);
  EXPECT_EQ(r.takeFramesLost(), int(DP::kMaxUnfinished - 1));
}

TEST(Reassembler, HeldBytesAreCappedAndOversizedFragmentsRefused) {
  DP::Reassembler r;
  const Bytes slice(DP::kFragmentPayload, 0x33);
  auto fragment = [&](uint32_t id, uint16_t index) {
    Bytes d = {0, 0, 0, 0, static_cast<uint8_t>(id), static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index),
               0xFF, 0xFF};
    d.insert(d.end(), slice.begin(), slice.end());
    return d;
  };
  // Two of the largest messages, each one fragment short, fill the budget.
  for (uint32_t id : {1u, 2u})
    for (uint32_t index = 0; index + 1 < DP::kMaxFragments; ++index) r.accept(fragment(id, uint16_t(index)), t0);
  EXPECT_EQ(r.inProgressCount(), 2u);
  EXPECT_EQ(r.takeFramesLost(), 0);
  // A third message's bytes push the oldest out; the held total stays under the cap.
  for (uint16_t index = 0; index < 3; ++index) r.accept(fragment(3, index), t0);
  EXPECT_LE(r.inProgressBytes(), DP::kMaxUnfinishedBytes);
  EXPECT_EQ(r.takeFramesLost(), 1);
  EXPECT_EQ(r.inProgressCount(), 2u);
  EXPECT_TRUE(r.accept(fragment(2, 65534), t0).message);  // the second one was kept whole

  Bytes oversized = DP::frames(pattern(1), 9, true)[0];
  oversized.resize(DP::kHeaderSize + DP::kFragmentPayload + 1, 0);
  const auto result = r.accept(oversized, t0);
  EXPECT_FALSE(result.message);
  EXPECT_FALSE(result.acknowledge);
}

TEST(Reassembler, DisagreeingTotalDropsTheMessageSilently) {
  DP::Reassembler r;
  auto three = DP::frames(pattern(3000), 20, true);
  auto two = DP::frames(pattern(2000), 20, true);
  r.accept(three[0], t0);
  EXPECT_FALSE(r.accept(two[1], t0).message);
  EXPECT_EQ(r.inProgressCount(), 0u);
  r.accept(three[1], t0);
  r.accept(three[2], t0);
  // The three fragments arriving after the drop still make the message.
  EXPECT_TRUE(r.accept(three[0], t0 + 10ms).message);
  EXPECT_EQ(r.takeFramesLost(), 0);
  // Control datagrams and garbage are not the reassembler's business.
  EXPECT_FALSE(r.accept(DP::controlPacket(20), t0).message);
  EXPECT_FALSE(r.accept(Bytes{1, 2, 3}, t0).message);
}

}  // namespace
}  // namespace lumora
