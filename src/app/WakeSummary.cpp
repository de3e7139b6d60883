/*
 * Chooses the wake card's summary key by testing conditions in a fixed priority; only the final
 * interval case carries the next wake time.
 */
#include "app/WakeSummary.h"

namespace lumora::panel {

WakeSummary wakeSummary(const WakeConditions& state) {
  if (!state.enabled) return {"wake.off.summary", std::nullopt};
  if (state.needsAuthorization) return {"wake.needsAuth", std::nullopt};
  if (!state.onACPower && !state.evenOnBattery) return {"wake.pausedBattery", std::nullopt};
  if (state.holdingAwake) return {"wake.holding", std::nullopt};
  return {"wake.every", state.nextWake};
}

}  // namespace lumora::panel
