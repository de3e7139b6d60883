#pragma once
#include <chrono>
#include <optional>

namespace lumora {

// The session card's disconnect needs two presses: the first arms it, the
// second (while armed) ends the session; left alone it disarms after
// `kResetAfter`. Time is passed in.
class DisconnectConfirm {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kResetAfter{4};
  enum class Action { armed, disconnect };

  Action press(Clock::time_point now);
  // Disarms when the wait is over; true when armed afterwards.
  bool armed(Clock::time_point now);

 private:
  std::optional<Clock::time_point> armedAt_;
};

}  // namespace lumora
