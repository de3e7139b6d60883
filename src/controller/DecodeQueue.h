#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "controller/PictureDecoder.h"

namespace lumora {

// One step for the decoding worker, in arrival order.
struct DecodeJob {
  enum class Kind { configure, decode, flush };
  Kind kind = Kind::decode;
  VideoFormat format;  // configure
  uint64_t epoch = 0;  // configure: the reset count it belongs to
  Bytes accessUnit;    // decode: Annex B with 4-byte start codes
  bool keyframe = false;
};

// The hand-over from the network to the decoding worker. At most `kDepth`
// access units wait; one more and access units are refused until the next
// keyframe (the caller then asks the host for one), so a slow decoder costs
// pictures, never delay. A keyframe that finds the queue full replaces the
// older units it no longer needs. Formats and flushes are never refused; a
// flush drops the waiting units. Not thread-safe: the owner locks.
class DecodeQueue {
 public:
  static constexpr size_t kDepth = 2;
  enum class Push { queued, dropped, overflowed };

  Push push(DecodeJob job);
  std::optional<DecodeJob> pop();
  bool empty() const { return jobs_.empty(); }
  size_t waitingUnits() const { return units_; }

 private:
  void dropUnits();

  std::deque<DecodeJob> jobs_;
  size_t units_ = 0;
  bool skipping_ = false;
};

}  // namespace lumora
