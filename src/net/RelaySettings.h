#pragma once
#include <string>
#include <string_view>

#include "net/WebSocketConnection.h"

namespace lumora {

class UserDefaults;

// Which pairing server to use: a host text ("name", "name:port",
// "name/path") from the settings, our own server when none is set, and an
// extra CA file for a self-hosted server with its own certificate authority.
struct RelaySettings {
  static constexpr std::string_view kHostKey = "lumra.relay.host";
  static constexpr std::string_view kCAFileKey = "lumra.relay.caFile";
  static constexpr std::string_view kDefaultHost = "pair.lumora.app";

  static std::string host(const UserDefaults& defaults);
  static TlsTrust trust(const UserDefaults& defaults);
};

}  // namespace lumora
