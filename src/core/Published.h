#pragma once
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace lumora {

// An observable value: readable from any thread; observers run (on the
// writer's thread, outside the lock) only when an assignment changes it.
template <typename T>
class Published {
 public:
  using Observer = std::function<void(const T&)>;
  Published() = default;
  explicit Published(T initial) : value_(std::move(initial)) {}

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // True when the value changed.
  bool set(T value) {
    std::vector<Observer> observers;
    {
      std::lock_guard lock(mutex_);
      if (value_ == value) return false;
      value_ = value;
      observers = observers_;
    }
    for (auto& o : observers) o(value);
    return true;
  }
  void observe(Observer observer) {
    std::lock_guard lock(mutex_);
    observers_.push_back(std::move(observer));
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
  std::vector<Observer> observers_;
};

}  // namespace lumora
