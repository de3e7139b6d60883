/*
 * Supplies the production Timers: one function-local static AsioTimers, built on first call, whose
 * after forwards unchanged to postAfter on the given strand.
 */
#include "core/Timers.h"

namespace lumora {

namespace {
class AsioTimers final : public Timers {
 public:
  std::shared_ptr<DelayedTask> after(const Strand& strand, std::chrono::milliseconds delay,
                                     std::function<void()> task) override {
    return postAfter(strand, delay, std::move(task));
  }
};
}  // namespace

Timers& realTimers() {
  static AsioTimers timers;
  return timers;
}

}  // namespace lumora
