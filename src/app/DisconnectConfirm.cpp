/*
 * A press disconnects and disarms while armed, otherwise arms; armed first drops an arming older
 * than kResetAfter.
 */
#include "app/DisconnectConfirm.h"

namespace lumora {

DisconnectConfirm::Action DisconnectConfirm::press(Clock::time_point now) {
  if (armed(now)) {
    armedAt_.reset();
    return Action::disconnect;
  }
  armedAt_ = now;
  return Action::armed;
}

bool DisconnectConfirm::armed(Clock::time_point now) {
  // Example: armed at t=0, a press at t=4s arms again instead of disconnecting.
  if (armedAt_ && now - *armedAt_ >= kResetAfter) armedAt_.reset();
  return armedAt_.has_value();
}

}  // namespace lumora
