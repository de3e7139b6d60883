#pragma once
#include <mutex>
#include <optional>
#include <utility>

#include "controller/PictureDecoder.h"

namespace lumora {

// The newest decoded picture waiting for the screen: a newer one replaces it,
// so a busy main queue skips pictures instead of queueing them. Thread-safe.
class PictureSlot {
 public:
  // True when the slot was empty: the caller then schedules one take().
  bool put(Picture picture) {
    std::lock_guard lock(mutex_);
    const bool wasEmpty = !picture_.has_value();
    picture_ = std::move(picture);
    return wasEmpty;
  }
  std::optional<Picture> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(picture_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<Picture> picture_;
};

}  // namespace lumora
