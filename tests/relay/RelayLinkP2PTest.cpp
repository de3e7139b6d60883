#include <gtest/gtest.h>

#include <future>

#include "PairingServerProcess.h"
#include "identity/DeviceIdentity.h"
#include "net/DirectPipe.h"
#include "net/P2P.h"
#include "net/RelayDialer.h"
#include "net/RelayLink.h"
#include "net/TcpTransport.h"
#include "support/FakeTimers.h"
#include "support/LogProbe.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// The host gathers its candidates through the real reflector; a caller that
// punches from its own probe socket at the ticket's time reaches the host's
// stream port over a direct pipe, without the server in between.
TEST(RelayLinkP2P, ACallerWithCandidatesGetsADirectPipeToTheStreamPort) {
  test::testLogFile();
  test::PairingServerProcess pairing;
  ASSERT_TRUE(pairing.ok());
  Runtime runtime(2);
  StrandMainQueue main(runtime);
  test::TempFolder dir;

  // Stands in for the stream server's listener.
  auto opened = TcpListener::open(runtime.io(), 0);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<TcpListener>>(opened));
  auto streamServer = std::get<std::shared_ptr<TcpListener>>(opened);
  std::promise<std::shared_ptr<TcpTransport>> accepted;
  std::once_flag once;
  streamServer->start([&](std::shared_ptr<TcpTransport> t) { std::call_once(once, [&] { accepted.set_value(t); }); },
                      nullptr);

  DeviceIdentity identity{SecretFile(dir / "tavro")};
  identity.load();
  const int gatheredBefore = test::logCount("P2P: khai ");
  auto link = RelayLink::create(
      RelayLink::Deps{runtime.io(), main, realTimers(), systemClock(), identity, [] { return std::nullopt; },
                      streamServer->port(), {}},
      pairing.host(), [](std::shared_ptr<SessionTransport>, std::string) {});
  link->start();
  ASSERT_TRUE(eventually([&] { return test::logCount("P2P: khai ") > gatheredBefore; }, 10s));
  EXPECT_GE(test::logCount("ứng viên, công cộng 127.0.0.1:"), 1);
  ASSERT_FALSE(identity.id().empty());

  auto probe = P2P::probe("127.0.0.1:" + std::to_string(pairing.reflectorPort()), 1500ms);
  ASSERT_TRUE(probe && probe->publicAddress);
  RelayDialer::Server server{runtime.io(), pairing.host(), {}};
  std::promise<RelayDialer::CallResult> called;
  RelayDialer::call(server, identity.id(), P2P::candidates(*probe),
                    [&](RelayDialer::CallResult r) { called.set_value(std::move(r)); });
  auto callFuture = called.get_future();
  ASSERT_EQ(callFuture.wait_for(10s), std::future_status::ready);
  auto ticket = std::get<RelayDialer::Ticket>(callFuture.get());
  ASSERT_FALSE(ticket.peerCands.empty());
  ASSERT_TRUE(ticket.punchAt);

  auto found = P2P::punch(*probe->socket, ticket.peerCands, ticket.session, ticket.punchAt, 2s);
  ASSERT_TRUE(found);
  auto peer = parseEndpointText(found->address);
  ASSERT_TRUE(peer);
  auto pipe = DirectPipe::create(probe->socket, *peer, runtime.makeStrand());
  auto listener = BridgeListener::open(pipe);
  ASSERT_TRUE(listener);
  ASSERT_TRUE(eventually([&] { return test::logCount("— không đi qua máy chủ nữa") >= 1; }, 5s));

  auto client = TcpTransport::create(runtime.io());
  std::promise<std::string> connected;
  client->connect("127.0.0.1", listener->port(), [&](std::string e) { connected.set_value(e); });
  ASSERT_EQ(connected.get_future().get(), "");
  auto acceptedFuture = accepted.get_future();
  ASSERT_EQ(acceptedFuture.wait_for(5s), std::future_status::ready);
  auto atHost = acceptedFuture.get();

  const Bytes frame = {0, 0, 0, 3, 16, 'h', 'i'};
  client->send(frame, nullptr);
  std::promise<SessionTransport::ReadResult> read;
  atHost->read([&](SessionTransport::ReadResult r) { read.set_value(std::move(r)); });
  auto readFuture = read.get_future();
  ASSERT_EQ(readFuture.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(readFuture.get().data, frame);
  EXPECT_GE(test::logCount("P2P: ĐỤC LỖ ĐƯỢC tới "), 1);

  client->cancel();
  pipe->close();
  listener->cancel();
  link->stop();
  streamServer->cancel();
}

}  // namespace
}  // namespace lumora
