// Two lumora-pairing instances sharing a real PostgreSQL and a real Redis,
// with real relay links and dialers on both sides.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <set>

#include "PairingServerProcess.h"
#include "identity/DeviceIdentity.h"
#include "net/RelayDialer.h"
#include "net/RelayLink.h"
#include "core/SessionTransport.h"
#include "pairing/BindingStore.h"
#include "support/DataServers.h"
#include "support/FakeTimers.h"
#include "support/HttpGet.h"
#include "support/LogProbe.h"
#include "support/TcpBalancer.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;
using test::eventually;

struct Host {
  Host(Runtime& runtime, MainQueue& main, std::string server, std::filesystem::path secrets)
      : identity(SecretFile(std::move(secrets))) {
    identity.load();
    link = RelayLink::create(RelayLink::Deps{runtime.io(), main, realTimers(), systemClock(), identity,
                                             [] { return std::optional<std::string>("192.168.1.20"); }, 5910, {}},
                             std::move(server), [this](std::shared_ptr<SessionTransport> t, std::string) {
                               std::lock_guard lock(mutex);
                               sessions.push_back(std::move(t));
                             });
    link->start();
  }
  ~Host() { link->stop(); }
  std::string id() { return identity.id(); }
  std::shared_ptr<SessionTransport> session(size_t i) {
    std::lock_guard lock(mutex);
    return i < sessions.size() ? sessions[i] : nullptr;
  }

  DeviceIdentity identity;
  std::shared_ptr<RelayLink> link;
  std::mutex mutex;
  std::vector<std::shared_ptr<SessionTransport>> sessions;
};

using test::httpGet;

double metric(const std::string& page, const std::string& name) { return test::metricValue(page, name); }

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::RedisServer::available()) GTEST_SKIP() << test::RedisServer::missing;
    if (!test::PostgresServer::available()) GTEST_SKIP() << test::PostgresServer::missing;
    test::testLogFile();
    ASSERT_TRUE(postgres().ok()) << postgres().process().output();
    redis = std::make_unique<test::RedisServer>();
    ASSERT_TRUE(redis->ok()) << redis->process().output();
    database = postgres().newDatabase();
    a = instance();
    b = instance();
    ASSERT_TRUE(a->ok() && b->ok()) << a->process().output() << b->process().output();
  }

  static test::PostgresServer& postgres() {
    static test::PostgresServer server;
    return server;
  }

  std::unique_ptr<test::PairingServerProcess> instance() {
    return std::make_unique<test::PairingServerProcess>(
        std::vector<std::string>{"--redis", redis->url(), "--ops-listen", "127.0.0.1:0", "--drain-seconds", "60"},
        database);
  }

  RelayDialer::CallResult call(const std::string& server, const std::string& id) {
    auto called = std::make_shared<std::promise<RelayDialer::CallResult>>();
    RelayDialer::call(RelayDialer::Server{runtime.io(), server, {}}, id, {},
                      [called](RelayDialer::CallResult r) { called->set_value(std::move(r)); });
    auto f = called->get_future();
    if (f.wait_for(15s) != std::future_status::ready)
      return RelayDialer::Failure{RelayDialer::Failure::Kind::network, "no answer"};
    return f.get();
  }

  bool callable(const std::string& server, const std::string& id) {
    return std::holds_alternative<RelayDialer::Ticket>(call(server, id));
  }

  long long bindings() {
    auto store = pairing::openBindingStore(database);
    return store ? store->count() : -1;
  }

  std::unique_ptr<test::RedisServer> redis;
  std::string database;
  std::unique_ptr<test::PairingServerProcess> a, b;
  Runtime runtime{2};
  StrandMainQueue main{runtime};
  test::TempFolder dir;
};

TEST_F(ClusterTest, TenHostsRegisteringAtOnceThroughBothGetTenIDsThatKeepTheirKeys) {
  std::vector<std::unique_ptr<Host>> hosts;
  for (int i = 0; i < 10; ++i)
    hosts.push_back(std::make_unique<Host>(runtime, main, (i % 2 ? a : b)->host(), dir / std::to_string(i)));
  ASSERT_TRUE(eventually([&] {
    for (auto& h : hosts)
      if (!DeviceIdentity::isValidID(h->id())) return false;
    return true;
  }, 30s));
  std::vector<std::string> ids;
  for (auto& h : hosts) ids.push_back(h->id());
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 10u);
  EXPECT_EQ(bindings(), 10);

  // Each comes back through the other instance with the same ID.
  hosts.clear();
  for (int i = 0; i < 10; ++i)
    hosts.push_back(std::make_unique<Host>(runtime, main, (i % 2 ? b : a)->host(), dir / std::to_string(i)));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(eventually([&] { return hosts[i]->link->status().get().kind == RelayLink::Status::Kind::online; },
                           30s));
    EXPECT_EQ(hosts[i]->id(), ids[i]);
  }
  // A new key naming one of those IDs through either instance is refused.
  Host forger(runtime, main, a->host(), dir / "forger");
  forger.identity.setID(ids[1]);
  ASSERT_TRUE(eventually([&] { auto v = forger.id(); return DeviceIdentity::isValidID(v) && v != ids[1]; }, 30s));
  EXPECT_EQ(bindings(), 11);
}

TEST_F(ClusterTest, AHostLinkedToOneInstanceIsCalledThroughTheOtherAndBytesFlowBothWays) {
  Host host(runtime, main, a->host(), dir / "host");
  ASSERT_TRUE(eventually([&] { return DeviceIdentity::isValidID(host.id()); }, 15s));

  auto result = call(b->host(), host.id());
  ASSERT_TRUE(std::holds_alternative<RelayDialer::Ticket>(result));
  auto ticket = std::get<RelayDialer::Ticket>(result);
  EXPECT_EQ(ticket.lan, "192.168.1.20");
  std::promise<RelayDialer::JoinResult> joined;
  RelayDialer::join(RelayDialer::Server{runtime.io(), b->host(), {}}, ticket,
                    [&](RelayDialer::JoinResult r) { joined.set_value(std::move(r)); });
  auto joinFuture = joined.get_future();
  ASSERT_EQ(joinFuture.wait_for(15s), std::future_status::ready);
  auto viewer = std::get<std::shared_ptr<WebSocketConnection>>(joinFuture.get());
  ASSERT_TRUE(eventually([&] { return host.session(0) != nullptr; }, 15s));

  Bytes big(2 * 1024 * 1024);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13);
  viewer->sendBinary(big, nullptr);
  std::promise<SessionTransport::ReadResult> atHost;
  host.session(0)->read([&](SessionTransport::ReadResult r) { atHost.set_value(std::move(r)); });
  auto hostRead = atHost.get_future();
  ASSERT_EQ(hostRead.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(hostRead.get().data, big);

  host.session(0)->send(Bytes{0, 0, 0, 1, 16}, nullptr);
  std::promise<WebSocketConnection::Message> atViewer;
  viewer->receive([&](WebSocketConnection::Message m) { atViewer.set_value(std::move(m)); });
  auto viewerRead = atViewer.get_future();
  ASSERT_EQ(viewerRead.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(viewerRead.get().data, (std::string{0, 0, 0, 1, 16}));

  // The operations pages: B took the call, one instance spliced it.
  auto [status, pageB] = httpGet(b->opsPort(), "/metrics");
  ASSERT_EQ(status, 200) << pageB;
  auto pageA = httpGet(a->opsPort(), "/metrics").second;
  EXPECT_EQ(metric(pageB, "lumora_pairing_calls_total"), 1) << pageB;
  EXPECT_EQ(metric(pageA, "lumora_pairing_connected_hosts"), 1) << pageA;
  EXPECT_EQ(metric(pageA, "lumora_pairing_sessions_spliced_total") +
                metric(pageB, "lumora_pairing_sessions_spliced_total"),
            1);
  EXPECT_GE(metric(pageA, "lumora_pairing_relayed_bytes_total") + metric(pageB, "lumora_pairing_relayed_bytes_total"),
            static_cast<double>(big.size()));
  EXPECT_EQ(httpGet(a->opsPort(), "/healthz"), (std::pair<int, std::string>{200, "ok\n"}));
  viewer->cancel();
}

TEST_F(ClusterTest, WhenAnInstanceDiesItsHostsRelinkToTheOtherAndNoBindingIsLost) {
  test::TcpBalancer balancer({static_cast<uint16_t>(a->port()), static_cast<uint16_t>(b->port())});
  std::vector<std::unique_ptr<Host>> hosts;
  for (int i = 0; i < 3; ++i) hosts.push_back(std::make_unique<Host>(runtime, main, balancer.host(), dir / std::to_string(i)));
  std::vector<std::string> ids;
  for (auto& h : hosts) {
    ASSERT_TRUE(eventually([&] { return DeviceIdentity::isValidID(h->id()); }, 15s));
    ids.push_back(h->id());
    ASSERT_TRUE(callable(b->host(), ids.back()));
  }
  ASSERT_EQ(metric(httpGet(a->opsPort(), "/metrics").second, "lumora_pairing_connected_hosts"), 3);

  a->process().signal(SIGKILL);
  ASSERT_TRUE(a->process().wait(10s));
  // Each link fails, waits its back-off and links again, now to B.
  ASSERT_TRUE(eventually([&] {
    return metric(httpGet(b->opsPort(), "/metrics").second, "lumora_pairing_connected_hosts") == 3;
  }, 30s));
  for (size_t i = 0; i < hosts.size(); ++i) {
    EXPECT_EQ(hosts[i]->id(), ids[i]);
    EXPECT_TRUE(callable(b->host(), ids[i])) << ids[i];
  }
  EXPECT_EQ(bindings(), 3);
}

TEST_F(ClusterTest, ADrainingInstanceSendsItsHostsAwayAndKeepsItsSplicedSessionsToTheEnd) {
  test::TcpBalancer balancer({static_cast<uint16_t>(a->port()), static_cast<uint16_t>(b->port())});
  Host host(runtime, main, balancer.host(), dir / "host");
  ASSERT_TRUE(eventually([&] { return DeviceIdentity::isValidID(host.id()); }, 15s));
  auto result = call(a->host(), host.id());
  ASSERT_TRUE(std::holds_alternative<RelayDialer::Ticket>(result));
  std::promise<RelayDialer::JoinResult> joined;
  RelayDialer::join(RelayDialer::Server{runtime.io(), a->host(), {}}, std::get<RelayDialer::Ticket>(result),
                    [&](RelayDialer::JoinResult r) { joined.set_value(std::move(r)); });
  auto joinFuture = joined.get_future();
  ASSERT_EQ(joinFuture.wait_for(15s), std::future_status::ready);
  auto viewer = std::get<std::shared_ptr<WebSocketConnection>>(joinFuture.get());
  ASSERT_TRUE(eventually([&] { return host.session(0) != nullptr; }, 15s));

  a->process().signal(SIGTERM);
  ASSERT_TRUE(a->process().waitFor("draining; 1 spliced sessions open"));
  EXPECT_EQ(httpGet(a->opsPort(), "/healthz").first, 503);
  // The host is told to go, comes back through the balancer to B and is
  // callable there, while its session on A still carries bytes.
  ASSERT_TRUE(eventually([&] { return test::logCount("máy chủ ghép nối: máy chủ báo lỗi: draining") > 0; }, 15s));
  ASSERT_TRUE(eventually([&] {
    return metric(httpGet(b->opsPort(), "/metrics").second, "lumora_pairing_connected_hosts") == 1;
  }, 30s));
  EXPECT_TRUE(callable(b->host(), host.id()));
  viewer->sendBinary(Bytes{0, 0, 0, 1, 17}, nullptr);
  std::promise<SessionTransport::ReadResult> atHost;
  host.session(0)->read([&](SessionTransport::ReadResult r) { atHost.set_value(std::move(r)); });
  auto hostRead = atHost.get_future();
  ASSERT_EQ(hostRead.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(hostRead.get().data, (Bytes{0, 0, 0, 1, 17}));
  EXPECT_FALSE(a->process().wait(0ms));

  // The session ends; the instance then exits by itself.
  viewer->cancel();
  EXPECT_EQ(a->process().wait(30s), 0);
  EXPECT_EQ(bindings(), 1);
}

}  // namespace
}  // namespace lumora
