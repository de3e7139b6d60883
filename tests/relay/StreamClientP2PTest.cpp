#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "PairingServerProcess.h"
#include "controller/StreamClient.h"
#include "core/UserDefaults.h"
#include "host/StreamServer.h"
#include "identity/DeviceIdentity.h"
#include "net/RelayLink.h"
#include "support/FakeTimers.h"
#include "support/LogProbe.h"
#include "net/UDPSocket.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;
using test::eventually;


// A host without a LAN address, called by ID: the session starts relayed,
// both sides punch through loopback, and the session moves onto the pipe.
TEST(StreamClientP2P, ARelayedSessionMovesOntoTheDirectPipe) {
  test::testLogFile();
  test::PairingServerProcess pairing;
  ASSERT_TRUE(pairing.ok());
  Runtime runtime(2);
  StrandMainQueue main(runtime);
  test::TempFolder dir;

  auto identity = std::make_shared<DeviceIdentity>(SecretFile(dir / "host"));
  identity->load();
  auto server = StreamServer::create(runtime, main, identity);
  server->setPort(0);
  server->start();
  ASSERT_TRUE(eventually([&] { return server->isRunning.get(); }));
  auto link = RelayLink::create(
      RelayLink::Deps{runtime.io(), main, realTimers(), systemClock(), *identity, [] { return std::nullopt; },
                      server->boundPort(), {}},
      pairing.host(), [server](std::shared_ptr<SessionTransport> c, std::string peer) {
        server->adoptRelayConnection(std::move(c), std::move(peer));
      });
  link->setOnDirectSession([server](std::shared_ptr<SessionTransport> c) { server->adoptDirectPipe(std::move(c)); });
  link->start();
  ASSERT_TRUE(eventually([&] { return !identity->id().empty(); }, 10s));
  ASSERT_TRUE(eventually([&] { return link->announcedCandidates().get() > 0; }, 10s));

  UserDefaults defaults(dir / "defaults.json");
  auto client = StreamClient::create(runtime, main, defaults);
  client->setPairingServer(pairing.host());
  client->setReflectorEndpoint("127.0.0.1:" + std::to_string(pairing.reflectorPort()));
  std::mutex mutex;
  std::vector<std::string> messages;
  client->message.observe([&](const std::string& m) {
    std::lock_guard lock(mutex);
    messages.push_back(m);
  });
  client->connect(identity->id(), identity->passcode());

  // After the move: a fresh handshake over the pipe; the host sees the
  // controller's own UDP address, not a bridge of its own.
  ASSERT_TRUE(eventually([&] { return server->clientDescription.get() && !server->clientViaRelay.get(); }, 20s));
  ASSERT_TRUE(eventually([&] { return client->message.get() == "Đã kết nối" && client->authenticated.get(); }, 10s));
  EXPECT_TRUE(eventually([&] { return !server->clientViaRelay.get(); }));
  const auto peer = parseEndpointText(server->clientDescription.get().value_or(""));
  ASSERT_TRUE(peer);
  EXPECT_NE(peer->port(), server->boundPort());
  {
    // A healthy call: relayed first, then the pipe, and no loss on the way.
    std::lock_guard lock(mutex);
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Đã kết nối (qua máy chủ)"), messages.end());
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Mất kết nối, đang nối lại…"), 0);
  }
  // Sealed pings and pongs cross the pipe.
  const double before = client->rttMs.get();
  EXPECT_TRUE(eventually([&] { return client->rttMs.get() != before && client->rttMs.get() > 0; }, 10s));
  EXPECT_EQ(client->message.get(), "Đã kết nối");
  client->disconnect();
  link->stop();
  server->stop();
}

}  // namespace
}  // namespace lumora
