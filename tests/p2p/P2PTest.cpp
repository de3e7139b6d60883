/*
 * Tests the helpers for a direct UDP path between peers: the reflector request and reply format,
 * probing for a public address, building and filtering address candidates, and the punch budget,
 * token, delay and packets. It also covers punching and reflector keep-alives. Pure functions are
 * checked against tables. The operations run through the P2PTask fixture, which gives them a
 * strand of a two-thread runtime and fake timers, so each time limit passes only when a test
 * advances the clock. Answers come through callbacks that Answer turns into futures, which a test
 * waits on with a real timeout. Real loopback sockets carry the datagrams, and one test starts a
 * pairing server process to serve as the reflector.
 */
#include "net/P2P.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <future>

#include "core/Runtime.h"

#include "core/Crypto.h"
#include "support/FakeTimers.h"
#include "../relay/PairingServerProcess.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;

// The IPv4 loopback endpoint for a port, used to send straight to a socket the test made.
UdpEndpoint loopback(uint16_t port) { return UdpEndpoint(boost::asio::ip::address_v4::loopback(), port); }

// Fills the nonce with consecutive bytes starting at `first`; nonceOf(0x10) runs from 0x10 to
// 0x1F, which the request test finds at offsets 4 and 19.
P2P::Nonce nonceOf(uint8_t first) {
  P2P::Nonce n{};
  for (size_t i = 0; i < n.size(); ++i) n[i] = static_cast<uint8_t>(first + i);
  return n;
}

// Builds a reply the way the parser expects it: the four-byte magic, then the nonce, then the
// family byte with its address and port bytes taken from `rest`.
Bytes reply(const P2P::Nonce& nonce, std::initializer_list<uint8_t> rest) {
  Bytes r = {'L', 'M', 'A', '1'};
  r.insert(r.end(), nonce.begin(), nonce.end());
  r.insert(r.end(), rest);
  return r;
}

TEST(ReflectorProtocol, RequestAndReplies) {
  const auto nonce = nonceOf(0x10);
  const Bytes request = P2P::reflectorRequest(nonce);
  // A request is 64 bytes: the magic in bytes 0 to 3, the 16-byte nonce in bytes 4 to 19, and
  // zeros in the remaining 44.
  ASSERT_EQ(request.size(), 64u);
  EXPECT_EQ(Bytes(request.begin(), request.begin() + 4), (Bytes{'L', 'M', 'A', '1'}));
  EXPECT_EQ(request[4], 0x10);
  EXPECT_EQ(request[19], 0x1F);
  EXPECT_EQ(Bytes(request.begin() + 20, request.end()), Bytes(44, 0));

  // Family 4 is followed by four address bytes and a big-endian port, so 0xC3 0x50 reads as 50000;
  // family 6 takes sixteen address bytes and port 0x01BB, 443, and prints its groups unshortened
  // inside brackets.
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
  // None of these may give an address: a reply to another nonce, a changed magic, fewer bytes than
  // the named family needs, a family that is neither 4 nor 6, and an empty datagram.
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

// The operations run on a strand of a real runtime with fake timers: limits
// pass only when a test moves the clock, so a loaded machine cannot make a
// reply late.
class P2PTask : public ::testing::Test {
 protected:
  // Every operation gets the same strand, fake timers and clock, so its timers fire only from
  // timers.advance.
  P2P::Context context() { return P2P::Context{strand, timers, clock}; }
  template <typename T>
  struct Answer {
    // The promise sits behind a shared pointer so the callback keeps it alive on its own; a second
    // answer would make set_value throw, which catches an operation that answers twice.
    std::shared_ptr<std::promise<T>> promise = std::make_shared<std::promise<T>>();
    std::future<T> future = promise->get_future();
    std::function<void(T)> callback() {
      return [p = promise](T value) { p->set_value(std::move(value)); };
    }
    // Waits in real time, not on the fake clock; a zero limit only checks whether the answer is
    // already there.
    bool ready(std::chrono::milliseconds limit = 5s) { return future.wait_for(limit) == std::future_status::ready; }
  };
  // Gives nothing if no answer comes within five real seconds. The 1500 ms probe limit is on the
  // fake clock and never passes here, so only replies a reflector really sends can end the probe.
  std::optional<P2P::Probe> probe(const std::string& endpoint) {
    Answer<std::optional<P2P::Probe>> answer;
    auto task = P2P::probe(context(), endpoint, 1500ms, answer.callback());
    if (!answer.ready()) return std::nullopt;
    return answer.future.get();
  }
  // Lets what the operations posted run, so their timers are armed.
  void settle() {
    // Runs the strand three times over, so that work posted by work the operation posted has also
    // run before a test moves the clock.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(test::runOn(strand));
  }

  // Members are built in declaration order, so the clock exists before the timers that take it,
  // and the runtime before the strand made from it.
  test::SharedFakeClock clock;
  Runtime runtime{2};
  test::FakeTimers timers{clock};
  Strand strand = runtime.makeStrand();
};

TEST_F(P2PTask, ProbeLearnsThePublicAddressFromTheRealReflector) {
  test::PairingServerProcess server;
  ASSERT_TRUE(server.ok());
  auto found = probe("127.0.0.1:" + std::to_string(server.reflectorPort()));
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->socket);
  // On loopback the reflector sees the probe socket's own port, so the public address reported is
  // that port on loopback.
  EXPECT_EQ(found->publicAddress, "127.0.0.1:" + std::to_string(found->socket->port()));
  // By name, too: the lookup runs off the strand.
  auto byName = probe("localhost:" + std::to_string(server.reflectorPort()));
  ASSERT_TRUE(byName);
  EXPECT_TRUE(byName->publicAddress);
}

TEST_F(P2PTask, ProbeOfAnEndpointThatDoesNotResolveYieldsNothing) {
  // A name that cannot resolve, an endpoint with no port and a port above 65535 each end in an
  // empty result; the longer real wait leaves room for the failing lookup.
  for (const char* endpoint : {"no-such-host.invalid:5922", "127.0.0.1", "127.0.0.1:99999"}) {
    Answer<std::optional<P2P::Probe>> answer;
    auto task = P2P::probe(context(), endpoint, 1500ms, answer.callback());
    ASSERT_TRUE(answer.ready(20s)) << endpoint;
    EXPECT_FALSE(answer.future.get()) << endpoint;
  }
}

TEST_F(P2PTask, ProbeIgnoresForeignRepliesAndGivesUpAtItsLimit) {
  auto reflector = UDPSocket::create();
  ASSERT_TRUE(reflector);
  auto answered = std::async(std::launch::async, [&] {
    auto request = reflector->receive(5s);
    if (!request || request->data.size() != 64) return false;
    P2P::Nonce nonce;
    // The nonce follows the four-byte magic; flipping its lowest bit gives a reply to a nonce the
    // probe never sent.
    std::copy_n(request->data.begin() + 4, 16, nonce.begin());
    P2P::Nonce other = nonce;
    other[0] ^= 1;
    // The foreign reply and the three-byte datagram arrive before the matching one and must be
    // skipped, not end the probe; the port bytes 0x1F 0x90 read as 8080.
    reflector->sendTo(reply(other, {4, 9, 9, 9, 9, 0, 9}), request->from);
    reflector->sendTo(Bytes{1, 2, 3}, request->from);
    reflector->sendTo(reply(nonce, {4, 198, 51, 100, 7, 0x1F, 0x90}), request->from);
    return true;
  });
  auto found = probe("127.0.0.1:" + std::to_string(reflector->port()));
  ASSERT_TRUE(answered.get());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->publicAddress, "198.51.100.7:8080");

  // A reflector that never answers: a socket, no public address, once the
  // limit has passed and not before.
  auto silent = UDPSocket::create();
  Answer<std::optional<P2P::Probe>> unanswered;
  auto task = P2P::probe(context(), "127.0.0.1:" + std::to_string(silent->port()), 300ms, unanswered.callback());
  ASSERT_TRUE(silent->receive(5s));  // the request went out
  // Only the fake clock can end the probe at its 300 ms limit: at 299 ms there is no answer, and
  // one more millisecond brings it.
  timers.advance(299ms);
  EXPECT_FALSE(unanswered.ready(0ms));
  timers.advance(1ms);
  ASSERT_TRUE(unanswered.ready());
  auto result = unanswered.future.get();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->socket);
  EXPECT_FALSE(result->publicAddress);

  // Cancelled: no answer, and the socket it made is closed.
  Answer<std::optional<P2P::Probe>> dropped;
  auto cancelled = P2P::probe(context(), "127.0.0.1:" + std::to_string(silent->port()), 300ms, dropped.callback());
  ASSERT_TRUE(silent->receive(5s));
  // Advancing well past the limit after cancel must not call the callback.
  cancelled->cancel();
  timers.advance(1s);
  EXPECT_FALSE(dropped.ready(50ms));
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
  // Only the up, non-loopback entries with a routable address become candidates, each address once
  // and with the given port, IPv6 in brackets; the link-local, down, link-layer and repeated
  // entries are left out, and the public address comes last.
  EXPECT_EQ(P2P::candidatesFrom(interfaces, 50000, std::string("203.0.113.9:61000")),
            (std::vector<std::string>{"192.168.1.5:50000", "[2001:db8::5]:50000", "203.0.113.9:61000"}));
  // Without a public address only interface candidates remain, and a public address equal to one
  // of them is not listed twice.
  EXPECT_EQ(P2P::candidatesFrom({interfaces[1], interfaces[2]}, 50000, std::nullopt),
            (std::vector<std::string>{"192.168.1.5:50000"}));
  EXPECT_EQ(P2P::candidatesFrom({interfaces[1]}, 50000, std::string("192.168.1.5:50000")),
            (std::vector<std::string>{"192.168.1.5:50000"}));
}

TEST(Candidates, OnlyThoseOfTheCallAreKeptForPunching) {
  const std::vector<std::string> own = {"192.168.1.5:50000", "[fd00:1:2:3::5]:50000", "203.0.113.9:61000"};
  struct Case {
    std::string candidate;
    bool kept;
  };
  // The caller's address is kept with any port but zero. Other addresses stay only if they share a
  // network with one of our own: the /16 for private IPv4, the /24 for public IPv4, the /64 for
  // unique local IPv6. Loopback, names and unreadable text are dropped.
  const Case cases[] = {
      {"198.51.100.7:40000", true},       // where the pairing server saw the caller
      {"198.51.100.7:1", true},           // any port of it: the NAT picks ports
      {"198.51.100.8:40000", false},      // a neighbour of the caller
      {"192.168.7.20:40000", true},       // private, on our 192.168/16
      {"10.0.0.20:40000", false},         // private, but on no network of ours
      {"203.0.113.200:40000", true},      // public, on the /24 of one of our addresses
      {"203.0.114.1:40000", false},       // public, next door to it
      {"[fd00:1:2:3::99]:40000", true},   // unique local in our /64
      {"[fd00:1:2:4::99]:40000", false},  // unique local in another /64
      {"[2001:db8::1]:40000", false},     // public, not the caller
      {"127.0.0.1:40000", false},         // our own loopback
      {"8.8.8.8:53", false},
      {"name.example:40000", false},      // names are not resolved for a stranger
      {"198.51.100.7:0", false},
      {"garbage", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(P2P::callCandidates({c.candidate}, "198.51.100.7", own).size(), c.kept ? 1u : 0u) << c.candidate;
  // The order and duplicates of the caller's list stay; an unreadable caller address keeps only nearby ones.
  EXPECT_EQ(P2P::callCandidates({"192.168.7.20:1", "198.51.100.7:2", "192.168.7.20:1"}, "198.51.100.7", own),
            (std::vector<std::string>{"192.168.7.20:1", "198.51.100.7:2", "192.168.7.20:1"}));
  // With an unreadable caller address only nearby entries stay; a loopback caller, plain or
  // written as IPv4-mapped IPv6, keeps its loopback candidate even when we list no addresses of
  // our own.
  EXPECT_EQ(P2P::callCandidates({"198.51.100.7:2", "192.168.7.20:1"}, "?", own),
            (std::vector<std::string>{"192.168.7.20:1"}));
  EXPECT_EQ(P2P::callCandidates({"127.0.0.1:2"}, "127.0.0.1", {}), (std::vector<std::string>{"127.0.0.1:2"}));
  EXPECT_EQ(P2P::callCandidates({"127.0.0.1:2"}, "::ffff:127.0.0.1", {}), (std::vector<std::string>{"127.0.0.1:2"}));
}

TEST(Punch, BudgetAllowsSoManyPacketsInAnyMinute) {
  // A one-minute sliding window holding three: 0, 10 and 20 ms pass and 30 ms is refused, and
  // refusals use up nothing. At 60,000 ms the 0 ms entry has aged out. 60,005 is refused, since 10
  // ms still counts, and 60,010 passes. At 120,020 ms the entries from 60,000, 60,010 and 60,020
  // have all aged out, so three more pass and 120,021 is refused.
  P2P::PunchBudget budget(3);
  const Clock::Steady t0(std::chrono::hours(5));
  struct Step {
    std::chrono::milliseconds at;
    bool allowed;
  };
  const Step steps[] = {{0ms, true},      {10ms, true},      {20ms, true},     {30ms, false},
                        {59'999ms, false}, {60'000ms, true},  {60'005ms, false}, {60'010ms, true},
                        {60'020ms, true},  {120'020ms, true}, {120'020ms, true}, {120'020ms, true},
                        {120'021ms, false}};
  for (const auto& s : steps) EXPECT_EQ(budget.take(t0 + s.at), s.allowed) << s.at.count();
}

TEST(Punch, TokenAndDelay) {
  // SHA-256("lumra-punch:abc"), first 16 bytes, computed independently.
  const auto token = P2P::punchToken("abc");
  const std::string text = "lumra-punch:abc";
  // The token is the first 16 bytes of SHA-256 over the prefixed session name, so std::equal
  // checks the token against the opening bytes of the digest.
  const auto digest = crypto::sha256(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  EXPECT_TRUE(std::equal(token.begin(), token.end(), digest.begin()));
  EXPECT_NE(P2P::punchToken("abd"), token);

  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  // The delay is the time left until the agreed moment, capped at 5000 ms, and zero when the
  // moment has passed or none was agreed.
  EXPECT_EQ(P2P::punchDelay(now, now + 30s), 5000ms);
  EXPECT_EQ(P2P::punchDelay(now, now + 1500ms), 1500ms);
  EXPECT_EQ(P2P::punchDelay(now, now - 1s), 0ms);
  EXPECT_EQ(P2P::punchDelay(now, std::nullopt), 0ms);
}

TEST(Punch, PacketsAndTheirLook) {
  const auto token = P2P::punchToken("s");
  // A punch packet is a four-byte magic, whose last byte tells an ask from an answer, followed by
  // the session token.
  Bytes ask = {'L', 'M', 'P', '1'}, answer = {'L', 'M', 'P', '2'};
  ask.insert(ask.end(), token.begin(), token.end());
  answer.insert(answer.end(), token.begin(), token.end());
  EXPECT_EQ(P2P::punchPacket(false, "s"), ask);
  EXPECT_EQ(P2P::punchPacket(true, "s"), answer);
  EXPECT_TRUE(P2P::looksLikePunch(ask));
  EXPECT_TRUE(P2P::looksLikePunch(P2P::punchPacket(true, "another")));
  // A packet one byte short of magic plus token, or with its first byte changed, is not a punch;
  // looksLikePunch accepts any session's token.
  EXPECT_FALSE(P2P::looksLikePunch(Bytes(ask.begin(), ask.begin() + 19)));
  Bytes data = ask;
  data[0] = 1;  // a data datagram's flags
  EXPECT_FALSE(P2P::looksLikePunch(data));
}

// Both sides punch at the same moment; each first round crosses the other's,
// so both find their peer before the clock moves at all.
TEST_F(P2PTask, BothSidesFindEachOtherOnLoopback) {
  auto a = UDPSocket::create(), b = UDPSocket::create();
  ASSERT_TRUE(a && b);
  Answer<std::optional<P2P::PunchResult>> atA, atB;
  const auto at = clock.wallNow() + 100ms;
  // Side A also lists an address that goes nowhere and one that does not resolve.
  auto fromA = P2P::punch(context(), a,
                          {"127.0.0.1:9", "no-such-host.invalid:1", "127.0.0.1:" + std::to_string(b->port())},
                          "session-1", at, 2s, atA.callback());
  auto fromB = P2P::punch(context(), b, {"127.0.0.1:" + std::to_string(a->port())}, "session-1", at, 2s,
                          atB.callback());
  settle();
  timers.advance(99ms);
  // After 99 ms of fake time neither side has started; the last millisecond reaches the agreed
  // moment and both first rounds cross, so elapsed is zero.
  EXPECT_FALSE(atA.ready(20ms));  // not before the agreed moment
  timers.advance(1ms);
  ASSERT_TRUE(atA.ready(20s));
  ASSERT_TRUE(atB.ready(20s));
  auto resultA = atA.future.get(), resultB = atB.future.get();
  ASSERT_TRUE(resultA && resultB);
  EXPECT_EQ(resultA->address, "127.0.0.1:" + std::to_string(b->port()));
  EXPECT_EQ(resultB->address, "127.0.0.1:" + std::to_string(a->port()));
  EXPECT_EQ(resultA->elapsed, 0ms);
  EXPECT_FALSE(a->closed());
  EXPECT_FALSE(b->closed());
}

TEST_F(P2PTask, AnotherSessionsTokenIsIgnoredAndNotAnswered) {
  auto mine = UDPSocket::create(), stranger = UDPSocket::create();
  Answer<std::optional<P2P::PunchResult>> result;
  // No candidates and no agreed moment: this punch only listens, and advance(0ms) runs whatever is
  // due at once.
  auto task = P2P::punch(context(), mine, {}, "session-1", std::nullopt, 400ms, result.callback());
  settle();
  timers.advance(0ms);
  const Bytes wrong = P2P::punchPacket(false, "session-2");
  // Nineteen bytes, one short of a whole punch packet.
  const Bytes shortOne(wrong.begin(), wrong.begin() + 19);
  stranger->sendTo(wrong, loopback(mine->port()));
  stranger->sendTo(shortOne, loopback(mine->port()));
  // A datagram the punch does take, sent last, proves the others were read.
  auto witness = UDPSocket::create();
  witness->sendTo(P2P::punchPacket(true, "session-1"), loopback(mine->port()));
  ASSERT_TRUE(result.ready());
  auto found = result.future.get();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->address, "127.0.0.1:" + std::to_string(witness->port()));
  // A punch carrying another session's token gets no reply.
  EXPECT_FALSE(stranger->receive(50ms));  // no answer came back

  // Without any: nothing, at the limit.
  Answer<std::optional<P2P::PunchResult>> nothing;
  auto alone = P2P::punch(context(), mine, {}, "session-1", std::nullopt, 400ms, nothing.callback());
  settle();
  timers.advance(0ms);
  // With nobody talking, the 400 ms limit ends the punch without a result, and only when the fake
  // clock reaches it.
  timers.advance(399ms);
  EXPECT_FALSE(nothing.ready(20ms));
  timers.advance(1ms);
  ASSERT_TRUE(nothing.ready());
  EXPECT_FALSE(nothing.future.get());
}

TEST_F(P2PTask, PunchWaitsAtMostFiveSecondsForTheAgreedMoment) {
  auto mine = UDPSocket::create(), peer = UDPSocket::create();
  Answer<std::optional<P2P::PunchResult>> result;
  auto task = P2P::punch(context(), mine, {"127.0.0.1:" + std::to_string(peer->port())}, "s",
                         clock.wallNow() + 30s, 2s, result.callback());
  settle();
  // With the agreed moment 30 s away, the first packet goes out at 5000 ms, the cap on the delay.
  timers.advance(4999ms);
  EXPECT_FALSE(peer->receive(50ms));
  timers.advance(1ms);
  auto first = peer->receive(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, P2P::punchPacket(false, "s"));
  // Every 20 ms another round.
  timers.advance(20ms);
  ASSERT_TRUE(peer->receive(5s));
}

// Every punch sharing a budget stops sending when it is spent, yet still
// answers; it refills a minute later.
TEST_F(P2PTask, ABudgetCapsWhatPunchesSend) {
  auto mine = UDPSocket::create(), peer = UDPSocket::create(), witness = UDPSocket::create();
  auto budget = std::make_shared<P2P::PunchBudget>(5);
  auto countUntilWitness = [&] {
    witness->sendTo(Bytes{'w'}, loopback(peer->port()));
    int punches = 0;
    while (auto d = peer->receive(5s)) {
      if (d->data == Bytes{'w'}) return punches;
      ++punches;
    }
    return -1;
  };
  Answer<std::optional<P2P::PunchResult>> first;
  auto task = P2P::punch(context(), mine, {"127.0.0.1:" + std::to_string(peer->port())}, "s", std::nullopt, 2s,
                         first.callback(), budget);
  settle();
  timers.advance(0ms);
  // Twenty rounds of 20 ms would send more, but the shared budget of 5 lets only five out; the
  // witness datagram, sent afterwards, marks where they end.
  for (int round = 0; round < 20; ++round) timers.advance(20ms);
  EXPECT_EQ(countUntilWitness(), 5);
  // Out of packets, it still takes the peer's punch and answers it.
  peer->sendTo(P2P::punchPacket(false, "s"), loopback(mine->port()));
  ASSERT_TRUE(first.ready());
  EXPECT_TRUE(first.future.get());
  auto answer = peer->receive(5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->data, P2P::punchPacket(true, "s"));

  // A minute later the first five have aged out of the window; only the first round of the second
  // punch has run when the count is taken, so one packet comes.
  timers.advance(60s);
  Answer<std::optional<P2P::PunchResult>> second;
  auto again = P2P::punch(context(), mine, {"127.0.0.1:" + std::to_string(peer->port())}, "s", std::nullopt, 2s,
                          second.callback(), budget);
  settle();
  timers.advance(0ms);
  EXPECT_EQ(countUntilWitness(), 1);
}

TEST_F(P2PTask, KeepAliveSendsReflectorRequestsUntilCancelled) {
  auto reflector = UDPSocket::create(), socket = UDPSocket::create();
  // With a 20 s interval, no request goes before the fake clock has moved 20 s; each request comes
  // from the keep-alive's own socket, once every interval.
  auto task = P2P::keepAlive(context(), socket, "127.0.0.1:" + std::to_string(reflector->port()), 20s);
  settle();
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(reflector->receive(20ms));
    timers.advance(20s);
    auto request = reflector->receive(5s);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->data.size(), 64u);
    EXPECT_EQ(request->from.port(), socket->port());
  }
  // After cancel, a minute of fake time brings no further request.
  task->cancel();
  settle();
  timers.advance(60s);
  EXPECT_FALSE(reflector->receive(100ms));
}

}  // namespace
}  // namespace lumora
