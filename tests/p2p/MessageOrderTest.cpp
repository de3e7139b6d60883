/*
 * Tests MessageOrder, which takes completed messages by ID and hands them on in the order they
 * were sent. Each table case feeds a fresh MessageOrder a run of accept or expire calls at times
 * measured from one fixed start. It compares the IDs handed on at each step. Afterwards
 * takeGapsGivenUp must report the number of gaps skipped once, then zero. A second test fills the
 * bound on held messages, and then the bound on held bytes, to check that going past either
 * releases everything at once.
 */
#include "net/MessageOrder.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace lumora {
namespace {

using namespace std::chrono_literals;

// Puts the ID big-endian into four bytes so idsOf can read it back from whatever MessageOrder
// hands on.
Bytes tagged(uint32_t id) { return Bytes{uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)}; }

std::vector<uint32_t> idsOf(const std::vector<Bytes>& messages) {
  std::vector<uint32_t> ids;
  for (const auto& m : messages) ids.push_back((uint32_t(m[0]) << 24) | (uint32_t(m[1]) << 16) | (uint32_t(m[2]) << 8) | m[3]);
  return ids;
}

// A completed message (R reliable, D droppable) or, without an ID, the wait
// checked at `at`; what each step hands on.
struct Step {
  std::optional<uint32_t> id;
  bool reliable;
  std::chrono::milliseconds at;
  std::vector<uint32_t> handedOn;
};
// Short names for the reliable flag in the table; on wait steps the flag plays no part, since
// expire takes only the time.
constexpr bool R = true, D = false;
constexpr std::nullopt_t kWait = std::nullopt;

TEST(MessageOrder, HandsMessagesOnInTheOrderSent) {
  const struct {
    const char* what;
    uint32_t firstID;
    std::vector<Step> steps;
    int gapsGivenUp;
  } cases[] = {
      {"in order", 1, {{1, R, 0ms, {1}}, {2, R, 0ms, {2}}, {3, D, 0ms, {3}}}, 0},
      {"a reliable one after a gap waits for it", 1, {{1, R, 0ms, {1}}, {3, R, 0ms, {}}, {2, R, 100ms, {2, 3}}}, 0},
      {"a droppable one proves the gaps before it lost",
       1,
       {{1, R, 0ms, {1}}, {4, D, 0ms, {4}}, {2, R, 0ms, {}}, {3, R, 0ms, {}}, {5, R, 0ms, {5}}},
       0},
      {"held ones go before the droppable one, gaps skipped",
       1,
       {{2, R, 0ms, {}}, {4, R, 0ms, {}}, {6, D, 0ms, {2, 4, 6}}, {7, R, 0ms, {7}}},
       0},
      {"a gap is given up after the wait, and the late one dropped",
       1,
       {{2, R, 0ms, {}}, {kWait, R, 1499ms, {}}, {kWait, R, 1500ms, {2}}, {1, R, 1600ms, {}}, {3, R, 1600ms, {3}}},
       1},
      {"a second gap waits its own time",
       1,
       {{2, R, 0ms, {}}, {4, R, 0ms, {}}, {kWait, R, 1500ms, {2}}, {kWait, R, 2999ms, {}}, {kWait, R, 3000ms, {4}}},
       2},
      {"IDs wrap from the largest to 1",
       4'294'967'294u,
       {{4'294'967'294u, R, 0ms, {4'294'967'294u}}, {1, R, 0ms, {}}, {4'294'967'295u, R, 0ms, {4'294'967'295u, 1}},
        {2, D, 0ms, {2}}},
       0},
      {"an ID far ahead is not this pipe's", 1, {{1 + MessageOrder::kMaxAhead, D, 0ms, {}}, {1, R, 0ms, {1}}}, 0},
      {"a repeat is handed on once", 1, {{2, R, 0ms, {}}, {2, R, 0ms, {}}, {1, R, 0ms, {1, 2}}, {2, R, 0ms, {}}}, 0},
      {"ID 0 is never a message", 1, {{0, D, 0ms, {}}, {1, D, 0ms, {1}}}, 0},
  };
  for (const auto& c : cases) {
    MessageOrder order(c.firstID);
    // Step times are offsets from this fixed start. In the case of a gap given up, 2 arrives at 0
    // ms, expire at 1499 ms hands on nothing and expire at 1500 ms hands on 2, so the wait runs
    // from the arrival that opened the gap.
    const auto start = Clock::Steady{} + 1h;
    int step = 0;
    for (const auto& s : c.steps) {
      const auto now = start + s.at;
      // Steps with an ID go to accept with the ID tagged into the bytes; steps without one go to
      // expire, which only checks how long gaps have waited.
      const auto out = s.id ? order.accept(*s.id, s.reliable, tagged(*s.id), now) : order.expire(now);
      EXPECT_EQ(idsOf(out), s.handedOn) << c.what << ", step " << step;
      ++step;
    }
    // Taking the count resets it, so the second take must return zero.
    EXPECT_EQ(order.takeGapsGivenUp(), c.gapsGivenUp) << c.what;
    EXPECT_EQ(order.takeGapsGivenUp(), 0) << c.what;
  }
}

// Held messages are bounded: one past the bound gives the gap up at once.
TEST(MessageOrder, TooManyHeldMessagesGiveTheGapUp) {
  MessageOrder order;
  const auto now = Clock::Steady{};
  // Starting at ID 2 leaves ID 1 missing, so every message accepted here is held behind that gap.
  for (uint32_t id = 2; id < 2 + MessageOrder::kMaxHeld; ++id) EXPECT_TRUE(order.accept(id, true, tagged(id), now).empty());
  EXPECT_EQ(order.heldCount(), MessageOrder::kMaxHeld);
  // One past kMaxHeld gives the gap at ID 1 up and releases all kMaxHeld held messages plus the
  // new one, hence kMaxHeld + 1; this message's content is never checked.
  const auto out = order.accept(2 + MessageOrder::kMaxHeld, true, tagged(0), now);
  EXPECT_EQ(out.size(), MessageOrder::kMaxHeld + 1);
  EXPECT_EQ(order.heldCount(), 0u);
  EXPECT_EQ(order.takeGapsGivenUp(), 1);

  // So are their bytes.
  MessageOrder bytes;
  // Two messages of half kMaxHeldBytes reach the byte bound exactly, and the one-byte third goes
  // past it, so all three come out together.
  const size_t big = MessageOrder::kMaxHeldBytes / 2;
  EXPECT_TRUE(bytes.accept(2, true, Bytes(big), now).empty());
  EXPECT_TRUE(bytes.accept(3, true, Bytes(big), now).empty());
  EXPECT_EQ(bytes.accept(4, true, Bytes(1), now).size(), 3u);
}

}  // namespace
}  // namespace lumora
