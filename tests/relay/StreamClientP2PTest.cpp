#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <fstream>

#include "PairingServerProcess.h"
#include "controller/StreamClient.h"
#include "core/UserDefaults.h"
#include "host/HostFakes.h"
#include "host/StreamServer.h"
#include "identity/DeviceIdentity.h"
#include "net/RelayLink.h"
#include "net/UDPSocket.h"
#include "protocol/Payload.h"
#include "support/FakeTimers.h"
#include "support/LogProbe.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// A host without a LAN address on a real pairing server, with its input
// recorded, and a controller that calls it by ID: the session starts
// relayed, both sides punch through loopback, and the session moves onto
// the pipe.
class SessionMovesOntoThePipe : public ::testing::Test {
 protected:
  void SetUp() override {
    test::testLogFile();
    ASSERT_TRUE(pairing.ok());
    identity->load();
    HostDesktop desktop;
    desktop.input = input;
    server = StreamServer::create(runtime, main, identity, desktop);
    server->setPort(0);
    server->start();
    ASSERT_TRUE(eventually([&] { return server->isRunning.get(); }));
    link = RelayLink::create(
        RelayLink::Deps{runtime.io(), main, realTimers(), systemClock(), *identity, [] { return std::nullopt; },
                        server->boundPort(), {}},
        pairing.host(), [this](std::shared_ptr<SessionTransport> c, std::string peer) {
          server->adoptRelayConnection(std::move(c), std::move(peer));
        });
    link->setOnDirectSession([this](std::shared_ptr<SessionTransport> c) { server->adoptDirectPipe(std::move(c)); });
    link->start();
    ASSERT_TRUE(eventually([&] { return !identity->id().empty(); }, 10s));
    ASSERT_TRUE(eventually([&] { return link->announcedCandidates().get() > 0; }, 10s));

    client = StreamClient::create(runtime, main, defaults);
    client->setPairingServer(pairing.host());
    client->setReflectorEndpoint("127.0.0.1:" + std::to_string(pairing.reflectorPort()));
    client->message.observe([&](const std::string& m) {
      std::lock_guard lock(mutex);
      messages.push_back(m);
    });
  }
  void TearDown() override {
    if (client) client->disconnect();
    if (link) link->stop();
    if (server) server->stop();
  }

  // The host serves the session through the pipe, at the controller's own address.
  bool servedThroughThePipe() { return server->clientDescription.get() && !server->clientViaRelay.get(); }
  // What both sides logged of the direct path, for a failure's message.
  static std::string p2pLog() {
    std::ifstream in(test::testLogFile());
    std::string line, lines;
    while (std::getline(in, line))
      if (line.find("P2P") != std::string::npos) lines += line + "\n";
    return lines;
  }
  int countOf(const std::string& message) {
    std::lock_guard lock(mutex);
    return static_cast<int>(std::count(messages.begin(), messages.end(), message));
  }

  // Its punch moment, 1.5 s after the call, lets the relayed session start first.
  test::PairingServerProcess pairing;
  Runtime runtime{2};
  StrandMainQueue main{runtime};
  test::TempFolder dir;
  std::shared_ptr<DeviceIdentity> identity = std::make_shared<DeviceIdentity>(SecretFile(dir / "host"));
  std::shared_ptr<test::RecordingInput> input = std::make_shared<test::RecordingInput>();
  std::shared_ptr<StreamServer> server;
  std::shared_ptr<RelayLink> link;
  UserDefaults defaults{dir / "defaults.json"};
  std::shared_ptr<StreamClient> client;
  std::mutex mutex;
  std::vector<std::string> messages;
};

TEST_F(SessionMovesOntoThePipe, AfterAFreshHandshakeTheHostSeesTheControllersOwnAddress) {
  client->connect(identity->id(), identity->passcode());

  // After the move: a fresh handshake over the pipe; the host sees the
  // controller's own UDP address, not a bridge of its own.
  ASSERT_TRUE(eventually([&] { return servedThroughThePipe(); }, 20s)) << p2pLog();
  ASSERT_TRUE(eventually([&] { return client->message.get() == "Đã kết nối" && client->authenticated.get(); }, 10s));
  const auto peer = parseEndpointText(server->clientDescription.get().value_or(""));
  ASSERT_TRUE(peer);
  EXPECT_NE(peer->port(), server->boundPort());
  // A healthy call: relayed first, then the pipe, and no loss on the way.
  EXPECT_EQ(countOf("Đã kết nối (qua máy chủ)"), 1);
  EXPECT_EQ(countOf("Mất kết nối, đang nối lại…"), 0);
  // Sealed pings and pongs cross the pipe.
  const double before = client->rttMs.get();
  EXPECT_TRUE(eventually([&] { return client->rttMs.get() != before && client->rttMs.get() > 0; }, 10s));
  EXPECT_EQ(client->message.get(), "Đã kết nối");
}

// Input keeps coming while the session moves: numbered texts, at most a
// window of them not yet applied on the host at any time. Every one arrives,
// once, in order, whichever path carried it; and Shift, held throughout, is
// held again once the host's fresh session has let go of it.
TEST_F(SessionMovesOntoThePipe, InputSentDuringTheMoveArrivesWholeAndInOrder) {
  constexpr size_t kWindow = 48;
  constexpr size_t kAfterTheMove = 300;
  constexpr size_t kLimit = 200'000;
  client->connect(identity->id(), identity->passcode());
  ASSERT_TRUE(eventually([&] { return client->authenticated.get() && server->clientViaRelay.get(); }, 20s))
      << "the session did not start relayed";

  client->setLocalModifiers(ModifierBits::shift);
  std::atomic<int> answered{0}, refused{0};
  size_t sent = 0, stopAt = kLimit;
  while (sent < stopAt) {
    if (sent >= kWindow) ASSERT_TRUE(input->waitForTexts(sent - kWindow + 1, 10s)) << "stuck after " << sent;
    client->send(StreamMessage::text, textPayload(std::to_string(sent)), [&](bool ok) {
      if (!ok) ++refused;
      ++answered;
    });
    ++sent;
    if (stopAt == kLimit && servedThroughThePipe()) stopAt = sent + kAfterTheMove;
  }
  ASSERT_LT(stopAt, kLimit) << "the session never moved:\n" << p2pLog();
  ASSERT_TRUE(input->waitForTexts(sent, 10s));
  ASSERT_TRUE(eventually([&] { return answered.load() == static_cast<int>(sent); }));
  EXPECT_EQ(refused.load(), 0);
  std::lock_guard lock(input->mutex);
  ASSERT_EQ(input->texts.size(), sent);
  for (size_t i = 0; i < sent; ++i) ASSERT_EQ(input->texts[i], std::to_string(i)) << "at " << i;
  EXPECT_EQ(countOf("Mất kết nối, đang nối lại…"), 0);
  EXPECT_GE(input->releases.load(), 1);  // the relayed session ended on the host
  EXPECT_EQ(input->modifierCalls.load(), 2);
  EXPECT_EQ(input->lastModifiers.load(), ModifierBits::shift);
}

}  // namespace
}  // namespace lumora
