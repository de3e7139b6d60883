#include "net/PairingUrl.h"

#include <gtest/gtest.h>

namespace lumora {
namespace {

TEST(PairingUrl, SchemeHostPortAndPath) {
  struct Case {
    const char* text;
    const char* url;
    const char* host;
    const char* port;
  } cases[] = {
      {"pair.example.org", "wss://pair.example.org/ws", "pair.example.org", "443"},
      {"pair.example.org/lumora", "wss://pair.example.org/lumora/ws", "pair.example.org", "443"},
      {"pair.example.org:8443", "wss://pair.example.org:8443/ws", "pair.example.org", "8443"},
      {"127.0.0.1:5921", "ws://127.0.0.1:5921/ws", "127.0.0.1", "5921"},
      {"localhost", "ws://localhost/ws", "localhost", "80"},
      {"localhost:5921/x", "ws://localhost:5921/x/ws", "localhost", "5921"},
      {"[::1]:5921", "ws://[::1]:5921/ws", "::1", "5921"},
      // Only the exact loopback names go without TLS.
      {"localhost.example.org", "wss://localhost.example.org/ws", "localhost.example.org", "443"},
      {"localhost.evil.net:5921", "wss://localhost.evil.net:5921/ws", "localhost.evil.net", "5921"},
      {"127.0.0.1.evil.net", "wss://127.0.0.1.evil.net/ws", "127.0.0.1.evil.net", "443"},
      {"127.0.0.10:5921", "wss://127.0.0.10:5921/ws", "127.0.0.10", "5921"},
      {"[::1%lo]:5921", "wss://[::1%lo]:5921/ws", "::1%lo", "5921"},
      {"[2001:db8::1]:9000", "wss://[2001:db8::1]:9000/ws", "2001:db8::1", "9000"},
  };
  for (const auto& c : cases) {
    auto url = PairingUrl::parse(c.text);
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->text(), c.url);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
  }
  // Rejected in turn: empty text, a space, a port above 65535, a port with letters, a missing host
  // and a query character.
  for (const char* bad : {"", "pair example", "host:99999", "host:12ab", ":5921", "a?b"})
    EXPECT_FALSE(PairingUrl::parse(bad)) << bad;
}

// The reflector is always port 5922 of the bare host: any port or path is dropped, and IPv6 keeps
// its brackets.
TEST(PairingUrl, ReflectorEndpointDropsPathAndPort) {
  EXPECT_EQ(stunEndpoint("pair.example.org"), "pair.example.org:5922");
  EXPECT_EQ(stunEndpoint("pair.example.org/lumora"), "pair.example.org:5922");
  // A host text with its own port must not give "host:port:5922".
  EXPECT_EQ(stunEndpoint("127.0.0.1:5921"), "127.0.0.1:5922");
  EXPECT_EQ(stunEndpoint("[2001:db8::1]:9000/x"), "[2001:db8::1]:5922");
}

}  // namespace
}  // namespace lumora
