#include <gtest/gtest.h>

#include <future>

#include "PairingServerProcess.h"
#include "identity/DeviceIdentity.h"
#include "net/P2P.h"
#include "net/PipeTransport.h"
#include "net/RelayDialer.h"
#include "net/RelayLink.h"
#include "net/UDPSocket.h"
#include "net/WebSocketConnection.h"
#include "support/FakeTimers.h"
#include "support/LogProbe.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;
using test::eventually;

template <typename T>
std::optional<T> within(std::future<T>& future, std::chrono::milliseconds limit = 10s) {
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// A host linked to a real pairing server (whose sessions wait 4 s for both
// sides, and whose calls punch at once) with its candidates gathered through
// the real reflector, and a caller with its own strand.
class RelayLinkP2P : public ::testing::Test {
 protected:
  void SetUp() override {
    test::testLogFile();
    ASSERT_TRUE(pairing.ok());
    identity.load();
    link = RelayLink::create(RelayLink::Deps{runtime.io(), main, linkTimers(), linkClock(), identity,
                                             [] { return std::nullopt; }, 5910, {}},
                             pairing.host(), [](std::shared_ptr<SessionTransport>, std::string) {});
    link->setOnDirectSession([this](std::shared_ptr<SessionTransport> t) { direct.set_value(std::move(t)); });
    link->start();
    ASSERT_TRUE(eventually([&] { return link->announcedCandidates().get() > 0; }, 10s));
    ASSERT_FALSE(identity.id().empty());
  }
  void TearDown() override {
    if (link) link->stop();
  }
  virtual Timers& linkTimers() { return realTimers(); }
  virtual const Clock& linkClock() { return systemClock(); }

  RelayDialer::Ticket callWith(const std::vector<std::string>& candidates) {
    std::promise<RelayDialer::CallResult> called;
    RelayDialer::call(server, identity.id(), candidates, [&](RelayDialer::CallResult r) { called.set_value(std::move(r)); });
    auto future = called.get_future();
    auto result = within(future);
    EXPECT_TRUE(result && std::holds_alternative<RelayDialer::Ticket>(*result));
    return result && std::holds_alternative<RelayDialer::Ticket>(*result) ? std::get<RelayDialer::Ticket>(*result)
                                                                          : RelayDialer::Ticket{};
  }
  std::shared_ptr<WebSocketConnection> join(const RelayDialer::Ticket& ticket) {
    std::promise<RelayDialer::JoinResult> joined;
    RelayDialer::join(server, ticket, [&](RelayDialer::JoinResult r) { joined.set_value(std::move(r)); });
    auto future = joined.get_future();
    auto result = within(future);
    if (!result || !std::holds_alternative<std::shared_ptr<WebSocketConnection>>(*result)) return nullptr;
    return std::get<std::shared_ptr<WebSocketConnection>>(*result);
  }

  test::PairingServerProcess pairing{{"--session-seconds", "4", "--punch-delay-ms", "0"}};
  Runtime runtime{2};
  StrandMainQueue main{runtime};
  test::TempFolder dir;
  DeviceIdentity identity{SecretFile(dir / "tavro")};
  std::shared_ptr<RelayLink> link;
  std::promise<std::shared_ptr<SessionTransport>> direct;
  RelayDialer::Server server{runtime.io(), pairing.host(), {}};
  const P2P::Context caller{runtime.makeStrand(), realTimers(), systemClock()};
};

// The host's link on injected timers, which the test moves; its wall clock
// starts at the real time, as the pairing server's punch moments are real.
class RelayLinkP2PInjectedTime : public RelayLinkP2P {
 protected:
  RelayLinkP2PInjectedTime() {
    clock.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() -
                                                                        clock.wallNow()));
  }
  Timers& linkTimers() override { return timers; }
  const Clock& linkClock() override { return clock; }

  test::SharedFakeClock clock;
  test::FakeTimers timers{clock};
};

int drainCount(UDPSocket& socket) {
  int count = 0;
  while (socket.receive(0ms)) ++count;
  return count;
}

// A caller that joins and punches from its own probe socket at the ticket's
// time gets a direct pipe, and the session on it reaches the host's side only
// once the caller has moved onto it, with the caller's real address.
TEST_F(RelayLinkP2P, ACallerThatMovesOntoThePipeHandsTheHostADirectSession) {
  EXPECT_GE(test::logCount("ứng viên, công cộng 127.0.0.1:"), 1);
  std::promise<std::optional<P2P::Probe>> probed;
  auto probeTask = P2P::probe(caller, "127.0.0.1:" + std::to_string(pairing.reflectorPort()), 1500ms,
                              [&](std::optional<P2P::Probe> p) { probed.set_value(std::move(p)); });
  auto probeFuture = probed.get_future();
  auto probe = within(probeFuture).value_or(std::nullopt);
  ASSERT_TRUE(probe && probe->publicAddress);

  auto ticket = callWith(P2P::candidates(*probe));
  ASSERT_FALSE(ticket.peerCands.empty());
  ASSERT_TRUE(ticket.punchAt);
  auto relayed = join(ticket);
  ASSERT_TRUE(relayed);

  std::promise<std::optional<P2P::PunchResult>> punched;
  auto punchTask = P2P::punch(caller, probe->socket, ticket.peerCands, ticket.session, ticket.punchAt, 2s,
                              [&](std::optional<P2P::PunchResult> r) { punched.set_value(std::move(r)); });
  auto punchFuture = punched.get_future();
  auto found = within(punchFuture).value_or(std::nullopt);
  ASSERT_TRUE(found);
  auto peer = parseEndpointText(found->address);
  ASSERT_TRUE(peer);
  auto pipe = PipeTransport::create(DirectPipe::create(probe->socket, *peer, caller.strand));
  // Nothing is handed over before the caller's first message.
  auto directFuture = direct.get_future();
  EXPECT_EQ(directFuture.wait_for(0ms), std::future_status::timeout);
  pipe->pipe()->send({}, true);
  auto atHost = within(directFuture);
  ASSERT_TRUE(atHost && *atHost);
  EXPECT_TRUE((*atHost)->carriesMessages());
  // The caller's own socket, by whichever of this machine's addresses the punch went.
  const auto callerSeen = parseEndpointText((*atHost)->peerEndpoint());
  ASSERT_TRUE(callerSeen);
  EXPECT_EQ(callerSeen->port(), probe->socket->port());
  EXPECT_EQ((*atHost)->peerHost(), callerSeen->address().to_string());

  // A session message crosses whole, and the empty marker is not read.
  const Bytes frame = {0, 0, 0, 3, 16, 'h', 'i'};
  pipe->send(frame, nullptr);
  std::promise<SessionTransport::ReadResult> read;
  (*atHost)->read([&](SessionTransport::ReadResult r) { read.set_value(std::move(r)); });
  auto readFuture = read.get_future();
  auto got = within(readFuture);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, frame);
  EXPECT_GE(test::logCount("P2P: ĐỤC LỖ ĐƯỢC tới "), 1);

  pipe->cancel();
  (*atHost)->cancel();
  relayed->cancel();
}

// Candidates are the caller's to write: the host sends nothing for a call
// nobody joins, and for a joined one only toward the caller's own address.
TEST_F(RelayLinkP2PInjectedTime, PunchesGoOnlyToAJoinedCallersOwnAddresses) {
  auto own = UDPSocket::create(), foreign = UDPSocket::create();
  ASSERT_TRUE(own && foreign);
  // The pairing server sees the caller at 127.0.0.1; 127.0.0.2 is someone else.
  const std::vector<std::string> candidates = {"127.0.0.1:" + std::to_string(own->port()),
                                               "127.0.0.2:" + std::to_string(foreign->port())};

  const int expired = test::logCount("ghép ống hỏng: expired");
  const int gaveUp = test::logCount("không đục được lỗ tới 1 ứng viên");
  auto unjoined = callWith(candidates);
  ASSERT_FALSE(unjoined.session.empty());
  // The host's own join is refused once the session has waited its 4 s (the
  // pairing server's own time), and no punch went out meanwhile.
  ASSERT_TRUE(eventually([&] { return test::logCount("ghép ống hỏng: expired") > expired; }, 20s));
  timers.advance(6s);
  EXPECT_EQ(drainCount(*own), 0);
  EXPECT_EQ(drainCount(*foreign), 0);

  auto ticket = callWith(candidates);
  auto relayed = join(ticket);
  ASSERT_TRUE(relayed);
  // The host punches at the ticket's moment, at most 5 s ahead of its clock.
  std::optional<UDPSocket::Datagram> first;
  ASSERT_TRUE(eventually([&] {
    timers.advance(20ms);
    return (first = own->receive(0ms)).has_value();
  }, 10s));
  EXPECT_EQ(first->data, P2P::punchPacket(false, ticket.session));
  // Unanswered, the punch gives up at its 2 s limit, having counted one candidate.
  timers.advance(1900ms);
  EXPECT_EQ(test::logCount("không đục được lỗ tới 1 ứng viên"), gaveUp);
  timers.advance(100ms);
  EXPECT_EQ(test::logCount("không đục được lỗ tới 1 ứng viên"), gaveUp + 1);
  EXPECT_GT(drainCount(*own), 0);
  EXPECT_EQ(drainCount(*foreign), 0);
  relayed->cancel();
}

}  // namespace
}  // namespace lumora
