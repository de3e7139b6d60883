/*
 * Turns the settings' pairing-server host text into the parts of a WebSocket address and into the
 * reflector endpoint. Both go through splitAuthority, which only splits and never validates, so
 * parse checks the characters, host and port itself.
 */
#include "net/PairingUrl.h"

namespace lumora {
namespace {

// Splits "name:port", "[v6]:port", "[v6]" or "name" into its two parts.
std::pair<std::string, std::string> splitAuthority(std::string_view authority) {
  // A bracketed IPv6 literal: "[::1]:5921" gives ("::1", "5921"). A lone ":" after the bracket
  // gives no port, and so does a missing closing bracket.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return {std::string(authority), ""};
    std::string host(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    return {host, rest.size() > 1 && rest.front() == ':' ? std::string(rest.substr(1)) : ""};
  }
  // Unbracketed text with two or more colons is taken as a bare IPv6 address without a port, so
  // "::1" stays whole.
  auto colon = authority.find(':');
  if (colon == std::string_view::npos || authority.find(':', colon + 1) != std::string_view::npos)
    return {std::string(authority), ""};
  return {std::string(authority.substr(0, colon)), std::string(authority.substr(colon + 1))};
}

}  // namespace

std::optional<PairingUrl> PairingUrl::parse(std::string_view hostText) {
  if (hostText.empty()) return std::nullopt;
  for (char c : hostText)
    if (static_cast<unsigned char>(c) <= ' ' || c == '?' || c == '#') return std::nullopt;
  PairingUrl url;
  const auto slash = hostText.find('/');
  const std::string_view authority = hostText.substr(0, slash);
  // Trailing slashes are trimmed: "example.org/lumora/" targets "/lumora/ws", and "example.org/"
  // targets just "/ws".
  std::string prefix = slash == std::string_view::npos ? "" : std::string(hostText.substr(slash));
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  auto [host, port] = splitAuthority(authority);
  if (host.empty()) return std::nullopt;
  // Plain ws:// only where nothing leaves this machine; "localhost.evil.net" is a remote name.
  url.tls = !(host == "localhost" || host == "127.0.0.1" || host == "::1");
  for (char c : port)
    if (c < '0' || c > '9') return std::nullopt;
  // The length check runs first, so stoul never sees more than five digits.
  if (port.size() > 5 || (!port.empty() && std::stoul(port) > 65535)) return std::nullopt;
  url.host = host;
  url.port = port.empty() ? (url.tls ? "443" : "80") : port;
  url.target = prefix + "/ws";
  return url;
}

std::string PairingUrl::hostHeader() const {
  const bool v6 = host.find(':') != std::string::npos;
  std::string h = v6 ? "[" + host + "]" : host;
  // The match is on the text: a port written "0443" is still spelled out.
  const bool defaultPort = port == (tls ? "443" : "80");
  return defaultPort ? h : h + ":" + port;
}

std::string PairingUrl::text() const { return std::string(tls ? "wss://" : "ws://") + hostHeader() + target; }

std::string stunEndpoint(std::string_view hostText) {
  std::string_view authority = hostText.substr(0, hostText.find('/'));
  auto [host, port] = splitAuthority(authority);
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":5922";
}

}  // namespace lumora
