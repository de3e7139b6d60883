#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "core/Bytes.h"
#include "core/Clock.h"

namespace lumora {

// Hands a direct pipe's messages on in the order they were sent, whatever
// order they completed in. The pipe numbers every message; a lost reliable
// one comes again, a lost unreliable one never does. The sender sends an
// unreliable message only while nothing reliable awaits acknowledgement, so
// the arrival of one proves that every gap before it is lost for good. A gap
// before a reliable message is waited for, at most kGapWait (by then the
// sender has stopped resending). Pure: the time is passed in; not
// thread-safe (the pipe's strand alone uses it).
class MessageOrder {
 public:
  static constexpr std::chrono::milliseconds kGapWait{1500};
  // Further ahead than this an ID is taken for a late or a forged one.
  static constexpr uint32_t kMaxAhead = 65536;
  // Messages held behind a gap; past either bound the gap is given up.
  static constexpr size_t kMaxHeld = 1024;
  static constexpr size_t kMaxHeldBytes = 64 * 1024 * 1024;

  // `firstID`: the ID the peer's pipe gives its first message.
  explicit MessageOrder(uint32_t firstID = 1);

  // A completed message; returns the messages now due, in order. A message
  // older than the ones already handed on is dropped.
  std::vector<Bytes> accept(uint32_t id, bool reliable, Bytes message, Clock::Steady now);
  // Gives up a gap waited on for kGapWait; returns what that lets through.
  std::vector<Bytes> expire(Clock::Steady now);

  // Gaps given up on waiting or on the bounds since the last call, each maybe
  // a lost reliable message; resets the count.
  int takeGapsGivenUp();
  size_t heldCount() const { return held_.size(); }

 private:
  void release(std::vector<Bytes>& out);
  void giveUpGap(std::vector<Bytes>& out);
  void noteGap(Clock::Steady now);

  // Positions count messages from the first, without wrapping; IDs run
  // 1 … 4,294,967,295 and then start again at 1.
  uint64_t next_;
  std::map<uint64_t, Bytes> held_;
  size_t heldBytes_ = 0;
  std::optional<Clock::Steady> gapSince_;
  int gapsGivenUp_ = 0;
};

}  // namespace lumora
