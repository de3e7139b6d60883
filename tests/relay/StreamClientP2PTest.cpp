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
  const int gathered = test::logCount("P2P: khai ");
  auto link = RelayLink::create(
      RelayLink::Deps{runtime.io(), main, realTimers(), systemClock(), *identity, [] { return std::nullopt; },
                      server->boundPort(), {}},
      pairing.host(), [server](std::shared_ptr<SessionTransport> c, std::string peer) {
        server->adoptRelayConnection(std::move(c), std::move(peer));
      });
  link->start();
  ASSERT_TRUE(eventually([&] { return !identity->id().empty(); }, 10s));
  ASSERT_TRUE(eventually([&] { return test::logCount("P2P: khai ") > gathered; }, 10s));

  UserDefaults defaults(dir / "defaults.json");
  auto client = StreamClient::create(runtime, main, defaults);
  client->setPairingServer(pairing.host());
  const std::string reflector = "127.0.0.1:" + std::to_string(pairing.reflectorPort());
  client->setReflectorProbe([reflector](const std::string&) { return P2P::probe(reflector, 1500ms); });
  std::mutex mutex;
  std::vector<std::string> messages;
  client->message.observe([&](const std::string& m) {
    std::lock_guard lock(mutex);
    messages.push_back(m);
  });
  const int switched = test::logCount("— chuyển luồng");
  const int opened = test::logCount("— không đi qua máy chủ nữa");
  client->connect(identity->id(), identity->passcode());

  ASSERT_TRUE(eventually([&] { return test::logCount("— chuyển luồng") > switched; }, 15s));
  EXPECT_GT(test::logCount("— không đi qua máy chủ nữa"), opened);
  // After the move: a fresh handshake over the pipe, the host sees a loopback peer.
  ASSERT_TRUE(eventually([&] { return client->message.get() == "Đã kết nối" && client->authenticated.get(); }, 10s));
  EXPECT_TRUE(eventually([&] { return !server->clientViaRelay.get(); }));
  EXPECT_TRUE(server->clientDescription.get().value_or("").starts_with("127.0.0.1:"));
  {
    std::lock_guard lock(mutex);
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Đã kết nối (qua máy chủ)"), messages.end());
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
