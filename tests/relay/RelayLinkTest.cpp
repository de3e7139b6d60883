/*
 * Runs a RelayLink against a real pairing server process and checks registration, keeping and
 * renewing the ID, relayed calls, sleep notices, retry backoff and the silent-server timeout. Each
 * test builds a Host, which loads a DeviceIdentity from a secrets folder and wires a RelayLink
 * whose relayed sessions land in the Host's lists. The link works asynchronously, so tests poll
 * with eventually. The backoff and timeout tests drive FakeTimers over a shared fake clock, so
 * long delays pass instantly.
 */
#include "net/RelayLink.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <nlohmann/json.hpp>

#include "PairingServerProcess.h"
#include "identity/DeviceIdentity.h"
#include "net/RelayDialer.h"
#include "core/SessionTransport.h"
#include "support/FakeTimers.h"
#include "support/LogProbe.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// Test-side host: owns the identity and the link, and collects each relayed session the link hands
// over together with the peer address it reported.
struct Host {
  Host(Runtime& runtime, MainQueue& main, Timers& timers, const Clock& clock, std::string server,
       std::filesystem::path secrets)
      : identity(SecretFile(std::move(secrets))) {
    // The identity is loaded before the link is built, so the link starts from whatever ID and key
    // the secrets folder already holds.
    identity.load();
    // The LAN-address provider and port 5910 passed here are what a caller later finds in its
    // ticket, as the calling test checks.
    link = RelayLink::create(RelayLink::Deps{runtime.io(), main, timers, clock, identity,
                                             [] { return std::optional<std::string>("192.168.1.20"); }, 5910, {}},
                             std::move(server), [this](std::shared_ptr<SessionTransport> t, std::string peer) {
                               // The callback may run on a runtime thread, so it appends under the
                               // same mutex that sessionCount takes.
                               std::lock_guard lock(mutex);
                               sessions.push_back(std::move(t));
                               peers.push_back(std::move(peer));
                             });
  }
  // Runs in the destructor body, before any member is destroyed, since the link's callback
  // captures this.
  ~Host() { link->stop(); }
  size_t sessionCount() {
    std::lock_guard lock(mutex);
    return sessions.size();
  }

  DeviceIdentity identity;
  std::shared_ptr<RelayLink> link;
  std::mutex mutex;
  std::vector<std::shared_ptr<SessionTransport>> sessions;
  std::vector<std::string> peers;
};

class RelayLinkTest : public ::testing::Test {
 protected:
  RelayLinkTest() { test::testLogFile(); }
  // Polls the link's status for up to 10 s of real time and is true once it reports online.
  bool online(Host& h) { return eventually([&] { return h.link->status().get().kind == RelayLink::Status::Kind::online; }, 10s); }

  Runtime runtime{2};
  StrandMainQueue main{runtime};
  test::TempFolder dir;
};

TEST_F(RelayLinkTest, AHostRegistersKeepsItsIDAndANewKeyGetsANewOne) {
  test::PairingServerProcess pairing;
  ASSERT_TRUE(pairing.ok());
  std::string id;
  {
    Host host(runtime, main, realTimers(), systemClock(), pairing.host(), dir / "tavro");
    host.link->start();
    ASSERT_TRUE(online(host));
    ASSERT_TRUE(eventually([&] { return !host.identity.id().empty(); }));
    id = host.identity.id();
    EXPECT_TRUE(DeviceIdentity::isValidID(id));
    // The STUN endpoint the link was given must be the pairing process's reflector on loopback.
    EXPECT_EQ(host.link->stunEndpointGiven(), "127.0.0.1:" + std::to_string(pairing.reflectorPort()));
  }
  {
    // Same secrets folder, so the same key: registering again must keep the earlier ID.
    Host again(runtime, main, realTimers(), systemClock(), pairing.host(), dir / "tavro");
    again.link->start();
    ASSERT_TRUE(online(again));
    EXPECT_EQ(again.identity.id(), id);
  }
  std::filesystem::remove(SecretFile(dir / "tavro").pathFor("lumra.device.signing"));
  Host renewed(runtime, main, realTimers(), systemClock(), pairing.host(), dir / "tavro");
  EXPECT_EQ(renewed.identity.id(), "");  // the new key dropped the old ID at load
  renewed.link->start();
  ASSERT_TRUE(eventually([&] { return !renewed.identity.id().empty(); }, 10s));
  EXPECT_NE(renewed.identity.id(), id);
}

TEST_F(RelayLinkTest, AForgerNamingAnotherHostsIDIsRefusedAndStartsOver) {
  test::PairingServerProcess pairing;
  ASSERT_TRUE(pairing.ok());
  Host owner(runtime, main, realTimers(), systemClock(), pairing.host(), dir / "owner");
  owner.link->start();
  ASSERT_TRUE(eventually([&] { return !owner.identity.id().empty(); }, 10s));
  const std::string id = owner.identity.id();

  Host forger(runtime, main, realTimers(), systemClock(), pairing.host(), dir / "forger");
  // The forger has a fresh key of its own but claims the owner's ID before starting.
  forger.identity.setID(id);
  forger.link->start();
  // Waits up to 10 s for the link to log the server's refusal of the claimed identity.
  ASSERT_TRUE(eventually([&] { return test::logCount("máy chủ từ chối danh tính — sẽ xin mã máy mới") > 0; }, 10s));
  // After the refusal it registers without an ID and gets one of its own.
  ASSERT_TRUE(eventually([&] { auto v = forger.identity.id(); return !v.empty() && v != id; }, 10s));
  EXPECT_EQ(owner.identity.id(), id);
}

TEST_F(RelayLinkTest, ACallerReachesTheHostThroughTheServerAndBytesFlowBothWays) {
  test::PairingServerProcess pairing;
  ASSERT_TRUE(pairing.ok());
  Host host(runtime, main, realTimers(), systemClock(), pairing.host(), dir / "tavro");
  host.link->start();
  ASSERT_TRUE(eventually([&] { return !host.identity.id().empty(); }, 10s));

  RelayDialer::Server server{runtime.io(), pairing.host(), {}};
  std::promise<RelayDialer::CallResult> called;
  // Calls the host by ID, offering one candidate endpoint; std::get throws if the result is
  // anything other than a Ticket.
  RelayDialer::call(server, host.identity.id(), {"10.9.8.7:4000"},
                    [&](RelayDialer::CallResult r) { called.set_value(std::move(r)); });
  auto callFuture = called.get_future();
  ASSERT_EQ(callFuture.wait_for(10s), std::future_status::ready);
  auto ticket = std::get<RelayDialer::Ticket>(callFuture.get());
  // The ticket carries the LAN address and port the Host gave its link, and a punch time.
  EXPECT_EQ(ticket.lan, "192.168.1.20");
  EXPECT_EQ(ticket.port, 5910);
  ASSERT_TRUE(ticket.punchAt);

  std::promise<RelayDialer::JoinResult> joined;
  RelayDialer::join(server, ticket, [&](RelayDialer::JoinResult r) { joined.set_value(std::move(r)); });
  auto joinFuture = joined.get_future();
  ASSERT_EQ(joinFuture.wait_for(10s), std::future_status::ready);
  // Joining the ticket yields the viewer's WebSocket; the host side shows up as a new session once
  // the server bridges the two.
  auto viewer = std::get<std::shared_ptr<WebSocketConnection>>(joinFuture.get());
  ASSERT_TRUE(eventually([&] { return host.sessionCount() == 1; }));
  EXPECT_EQ(host.peers[0], "127.0.0.1");
  EXPECT_GE(test::logCount("có người gọi từ 127.0.0.1 — mở ống"), 1);

  // Viewer → host, then a large message host → viewer.
  std::promise<SessionTransport::ReadResult> atHost;
  viewer->sendBinary(Bytes{0, 0, 0, 1, 16}, nullptr);
  host.sessions[0]->read([&](SessionTransport::ReadResult r) { atHost.set_value(std::move(r)); });
  auto hostRead = atHost.get_future();
  ASSERT_EQ(hostRead.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(hostRead.get().data, (Bytes{0, 0, 0, 1, 16}));

  // 3 MiB with a repeating pattern: byte i is i*7 truncated to 8 bits, so i = 37 gives 259, stored
  // as 3.
  Bytes big(3 * 1024 * 1024);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  host.sessions[0]->send(big, nullptr);
  std::promise<WebSocketConnection::Message> atViewer;
  viewer->receive([&](WebSocketConnection::Message m) { atViewer.set_value(std::move(m)); });
  auto viewerRead = atViewer.get_future();
  ASSERT_EQ(viewerRead.wait_for(10s), std::future_status::ready);
  auto m = viewerRead.get();
  // Drains the server's pending output so the failure message below can include all of it; 999 is
  // printed when the process has not exited within 100 ms.
  while (pairing.process().readLine(100ms)) {}
  ASSERT_TRUE(m.ok) << m.error << pairing.process().output() << " exit " << pairing.process().wait(100ms).value_or(999);
  EXPECT_FALSE(m.text);
  // Compares byte for byte, casting the viewer's chars to uint8_t so values above 127 still match.
  EXPECT_TRUE(std::equal(big.begin(), big.end(), m.data.begin(), m.data.end(),
                         [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }));
  viewer->cancel();
}

TEST_F(RelayLinkTest, AWaitingCallerHearsOfSleepAndOfTheHostsReturn) {
  test::PairingServerProcess pairing;
  ASSERT_TRUE(pairing.ok());
  Host host(runtime, main, realTimers(), systemClock(), pairing.host(), dir / "tavro");
  host.link->start();
  ASSERT_TRUE(eventually([&] { return !host.identity.id().empty(); }, 10s));
  const auto wakeAt = std::chrono::system_clock::now() + 10min;
  host.link->announceSleep(wakeAt);

  std::mutex mutex;
  std::vector<RelayDialer::HostState> states;
  std::promise<RelayDialer::WaitResult> result;
  RelayDialer::Server server{runtime.io(), pairing.host(), {}};
  // The wait reports each host state it hears through the first callback and ends through the
  // second.
  auto conversation = RelayDialer::wait(
      server, host.identity.id(),
      [&](RelayDialer::HostState s) {
        std::lock_guard lock(mutex);
        states.push_back(s);
      },
      [&](RelayDialer::WaitResult r) { result.set_value(std::move(r)); });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !states.empty();
  }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(states[0].why, RelayDialer::HostState::Why::asleep);
    ASSERT_TRUE(states[0].wakeAt);
    // The reported wake time may differ from the announced one by under 2 s.
    EXPECT_LT(std::chrono::abs(*states[0].wakeAt - wakeAt), 2s);
  }
  EXPECT_GE(test::logCount("máy chủ ghép nối: đã báo sắp ngủ (dậy lúc "), 1);

  host.link->reconnectNow();  // what the wake handler does
  auto finished = result.get_future();
  ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
  // Once the host is back online, the caller's wait ends with HostOnline.
  EXPECT_TRUE(std::holds_alternative<RelayDialer::HostOnline>(finished.get()));
}

TEST_F(RelayLinkTest, FailuresBackOffAndReadyResetsTheDelay) {
  test::SharedFakeClock clock;
  test::FakeTimers timers(clock);
  // The test relies on each connection attempt to port 1 on loopback failing.
  Host host(runtime, main, timers, clock, "127.0.0.1:1", dir / "tavro");
  host.link->start();
  // After each failure: the delay now waited, and the one after it.
  const std::pair<int, double> steps[] = {{2, 4}, {4, 8}, {8, 16}, {16, 30}, {30, 30}, {30, 30}};
  for (auto [waiting, next] : steps) {
    // Waits until the next delay is recorded and exactly one retry timer is pending before moving
    // fake time past it.
    ASSERT_TRUE(eventually([&] { return host.link->retryDelaySeconds() == next && timers.pending() == 1; })) << next;
    timers.advance(std::chrono::seconds(waiting));
  }
  EXPECT_GE(test::logCount("không nối được máy chủ: "), 6);
  EXPECT_GE(test::logCount("— thử lại sau 2s"), 1);
  EXPECT_GE(test::logCount("— thử lại sau 16s"), 1);

  test::PairingServerProcess pairing;
  ASSERT_TRUE(pairing.ok());
  // Points the link at a live server; the retry still pending fires after 30 s, connects, and the
  // delay falls back to 2.
  host.link->setHost(pairing.host());
  ASSERT_TRUE(eventually([&] { return timers.pending() == 1; }));
  timers.advance(30s);
  ASSERT_TRUE(online(host));
  EXPECT_EQ(host.link->retryDelaySeconds(), 2);
}

TEST_F(RelayLinkTest, ASilentServerIsDroppedAtTheNextPingTick) {
  test::SharedFakeClock clock;
  test::FakeTimers timers(clock);
  test::PairingServerProcess pairing;
  ASSERT_TRUE(pairing.ok());
  Host host(runtime, main, timers, clock, pairing.host(), dir / "tavro");
  host.link->start();
  ASSERT_TRUE(online(host));
  // SIGSTOP freezes the server process, so its socket stays open but no reply comes.
  pairing.process().signal(SIGSTOP);  // it stays connected but says nothing more
  const int before = test::logCount("máy chủ im lặng quá lâu");
  // Three ping ticks of 25 s each; together with the next tick this bounds the silence limit to
  // more than 75 s and at most 100 s.
  for (int tick = 0; tick < 3; ++tick) timers.advance(25s);  // 75 s: not yet
  EXPECT_EQ(test::logCount("máy chủ im lặng quá lâu"), before);
  timers.advance(25s);  // 100 s since the last contact
  EXPECT_TRUE(eventually([&] { return test::logCount("máy chủ im lặng quá lâu") > before; }));
  // Resumes the frozen process before the pairing fixture is destroyed.
  pairing.process().signal(SIGCONT);
}

}  // namespace
}  // namespace lumora
