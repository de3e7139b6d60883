/*
 * Keeps decode jobs bounded: configure and flush jobs always queue, while decode jobs are counted
 * and, after an overflow, refused until a keyframe.
 */
#include "controller/DecodeQueue.h"

#include <algorithm>

namespace lumora {

DecodeQueue::Push DecodeQueue::push(DecodeJob job) {
  if (job.kind == DecodeJob::Kind::flush) {
    dropUnits();
    skipping_ = false;
  }
  if (job.kind != DecodeJob::Kind::decode) {
    jobs_.push_back(std::move(job));
    return Push::queued;
  }
  if (job.keyframe) {
    skipping_ = false;
    // With two units waiting, a keyframe discards both and queues alone.
    if (units_ >= kDepth) dropUnits();
  } else if (skipping_) {
    return Push::dropped;
  } else if (units_ >= kDepth) {
    // Only the first refusal reports overflowed; later non-keyframes report dropped.
    skipping_ = true;
    return Push::overflowed;
  }
  jobs_.push_back(std::move(job));
  ++units_;
  return Push::queued;
}

std::optional<DecodeJob> DecodeQueue::pop() {
  if (jobs_.empty()) return std::nullopt;
  DecodeJob job = std::move(jobs_.front());
  jobs_.pop_front();
  if (job.kind == DecodeJob::Kind::decode) --units_;
  return job;
}

void DecodeQueue::dropUnits() {
  std::erase_if(jobs_, [](const DecodeJob& job) { return job.kind == DecodeJob::Kind::decode; });
  units_ = 0;
}

}  // namespace lumora
