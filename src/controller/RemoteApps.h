#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/Payload.h"

namespace lumora {

// One application of the host's `appList`.
struct RemoteApp {
  std::string id, name;
  bool active = false, hidden = false, windows = false;
  std::optional<std::string> icon;  // Base64 PNG
  bool operator==(const RemoteApp&) const = default;
};

struct RemoteRoster {
  std::vector<RemoteApp> running, installed;
  bool operator==(const RemoteRoster&) const = default;
};

// The `appList` payload; nothing when it is not a roster. Entries lacking an
// id or name are skipped; booleans default to false.
std::optional<RemoteRoster> parseRoster(std::span<const uint8_t> payload);
static constexpr size_t kRosterLimit = 8 * 1024 * 1024;

// The one marker a row shows: the first that applies.
enum class AppMarker { none, shownAlone, noWindows, front, hidden };
AppMarker markerOf(const RemoteApp& app, bool running, std::string_view focusedApp);
std::string_view markerText(AppMarker marker);

// Entries whose name contains the query, ignoring ASCII case; all for an empty query.
std::vector<RemoteApp> filterApps(const std::vector<RemoteApp>& apps, std::string_view query);

// `appCommand`: {"cmd": …, "id": …}.
Bytes appCommandPayload(std::string_view cmd, std::string_view id);

// `windowCommand`: "move" takes (a, b) as "dx", "dy"; "resize" as "dw", "dh";
// "snap" takes the position as "to".
Bytes windowCommandPayload(std::string_view cmd, double a, double b, std::string_view to);

}  // namespace lumora
