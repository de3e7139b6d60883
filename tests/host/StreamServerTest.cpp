/*
 * Exercises the stream server over loopback TCP with RawPeer controllers. The fixture makes a
 * fresh identity with ID and passcode and gives the server a RecordingEncoder, a RecordingInput
 * and a LinkAdaptation. It starts the server on a port the system picks and waits until it is
 * bound and running. Tests get peers from connected (challenge unread), serving (handshake done,
 * sealed hello read) and wrongCode. Close delays, silence and lockouts run on FakeTimers over a
 * shared fake clock, while sockets run on a two-thread Runtime; settle drains the main strand
 * before published values or session counters are read.
 */
#include "host/StreamServer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include <filesystem>
#include <functional>
#include <sys/socket.h>
#include <netinet/in.h>

#include "host/HostFakes.h"
#include "host/LinkAdaptation.h"
#include "identity/DeviceIdentity.h"
#include "identity/SecretFile.h"
#include "net/TcpTransport.h"
#include "protocol/Payload.h"
#include "support/DeviceIDs.h"
#include "support/FakeTimers.h"
#include "support/LogProbe.h"
#include "support/RawPeer.h"
#include "support/TempFolder.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;
using test::RawPeer;

class StreamServerTest : public ::testing::Test {
 protected:
  // Each test gets a new secrets folder, so keys, ID and passcode never carry over from another
  // test.
  void SetUp() override {
    test::testLogFile();
    identity = std::make_shared<DeviceIdentity>(SecretFile(secrets.path()));
    identity->signingKey();  // made first: a new key drops the ID
    identity->setID(test::validDeviceID());
    passcode = identity->regeneratePasscode();
    // Differs from the passcode in every case, since a passcode of 000000 gives 111111.
    wrong = passcode == "000000" ? "111111" : "000000";
    HostDesktop desktop;
    desktop.encoder = encoder;
    desktop.input = input;
    desktop.link = std::make_shared<LinkAdaptation>(encoder);
    server = StreamServer::create(runtime, main, identity, desktop, clock, timers);
    server->setPort(0);
    // Counts each session transition. The counters are atomics because the callback and the test
    // may run on different threads.
    server->setOnSessionChange([this](bool active) { ++(active ? sessionsOn : sessionsOff); });
    server->start();
    // start works asynchronously, so tests must not connect before a port is bound and isRunning
    // is published.
    ASSERT_TRUE(test::eventually([&] { return server->boundPort() != 0 && server->isRunning.get(); }));
    port = server->boundPort();
  }
  void TearDown() override {
    server->stop();
    settle();
    // Work still queued must not outlive the main queue it reports to.
    runtime.stop();
  }
  // Lets work queued on the server's and the main strand finish.
  void settle() {
    // Runs three rounds, so work that queues further work on the main strand also finishes, up to
    // that depth.
    for (int i = 0; i < 3; ++i) test::runOn(main.strand());
  }

  // Makes only the TCP connection; the challenge stays unread for the test.
  std::unique_ptr<RawPeer> connected() {
    auto peer = std::make_unique<RawPeer>();
    EXPECT_TRUE(peer->connect(port));
    return peer;
  }
  // A controller that completed the handshake; the host's `hello` is read.
  std::unique_ptr<RawPeer> serving() {
    auto peer = connected();
    EXPECT_TRUE(peer->answerChallenge(passcode, test::validDeviceID()));
    EXPECT_TRUE(peer->nextOf(StreamMessage::hello));
    return peer;
  }
  // True only when a pong carrying the same payload arrives within `limit`. Tests send it after
  // other messages and check their effects once it is answered.
  bool pingAnswered(RawPeer& peer, uint64_t stamp, std::chrono::milliseconds limit = 3s) {
    peer.sendSealed(StreamMessage::ping, pingPayload(stamp));
    auto pong = peer.nextOf(StreamMessage::pong, limit);
    return pong && pong->payload == pingPayload(stamp);
  }
  // Offers a wrong proof; true when `authFailed` came back.
  bool wrongCode(RawPeer& peer) {
    if (!peer.answerChallenge(wrong, test::validDeviceID())) return false;
    auto answer = peer.next();
    // Only an authFailed with an empty payload counts.
    return answer && answer->type == StreamMessage::authFailed && answer->payload.empty();
  }

  test::TempFolder secrets;
  test::SharedFakeClock clock;
  // Before the timers: strands they keep must go before the io_context does.
  Runtime runtime{2};
  StrandMainQueue main{runtime};
  test::FakeTimers timers{clock};
  // The fakes are shared with the server's desktop, so tests read what the server asked of them.
  std::shared_ptr<test::RecordingEncoder> encoder = std::make_shared<test::RecordingEncoder>();
  std::shared_ptr<test::RecordingInput> input = std::make_shared<test::RecordingInput>();
  std::shared_ptr<DeviceIdentity> identity;
  std::shared_ptr<StreamServer> server;
  std::string passcode, wrong;
  // Set in SetUp from boundPort, and set again after a restart on a new port.
  uint16_t port = 0;
  std::atomic<int> sessionsOn{0}, sessionsOff{0};
};

TEST_F(StreamServerTest, HandshakeThenSealedHelloAndPingPong) {
  auto peer = connected();
  // The challenge as it must look on the wire: type 5, version 2, the
  // 163-byte hello, then the CPace trailer a plain reader ignores (length 261).
  auto challenge = peer->next();
  ASSERT_TRUE(challenge);
  Bytes wire = encodeFrame(challenge->type, challenge->payload);
  // The length field counts the type byte and the payload but not itself: 4 + 261 = 265.
  ASSERT_EQ(wire.size(), 265u);
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 6), (Bytes{0x00, 0x00, 0x01, 0x05, 0x05, 0x02}));
  // Offset 5 + kHelloSize skips the length, the type and the hello, and lands on the marker that
  // opens the trailer.
  EXPECT_EQ(wire[5 + StreamSecurity::kHelloSize], StreamSecurity::kPakeMarker);
  auto hello = StreamSecurity::parseHostHello(challenge->payload);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->tag, DeviceIdentity::tagFromID(test::validDeviceID()));
  EXPECT_EQ(hello->idPub, *identity->publicKey());

  auto answer = StreamSecurity::answerHello(*hello, passcode, test::validDeviceID());
  ASSERT_TRUE(answer);
  // The proof is the last plain message from the peer; everything after it is sealed.
  peer->sendPlain(StreamMessage::authProof, answer->authProofPayload);
  // Each direction has its own key: the peer seals with controllerToHost and opens with
  // hostToController.
  peer->sealer.emplace(answer->keys.controllerToHost);
  peer->opener.emplace(answer->keys.hostToController);

  // Everything after the proof is sealed; the first envelope carries counter 1.
  auto first = peer->next();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->type, StreamMessage::encrypted);
  EXPECT_EQ(Bytes(first->payload.begin(), first->payload.begin() + 8), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
  Bytes plain;
  // failsToOpen returns false on success, and `plain` then holds the inner frame.
  ASSERT_FALSE(peer->opener->failsToOpen(first->payload, plain));
  auto inner = StreamSecurity::innerFrame(plain);
  ASSERT_TRUE(inner);
  ASSERT_EQ(inner->type, StreamMessage::hello);
  auto json = parseJsonObject(inner->payload);
  ASSERT_TRUE(json);
  // w, h, displays and current come from RecordingEncoder::info.
  EXPECT_EQ((*json)["w"], 1280);
  EXPECT_EQ((*json)["h"], 720);
  EXPECT_EQ((*json)["fps"], 30);
  EXPECT_EQ((*json)["displays"], 2);
  EXPECT_EQ((*json)["current"], 0);
  EXPECT_TRUE((*json)["app"].is_string() && (*json)["mac"].is_string() && (*json)["lan"].is_string());
  EXPECT_EQ((*json)["wakeEvery"], 0);

  // A stamp of eight distinct bytes shows that the pong echoes them in order.
  EXPECT_TRUE(pingAnswered(*peer, 0x0102030405060708));
  EXPECT_TRUE(pingAnswered(*peer, 42));
  settle();
  // Read after settle, because the session callback and the published values are updated on the
  // main strand.
  EXPECT_EQ(sessionsOn, 1);
  auto description = server->clientDescription.get();
  ASSERT_TRUE(description);
  EXPECT_TRUE(description->starts_with("127.0.0.1:")) << *description;
  EXPECT_TRUE(server->clientSince.get().has_value());
  EXPECT_FALSE(server->clientViaRelay.get());
  // The session started capture and set the link to its start bitrate.
  EXPECT_GE(encoder->captures, 1);
  EXPECT_EQ(encoder->bitrate, LinkAdaptation::kStartBitrate);
}

TEST_F(StreamServerTest, WrongPasscodeAnswersAuthFailedThenCloses) {
  // Baselines, so only the lines this test adds are compared.
  const int firsts = test::logCount("sai mã từ 127.0.0.1 (lần 1)");
  const int seconds = test::logCount("sai mã từ 127.0.0.1 (lần 2)");
  auto peer = connected();
  EXPECT_TRUE(wrongCode(*peer));
  EXPECT_EQ(test::logCount("sai mã từ 127.0.0.1 (lần 1)"), firsts + 1);
  // A second proof for the same hello is not evaluated.
  peer->sendPlain(StreamMessage::authProof, Bytes(64, 7));
  // No reply within 200 ms, and the count for a second attempt is still unchanged at the end.
  EXPECT_FALSE(peer->next(200ms));
  // The socket closes only once kCloseAfterAuthFailed of fake time has passed.
  timers.advance(StreamServer::kCloseAfterAuthFailed);
  EXPECT_TRUE(peer->closedWithin());
  EXPECT_EQ(test::logCount("sai mã từ 127.0.0.1 (lần 2)"), seconds);
}

// Our controllers answer with CPace, others with the plain proof: both are
// served, and a wrong code counts the same either way.
TEST_F(StreamServerTest, EitherProofIsServedAndAWrongCodeCountsOnce) {
  struct Case {
    const char* what;
    bool pake;
  } cases[] = {{"plain proof", false}, {"CPace proof", true}};
  for (const auto& c : cases) {
    auto answer = [&](RawPeer& peer, const std::string& code) {
      auto challenge = peer.next();
      if (!challenge) return false;
      return (c.pake ? peer.answerPake(*challenge, code, test::validDeviceID())
                     : peer.answer(*challenge, code, test::validDeviceID()))
          .has_value();
    };
    const int firsts = test::logCount("sai mã từ 127.0.0.1 (lần 1)");
    auto bad = connected();
    ASSERT_TRUE(answer(*bad, wrong)) << c.what;
    auto reply = bad->next();
    ASSERT_TRUE(reply && reply->type == StreamMessage::authFailed) << c.what;
    // The first-attempt line is expected in both cases. The right code in the first case cleared
    // the record, so the second case's wrong code is attempt 1 again.
    EXPECT_EQ(test::logCount("sai mã từ 127.0.0.1 (lần 1)"), firsts + 1) << c.what;
    timers.advance(StreamServer::kCloseAfterAuthFailed);
    EXPECT_TRUE(bad->closedWithin()) << c.what;

    auto good = connected();
    ASSERT_TRUE(answer(*good, passcode)) << c.what;
    EXPECT_TRUE(good->nextOf(StreamMessage::hello)) << c.what;
    // The right code is served in full, up to an answered sealed ping.
    EXPECT_TRUE(pingAnswered(*good, 7)) << c.what;
  }
}

TEST_F(StreamServerTest, ProofsSentTogetherStillGetTheirAuthFailedBeforeTheClose) {
  auto peer = connected();
  auto challenge = peer->next();
  ASSERT_TRUE(challenge && challenge->type == StreamMessage::challenge);
  auto hello = StreamSecurity::parseHostHello(challenge->payload);
  ASSERT_TRUE(hello);
  auto answer = StreamSecurity::answerHello(*hello, wrong, test::validDeviceID());
  ASSERT_TRUE(answer);
  // An impatient or retrying controller: a second proof in the same write.
  Bytes both = encodeFrame(StreamMessage::authProof, answer->authProofPayload);
  const Bytes again = encodeFrame(StreamMessage::authProof, answer->authProofPayload);
  both.insert(both.end(), again.begin(), again.end());
  // Both proofs arrive in one write, so both may be buffered together. The first must still get
  // its authFailed before the delayed close.
  ASSERT_TRUE(peer->write(both));
  auto reply = peer->next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, StreamMessage::authFailed);
  timers.advance(StreamServer::kCloseAfterAuthFailed);
  EXPECT_TRUE(peer->closedWithin());
}

TEST_F(StreamServerTest, WrongCodesLockThePeerLongerEachTime) {
  for (int i = 0; i < 4; ++i) {
    auto peer = connected();
    ASSERT_TRUE(wrongCode(*peer)) << i;
  }
  // Four wrong codes lock nothing; the fifth locks for a minute.
  auto fifth = connected();
  ASSERT_TRUE(wrongCode(*fifth));
  auto locked = connected();
  // A locked peer gets no challenge and is closed.
  EXPECT_FALSE(locked->next(1s));
  EXPECT_TRUE(locked->closedWithin());

  // The minute that followed the fifth failure is over, so the sixth failure can be made. It locks
  // for 120 s from now.
  timers.advance(60s);
  auto sixth = connected();
  ASSERT_TRUE(wrongCode(*sixth));
  // 61 s into the 120 s lock the peer is still locked. The next 60 s bring it to 121 s, past the
  // lock.
  timers.advance(61s);
  auto stillLocked = connected();
  EXPECT_TRUE(stillLocked->closedWithin());
  EXPECT_FALSE(stillLocked->next(10ms));
  timers.advance(60s);

  // A right code clears the record: one more wrong code then locks nothing.
  auto right = serving();
  // Dropping the served peer ends that session; the success had already cleared the record.
  right.reset();
  auto again = connected();
  ASSERT_TRUE(wrongCode(*again));
  // After one wrong code the peer still gets a challenge.
  auto open = connected();
  auto challenge = open->next();
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->type, StreamMessage::challenge);
}

TEST_F(StreamServerTest, ManyWrongCodesFromAnyPeersDelayTheAnswer) {
  // Relayed sessions name their peers, so twenty peers are easy to have.
  test::RawListener relay;
  // Connects a TcpTransport to a local listener that stands in for the relay, and the server
  // adopts it under the name peer-i. Each session is then a separate peer, and the accepted socket
  // is the test's side.
  auto relayed = [&](int i) {
    auto transport = TcpTransport::create(runtime.io());
    std::atomic<bool> ready{false};
    transport->connect("127.0.0.1", relay.port(), [&](std::string error) { ready = error.empty(); });
    auto peer = relay.accept();
    EXPECT_TRUE(peer && test::eventually([&] { return ready.load(); }));
    server->adoptRelayConnection(transport, "peer-" + std::to_string(i));
    return peer;
  };
  // Nineteen names fail once each, all at one fake time. That is one short of 20 in 600 s, so no
  // message is set.
  for (int i = 0; i < 19; ++i) {
    auto peer = relayed(i);
    ASSERT_TRUE(wrongCode(*peer)) << i;
  }
  settle();
  EXPECT_FALSE(server->message.get().has_value());
  auto twentieth = relayed(19);
  ASSERT_TRUE(twentieth->answerChallenge(wrong, test::validDeviceID()));
  // The twentieth's authFailed is held for the 5 s delay: nothing comes within 200 ms, and it
  // arrives after 5 s of fake time.
  EXPECT_FALSE(twentieth->next(200ms));
  timers.advance(5s);
  auto answer = twentieth->next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->type, StreamMessage::authFailed);
  settle();
  // The host-wide message appears only now, with the count 20 in it.
  EXPECT_EQ(server->message.get(), std::optional<std::string>("Có người đang dò mã máy này (20 lần sai gần đây)"));
  EXPECT_GE(test::logCount("cảnh báo: 20 lần sai mã trong 10 phút — đang bị dò"), 1);
  EXPECT_GE(test::logCount("sai mã từ peer-19 (lần 1)"), 1);
}

TEST_F(StreamServerTest, ANewcomerEndsTheSessionOnlyOnceItHasProvedThePasscode) {
  auto first = serving();
  settle();
  const int endsBefore = sessionsOff;
  const int releasesBefore = input->releases;
  // Whoever merely reaches the port leaves the served controller alone.
  struct Case {
    const char* what;
    std::function<void(RawPeer&)> act;
  };
  // Each newcomer reaches the port but never proves the passcode; after each one, the served peer
  // must still be answered.
  const Case cases[] = {
      {"connects and says nothing", [](RawPeer& p) { EXPECT_TRUE(p.next()); }},
      {"sends input before any proof",
       [](RawPeer& p) {
         EXPECT_TRUE(p.next());
         p.sendPlain(StreamMessage::mouseMove, mouseMovePayload(0.5f, 0.5f));
         p.sendPlain(StreamMessage::ping, pingPayload(1));
         // Input before any proof is not handled: no pong comes back, and no move reaches input,
         // as checked below.
         EXPECT_FALSE(p.next(100ms));
       }},
      {"proves a wrong passcode",
       [&](RawPeer& p) {
         EXPECT_TRUE(wrongCode(p));
         // One wrong code; locks start only at the fifth.
         timers.advance(StreamServer::kCloseAfterAuthFailed);
         EXPECT_TRUE(p.closedWithin());
       }},
      {"sends a malformed frame",
       [](RawPeer& p) {
         EXPECT_TRUE(p.next());
         // A length the server rejects as malformed; it closes only the newcomer.
         p.write(Bytes{0x00, 0x80, 0x00, 0x01, 0x0F});
         EXPECT_TRUE(p.closedWithin());
       }},
      {"sends sealed junk", [](RawPeer& p) {
         EXPECT_TRUE(p.next());
         // Bytes sent as a sealed message before any keys exist; nothing is asserted about the
         // newcomer itself.
         p.sendPlain(StreamMessage::encrypted, Bytes(40, 0xAB));
       }},
  };
  uint64_t stamp = 100;
  for (const auto& c : cases) {
    auto newcomer = connected();
    c.act(*newcomer);
    // Disconnects the newcomer before the served peer is checked.
    newcomer.reset();
    EXPECT_TRUE(pingAnswered(*first, ++stamp)) << c.what;
    EXPECT_FALSE(first->peerClosed()) << c.what;
  }
  settle();
  // No session ended, no held input was released, and none of the newcomers' input reached the
  // host.
  EXPECT_EQ(sessionsOff, endsBefore);
  EXPECT_EQ(input->releases, releasesBefore);
  EXPECT_EQ(input->moveCount(), 0u);
  EXPECT_TRUE(server->hasClient());

  // A newcomer with the passcode takes over: the old session ends then.
  auto second = connected();
  // Only a right passcode takes over. The old peer is closed, the session change reports it, and
  // held input is released once.
  ASSERT_TRUE(second->answerChallenge(passcode, test::validDeviceID()));
  ASSERT_TRUE(second->nextOf(StreamMessage::hello));
  EXPECT_TRUE(first->closedWithin());
  EXPECT_TRUE(test::eventually([&] { return sessionsOff == endsBefore + 1; }));
  EXPECT_EQ(input->releases, releasesBefore + 1);
  EXPECT_TRUE(pingAnswered(*second, 2));
}

TEST_F(StreamServerTest, ARelayedNewcomerLeavesARelayedSessionUntilItsProof) {
  test::RawListener relay;
  // The same relay setup as above, with a chosen name that becomes clientDescription.
  auto relayed = [&](const std::string& name) {
    auto transport = TcpTransport::create(runtime.io());
    std::atomic<bool> ready{false};
    transport->connect("127.0.0.1", relay.port(), [&](std::string error) { ready = error.empty(); });
    auto peer = relay.accept();
    EXPECT_TRUE(peer && test::eventually([&] { return ready.load(); }));
    server->adoptRelayConnection(transport, name);
    return peer;
  };
  auto first = relayed("first");
  ASSERT_TRUE(first->answerChallenge(passcode, test::validDeviceID()));
  ASSERT_TRUE(first->nextOf(StreamMessage::hello));
  auto second = relayed("second");
  auto challenge = second->next();
  ASSERT_TRUE(challenge);
  EXPECT_TRUE(pingAnswered(*first, 1));
  settle();
  // Still "first" while the second peer has only its challenge.
  EXPECT_EQ(server->clientDescription.get(), std::optional<std::string>("first"));

  ASSERT_TRUE(second->answer(*challenge, passcode, test::validDeviceID()));
  ASSERT_TRUE(second->nextOf(StreamMessage::hello));
  EXPECT_TRUE(first->closedWithin());
  EXPECT_TRUE(test::eventually([&] { return server->clientDescription.get() == std::optional<std::string>("second"); }));
  // The description now names the second peer and marks it as relayed.
  EXPECT_TRUE(server->clientViaRelay.get());
}

TEST_F(StreamServerTest, KickSendsKickedAndCloses) {
  auto peer = serving();
  settle();
  server->kickClient();
  auto kicked = peer->nextOf(StreamMessage::kicked);
  ASSERT_TRUE(kicked);
  EXPECT_TRUE(kicked->payload.empty());
  settle();
  // The session is gone as soon as kicked is sent, but the socket closes only after
  // kCloseAfterKick of fake time.
  EXPECT_FALSE(server->hasClient());
  timers.advance(StreamServer::kCloseAfterKick);
  EXPECT_TRUE(peer->closedWithin());
  EXPECT_GE(test::logCount("chủ máy ngắt phiên của 127.0.0.1"), 1);
  // Without a session a kick does nothing.
  server->kickClient();
  settle();
}

TEST_F(StreamServerTest, SilentControllerIsDroppedAtTheNextTick) {
  auto peer = serving();
  // After 14 s of silence the peer is still connected.
  timers.advance(14s);
  EXPECT_FALSE(peer->peerClosed());
  // A message resets the silence.
  EXPECT_TRUE(pingAnswered(*peer, 9));
  // 14 s after the ping the peer is still served.
  timers.advance(14s);
  settle();
  EXPECT_TRUE(server->hasClient());
  EXPECT_FALSE(peer->closedWithin(50ms));
  // 16 s have now passed since the ping, which is past the limit, so the next tick drops the peer.
  timers.advance(2s);
  EXPECT_TRUE(peer->closedWithin());
  settle();
  EXPECT_FALSE(server->hasClient());
  EXPECT_GE(test::logCount("khách im quá 15 giây → ngưng chụp, về trạng thái chờ"), 1);
}

TEST_F(StreamServerTest, UnsealedOrReplayedMessagesAfterTheHandshakeAreDropped) {
  auto peer = serving();
  const int before = test::logCount("bỏ khung trần 11 sau khi đã bắt tay — có ai đó chen vào ống");
  // A plain frame after the handshake is dropped and logged. The answered ping shows it was
  // handled without reaching input.
  peer->sendPlain(StreamMessage::mouseMove, mouseMovePayload(0.5f, 0.5f));
  EXPECT_TRUE(pingAnswered(*peer, 1));
  EXPECT_EQ(input->moveCount(), 0u);
  EXPECT_EQ(test::logCount("bỏ khung trần 11 sau khi đã bắt tay — có ai đó chen vào ống"), before + 1);

  peer->sendSealed(StreamMessage::mouseMove, mouseMovePayload(0.25f, 0.75f));
  // The exact sealed bytes just sent, counter included.
  const Bytes replay = peer->lastSealed;
  EXPECT_TRUE(pingAnswered(*peer, 2));
  ASSERT_EQ(input->moveCount(), 1u);
  const int replays = test::logCount("bỏ khung phát lại hoặc hỏng từ 127.0.0.1");
  // The same counter arrives again, so the frame is dropped and logged, and the move count stays
  // 1.
  peer->write(replay);
  EXPECT_TRUE(pingAnswered(*peer, 3));
  EXPECT_EQ(input->moveCount(), 1u);
  EXPECT_EQ(test::logCount("bỏ khung phát lại hoặc hỏng từ 127.0.0.1"), replays + 1);
}

TEST_F(StreamServerTest, MessagesReachTheHostServices) {
  auto peer = serving();
  // The keyframe asked for at the start of capture is counted before this answer.
  ASSERT_TRUE(pingAnswered(*peer, 4));
  const int keyframes = encoder->keyframes;
  // Seven bytes are too short for a mouse move.
  peer->sendSealed(StreamMessage::mouseMove, Bytes(7, 0));  // too short: ignored
  peer->sendSealed(StreamMessage::mouseMove, mouseMovePayload(0.5f, 0.25f));
  peer->sendSealed(StreamMessage::requestIDR);
  peer->sendSealed(StreamMessage::selectDisplay);  // empty: ignored
  peer->sendSealed(StreamMessage::modifiers);      // empty: ignored
  peer->sendSealed(StreamMessage::keyEvent, keyEventPayload(0x24, true));
  EXPECT_TRUE(pingAnswered(*peer, 5));
  ASSERT_EQ(input->moveCount(), 1u);
  EXPECT_EQ(input->moves[0].x, 0.5f);
  EXPECT_EQ(input->moves[0].y, 0.25f);
  EXPECT_EQ(input->keys, 1);
  EXPECT_EQ(input->modifierCalls, 0);
  EXPECT_EQ(encoder->selected, -1);
  // requestIDR added one keyframe.
  EXPECT_EQ(encoder->keyframes, keyframes + 1);

  // Encoded frames go out sealed with their time stamp in microseconds.
  auto hooks = encoder->takeHooks();
  ASSERT_TRUE(hooks.onFrame);
  // Nothing is queued yet, so no frame is skipped.
  EXPECT_FALSE(hooks.shouldSkipFrame());
  hooks.onFrame(Bytes{0, 0, 0, 1, 0x65}, 1.5);
  auto frame = peer->nextOf(StreamMessage::frame);
  ASSERT_TRUE(frame);
  // The payload starts with 8 big-endian bytes of microseconds: 1.5 s is 1,500,000, or 0x16E360.
  // The 5 encoded bytes follow, 13 bytes in all, as bytesSent shows.
  EXPECT_EQ(*frame, (RawPeer::Frame{StreamMessage::frame, Bytes{0, 0, 0, 0, 0, 0x16, 0xE3, 0x60, 0, 0, 0, 1, 0x65}}));
  settle();
  EXPECT_EQ(server->framesSent.get(), 1);
  EXPECT_EQ(server->bytesSent.get(), 13);
}

TEST_F(StreamServerTest, EncoderSkipsFramesWhileTheNetworkLagsBehind) {
  auto peer = serving();
  auto hooks = encoder->takeHooks();
  ASSERT_TRUE(hooks.onFrame && hooks.shouldSkipFrame);
  EXPECT_FALSE(hooks.shouldSkipFrame());
  // The controller reads nothing while 20 MB are handed over.
  constexpr int kFrames = 200;
  // 200 frames of 100,000 bytes go out while the peer reads nothing, and the unsent backlog makes
  // shouldSkipFrame true.
  for (int i = 0; i < kFrames; ++i) hooks.onFrame(Bytes(100'000, static_cast<uint8_t>(i)), i / 30.0);
  EXPECT_TRUE(test::eventually([&] { return hooks.shouldSkipFrame(); }));
  // Skipping drops nothing already handed over. All 200 frames arrive in order, each with the
  // 8-byte stamp (100,008 bytes) and its index as the first data byte.
  for (int i = 0; i < kFrames; ++i) {
    auto frame = peer->nextOf(StreamMessage::frame);
    ASSERT_TRUE(frame) << i;
    ASSERT_EQ(frame->payload.size(), 100'008u);
    EXPECT_EQ(frame->payload[8], static_cast<uint8_t>(i));
  }
  // Once the frames are read the backlog is gone, and skipping stops.
  EXPECT_TRUE(test::eventually([&] { return !hooks.shouldSkipFrame(); }));
}

TEST_F(StreamServerTest, HandshakeFaultsCloseWithoutCounting) {
  // A ping before the handshake is ignored; a 63-byte proof closes.
  const int failures = test::logCount("sai mã từ 127.0.0.1");
  const int badKeys = test::logCount("khoá tạm của 127.0.0.1 không hợp lệ → ngắt");
  auto peer = connected();
  ASSERT_TRUE(peer->next());
  peer->sendPlain(StreamMessage::ping, pingPayload(1));
  // A ping before the handshake gets no answer.
  EXPECT_FALSE(peer->next(200ms));
  // 63 bytes, one short of a proof's 64, close the connection without counting a wrong code.
  peer->sendPlain(StreamMessage::authProof, Bytes(63, 1));
  EXPECT_TRUE(peer->closedWithin());
  EXPECT_EQ(test::logCount("sai mã từ 127.0.0.1"), failures);

  // An invalid ephemeral key (all zero: a small-order point) closes too.
  auto zero = connected();
  ASSERT_TRUE(zero->next());
  zero->sendPlain(StreamMessage::authProof, Bytes(64, 0));
  EXPECT_TRUE(zero->closedWithin());
  EXPECT_EQ(test::logCount("khoá tạm của 127.0.0.1 không hợp lệ → ngắt"), badKeys + 1);

  // Neither counted: four wrong codes still leave the door open.
  for (int i = 0; i < 4; ++i) {
    auto wrongPeer = connected();
    ASSERT_TRUE(wrongCode(*wrongPeer));
  }
  auto next = connected();
  auto challenge = next->next();
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->type, StreamMessage::challenge);
}

TEST_F(StreamServerTest, MalformedLengthClosesTheConnection) {
  auto peer = serving();
  // After the handshake, a malformed length ends the served session itself.
  peer->write(Bytes{0x00, 0x80, 0x00, 0x01, 0x0F});
  EXPECT_TRUE(peer->closedWithin());
  settle();
  EXPECT_FALSE(server->hasClient());
  EXPECT_GE(test::logCount("khung tin hỏng từ 127.0.0.1 → ngắt"), 1);
}

TEST_F(StreamServerTest, BadInputNeverKeepsAnHonestControllerOut) {
  // Hundreds of connections opened and dropped at once.
  for (int i = 0; i < 300; ++i) {
    // Each RawPeer closes when its loop pass ends.
    RawPeer peer;
    ASSERT_TRUE(peer.connect(port));
  }
  // Random garbage, which may well parse as frames of any size.
  std::mt19937 random(7);
  for (int i = 0; i < 20; ++i) {
    RawPeer peer;
    ASSERT_TRUE(peer.connect(port));
    Bytes junk(1 + random() % 4096);
    for (auto& b : junk) b = static_cast<uint8_t>(random());
    peer.write(junk);
  }
  // Half a frame, then gone.
  {
    RawPeer peer;
    ASSERT_TRUE(peer.connect(port));
    // Declares a body of 4096 bytes but sends 3, then closes.
    peer.write(Bytes{0x00, 0x00, 0x10, 0x00, 0x0F, 1, 2, 3});
  }
  // The largest frame there is, before the handshake, in pieces.
  {
    RawPeer peer;
    ASSERT_TRUE(peer.connect(port));
    // Exactly kMaxFrameLength is accepted: the challenge still comes, and the connection stays
    // open while the body is read.
    Bytes big(4 + kMaxFrameLength);
    storeU32(big.data(), kMaxFrameLength);
    big[4] = codeOf(StreamMessage::frame);
    EXPECT_TRUE(peer.write(big));
    ASSERT_TRUE(peer.next());  // the challenge
    EXPECT_FALSE(peer.closedWithin(100ms));
  }
  // One byte over the limit.
  {
    RawPeer peer;
    ASSERT_TRUE(peer.connect(port));
    Bytes header(5);
    // kMaxFrameLength + 1 is refused from the header alone, before any body is sent.
    storeU32(header.data(), kMaxFrameLength + 1);
    peer.write(header);
    EXPECT_TRUE(peer.closedWithin());
  }
  // After all this, an honest controller is still served.
  auto honest = serving();
  EXPECT_TRUE(pingAnswered(*honest, 77));
}

TEST_F(StreamServerTest, StopClosesEverythingAndStartOpensAgain) {
  auto peer = serving();
  settle();
  const int ends = sessionsOff;
  const int releases = input->releases;
  const int stops = encoder->stops;
  std::atomic<bool> stopped{false};
  // The callback runs once stopping has finished.
  server->stop([&] { stopped = true; });
  EXPECT_TRUE(peer->closedWithin());
  ASSERT_TRUE(test::eventually([&] { return stopped.load(); }));
  // The session ended as any other, reported before stop() answered.
  EXPECT_EQ(sessionsOff, ends + 1);
  EXPECT_EQ(input->releases, releases + 1);
  EXPECT_GT(encoder->stops, stops);
  EXPECT_FALSE(server->hasClient());
  // boundPort is back to 0 once the server has stopped.
  EXPECT_EQ(server->boundPort(), 0);
  // Started again at once, before the published flag has caught up.
  server->setPort(port);
  server->start();
  ASSERT_TRUE(test::eventually([&] { return server->isRunning.get(); }));
  auto again = serving();
  EXPECT_TRUE(pingAnswered(*again, 1));
}

// The listening socket of this process bound to `port`, found among its descriptors.
int listeningSocket(uint16_t port) {
  // Walks /proc/self/fd, the Linux listing of this process's descriptors. Non-sockets fail
  // getsockopt and are skipped, and so are sockets that are not listening. Returns -1 when no
  // descriptor matches.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    int listening = 0;
    socklen_t size = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
    // ss_family chooses between sockaddr_in6 and sockaddr_in; both keep the port in network order.
    const uint16_t bound = address.ss_family == AF_INET6
                               ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                               : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    if (bound == port) return fd;
  }
  return -1;
}

TEST_F(StreamServerTest, AFailedListenerCanBeStartedAgain) {
  // The socket breaks under the server: every accept fails from now on.
  const int fd = listeningSocket(port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  // The server stops running and publishes an error message, and start must work again from that
  // state.
  ASSERT_TRUE(test::eventually([&] { return !server->isRunning.get(); }));
  ASSERT_TRUE(server->message.get().has_value());
  EXPECT_TRUE(server->message.get()->starts_with("Lỗi máy chủ: ")) << *server->message.get();
  server->start();
  ASSERT_TRUE(test::eventually([&] { return server->isRunning.get() && server->boundPort() != 0; }));
  // The restart bound a new port because the fixture set port 0.
  port = server->boundPort();
  auto peer = serving();
  EXPECT_TRUE(pingAnswered(*peer, 1));
}

TEST(StreamServerPort, BusyPortIsReported) {
  test::testLogFile();
  test::TempFolder secrets;
  Runtime runtime{1};
  StrandMainQueue main{runtime};
  auto identity = std::make_shared<DeviceIdentity>(SecretFile(secrets.path()));
  auto first = StreamServer::create(runtime, main, identity);
  first->setPort(0);
  first->start();
  ASSERT_TRUE(test::eventually([&] { return first->boundPort() != 0; }));
  auto second = StreamServer::create(runtime, main, identity);
  // The port the first server holds, so this bind fails.
  second->setPort(first->boundPort());
  second->start();
  ASSERT_TRUE(test::eventually([&] { return second->message.get().has_value(); }));
  // The message names the busy port, and the second server does not run.
  EXPECT_TRUE(second->message.get()->starts_with("Không mở được cổng " + std::to_string(first->boundPort()) + ": "))
      << *second->message.get();
  EXPECT_FALSE(second->isRunning.get());
  // Both servers are stopped and the main strand drained before the runtime stops, as in the
  // fixture's TearDown.
  first->stop();
  second->stop();
  test::runOn(main.strand());
  runtime.stop();
}

}  // namespace
}  // namespace lumora
