#include <gtest/gtest.h>

#include <future>

#include "PairingServerProcess.h"
#include "identity/DeviceIdentity.h"
#include "net/P2P.h"
#include "net/PipeTransport.h"
#include "net/RelayDialer.h"
#include "net/RelayLink.h"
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

// The host gathers its candidates through the real reflector; a caller that
// punches from its own probe socket at the ticket's time gets a direct pipe,
// and the session on it reaches the host's side only once the caller has
// moved onto it, with the caller's real address.
TEST(RelayLinkP2P, ACallerThatMovesOntoThePipeHandsTheHostADirectSession) {
  test::testLogFile();
  test::PairingServerProcess pairing;
  ASSERT_TRUE(pairing.ok());
  Runtime runtime(2);
  StrandMainQueue main(runtime);
  test::TempFolder dir;

  DeviceIdentity identity{SecretFile(dir / "tavro")};
  identity.load();
  auto link = RelayLink::create(
      RelayLink::Deps{runtime.io(), main, realTimers(), systemClock(), identity, [] { return std::nullopt; }, 5910, {}},
      pairing.host(), [](std::shared_ptr<SessionTransport>, std::string) {});
  std::promise<std::shared_ptr<SessionTransport>> direct;
  link->setOnDirectSession([&](std::shared_ptr<SessionTransport> t) { direct.set_value(std::move(t)); });
  link->start();
  ASSERT_TRUE(eventually([&] { return link->announcedCandidates().get() > 0; }, 10s));
  EXPECT_GE(test::logCount("ứng viên, công cộng 127.0.0.1:"), 1);
  ASSERT_FALSE(identity.id().empty());

  const P2P::Context caller{runtime.makeStrand(), realTimers(), systemClock()};
  std::promise<std::optional<P2P::Probe>> probed;
  auto probeTask = P2P::probe(caller, "127.0.0.1:" + std::to_string(pairing.reflectorPort()), 1500ms,
                              [&](std::optional<P2P::Probe> p) { probed.set_value(std::move(p)); });
  auto probeFuture = probed.get_future();
  auto probe = within(probeFuture).value_or(std::nullopt);
  ASSERT_TRUE(probe && probe->publicAddress);

  RelayDialer::Server server{runtime.io(), pairing.host(), {}};
  std::promise<RelayDialer::CallResult> called;
  RelayDialer::call(server, identity.id(), P2P::candidates(*probe),
                    [&](RelayDialer::CallResult r) { called.set_value(std::move(r)); });
  auto callFuture = called.get_future();
  auto callResult = within(callFuture);
  ASSERT_TRUE(callResult);
  auto ticket = std::get<RelayDialer::Ticket>(*callResult);
  ASSERT_FALSE(ticket.peerCands.empty());
  ASSERT_TRUE(ticket.punchAt);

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
  link->stop();
}

}  // namespace
}  // namespace lumora
