/*
 * Turns relay link states into text keys and formats the panel's passcode, byte sizes,
 * pairing-host input and wake-up note. Each function is independent and shares no state: it reads
 * only its arguments and returns a string, a string view or an optional.
 */
#include "app/PanelModel.h"

#include <cstdio>

#include "identity/DeviceIdentity.h"

namespace lumora::panel {

std::string_view pillKey(LinkKind kind) {
  switch (kind) {
    case LinkKind::online: return "status.online";
    case LinkKind::connecting: return "status.connecting";
    case LinkKind::failed: return "status.failed";
    case LinkKind::off: break;
  }
  // The off state, and any value outside the named cases, falls through to the offline key.
  return "status.offline";
}

std::string_view registrationKey(LinkKind kind) {
  switch (kind) {
    case LinkKind::online: return "client.relay.online";
    case LinkKind::connecting: return "client.relay.connecting";
    case LinkKind::failed: return "client.relay.failed";
    case LinkKind::off: break;
  }
  return "client.relay.off";
}

std::string passcodeText(std::string_view passcode, bool visible) {
  // Hidden passcodes always show the same bullet text, whatever the passcode's length.
  if (!visible) return std::string(kHiddenPasscode);
  return DeviceIdentity::grouped(passcode, 3, 6);
}

std::string byteCount(int64_t bytes) {
  // Negative counts are clamped to "0 B"; counts under 1024 stay in whole bytes, e.g. 512 gives
  // "512 B".
  if (bytes < 1024) return std::to_string(bytes < 0 ? 0 : bytes) + " B";
  const char* units[] = {"KB", "MB", "GB", "TB"};
  double value = double(bytes) / 1024;
  int unit = 0;
  // Divides until the value is under 1024 or TB is reached, so huge sizes stay in TB with large
  // numbers; e.g. 5,000,000 bytes gives 4882.8 KB, then 4.77 MB.
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  // One decimal below 10, none from 10 up: 4.77 MB prints "4.8 MB", while 20480 bytes (20.0 KB)
  // prints "20 KB".
  std::snprintf(text, sizeof text, value < 10 ? "%.1f %s" : "%.0f %s", value, units[unit]);
  return text;
}

std::optional<std::string> relayHostToApply(std::string_view typed, std::string_view current) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!typed.empty() && blank(typed.front())) typed.remove_prefix(1);
  while (!typed.empty() && blank(typed.back())) typed.remove_suffix(1);
  // Text that is blank after trimming, or equal to the current host once trimmed, yields nothing
  // to apply; e.g. " host:1\n" with current "host:1" gives nullopt.
  if (typed.empty() || typed == current) return std::nullopt;
  return std::string(typed);
}

std::string wakeNote(std::string_view deviceName) {
  return "Đã gửi tín hiệu đánh thức tới " + std::string(deviceName);
}

}  // namespace lumora::panel
