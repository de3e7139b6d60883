/*
 * Reads the relay host from user defaults, using the built-in default when it is unset or empty,
 * plus an optional extra CA file.
 */
#include "net/RelaySettings.h"

#include "core/UserDefaults.h"

namespace lumora {

std::string RelaySettings::host(const UserDefaults& defaults) {
  auto stored = defaults.string(kHostKey);
  return stored && !stored->empty() ? *stored : std::string(kDefaultHost);
}

TlsTrust RelaySettings::trust(const UserDefaults& defaults) {
  return TlsTrust{defaults.string(kCAFileKey).value_or("")};
}

}  // namespace lumora
