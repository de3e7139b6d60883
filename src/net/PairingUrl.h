#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace lumora {

// Where the pairing server's WebSocket lives, from the host text of the
// settings ("pair.example.org", "127.0.0.1:5921", "example.org/lumora"):
// "wss://" + host text + "/ws", or "ws://" when the text begins with
// "localhost" or "127.0.0.1".
struct PairingUrl {
  bool tls = true;
  std::string host;    // name or address, IPv6 without brackets
  std::string port;    // "443"/"80" when the text names none
  std::string target;  // path prefix + "/ws"
  std::string hostHeader() const;
  std::string text() const;

  static std::optional<PairingUrl> parse(std::string_view hostText);
};

// The address reflector the controller probes: the host text up to its first
// "/", without a ":port" of its own, then ":5922".
std::string stunEndpoint(std::string_view hostText);

}  // namespace lumora
