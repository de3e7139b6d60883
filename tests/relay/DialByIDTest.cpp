// A controller dials a host by ID through a real pairing server: the LAN
// path, the relayed path, waits, and refusals.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <regex>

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


// A host: stream server on a free port, registered with the pairing server.
struct Host {
  // `lanPort`: what the host tells callers its LAN port is (0: the server's own).
  Host(Runtime& runtime, MainQueue& main, const std::string& pairing, const std::filesystem::path& secrets,
       bool lanAnswers, uint16_t lanPort = 0)
      : identity(std::make_shared<DeviceIdentity>(SecretFile(secrets))) {
    identity->load();
    server = StreamServer::create(runtime, main, identity);
    server->setPort(0);
    server->start();
    eventually([&] { return server->isRunning.get(); });
    // A LAN address that refuses: the caller must fall back to the relay.
    const uint16_t advertised = lanPort ? lanPort : lanAnswers ? server->boundPort() : 1;
    link = RelayLink::create(RelayLink::Deps{runtime.io(), main, realTimers(), systemClock(), *identity,
                                             [] { return std::optional<std::string>("127.0.0.1"); }, advertised, {}},
                             pairing, [s = server](std::shared_ptr<SessionTransport> c, std::string peer) {
                               s->adoptRelayConnection(std::move(c), std::move(peer));
                             });
    link->start();
  }
  ~Host() {
    link->stop();
    server->stop();
  }
  bool registered() { return eventually([&] { return !identity->id().empty(); }, 10s); }

  std::shared_ptr<DeviceIdentity> identity;
  std::shared_ptr<StreamServer> server;
  std::shared_ptr<RelayLink> link;
};

class DialByID : public ::testing::Test {
 protected:
  DialByID() : defaults(dir / "defaults.json") { test::testLogFile(); }

  std::shared_ptr<StreamClient> client(const std::string& pairing) {
    auto c = StreamClient::create(runtime, main, defaults);
    c->setPairingServer(pairing);
    c->message.observe([this](const std::string& text) {
      std::lock_guard lock(mutex);
      messages.push_back(text);
    });
    return c;
  }
  bool said(const std::string& text, std::chrono::milliseconds limit = 10s) {
    return eventually(
        [&] {
          std::lock_guard lock(mutex);
          return std::find(messages.begin(), messages.end(), text) != messages.end();
        },
        limit);
  }
  bool saidMatching(const std::regex& pattern) {
    return eventually([&] {
      std::lock_guard lock(mutex);
      return std::any_of(messages.begin(), messages.end(), [&](auto& m) { return std::regex_match(m, pattern); });
    });
  }

  Runtime runtime{2};
  StrandMainQueue main{runtime};
  test::TempFolder dir;
  UserDefaults defaults;
  std::mutex mutex;
  std::vector<std::string> messages;
};

TEST_F(DialByID, TheHostsLanAddressIsUsedWhenItAnswers) {
  test::PairingServerProcess pairing;
  ASSERT_TRUE(pairing.ok());
  Host host(runtime, main, pairing.host(), dir / "host", true);
  ASSERT_TRUE(host.registered());
  auto c = client(pairing.host());
  c->connect(host.identity->formattedID(), host.identity->passcode());
  ASSERT_TRUE(eventually([&] { return c->authenticated.get(); }, 10s));
  EXPECT_TRUE(said("Đang tìm máy " + host.identity->id() + "…"));
  EXPECT_EQ(c->message.get(), "Đã kết nối");
  EXPECT_FALSE(host.server->clientViaRelay.get());
  c->disconnect();
}

TEST_F(DialByID, WhenTheLanRefusesTheSessionRunsThroughTheServer) {
  test::PairingServerProcess pairing;
  ASSERT_TRUE(pairing.ok());
  Host host(runtime, main, pairing.host(), dir / "host", false);
  ASSERT_TRUE(host.registered());
  auto c = client(pairing.host());
  c->connect(host.identity->id(), host.identity->passcode());
  ASSERT_TRUE(eventually([&] { return c->authenticated.get(); }, 10s));
  EXPECT_TRUE(said("Đang nối qua máy chủ…"));
  EXPECT_EQ(c->message.get(), "Đã kết nối (qua máy chủ)");
  EXPECT_TRUE(eventually([&] { return host.server->clientViaRelay.get(); }));
  // Sealed pings and pongs cross the relay.
  EXPECT_TRUE(eventually([&] { return c->rttMs.get() > 0; }, 10s));
  c->disconnect();
}

// A LAN address that takes the connection but whose server never says hello
// (its network filter refused us) is no session: the call goes on through
// the relay at once, and the user never sees a connection that was not one,
// nor its loss.
TEST_F(DialByID, ALanAddressThatHangsUpBeforeHelloFallsBackToTheRelayWithoutALoss) {
  test::PairingServerProcess pairing;
  ASSERT_TRUE(pairing.ok());
  // What a host's filter does to a peer it refuses: accept, then close.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor refuser(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::atomic<int> refused{0};
  std::function<void()> acceptOne = [&] {
    refuser.async_accept([&](boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
      if (ec) return;
      ++refused;
      socket.close();
      acceptOne();
    });
  };
  acceptOne();
  std::thread ioThread([&] { io.run_for(20s); });

  Host host(runtime, main, pairing.host(), dir / "host", true, refuser.local_endpoint().port());
  ASSERT_TRUE(host.registered());
  auto c = client(pairing.host());
  // No direct UDP path here: it would take the session off the relay this test checks.
  c->setReflectorEndpoint("");
  c->connect(host.identity->id(), host.identity->passcode());
  EXPECT_TRUE(eventually([&] { return c->authenticated.get(); }, 15s));
  EXPECT_EQ(c->message.get(), "Đã kết nối (qua máy chủ)");
  EXPECT_EQ(refused.load(), 1);
  {
    std::lock_guard lock(mutex);
    for (const char* never : {"Đã kết nối", "Mất kết nối, đang nối lại…"})
      EXPECT_EQ(std::count(messages.begin(), messages.end(), never), 0) << never;
  }
  c->disconnect();
  io.stop();
  ioThread.join();
}

TEST_F(DialByID, ASleepingHostIsAwaitedAndJoinedWhenItReturns) {
  test::PairingServerProcess pairing;
  ASSERT_TRUE(pairing.ok());
  auto host = std::make_unique<Host>(runtime, main, pairing.host(), dir / "host", true);
  ASSERT_TRUE(host->registered());
  const std::string id = host->identity->id(), code = host->identity->passcode();
  host->link->announceSleep(std::chrono::system_clock::now() + 30min);
  host.reset();  // it sleeps: its connections go

  auto c = client(pairing.host());
  c->connect(id, code);
  EXPECT_TRUE(saidMatching(std::regex("Máy kia đang ngủ — sẽ tự dậy lúc \\d\\d:\\d\\d")));
  EXPECT_EQ(c->state.get(), StreamClient::State::connecting);

  Host back(runtime, main, pairing.host(), dir / "host", true);
  EXPECT_TRUE(said("Máy kia vừa dậy — đang nối"));
  EXPECT_TRUE(eventually([&] { return c->authenticated.get(); }, 15s));
  c->disconnect();
}

TEST_F(DialByID, UnknownIDsInvalidIDsAndRateLimits) {
  test::PairingServerProcess pairing({"--calls-per-minute", "2"});
  ASSERT_TRUE(pairing.ok());
  auto c = client(pairing.host());
  c->connect("123 456 782", "482916");  // valid, never registered
  EXPECT_TRUE(said("Không gọi được máy này. Kiểm tra lại ID, hoặc máy đang tắt/chưa mở Lumora."));
  EXPECT_TRUE(said("Máy chủ chưa từng thấy ID này — nhiều khả năng gõ nhầm một số"));
  c->disconnect();

  auto bad = client(pairing.host());
  bad->connect("12345678", "482916");
  EXPECT_TRUE(said("ID không hợp lệ (phải đủ 9 chữ số)"));
  EXPECT_TRUE(eventually([&] { return bad->finalFailure.get(); }));

  // The wait above used the second of two calls a minute: the next is refused.
  auto limited = client(pairing.host());
  limited->connect("123456782", "482916");
  EXPECT_TRUE(said("Thử quá nhiều lần. Đợi một phút rồi gọi lại."));
  EXPECT_TRUE(eventually([&] { return limited->finalFailure.get(); }));
}

TEST(StreamClientWaitingText, FirstMatchingRowWins) {
  using RelayDialer::HostState;
  HostState s;
  EXPECT_EQ(StreamClient::waitingText(s), "Chưa gọi được máy kia — đang thử lại");
  s.why = HostState::Why::asleep;
  EXPECT_EQ(StreamClient::waitingText(s), "Máy kia đang ngủ — đang chờ nó dậy");
  s.asleepFor = 59;
  EXPECT_EQ(StreamClient::waitingText(s), "Máy kia đang ngủ — đang chờ nó dậy");
  const std::pair<double, const char*> durations[] = {
      {60, "1 phút"}, {3599, "59 phút"}, {3600, "1 tiếng"}, {86399, "23 tiếng"}, {86400, "1 ngày"}, {200000, "2 ngày"}};
  for (auto [seconds, text] : durations) {
    s.asleepFor = seconds;
    EXPECT_EQ(StreamClient::waitingText(s), std::string("Máy kia đã ngủ ") + text + " rồi — đang chờ nó dậy");
  }
  s.wakeAt = std::chrono::system_clock::now();
  EXPECT_TRUE(StreamClient::waitingText(s).starts_with("Máy kia đang ngủ — sẽ tự dậy lúc "));
  EXPECT_EQ(StreamClient::waitingText(HostState{HostState::Why::offline, {}, {}}),
            "Máy kia đang tắt hoặc mất mạng — đang chờ nó xuất hiện");
}

}  // namespace
}  // namespace lumora
