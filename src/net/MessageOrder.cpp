/*
 * Maps each 32-bit message ID to a position that keeps counting across wraps, holds completed
 * messages by position, and releases them while they continue at next_, the first position not yet
 * handed on. accept() places a message and releases what follows. expire() and the size bounds
 * give up a gap by jumping next_ to the lowest held position. gapSince_ records when messages
 * began to wait behind a gap.
 */
#include "net/MessageOrder.h"

#include <utility>

namespace lumora {
namespace {

// How many IDs there are before they repeat: 0 is never a message's.
constexpr uint64_t kIDs = 0xFFFF'FFFFull;

}  // namespace

// next_ holds firstID − 1, the position of the first expected ID counted from ID 1; firstID 0 is
// treated like 1.
MessageOrder::MessageOrder(uint32_t firstID) : next_(firstID == 0 ? 0 : firstID - 1) {}

std::vector<Bytes> MessageOrder::accept(uint32_t id, bool reliable, Bytes message, Clock::Steady now) {
  std::vector<Bytes> out;
  if (id == 0) return out;
  // Distance from next_ to id within the ID cycle. Example: next_ = 4294967294 (ID 4294967295 due)
  // and id = 2 give (1 + 4294967295 − 4294967294) % 4294967295 = 2, so position 4294967296.
  const uint64_t ahead = (uint64_t(id - 1) + kIDs - next_ % kIDs) % kIDs;
  // An ID already handed on lands just below kIDs, far above kMaxAhead.
  if (ahead >= kMaxAhead) return out;  // already passed, or not this pipe's
  const uint64_t position = next_ + ahead;
  const size_t size = message.size();
  // A duplicate keeps the first copy and leaves heldBytes_ unchanged.
  if (held_.emplace(position, std::move(message)).second) heldBytes_ += size;
  if (!reliable) {
    // Nothing reliable was unacknowledged when it left: the gaps before it stay gaps.
    while (next_ < position) {
      // Each pass jumps over a gap to the lowest held position and releases the run there, until
      // the unreliable message itself is out; these gaps are not counted in gapsGivenUp_.
      if (held_.begin()->first != next_) next_ = held_.begin()->first;
      release(out);
    }
  }
  release(out);
  while (held_.size() > kMaxHeld || heldBytes_ > kMaxHeldBytes) giveUpGap(out);
  // A release means progress, so the gap timer restarts for whatever still waits.
  if (!out.empty()) gapSince_.reset();
  noteGap(now);
  return out;
}

std::vector<Bytes> MessageOrder::expire(Clock::Steady now) {
  std::vector<Bytes> out;
  // Only the lowest gap is given up per call; if messages still wait, gapSince_ restarts at now
  // and the next gap gets a full kGapWait.
  if (gapSince_ && now - *gapSince_ >= kGapWait) {
    giveUpGap(out);
    gapSince_.reset();
    noteGap(now);
  }
  return out;
}

int MessageOrder::takeGapsGivenUp() { return std::exchange(gapsGivenUp_, 0); }

void MessageOrder::release(std::vector<Bytes>& out) {
  while (!held_.empty() && held_.begin()->first == next_) {
    auto node = held_.extract(held_.begin());
    heldBytes_ -= node.mapped().size();
    out.push_back(std::move(node.mapped()));
    ++next_;
  }
}

void MessageOrder::giveUpGap(std::vector<Bytes>& out) {
  if (held_.empty()) return;
  ++gapsGivenUp_;
  next_ = held_.begin()->first;
  release(out);
}

void MessageOrder::noteGap(Clock::Steady now) {
  if (held_.empty())
    gapSince_.reset();
  else if (!gapSince_)
    gapSince_ = now;
}

}  // namespace lumora
