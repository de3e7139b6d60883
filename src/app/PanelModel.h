#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/RelayLink.h"

namespace lumora {

// Small rules of the panel's views, kept apart from the widgets.
namespace panel {

using LinkKind = RelayLink::Status::Kind;

// The header pill: "status.online", "status.connecting", "status.failed", "status.offline".
std::string_view pillKey(LinkKind kind);
// The host view's registration line ("client.relay.…").
std::string_view registrationKey(LinkKind kind);

// Two groups of three bullets, two spaces apart.
inline constexpr std::string_view kHiddenPasscode = "• • •  • • •";
// The passcode as shown: grouped 3+3 when visible.
std::string passcodeText(std::string_view passcode, bool visible);

// "1.2 MB"-style size of the bytes sent.
std::string byteCount(int64_t bytes);

// The pairing-server host field's Done: the text without surrounding white
// space and line breaks, when it is not empty and differs from the current host.
std::optional<std::string> relayHostToApply(std::string_view typed, std::string_view current);

// Where the direct-LAN switch is kept between runs.
inline constexpr std::string_view kAllowsDirectLANKey = "lumra.stream.allowsDirectLAN";

// The text that follows a sent wake-up.
std::string wakeNote(std::string_view deviceName);

}  // namespace panel
}  // namespace lumora
