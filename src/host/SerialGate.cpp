#include "host/SerialGate.h"

#include <atomic>
#include <memory>

namespace lumora {

void SerialGate::run(Operation operation) {
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(operation));
    if (busy_) return;
    busy_ = true;
  }
  next();
}

void SerialGate::next() {
  // Operations that finish at once continue this loop instead of recursing.
  for (;;) {
    Operation operation;
    {
      std::lock_guard lock(mutex_);
      if (waiting_.empty()) {
        busy_ = false;
        return;
      }
      operation = std::move(waiting_.front());
      waiting_.pop_front();
    }
    struct Turn {
      std::atomic<int> state{0};  // 0 running, 1 finished inline, 2 returned first
      std::atomic<bool> called{false};
    };
    auto turn = std::make_shared<Turn>();
    operation([this, turn] {
      if (turn->called.exchange(true)) return;
      int expected = 0;
      if (turn->state.compare_exchange_strong(expected, 1)) return;  // still inside operation()
      if (expected == 2) next();
    });
    int expected = 0;
    if (turn->state.compare_exchange_strong(expected, 2)) return;  // finishes later, on its own
  }
}

}  // namespace lumora
