/*
 * Binds the Clock interface to the real steady and system clocks through one function-local static
 * instance.
 */
#include "core/Clock.h"

namespace lumora {
namespace {
class SystemClock final : public Clock {
 public:
  Steady now() const override { return std::chrono::steady_clock::now(); }
  Wall wallNow() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace lumora
