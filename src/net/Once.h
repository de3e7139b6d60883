#pragma once
#include <functional>
#include <mutex>
#include <utility>

namespace lumora {

// A one-shot guard: when a result and its time-out race, the first wins.
class OnceFlag {
 public:
  // True exactly once.
  bool fire() {
    std::lock_guard lock(mutex_);
    if (fired_) return false;
    fired_ = true;
    return true;
  }

 private:
  std::mutex mutex_;
  bool fired_ = false;
};

// Hands one value to one handler. The handler is taken out under the lock and
// called outside it; later deliveries find nothing. deliver() answers whether
// it found the handler, so a late deliverer can clean up what it brought.
template <typename T>
class OnceBox {
 public:
  explicit OnceBox(std::function<void(T)> handler) : handler_(std::move(handler)) {}

  bool deliver(T value) {
    std::function<void(T)> handler;
    {
      std::lock_guard lock(mutex_);
      handler = std::move(handler_);
      handler_ = nullptr;
    }
    if (!handler) return false;
    handler(std::move(value));
    return true;
  }

 private:
  std::mutex mutex_;
  std::function<void(T)> handler_;
};

}  // namespace lumora
