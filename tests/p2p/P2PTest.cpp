#include "net/P2P.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <future>

#include "core/Crypto.h"
#include "support/FakeTimers.h"
#include "../relay/PairingServerProcess.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;

UdpEndpoint loopback(uint16_t port) { return UdpEndpoint(boost::asio::ip::address_v4::loopback(), port); }

P2P::Nonce nonceOf(uint8_t first) {
  P2P::Nonce n{};
  for (size_t i = 0; i < n.size(); ++i) n[i] = static_cast<uint8_t>(first + i);
  return n;
}

Bytes reply(const P2P::Nonce& nonce, std::initializer_list<uint8_t> rest) {
  Bytes r = {'L', 'M', 'A', '1'};
  r.insert(r.end(), nonce.begin(), nonce.end());
  r.insert(r.end(), rest);
  return r;
}

TEST(ReflectorProtocol, RequestAndReplies) {
  const auto nonce = nonceOf(0x10);
  const Bytes request = P2P::reflectorRequest(nonce);
  ASSERT_EQ(request.size(), 64u);
  EXPECT_EQ(Bytes(request.begin(), request.begin() + 4), (Bytes{'L', 'M', 'A', '1'}));
  EXPECT_EQ(request[4], 0x10);
  EXPECT_EQ(request[19], 0x1F);
  EXPECT_EQ(Bytes(request.begin() + 20, request.end()), Bytes(44, 0));

  EXPECT_EQ(P2P::parseReflectorReply(reply(nonce, {4, 203, 0, 113, 5, 0xC3, 0x50}), nonce), "203.0.113.5:50000");
  EXPECT_EQ(P2P::parseReflectorReply(
                reply(nonce, {6, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0x01, 0xBB}), nonce),
            "[2001:db8:0:0:0:0:0:1]:443");

  struct Case {
    const char* what;
    Bytes datagram;
  };
  Bytes wrongMagic = reply(nonce, {4, 1, 2, 3, 4, 0, 1});
  wrongMagic[3] = '2';
  const Case ignored[] = {
      {"another nonce", reply(nonceOf(0x11), {4, 1, 2, 3, 4, 0, 1})},
      {"wrong magic", wrongMagic},
      {"family 6 in 30 bytes", reply(nonce, {6, 0x20, 1, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"family 4 in 26 bytes", reply(nonce, {4, 1, 2, 3, 4, 0})},
      {"family 5", reply(nonce, {5, 1, 2, 3, 4, 0, 1})},
      {"empty", {}},
  };
  for (const auto& c : ignored) EXPECT_FALSE(P2P::parseReflectorReply(c.datagram, nonce)) << c.what;
}

TEST(ReflectorProtocol, ProbeLearnsThePublicAddressFromTheRealReflector) {
  test::PairingServerProcess server;
  ASSERT_TRUE(server.ok());
  auto probe = P2P::probe("127.0.0.1:" + std::to_string(server.reflectorPort()), 1500ms);
  ASSERT_TRUE(probe);
  ASSERT_TRUE(probe->socket);
  EXPECT_EQ(probe->publicAddress, "127.0.0.1:" + std::to_string(probe->socket->port()));
  // By name, too.
  auto byName = P2P::probe("localhost:" + std::to_string(server.reflectorPort()), 1500ms);
  ASSERT_TRUE(byName);
  EXPECT_TRUE(byName->publicAddress);
  // An endpoint that does not resolve yields nothing at all.
  EXPECT_FALSE(P2P::probe("no-such-host.invalid:5922", 200ms));
  EXPECT_FALSE(P2P::probe("127.0.0.1", 200ms));
}

TEST(ReflectorProtocol, ProbeIgnoresForeignRepliesAndGivesUpAtItsLimit) {
  auto reflector = UDPSocket::create();
  ASSERT_TRUE(reflector);
  auto answered = std::async(std::launch::async, [&] {
    auto request = reflector->receive(3s);
    if (!request || request->data.size() != 64) return false;
    P2P::Nonce nonce;
    std::copy_n(request->data.begin() + 4, 16, nonce.begin());
    P2P::Nonce other = nonce;
    other[0] ^= 1;
    reflector->sendTo(reply(other, {4, 9, 9, 9, 9, 0, 9}), request->from);
    reflector->sendTo(Bytes{1, 2, 3}, request->from);
    reflector->sendTo(reply(nonce, {4, 198, 51, 100, 7, 0x1F, 0x90}), request->from);
    return true;
  });
  auto probe = P2P::probe("127.0.0.1:" + std::to_string(reflector->port()), 1500ms);
  ASSERT_TRUE(answered.get());
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->publicAddress, "198.51.100.7:8080");

  // A reflector that never answers: a socket, no public address, after the limit.
  auto silent = UDPSocket::create();
  auto unanswered = P2P::probe("127.0.0.1:" + std::to_string(silent->port()), 300ms);
  ASSERT_TRUE(unanswered);
  EXPECT_TRUE(unanswered->socket);
  EXPECT_FALSE(unanswered->publicAddress);
}

TEST(Candidates, InterfacesThenThePublicAddress) {
  using I = P2P::InterfaceAddress;
  const std::vector<I> interfaces = {
      {"lo", true, true, AF_INET, "127.0.0.1"},
      {"en0", true, false, AF_INET, "192.168.1.5"},
      {"en0", true, false, AF_INET6, "fe80::1%en0"},
      {"en1", true, false, AF_INET, "169.254.3.4"},
      {"en2", false, false, AF_INET, "10.9.9.9"},  // down
      {"en3", true, false, AF_INET6, "2001:db8::5"},
      {"en4", true, false, 17, ""},  // a link-layer entry
      {"en5", true, false, AF_INET, "192.168.1.5"},  // the same address again
  };
  EXPECT_EQ(P2P::candidatesFrom(interfaces, 50000, std::string("203.0.113.9:61000")),
            (std::vector<std::string>{"192.168.1.5:50000", "[2001:db8::5]:50000", "203.0.113.9:61000"}));
  EXPECT_EQ(P2P::candidatesFrom({interfaces[1], interfaces[2]}, 50000, std::nullopt),
            (std::vector<std::string>{"192.168.1.5:50000"}));
  EXPECT_EQ(P2P::candidatesFrom({interfaces[1]}, 50000, std::string("192.168.1.5:50000")),
            (std::vector<std::string>{"192.168.1.5:50000"}));
}

TEST(Punch, TokenAndDelay) {
  // SHA-256("lumra-punch:abc"), first 16 bytes, computed independently.
  const auto token = P2P::punchToken("abc");
  const std::string text = "lumra-punch:abc";
  const auto digest = crypto::sha256(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  EXPECT_TRUE(std::equal(token.begin(), token.end(), digest.begin()));
  EXPECT_NE(P2P::punchToken("abd"), token);

  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  EXPECT_EQ(P2P::punchDelay(now, now + 30s), 5000ms);
  EXPECT_EQ(P2P::punchDelay(now, now + 1500ms), 1500ms);
  EXPECT_EQ(P2P::punchDelay(now, now - 1s), 0ms);
  EXPECT_EQ(P2P::punchDelay(now, std::nullopt), 0ms);
}

TEST(Punch, BothSidesFindEachOtherOnLoopback) {
  auto a = UDPSocket::create(), b = UDPSocket::create();
  ASSERT_TRUE(a && b);
  const auto at = std::chrono::system_clock::now() + 100ms;
  // Each side also lists an address that goes nowhere and one that does not resolve.
  auto fromA = std::async(std::launch::async, [&] {
    return P2P::punch(*a, {"127.0.0.1:9", "no-such-host.invalid:1", "127.0.0.1:" + std::to_string(b->port())},
                      "session-1", at, 2s);
  });
  auto fromB = P2P::punch(*b, {"127.0.0.1:" + std::to_string(a->port())}, "session-1", at, 2s);
  auto resultA = fromA.get();
  ASSERT_TRUE(resultA);
  ASSERT_TRUE(fromB);
  EXPECT_EQ(resultA->address, "127.0.0.1:" + std::to_string(b->port()));
  EXPECT_EQ(fromB->address, "127.0.0.1:" + std::to_string(a->port()));
  EXPECT_LT(resultA->elapsed, 2000ms);
  EXPECT_FALSE(a->closed());
  EXPECT_FALSE(b->closed());
}

TEST(Punch, AnotherSessionsTokenIsIgnoredAndNotAnswered) {
  auto mine = UDPSocket::create(), stranger = UDPSocket::create();
  auto result = std::async(std::launch::async, [&] { return P2P::punch(*mine, {}, "session-1", std::nullopt, 400ms); });
  Bytes wrong = {'L', 'M', 'P', '1'};
  const auto token = P2P::punchToken("session-2");
  wrong.insert(wrong.end(), token.begin(), token.end());
  Bytes shortOne(wrong.begin(), wrong.begin() + 19);
  for (int i = 0; i < 5; ++i) {
    stranger->sendTo(wrong, loopback(mine->port()));
    stranger->sendTo(shortOne, loopback(mine->port()));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(result.get());
  EXPECT_FALSE(stranger->receive(50ms));  // no answer came back
}

TEST(Punch, KeepAliveSendsReflectorRequestsUntilCancelled) {
  auto reflector = UDPSocket::create(), socket = UDPSocket::create();
  auto task = P2P::keepAlive(socket, "127.0.0.1:" + std::to_string(reflector->port()), 20ms);
  for (int i = 0; i < 3; ++i) {
    auto request = reflector->receive(2s);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->data.size(), 64u);
    EXPECT_EQ(request->from.port(), socket->port());
  }
  task->cancel();
  task.reset();  // joined
  while (reflector->receive(30ms)) {
  }
  EXPECT_FALSE(reflector->receive(100ms));
}

}  // namespace
}  // namespace lumora
