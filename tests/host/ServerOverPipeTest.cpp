// The stream server with a session that came over a direct pipe: the same
// handshake as on TCP, the controller's own UDP address as the peer, and the
// hello's network fields from the host's network service.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <fstream>
#include <future>
#include <random>

#include "controller/FileSender.h"
#include "core/Crypto.h"
#include "host/FileReceiver.h"
#include "host/HostFakes.h"
#include "host/StreamServer.h"
#include "identity/DeviceIdentity.h"
#include "identity/SecretFile.h"
#include "net/PipeTransport.h"
#include "protocol/Payload.h"
#include "support/DeviceIDs.h"
#include "support/FakeTimers.h"
#include "support/LogProbe.h"
#include "support/LossyForwarder.h"
#include "support/TempFolder.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;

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

// A stream server serving one controller over a direct pipe (through a lossy
// line when given one); the controller's end is driven by hand.
class PipeSession {
 public:
  PipeSession(const Clock& clock, Timers& timers, HostDesktop desktop, test::LossyForwarder* line = nullptr)
      : identity(std::make_shared<DeviceIdentity>(SecretFile(secrets.path()))) {
    identity->signingKey();
    identity->setID(test::validDeviceID());
    passcode = identity->regeneratePasscode();
    server = StreamServer::create(runtime, main, identity, std::move(desktop), clock, timers);
    // Direct LAN peers refused: a pipe came through a call, not the LAN listener.
    server->setAllowsDirectLAN(false);
    hostSocket = UDPSocket::create();
    controllerSocket = UDPSocket::create();
    if (line) line->connect(controllerSocket->port(), hostSocket->port());
    const auto towardHost = line ? line->forA() : test::loopback(hostSocket->port());
    const auto towardController = line ? line->forB() : test::loopback(controllerSocket->port());
    auto atHost = PipeTransport::create(
        DirectPipe::create(hostSocket, towardController, runtime.makeStrand(), clock, timers));
    controller = PipePeer(PipeTransport::create(
        DirectPipe::create(controllerSocket, towardHost, runtime.makeStrand(), clock, timers)));
    server->adoptDirectPipe(atHost);
  }
  ~PipeSession() {
    server->stop();
    for (int i = 0; i < 3; ++i) test::runOn(main.strand());
    runtime.stop();
  }

  // Answers the challenge with the passcode; the host's sealed hello, or
  // nothing when the handshake failed.
  std::optional<nlohmann::json> handshake() {
    Bytes storage;
    auto challenge = controller.next(storage);
    if (!challenge || challenge->type != StreamMessage::challenge) return std::nullopt;
    auto hello = StreamSecurity::parseHostHello(challenge->payload);
    if (!hello) return std::nullopt;
    auto answer = StreamSecurity::answerHello(*hello, passcode, test::validDeviceID());
    if (!answer) return std::nullopt;
    controller.transport->send(encodeFrame(StreamMessage::authProof, answer->authProofPayload), nullptr);
    opener.emplace(answer->keys.hostToController);
    sealer.emplace(answer->keys.controllerToHost);
    for (int i = 0; i < 10; ++i) {
      auto frame = controller.next(storage);
      if (!frame || frame->type != StreamMessage::encrypted) return std::nullopt;
      if (auto inner = open(frame->payload); inner && inner->type == StreamMessage::hello)
        return parseJsonObject(inner->payload);
    }
    return std::nullopt;
  }

  // The inner frame of a sealed payload from the host; `plain` holds its bytes.
  std::optional<FrameView> open(std::span<const uint8_t> sealed) {
    if (opener->failsToOpen(sealed, plain)) return std::nullopt;
    return StreamSecurity::innerFrame(plain);
  }

  test::TempFolder secrets;
  Runtime runtime{2};
  StrandMainQueue main{runtime};
  std::shared_ptr<DeviceIdentity> identity;
  std::string passcode;
  std::shared_ptr<StreamServer> server;
  std::shared_ptr<UDPSocket> hostSocket, controllerSocket;
  PipePeer controller{nullptr};
  std::optional<StreamSecurity::OpeningContext> opener;
  std::optional<StreamSecurity::SealingContext> sealer;
  Bytes plain;
};

TEST(ServerOverPipe, APipeSessionIsTheControllersOwnAddressAndHelloComesFromTheNetworkService) {
  test::testLogFile();
  test::SharedFakeClock clock;
  test::FakeTimers timers{clock};
  HostDesktop desktop;
  desktop.encoder = std::make_shared<test::RecordingEncoder>();
  desktop.network = std::make_shared<FixedNetwork>();
  PipeSession session(clock, timers, desktop);

  auto helloJson = session.handshake();
  ASSERT_TRUE(helloJson);
  EXPECT_EQ((*helloJson)["mac"], "aa:bb:cc:00:11:22");
  EXPECT_EQ((*helloJson)["lan"], "192.168.7.9");

  auto& server = session.server;
  ASSERT_TRUE(test::eventually([&] { return server->clientDescription.get().has_value(); }));
  EXPECT_EQ(*server->clientDescription.get(), "127.0.0.1:" + std::to_string(session.controllerSocket->port()));
  EXPECT_FALSE(server->clientViaRelay.get());
  EXPECT_EQ(server->rejectedCount.get(), 0);
}

// A multi-MiB file sent by the controller's file sender crosses a pipe whose
// line drops, duplicates and reorders datagrams, and arrives byte for byte,
// while the host's pictures keep reaching the controller.
TEST(ServerOverPipe, AFileCrossesALossyPipeWholeWhileThePicturesKeepFlowing) {
  test::testLogFile();
  test::TempFolder downloads, sendFrom;
  auto receiver = std::make_shared<FileReceiver>([&] { return downloads.path(); });
  std::promise<std::string> received;
  receiver->setOnReceived([&](std::string name) { received.set_value(std::move(name)); });
  auto encoder = std::make_shared<test::RecordingEncoder>();
  HostDesktop desktop;
  desktop.encoder = encoder;
  desktop.files = receiver;
  test::LossyForwarder line({.drop = 0.02, .duplicate = 0.01, .reorder = 0.02}, 20261213);
  PipeSession session(systemClock(), realTimers(), desktop, &line);
  ASSERT_TRUE(session.handshake());

  // The host's pictures: 20 KB every 10 ms for as long as the test runs.
  auto hooks = encoder->takeHooks();
  ASSERT_TRUE(hooks.onFrame);
  const Strand pictures = session.runtime.makeStrand();
  std::shared_ptr<DelayedTask> nextPicture;
  std::atomic<bool> showing{true};
  std::function<void()> picture = [&] {
    if (!showing) return;
    hooks.onFrame(Bytes(20'000, 0x65), 0.0);
    nextPicture = realTimers().after(pictures, 10ms, picture);
  };
  test::runOn(pictures, picture);
  // The controller reads everything the host sends, counting pictures.
  std::atomic<int> picturesSeen{0};
  const Strand reading = session.runtime.makeStrand();
  std::function<void()> readNext = [&] {
    session.controller.transport->read([&](SessionTransport::ReadResult r) {
      if (r.closed) return;
      boost::asio::post(reading, [&, data = std::move(r.data)] {
        auto outer = parseFrame(data);
        if (outer.status == ParseStatus::message && outer.frame.type == StreamMessage::encrypted)
          if (auto inner = session.open(outer.frame.payload); inner && inner->type == StreamMessage::frame)
            ++picturesSeen;
        readNext();
      });
    });
  };
  test::runOn(reading, readNext);
  // Before the loops above go: no picture and no read is left to run.
  struct Stop {
    std::function<void()> run;
    ~Stop() { run(); }
  } stop{[&] {
    showing = false;
    test::runOn(pictures, [&] {
      if (nextPicture) nextPicture->cancel();
    });
    test::runOn(pictures);  // a picture already due finds `showing` off
    session.controller.transport->cancel();
    test::runOn(reading);
    test::runOn(reading);
  }};

  Bytes content(4 * 1024 * 1024 + 1234);
  std::mt19937 random(7);
  for (auto& byte : content) byte = uint8_t(random());
  const auto path = sendFrom.path() / "film.bin";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), content.size());
  // Sealed on the sender's strand, in the order sent.
  auto sender = FileSender::create(
      session.runtime,
      [&](StreamMessage type, Bytes payload, std::function<void(bool)> done) {
        auto sealed = session.sealer->sealMessage(type, payload);
        ASSERT_TRUE(sealed);
        session.controller.transport->send(std::move(*sealed), std::move(done));
      },
      path);
  std::promise<FileSender::Outcome> finished;
  const int picturesBefore = picturesSeen;
  sender->start([](FileSender::Progress) {}, [&](FileSender::Outcome o, std::string) { finished.set_value(o); });

  auto name = received.get_future();
  ASSERT_EQ(name.wait_for(60s), std::future_status::ready) << "the file never arrived whole";
  const int picturesDuring = picturesSeen - picturesBefore;
  EXPECT_EQ(name.get(), "film.bin");
  auto outcome = finished.get_future();
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(outcome.get(), FileSender::Outcome::sent);
  std::ifstream in(downloads.path() / "film.bin", std::ios::binary);
  const Bytes got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got.size(), content.size());
  EXPECT_TRUE(crypto::sha256(got) == crypto::sha256(content));
  EXPECT_GT(picturesDuring, 0);
}

}  // namespace
}  // namespace lumora
