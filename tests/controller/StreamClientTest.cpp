/*
 * Drives StreamClient end to end, first against a real StreamServer on a loopback port and then
 * against HandHost, a scripted host on a raw listener that lets a test read and write single
 * frames, sealed or plain. All tests share one fixture: a fake clock and fake timers, so
 * keep-alive, key-frame and redial delays fire only when a test advances them; a main strand on a
 * two-thread runtime; and a temporary defaults store where the client pins the host's key under
 * "lumra.hostkey." plus the device ID. Status callbacks are recorded under a mutex because the
 * test thread reads them while the runtime runs, and most checks poll with test::eventually.
 */
#include "controller/StreamClient.h"

#include <gtest/gtest.h>

#include "core/UserDefaults.h"
#include "host/LinkAdaptation.h"
#include "host/StreamServer.h"
#include "identity/DeviceIdentity.h"
#include "identity/SecretFile.h"
#include "protocol/PakeHandshake.h"
#include "protocol/Payload.h"
#include "support/DeviceIDs.h"
#include "support/FakeTimers.h"
#include "support/HandHost.h"
#include "support/LogProbe.h"
#include "support/RawPeer.h"
#include "support/TempFolder.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;
using State = StreamClient::State;

class StreamClientTest : public ::testing::Test {
 protected:
  // Creates the client before each test body and hooks its kick and status callbacks; the kick
  // counter and the status list are what later checks read.
  void SetUp() override {
    test::testLogFile();
    client = StreamClient::create(runtime, main, defaults, nullptr, clock, timers);
    client->setOnKicked([this] { ++kicks; });
    client->setOnStatus([this](State state, std::string text) {
      std::lock_guard lock(statusMutex);
      statuses.emplace_back(state, text);
    });
  }
  // The client disconnects and the server stops first, settle() lets the work they posted run on
  // the main strand, and only then do the runtime's threads stop.
  void TearDown() override {
    client->disconnect();
    if (server) server->stop();
    settle();
    runtime.stop();
  }
  // Three passes through the main strand, so tasks posted by tasks already queued also get to run
  // before a check.
  void settle() {
    for (int i = 0; i < 3; ++i) test::runOn(main.strand());
  }
  // The host's identity: a key, a valid ID and a fresh passcode.
  void makeIdentity() {
    identity = std::make_shared<DeviceIdentity>(SecretFile(secrets.path()));
    identity->signingKey();
    identity->setID(test::validDeviceID());
    passcode = identity->regeneratePasscode();
  }
  // The server is asked for port 0 and the real port is read back; boundPort() stays 0 until it is
  // listening, which is why the test waits for it.
  void startServer(HostDesktop desktop = {}) {
    makeIdentity();
    server = StreamServer::create(runtime, main, identity, std::move(desktop), clock, timers);
    server->setPort(0);
    server->start();
    ASSERT_TRUE(test::eventually([&] { return server->boundPort() != 0; }));
  }
  // Both state and message must match in the same poll; the right state with an older message does
  // not count.
  bool reaches(State state, const std::string& text) {
    return test::eventually([&] { return client->state.get() == state && client->message.get() == text; });
  }
  // Counts the connecting statuses seen so far; tests compare it before and after advancing the
  // timers to tell whether the client dialled again.
  int connectingCount() {
    std::lock_guard lock(statusMutex);
    return static_cast<int>(std::count_if(statuses.begin(), statuses.end(),
                                          [](auto& s) { return s.first == State::connecting; }));
  }

  test::TempFolder secrets;
  test::TempFolder prefs;
  UserDefaults defaults{prefs / "defaults.json"};
  test::SharedFakeClock clock;
  // Before the timers: strands they keep must go before the io_context does.
  Runtime runtime{2};
  StrandMainQueue main{runtime};
  test::FakeTimers timers{clock};
  std::shared_ptr<DeviceIdentity> identity;
  std::shared_ptr<StreamServer> server;
  std::shared_ptr<StreamClient> client;
  std::string passcode;
  std::atomic<int> kicks{0};
  std::mutex statusMutex;
  std::vector<std::pair<State, std::string>> statuses;
};

TEST_F(StreamClientTest, ConnectsToTheRealServerAndPinsItsKey) {
  startServer();
  const auto keyName = "lumra.hostkey." + test::validDeviceID();
  client->connect("127.0.0.1", server->boundPort(), test::validDeviceID(), passcode);
  ASSERT_TRUE(test::eventually([&] { return client->authenticated.get(); }));
  EXPECT_EQ(client->state.get(), State::connected);
  EXPECT_EQ(client->message.get(), "Đã kết nối");
  // Pinning is polled on its own because it may land after authenticated turns true; the stored
  // bytes must equal the host identity's public key.
  ASSERT_TRUE(test::eventually([&] { return defaults.data(keyName).has_value(); }));
  const auto key = *identity->publicKey();
  EXPECT_EQ(*defaults.data(keyName), Bytes(key.begin(), key.end()));
  EXPECT_TRUE(test::eventually([&] { return server->hasClient(); }));
  // Keep-alive pings are answered (the round trip is measured on the fake clock).
  timers.advance(2s);
  settle();
  EXPECT_EQ(client->state.get(), State::connected);
  EXPECT_FALSE(client->needsPasscode.get());
  {
    std::lock_guard lock(statusMutex);
    // At least a connecting status and then a later one; the first must name the address being
    // dialled.
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_EQ(statuses[0], std::make_pair(State::connecting, std::string("Đang kết nối tới 127.0.0.1…")));
  }
}

TEST_F(StreamClientTest, TheLinkReportIsAppliedByTheHost) {
  // The host as it runs: its link adaptation reads the report.
  HostDesktop desktop;
  desktop.link = std::make_shared<LinkAdaptation>(nullptr);
  startServer(desktop);
  // Counted before connecting, so exactly one new line proves the host applied the report once.
  const int hevcLines = test::logCount("mã hoá: HEVC · nét nhất · 1920px 30fps");
  // These choices travel to the host in the linkProfile; with hevc set, both the host's quality
  // note and its encoder log line change.
  client->setLinkChoices({.hevc = true, .localCursor = true});
  client->connect("127.0.0.1", server->boundPort(), test::validDeviceID(), passcode);
  EXPECT_TRUE(test::eventually([&] { return server->qualityNote.get() == "nét nhất · 1920px 30fps"; }));
  EXPECT_EQ(test::logCount("mã hoá: HEVC · nét nhất · 1920px 30fps"), hevcLines + 1);
}

TEST_F(StreamClientTest, WrongPasscodeStopsWithoutRetrying) {
  startServer();
  // Picks a code sure to differ from the real one: if the generated passcode happens to be 000000,
  // the wrong one is 111111.
  const std::string wrong = passcode == "000000" ? "111111" : "000000";
  client->connect("127.0.0.1", server->boundPort(), test::validDeviceID(), wrong);
  ASSERT_TRUE(reaches(State::failed, "Sai mã 6 số — máy kia có thể đã đổi mã"))
      << StreamClient::stateName(client->state.get()) << " " << client->message.get();
  // A wrong code asks for the passcode again and marks the failure final; advancing 10 s, well
  // past the 2 s redial delay, then adds no connecting status.
  ASSERT_TRUE(test::eventually([&] { return client->needsPasscode.get(); }));
  EXPECT_TRUE(client->finalFailure.get());
  const int attempts = connectingCount();
  timers.advance(10s);
  settle();
  EXPECT_EQ(connectingCount(), attempts);
  EXPECT_EQ(client->state.get(), State::failed);
  EXPECT_FALSE(client->authenticated.get());
  // Nothing is pinned because authentication never succeeded.
  EXPECT_FALSE(defaults.data("lumra.hostkey." + test::validDeviceID()).has_value());
}

TEST_F(StreamClientTest, ChangedHostKeyFailsAndDoesNotRetry) {
  startServer();
  // A pinned key of 32 bytes of 0x11 cannot match the server's real key, so the host looks
  // changed.
  defaults.setData("lumra.hostkey." + test::validDeviceID(), Bytes(32, 0x11));
  client->connect("127.0.0.1", server->boundPort(), test::validDeviceID(), passcode);
  ASSERT_TRUE(reaches(State::failed, "Khoá của máy " + test::validDeviceID() +
                                         " đã đổi — nếu máy kia vừa cài lại tavro thì xoá máy khỏi danh sách rồi "
                                         "thêm lại; nếu không, có người đang chen giữa"));
  const int attempts = connectingCount();
  timers.advance(10s);
  settle();
  EXPECT_EQ(connectingCount(), attempts);
  // The mismatch leaves the old pin in place rather than replacing it with the key just seen.
  EXPECT_EQ(*defaults.data("lumra.hostkey." + test::validDeviceID()), Bytes(32, 0x11));
}

TEST_F(StreamClientTest, KickedByTheHostUser) {
  startServer();
  client->connect("127.0.0.1", server->boundPort(), test::validDeviceID(), passcode);
  ASSERT_TRUE(test::eventually([&] { return client->authenticated.get() && server->hasClient(); }));
  // The host ends the session; the client reports it, fires onKicked once and, as the unchanged
  // message 10 s later shows, does not redial.
  server->kickClient();
  ASSERT_TRUE(reaches(State::failed, "Người dùng máy kia đã ngắt phiên này"));
  EXPECT_TRUE(test::eventually([&] { return kicks == 1; }));
  timers.advance(10s);
  settle();
  EXPECT_EQ(client->message.get(), "Người dùng máy kia đã ngắt phiên này");
}

using test::HandHost;

TEST_F(StreamClientTest, HandshakeAgainstAHandDrivenHost) {
  makeIdentity();
  test::RawListener listener;
  HandHost host(*identity, passcode);
  client->connect("127.0.0.1", listener.port(), test::validDeviceID(), passcode);
  // The client dials first; HandHost then accepts and runs the host side of the PAKE handshake by
  // hand.
  ASSERT_TRUE(host.accept(listener));
  ASSERT_TRUE(host.handshake());

  // Right after the proof, sealed and in this order, counters 1, 2, 3.
  auto first = host.peer->next();
  ASSERT_TRUE(first && first->type == StreamMessage::encrypted);
  // The first eight bytes of the sealed payload hold its counter, big-endian, here 1.
  EXPECT_EQ(Bytes(first->payload.begin(), first->payload.begin() + 8), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
  Bytes plain;
  ASSERT_FALSE(host.peer->opener->failsToOpen(first->payload, plain));
  auto inner = StreamSecurity::innerFrame(plain);
  // No setLinkChoices call was made, so every flag in the profile is false and mode is high.
  ASSERT_TRUE(inner && inner->type == StreamMessage::linkProfile);
  EXPECT_EQ(*parseJsonObject(inner->payload), (nlohmann::json{{"cell", false},
                                                               {"constrained", false},
                                                               {"mode", "high"},
                                                               {"hevc", false},
                                                               {"localCursor", false}}));
  auto second = host.peer->nextOpened();
  ASSERT_TRUE(second && second->type == StreamMessage::requestIDR && second->payload.empty());
  auto third = host.peer->nextOpened();
  ASSERT_TRUE(third && third->type == StreamMessage::requestApps);
  // The host's opener has accepted three envelopes, so its counter stands at 3.
  EXPECT_EQ(host.peer->opener->counter(), 3u);

  // A hello alone pins nothing; the first sealed message from the host does.
  const auto keyName = "lumra.hostkey." + test::validDeviceID();
  // Gives the client time to act on the handshake before checking that it neither pinned the key
  // nor became authenticated.
  settle();
  EXPECT_FALSE(defaults.data(keyName).has_value());
  EXPECT_FALSE(client->authenticated.get());

  // An unsealed frame after the handshake is dropped and logged.
  const int dropped = test::logCount("bỏ khung trần hello sau khi đã bắt tay");
  host.peer->sendPlain(StreamMessage::hello, jsonPayload({{"w", 640}, {"h", 480}}));
  ASSERT_TRUE(test::eventually([&] { return test::logCount("bỏ khung trần hello sau khi đã bắt tay") == dropped + 1; }));
  EXPECT_FALSE(defaults.data(keyName).has_value());

  std::atomic<int> wakeCalls{0};
  std::string wakeMac;
  // The hello's mac, lan and wakeEvery fields reach onWakeInfo, the last two as optionals.
  client->setOnWakeInfo([&](std::string mac, std::optional<std::string> lan, std::optional<int> every) {
    wakeMac = mac;
    EXPECT_EQ(lan, std::optional<std::string>("192.168.1.20"));
    EXPECT_EQ(every, std::optional<int>(30));
    ++wakeCalls;
  });
  host.peer->sendSealed(StreamMessage::hello, jsonPayload({{"w", 1280},
                                                           {"h", 800},
                                                           {"fps", 30},
                                                           {"displays", 2},
                                                           {"current", 1},
                                                           {"app", ""},
                                                           {"mac", "aa:bb:cc:dd:ee:ff"},
                                                           {"lan", "192.168.1.20"},
                                                           {"wakeEvery", 30}}));
  // This sealed hello sets the remote size and display fields, calls onWakeInfo once, pins the
  // host key and makes the client authenticated.
  ASSERT_TRUE(test::eventually([&] { return client->remoteSize.get() == std::make_pair(1280.0, 800.0); }));
  EXPECT_TRUE(test::eventually([&] { return wakeCalls == 1; }));
  EXPECT_EQ(wakeMac, "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(client->displayCount.get(), 2);
  EXPECT_EQ(client->currentDisplay.get(), 1);
  ASSERT_TRUE(test::eventually([&] { return defaults.data(keyName).has_value(); }));
  EXPECT_TRUE(test::eventually([&] { return client->authenticated.get(); }));

  // A hello without a usable size is ignored; a replayed envelope is dropped silently.
  host.peer->sendSealed(StreamMessage::hello, jsonPayload({{"w", 0}, {"h", 800}}));
  // Repeats the last sealed envelope byte for byte; the ping and pong below still work, so the
  // replay did not end the connection.
  host.peer->write(host.peer->lastSealed);
  // Keep-alive: a ping every 2 s; the pong's round trip on the fake clock.
  timers.advance(2s);
  auto ping = host.peer->nextOf(StreamMessage::ping);
  ASSERT_TRUE(ping);
  // The fake clock moves 7 ms between the ping and its echo, so the measured round trip is exactly
  // 7.0 ms.
  clock.advance(7ms);
  host.peer->sendSealed(StreamMessage::pong, ping->payload);
  ASSERT_TRUE(test::eventually([&] { return client->rttMs.get() == 7.0; }));
  EXPECT_EQ(client->remoteSize.get(), std::make_pair(1280.0, 800.0));

  // No frame for more than 3 s: each tick also asks for a key frame.
  timers.advance(2s);
  auto next = host.peer->nextOpened();
  ASSERT_TRUE(next && next->type == StreamMessage::ping);
  auto idr = host.peer->nextOpened();
  ASSERT_TRUE(idr && idr->type == StreamMessage::requestIDR);

  // Once the host has proven its keys, an unsealed `authFailed` is someone else's.
  host.peer->sendPlain(StreamMessage::authFailed);
  // The sealed hello that follows is still handled, and the forged authFailed changed neither
  // state nor needsPasscode.
  host.peer->sendSealed(StreamMessage::hello, jsonPayload({{"w", 1000}, {"h", 700}}));
  ASSERT_TRUE(test::eventually([&] { return client->remoteSize.get() == std::make_pair(1000.0, 700.0); }));
  EXPECT_EQ(client->state.get(), State::connected);
  EXPECT_FALSE(client->needsPasscode.get());
}

// The host takes nothing unsealed but the proof: input sent before the keys
// exist waits for them, within its bound, and goes sealed right after the
// proof, in the order it was sent.
TEST_F(StreamClientTest, InputBeforeTheKeysGoesSealedRightAfterTheProof) {
  makeIdentity();
  test::RawListener listener;
  HandHost host(*identity, passcode);
  client->connect("127.0.0.1", listener.port(), test::validDeviceID(), passcode);
  ASSERT_TRUE(host.accept(listener));
  // The client reports connected once the TCP link is up, before any handshake, so sends made now
  // have no keys to seal with.
  ASSERT_TRUE(test::eventually([&] { return client->state.get() == State::connected; }));
  constexpr size_t kOver = 5;
  std::atomic<size_t> refused{0}, delivered{0};
  // kOver sends past HeldSends::kMaxMessages; each callback counts once, as delivered or as
  // refused.
  for (size_t i = 0; i < HeldSends::kMaxMessages + kOver; ++i)
    client->send(StreamMessage::text, textPayload(std::to_string(i)), [&](bool ok) { ++(ok ? delivered : refused); });
  // Exactly the overflow is refused at once; the first kMaxMessages stay held, neither delivered
  // nor refused.
  ASSERT_TRUE(test::eventually([&] { return refused.load() == kOver; }));
  EXPECT_EQ(delivered.load(), 0u);
  // Nothing but the proof comes first.
  ASSERT_TRUE(host.handshake());
  // Held messages come out first and in send order, ahead of the linkProfile that otherwise opens
  // the sealed stream.
  for (size_t i = 0; i < HeldSends::kMaxMessages; ++i) {
    auto message = host.peer->nextOpened();
    ASSERT_TRUE(message && message->type == StreamMessage::text) << i;
    ASSERT_EQ(std::string(message->payload.begin(), message->payload.end()), std::to_string(i));
  }
  auto opening = host.peer->nextOpened();
  EXPECT_TRUE(opening && opening->type == StreamMessage::linkProfile);
  // Their callbacks report success only once the keys exist.
  EXPECT_TRUE(test::eventually([&] { return delivered.load() == HeldSends::kMaxMessages; }));
}

// Before the keys exist anyone on the path can write to us: only the
// handshake's own messages count, so a forged `kicked` ends nothing.
TEST_F(StreamClientTest, UnsealedMessagesBeforeTheHandshakeAreIgnored) {
  makeIdentity();
  test::RawListener listener;
  HandHost host(*identity, passcode);
  client->connect("127.0.0.1", listener.port(), test::validDeviceID(), passcode);
  ASSERT_TRUE(host.accept(listener));
  // The count must rise by one, the line logged for the plain kicked frame.
  const std::string dropped = "bỏ khung trần kicked trước khi có khoá phiên";
  const int before = test::logCount(dropped);
  ASSERT_TRUE(host.peer->sendPlain(StreamMessage::kicked));
  ASSERT_TRUE(host.peer->sendPlain(StreamMessage::hello, jsonPayload({{"w", 111}, {"h", 222}})));
  ASSERT_TRUE(host.peer->sendPlain(StreamMessage::clipboard, textPayload("forged")));
  ASSERT_TRUE(test::eventually([&] { return test::logCount(dropped) == before + 1; }));
  ASSERT_TRUE(host.handshake());
  // A second hello after the keys, sealed or not, starts nothing new.
  auto again = StreamSecurity::beginPakeHandshake(static_cast<uint16_t>(identity->tag()), *identity->signingKey(),
                                                  passcode, identity->id());
  ASSERT_TRUE(host.peer->sendSealed(StreamMessage::challenge, again->encoded));
  ASSERT_TRUE(host.peer->sendSealed(StreamMessage::hello, jsonPayload({{"w", 640}, {"h", 480}})));
  // The client still authenticates and takes the sealed hello's size, and the forged kicked never
  // reached onKicked.
  ASSERT_TRUE(test::eventually([&] { return client->authenticated.get(); }));
  ASSERT_TRUE(test::eventually([&] { return client->remoteSize.get() == std::make_pair(640.0, 480.0); }));
  EXPECT_EQ(client->state.get(), State::connected);
  EXPECT_EQ(kicks, 0);
  // No second proof went out, and the connection stays.
  for (auto frame = host.peer->next(300ms); frame; frame = host.peer->next(300ms))
    EXPECT_NE(frame->type, StreamMessage::pakeProof);
  EXPECT_FALSE(host.peer->peerClosed());
}

TEST_F(StreamClientTest, LostConnectionRedialsAfterTwoSeconds) {
  makeIdentity();
  test::RawListener listener;
  HandHost host(*identity, passcode);
  client->connect("127.0.0.1", listener.port(), test::validDeviceID(), passcode);
  ASSERT_TRUE(host.accept(listener));
  ASSERT_TRUE(host.handshake());
  host.peer->close();
  // The retry status is not final, and the listener sees no new dial until the 2 s timer is
  // advanced.
  ASSERT_TRUE(reaches(State::failed, "Mất kết nối, đang nối lại…"));
  EXPECT_FALSE(client->finalFailure.get());
  EXPECT_FALSE(listener.accept(100ms));
  timers.advance(2s);
  ASSERT_TRUE(host.accept(listener));
  ASSERT_TRUE(reaches(State::connected, "Đã kết nối"));
  // A bad hello ends it for good.
  host.peer->sendPlain(StreamMessage::challenge, Bytes(163, 0));
  ASSERT_TRUE(reaches(State::failed, "Lời chào của máy kia không hợp lệ — có thể máy kia đang chạy bản cũ"));
  EXPECT_TRUE(client->finalFailure.get());
  EXPECT_TRUE(host.peer->closedWithin());
  timers.advance(10s);
  EXPECT_FALSE(listener.accept(100ms));
}

// A length the parser refuses (0, or above 8 MiB) ends the connection at
// once, before or after the handshake, and the client dials again.
TEST_F(StreamClientTest, MalformedFrameClosesTheConnection) {
  makeIdentity();
  test::RawListener listener;
  HandHost host(*identity, passcode);
  client->connect("127.0.0.1", listener.port(), test::validDeviceID(), passcode);
  struct Case {
    const char* what;
    bool afterHandshake;
    Bytes bytes;
  };
  // Each case uses a new connection: the first the initial dial, the next the redial triggered by
  // timers.advance(2s) at the end of the case before.
  const Case cases[] = {
      {"zero length before the handshake", false, {0, 0, 0, 0, 1, 2, 3}},
      {"above 8 MiB after the handshake", true, {0, 0x80, 0, 1, 22, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(host.accept(listener)) << c.what;
    // Completing the handshake first shows the length check also holds once the stream is sealed.
    if (c.afterHandshake) {
      ASSERT_TRUE(host.handshake()) << c.what;
    }
    const int logged = test::logCount("khung tin hỏng từ máy kia → ngắt");
    ASSERT_TRUE(host.peer->write(c.bytes));
    EXPECT_TRUE(host.peer->closedWithin()) << c.what;
    EXPECT_TRUE(reaches(State::failed, "Mất kết nối, đang nối lại…")) << c.what;
    // Exactly one log line per broken frame.
    EXPECT_EQ(test::logCount("khung tin hỏng từ máy kia → ngắt"), logged + 1) << c.what;
    timers.advance(2s);
    settle();
  }
}

TEST_F(StreamClientTest, NothingListeningFailsThenRetries) {
  uint16_t port;
  {
    // The listener is destroyed at the end of this block, so its port most likely has nothing
    // listening when the client dials.
    test::RawListener gone;
    port = gone.port();
  }
  client->connect("127.0.0.1", port, test::validDeviceID(), "123456");
  ASSERT_TRUE(reaches(State::failed, "Không nối được 127.0.0.1"));
  const int attempts = connectingCount();
  // Advancing past the 2 s redial delay adds at least one new connecting status.
  timers.advance(2s);
  EXPECT_TRUE(test::eventually([&] { return connectingCount() > attempts; }));
  // disconnect() stops the retries and brings the client back to idle.
  client->disconnect();
  ASSERT_TRUE(test::eventually([&] { return client->state.get() == State::idle; }));
}

}  // namespace
}  // namespace lumora
