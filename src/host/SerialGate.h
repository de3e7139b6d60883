#pragma once
#include <deque>
#include <functional>
#include <mutex>

namespace lumora {

// Runs operations one at a time in submission order, even when the callers do
// not wait for each other. An operation may finish later on another thread:
// it calls `finished` once, and the next operation starts from there.
class SerialGate {
 public:
  using Operation = std::function<void(std::function<void()> finished)>;
  void run(Operation operation);

 private:
  void next();
  std::mutex mutex_;
  std::deque<Operation> waiting_;
  bool busy_ = false;
};

}  // namespace lumora
