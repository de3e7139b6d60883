// The stream server with a session that came over a direct pipe: the same
// handshake as on TCP, the controller's own UDP address as the peer, and the
// hello's network fields from the host's network service.
#include <gtest/gtest.h>

#include <future>

#include "host/HostFakes.h"
#include "host/StreamServer.h"
#include "identity/DeviceIdentity.h"
#include "identity/SecretFile.h"
#include "net/PipeTransport.h"
#include "protocol/Payload.h"
#include "support/DeviceIDs.h"
#include "support/FakeTimers.h"
#include "support/LogProbe.h"
#include "support/TempFolder.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;

UdpEndpoint loopback(uint16_t port) { return UdpEndpoint(boost::asio::ip::address_v4::loopback(), port); }

class FixedNetwork final : public HostNetwork {
 public:
  std::optional<LocalInterface> primary() override { return LocalInterface{"aa:bb:cc:00:11:22", "192.168.7.9"}; }
};

// The controller's end of a pipe, driven by hand: one session frame per message.
class PipePeer {
 public:
  explicit PipePeer(std::shared_ptr<PipeTransport> t) : transport(std::move(t)) {}
  std::optional<FrameView> next(Bytes& storage) {
    std::promise<SessionTransport::ReadResult> p;
    transport->read([&](SessionTransport::ReadResult r) { p.set_value(std::move(r)); });
    auto f = p.get_future();
    if (f.wait_for(5s) != std::future_status::ready) return std::nullopt;
    auto r = f.get();
    if (r.closed) return std::nullopt;
    storage = std::move(r.data);
    auto parsed = parseFrame(storage);
    if (parsed.status != ParseStatus::message) return std::nullopt;
    return parsed.frame;
  }
  std::shared_ptr<PipeTransport> transport;
};

TEST(ServerOverPipe, APipeSessionIsTheControllersOwnAddressAndHelloComesFromTheNetworkService) {
  test::testLogFile();
  test::TempFolder secrets;
  test::SharedFakeClock clock;
  Runtime runtime{2};
  StrandMainQueue main{runtime};
  test::FakeTimers timers{clock};
  auto identity = std::make_shared<DeviceIdentity>(SecretFile(secrets.path()));
  identity->signingKey();
  identity->setID(test::validDeviceID());
  const std::string passcode = identity->regeneratePasscode();
  HostDesktop desktop;
  desktop.encoder = std::make_shared<test::RecordingEncoder>();
  desktop.network = std::make_shared<FixedNetwork>();
  auto server = StreamServer::create(runtime, main, identity, desktop, clock, timers);
  // Direct LAN peers refused: a pipe came through a call, not the LAN listener.
  server->setAllowsDirectLAN(false);

  auto hostSocket = UDPSocket::create(), controllerSocket = UDPSocket::create();
  ASSERT_TRUE(hostSocket && controllerSocket);
  auto atHost = PipeTransport::create(
      DirectPipe::create(hostSocket, loopback(controllerSocket->port()), runtime.makeStrand(), clock, timers));
  PipePeer controller(PipeTransport::create(
      DirectPipe::create(controllerSocket, loopback(hostSocket->port()), runtime.makeStrand(), clock, timers)));
  server->adoptDirectPipe(atHost);

  Bytes storage;
  auto challenge = controller.next(storage);
  ASSERT_TRUE(challenge && challenge->type == StreamMessage::challenge);
  auto hello = StreamSecurity::parseHostHello(challenge->payload);
  ASSERT_TRUE(hello);
  auto answer = StreamSecurity::answerHello(*hello, passcode, test::validDeviceID());
  ASSERT_TRUE(answer);
  controller.transport->send(encodeFrame(StreamMessage::authProof, answer->authProofPayload), nullptr);
  StreamSecurity::OpeningContext opener(answer->keys.hostToController);

  std::optional<nlohmann::json> helloJson;
  for (int i = 0; i < 10 && !helloJson; ++i) {
    auto frame = controller.next(storage);
    ASSERT_TRUE(frame && frame->type == StreamMessage::encrypted);
    Bytes plain;
    ASSERT_FALSE(opener.failsToOpen(frame->payload, plain));
    auto inner = StreamSecurity::innerFrame(plain);
    if (inner && inner->type == StreamMessage::hello) helloJson = parseJsonObject(inner->payload);
  }
  ASSERT_TRUE(helloJson);
  EXPECT_EQ((*helloJson)["mac"], "aa:bb:cc:00:11:22");
  EXPECT_EQ((*helloJson)["lan"], "192.168.7.9");

  ASSERT_TRUE(test::eventually([&] { return server->clientDescription.get().has_value(); }));
  EXPECT_EQ(*server->clientDescription.get(), "127.0.0.1:" + std::to_string(controllerSocket->port()));
  EXPECT_FALSE(server->clientViaRelay.get());
  EXPECT_EQ(server->rejectedCount.get(), 0);
  server->stop();
  for (int i = 0; i < 3; ++i) test::runOn(main.strand());
  runtime.stop();
}

}  // namespace
}  // namespace lumora
