// Two lumora-pairing instances sharing a real PostgreSQL and a real Redis,
// with real relay links and dialers on both sides.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "PairingServerProcess.h"
#include "identity/DeviceIdentity.h"
#include "net/RelayDialer.h"
#include "net/RelayLink.h"
#include "core/SessionTransport.h"
#include "pairing/BindingStore.h"
#include "pairing/ForwardAuth.h"
#include "support/DataServers.h"
#include "support/FakeTimers.h"
#include "support/HttpGet.h"
#include "support/LogProbe.h"
#include "support/TcpBalancer.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// Each Host has one device identity and one relay link to a single pairing server. Every session
// the link hands over is appended to sessions in arrival order. The mutex exists because the
// link's callback appends while the test thread reads through session().
struct Host {
  Host(Runtime& runtime, MainQueue& main, std::string server, std::filesystem::path secrets, TlsTrust trust = {})
      : identity(SecretFile(std::move(secrets))) {
    // The identity is loaded from the secrets path first. A later Host built on the same path
    // starts from the same stored key, which is how the first test brings hosts back with their
    // old IDs.
    identity.load();
    link = RelayLink::create(RelayLink::Deps{runtime.io(), main, realTimers(), systemClock(), identity,
                                             [] { return std::optional<std::string>("192.168.1.20"); }, 5910,
                                             std::move(trust)},
                             std::move(server), [this](std::shared_ptr<SessionTransport> t, std::string) {
                               std::lock_guard lock(mutex);
                               sessions.push_back(std::move(t));
                             });
    // The link is started only after the link member is assigned, because the session callback
    // captures this and reaches sessions and mutex through it.
    link->start();
  }
  // The destructor body runs before any member is destroyed, so the link is stopped while sessions
  // and mutex still exist.
  ~Host() { link->stop(); }
  // The ID stays unusable until registration finishes, which is why the tests poll
  // DeviceIdentity::isValidID on it.
  std::string id() { return identity.id(); }
  // The next message of the host's first session (nothing within 15 s: empty).
  Bytes nextMessage() {
    // The promise lives in a shared_ptr held by the read callback. It therefore stays valid even
    // if the callback fires after this method has given up waiting.
    auto got = std::make_shared<std::promise<SessionTransport::ReadResult>>();
    // Precondition: session 0 must already exist. Every caller first waits until session(0) is
    // non-null.
    session(0)->read([got](SessionTransport::ReadResult r) { got->set_value(std::move(r)); });
    auto future = got->get_future();
    // A timeout yields empty Bytes. That never equals the non-empty payloads the tests compare
    // against, so a missed message shows up as a failed EXPECT_EQ.
    return future.wait_for(15s) == std::future_status::ready ? future.get().data : Bytes{};
  }
  // An index past the end yields nullptr instead of throwing, so tests can poll session(0) !=
  // nullptr while no session has arrived yet.
  std::shared_ptr<SessionTransport> session(size_t i) {
    std::lock_guard lock(mutex);
    return i < sessions.size() ? sessions[i] : nullptr;
  }

  DeviceIdentity identity;
  std::shared_ptr<RelayLink> link;
  // Guards sessions only. The identity and the link are not protected by it.
  std::mutex mutex;
  std::vector<std::shared_ptr<SessionTransport>> sessions;
};

using test::httpGet;
namespace beast = boost::beast;
using nlohmann::json;

// A bare WebSocket client of the pairing server, for what real clients never send.
class WsClient {
 public:
  // False when the server closed the connection instead of upgrading it.
  bool open(int port) {
    // Connect and handshake are chained so that a connect error skips the handshake. In both cases
    // done receives the error, and open returns false, including when the server closes the socket
    // instead of upgrading it.
    return run([&](auto done) {
      beast::get_lowest_layer(ws_).async_connect(
          boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)),
          [this, done](beast::error_code ec) {
            if (ec) return done(ec);
            ws_.async_handshake("127.0.0.1", "/ws", done);
          });
    });
  }
  bool send(const json& message) {
    // The serialized text is kept alive by the write handler's copy of the shared_ptr for as long
    // as the handler holds it.
    const auto text = std::make_shared<std::string>(message.dump());
    return run([&](auto done) {
      ws_.async_write(boost::asio::buffer(*text), [done, text](beast::error_code ec, size_t) { done(ec); });
    });
  }
  json receive() {
    beast::flat_buffer buffer;
    // A failed or timed-out read returns a null json, which compares unequal to any expected
    // message.
    if (!run([&](auto done) { ws_.async_read(buffer, [done](beast::error_code ec, size_t) { done(ec); }); }))
      return {};
    // Because allow_exceptions is false, malformed text gives a discarded json value instead of
    // throwing.
    return json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
  }

 private:
  template <typename Start>
  bool run(Start start) {
    std::optional<beast::error_code> result;
    beast::get_lowest_layer(ws_).expires_after(10s);
    start([&result](beast::error_code ec) { result = ec; });
    // After an earlier run, the context may have stopped for lack of work. Without restart,
    // run_one would return 0 at once and result would stay unset.
    io_.restart();
    while (!result && io_.run_one() > 0) {
    }
    // True only when a code was delivered and that code is success. An unset result (no work left)
    // also counts as failure.
    return result && !*result;
  }
  boost::asio::io_context io_;
  beast::websocket::stream<beast::tcp_stream> ws_{io_};
};

double metric(const std::string& page, const std::string& name) { return test::metricValue(page, name); }

// Each test gets a fresh Redis server and its own database on one shared PostgreSQL server.
// Instances a and b are started with the same Redis, secret file and database, so state written
// through one is visible to the other.
class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests are skipped, not failed, when either data server is not available on the machine.
    if (!test::RedisServer::available()) GTEST_SKIP() << test::RedisServer::missing;
    if (!test::PostgresServer::available()) GTEST_SKIP() << test::PostgresServer::missing;
    test::testLogFile();
    // PostgreSQL is started once per process through the function-local static in postgres(). Only
    // the database is new for each test.
    ASSERT_TRUE(postgres().ok()) << postgres().process().output();
    redis = std::make_unique<test::RedisServer>();
    ASSERT_TRUE(redis->ok()) << redis->process().output();
    database = postgres().newDatabase();
    secret = test::clusterSecretFile(dir.path());
    // Both instances get identical arguments. Tests that need other flags replace a and b with new
    // instances.
    a = instance();
    b = instance();
    ASSERT_TRUE(a->ok() && b->ok()) << a->process().output() << b->process().output();
  }

  static test::PostgresServer& postgres() {
    static test::PostgresServer server;
    return server;
  }

  // Extra flags are appended after the defaults. An empty secretFile selects the fixture's shared
  // secret. Both the ops port and the main port are ephemeral, and tests read them back through
  // opsPort() and port().
  std::unique_ptr<test::PairingServerProcess> instance(std::vector<std::string> extra = {},
                                                       const std::string& secretFile = {}) {
    std::vector<std::string> args = {"--redis",      redis->url(), "--cluster-secret-file",
                                     secretFile.empty() ? secret : secretFile,
                                     "--ops-listen", "127.0.0.1:0", "--drain-seconds", "60",
                                     // Every host here registers from 127.0.0.1, and that
                                     // count holds across the instances.
                                     "--registrations-per-minute", "100"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<test::PairingServerProcess>(args, database);
  }

  // Blocks for at most 15 s. On silence it returns a network Failure instead of hanging, so
  // callers see a non-Ticket result. The promise is shared for the same reason as in
  // Host::nextMessage.
  RelayDialer::CallResult call(const std::string& server, const std::string& id, TlsTrust trust = {}) {
    auto called = std::make_shared<std::promise<RelayDialer::CallResult>>();
    RelayDialer::call(RelayDialer::Server{runtime.io(), server, std::move(trust)}, id, {},
                      [called](RelayDialer::CallResult r) { called->set_value(std::move(r)); });
    auto f = called->get_future();
    if (f.wait_for(15s) != std::future_status::ready)
      return RelayDialer::Failure{RelayDialer::Failure::Kind::network, "no answer"};
    return f.get();
  }

  // Joins the ticket's session as the caller; its result when it comes.
  std::future<RelayDialer::JoinResult> join(const std::string& server, const RelayDialer::CallResult& call,
                                            TlsTrust trust = {}) {
    // The future is returned unwaited, and each test picks its own wait. std::get throws if call
    // did not return a Ticket, so every caller asserts a Ticket first.
    auto joined = std::make_shared<std::promise<RelayDialer::JoinResult>>();
    RelayDialer::join(RelayDialer::Server{runtime.io(), server, std::move(trust)},
                      std::get<RelayDialer::Ticket>(call),
                      [joined](RelayDialer::JoinResult r) { joined->set_value(std::move(r)); });
    return joined->get_future();
  }

  bool callable(const std::string& server, const std::string& id) {
    return std::holds_alternative<RelayDialer::Ticket>(call(server, id));
  }

  // Counts binding rows by opening a new store on the test's database. It returns -1 when the
  // store cannot be opened, which fails any comparison with a real count.
  long long bindings() {
    auto store = pairing::openBindingStore(database);
    return store ? store->count() : -1;
  }

  std::unique_ptr<test::RedisServer> redis;
  std::string database, secret;
  std::unique_ptr<test::PairingServerProcess> a, b;
  Runtime runtime{2};
  StrandMainQueue main{runtime};
  test::TempFolder dir;
};

// Host i goes to b when i is even and to a when i is odd, so five register through each instance
// at the same time.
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
  // Ten distinct IDs show that no two concurrent registrations, even through different instances,
  // were given the same ID.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 10u);
  EXPECT_EQ(bindings(), 10);

  // Each comes back through the other instance with the same ID.
  hosts.clear();
  // Each host reuses its old secrets path dir/i, but on the other instance: host 1 first went to a
  // and now goes to b.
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
  // Eleven rows means the ten originals plus the forger's newly assigned ID, so the refused claim
  // did not replace the binding of ids[1].
  EXPECT_EQ(bindings(), 11);
}

TEST_F(ClusterTest, AHostLinkedToOneInstanceIsCalledThroughTheOtherAndBytesFlowBothWays) {
  Host host(runtime, main, a->host(), dir / "host");
  ASSERT_TRUE(eventually([&] { return DeviceIdentity::isValidID(host.id()); }, 15s));

  // The host is linked to A, but the call and the join both go through B, so the session has to
  // cross between instances.
  auto result = call(b->host(), host.id());
  ASSERT_TRUE(std::holds_alternative<RelayDialer::Ticket>(result));
  auto ticket = std::get<RelayDialer::Ticket>(result);
  EXPECT_EQ(ticket.lan, "192.168.1.20");
  auto joinFuture = join(b->host(), result);
  ASSERT_EQ(joinFuture.wait_for(15s), std::future_status::ready);
  auto viewer = std::get<std::shared_ptr<WebSocketConnection>>(joinFuture.get());
  ASSERT_TRUE(eventually([&] { return host.session(0) != nullptr; }, 15s));

  // The 2 MiB payload sets byte i to (i*13) mod 256. For example, i=20 gives 260 mod 256 = 4, so
  // mixed-up offsets within each 256-byte run show up as mismatches.
  Bytes big(2 * 1024 * 1024);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13);
  viewer->sendBinary(big, nullptr);
  EXPECT_EQ(host.nextMessage(), big);

  host.session(0)->send(Bytes{0, 0, 0, 1, 16}, nullptr);
  std::promise<WebSocketConnection::Message> atViewer;
  viewer->receive([&](WebSocketConnection::Message m) { atViewer.set_value(std::move(m)); });
  auto viewerRead = atViewer.get_future();
  ASSERT_EQ(viewerRead.wait_for(15s), std::future_status::ready);
  // The viewer's message data is a std::string, so the five bytes sent by the host are compared as
  // a string.
  EXPECT_EQ(viewerRead.get().data, (std::string{0, 0, 0, 1, 16}));

  // The operations pages: B took the call, one instance spliced it.
  auto [status, pageB] = httpGet(b->opsPort(), "/metrics");
  ASSERT_EQ(status, 200) << pageB;
  auto pageA = httpGet(a->opsPort(), "/metrics").second;
  EXPECT_EQ(metric(pageB, "lumora_pairing_calls_total"), 1) << pageB;
  EXPECT_EQ(metric(pageA, "lumora_pairing_connected_hosts"), 1) << pageA;
  // Splice counts and relayed bytes are summed over both pages, because the test accepts the
  // splice happening on either instance.
  EXPECT_EQ(metric(pageA, "lumora_pairing_sessions_spliced_total") +
                metric(pageB, "lumora_pairing_sessions_spliced_total"),
            1);
  EXPECT_GE(metric(pageA, "lumora_pairing_relayed_bytes_total") + metric(pageB, "lumora_pairing_relayed_bytes_total"),
            static_cast<double>(big.size()));
  EXPECT_EQ(httpGet(a->opsPort(), "/healthz"), (std::pair<int, std::string>{200, "ok\n"}));
  viewer->cancel();
}

TEST_F(ClusterTest, TheConnectionCapPerSourceAddressHoldsAcrossInstances) {
  // Both instances are replaced by new ones with a cap of three connections per source address.
  // Every client here connects from 127.0.0.1.
  a = instance({"--max-per-address", "3"});
  b = instance({"--max-per-address", "3"});
  ASSERT_TRUE(a->ok() && b->ok()) << a->process().output() << b->process().output();
  std::vector<std::unique_ptr<WsClient>> held;
  // A client is kept only when its upgrade succeeds. A refused client is discarded at once.
  auto open = [&](test::PairingServerProcess& at) {
    auto client = std::make_unique<WsClient>();
    if (!client->open(at.port())) return false;
    held.push_back(std::move(client));
    return true;
  };
  ASSERT_TRUE(open(*a));
  ASSERT_TRUE(open(*a));
  ASSERT_TRUE(open(*b));
  // Two connections are held on A and one on B, so the fourth and fifth are refused on both
  // instances: the cap is counted across the cluster.
  EXPECT_FALSE(open(*b));
  EXPECT_FALSE(open(*a));
  // One of A's goes: there is room for one again, on either instance.
  held.erase(held.begin());
  ASSERT_TRUE(eventually([&] { return open(*b); }, 10s));
  EXPECT_FALSE(open(*a));
  EXPECT_FALSE(open(*b));
  const std::string refused = "lumora_pairing_errors_total{kind=\"connection_limit\"}";
  // Each instance has refused at least twice: A at the fifth and last opens, B at the fourth and
  // second-to-last. A retry refused inside eventually can add more.
  EXPECT_GE(metric(httpGet(a->opsPort(), "/metrics").second, refused), 2);
  EXPECT_GE(metric(httpGet(b->opsPort(), "/metrics").second, refused), 2);
}

TEST_F(ClusterTest, OnlyInstancesThatHoldTheClusterSecretCarryJoinsToEachOther) {
  // An instance with another secret on the same Redis and PostgreSQL.
  test::TempFolder otherDir;
  // Instance c shares Redis and PostgreSQL with a and b but reads a different secret, so only the
  // secret separates it from the cluster.
  auto c = instance({}, test::clusterSecretFile(otherDir.path(), "another secret, not this cluster's"));
  ASSERT_TRUE(c->ok()) << c->process().output();
  Host host(runtime, main, a->host(), dir / "host");
  ASSERT_TRUE(eventually([&] { return DeviceIdentity::isValidID(host.id()); }, 15s));
  auto result = call(c->host(), host.id());
  ASSERT_TRUE(std::holds_alternative<RelayDialer::Ticket>(result));
  // The host joins at A, the caller at C: whichever is second is carried to
  // the other instance, which refuses it.
  auto joinFuture = join(c->host(), result);
  const std::string refused = "lumora_pairing_errors_total{kind=\"auth\"}";
  ASSERT_TRUE(eventually([&] {
    // Each count is clamped at zero, so a value below zero from one page cannot cancel the other
    // page's refusal.
    return std::max(metric(httpGet(a->opsPort(), "/metrics").second, refused), 0.0) +
               std::max(metric(httpGet(c->opsPort(), "/metrics").second, refused), 0.0) >= 1;
  }, 15s));
  // The refused forward never reached the host, so no session was handed to it.
  EXPECT_EQ(host.session(0), nullptr);

  // By hand: without the secret, no answer to a challenge is taken.
  WsClient stranger;
  ASSERT_TRUE(stranger.open(a->port()));
  ASSERT_TRUE(stranger.send(json{{"op", "forward"}}));
  const auto challenge = stranger.receive();
  ASSERT_EQ(challenge.value("type", ""), "challenge") << challenge.dump();
  // The join names the real session from the earlier ticket, so only the guessed secret is wrong
  // in what the stranger sends.
  const std::string join = json{{"op", "join"}, {"session", std::get<RelayDialer::Ticket>(result).session},
                                {"role", "viewer"}}.dump();
  const std::string guess = "a guessed secret of some length";
  // forwardAnswer builds a well-formed answer to the challenge for this join, keyed with the
  // guessed bytes instead of the cluster secret.
  auto answer = pairing::forwardAnswer(Bytes(guess.begin(), guess.end()), challenge.dump(), join);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(stranger.send(json::parse(*answer)));
  EXPECT_EQ(stranger.receive(), (json{{"type", "error"}, {"reason", "auth"}}));
}

TEST_F(ClusterTest, AnInstanceWithoutAPrivateClusterSecretDoesNotStart) {
  // The file is written readable by group and others. The second case checks that a secret file
  // with those permissions is refused.
  const auto open = (dir / "open.secret").string();
  std::ofstream(open) << "0123456789abcdef0123456789abcdef\n";
  std::filesystem::permissions(open, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                         std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  // The first case gives no secret flag at all. Both runs must exit with code 2 and must never log
  // that they are listening.
  const std::vector<std::vector<std::string>> cases = {{}, {"--cluster-secret-file", open}};
  for (const auto& extra : cases) {
    std::vector<std::string> argv = {test::binaryPath("lumora-pairing"), "--listen", "127.0.0.1:0", "--reflector-port",
                                     "0", "--db", database, "--redis", redis->url()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    test::ChildProcess process(argv);
    EXPECT_FALSE(process.waitFor("listening on", 15s)) << process.output();
    EXPECT_EQ(process.wait(15s), 2) << process.output();
  }
}

TEST_F(ClusterTest, InstancesServingTlsTakeForwardedJoinsOnAListenerOfTheirOwn) {
  const auto cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  // 127.0.0.2 is this machine too, but not a name the client talks plain ws to.
  const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
                           "/CN=lumora-test -addext subjectAltName=IP:127.0.0.2 -keyout " +
                           key + " -out " + cert + " >/dev/null 2>&1";
  // The test stops here when openssl is absent or fails.
  ASSERT_EQ(std::system(make.c_str()), 0) << "openssl could not make a test certificate";
  // host is set only if the listening line contains a wss URL on 127.0.0.2. Otherwise it stays
  // empty and the assertion after both instances start fails.
  auto tlsInstance = [&](std::string& host) {
    auto process = std::make_unique<test::ChildProcess>(std::vector<std::string>{
        test::binaryPath("lumora-pairing"), "--listen", "127.0.0.2:0", "--reflector-port", "0", "--db", database,
        "--redis", redis->url(), "--cluster-secret-file", secret, "--tls-cert", cert, "--tls-key", key,
        "--instance-url", "ws://127.0.0.1:0/ws"});
    std::smatch m;
    auto line = process->waitFor("listening on");
    if (line && std::regex_search(*line, m, std::regex(R"(wss://127\.0\.0\.2:(\d+)/ws)")))
      host = "127.0.0.2:" + m[1].str();
    // Waiting for this line means the plain forwarding listener is up before a join is forwarded
    // to it. Its result is not checked.
    process->waitFor("instances forward joins to ws://127.0.0.1:");
    return process;
  };
  std::string hostA, hostB;
  auto tlsA = tlsInstance(hostA), tlsB = tlsInstance(hostB);
  ASSERT_FALSE(hostA.empty() || hostB.empty()) << tlsA->output() << tlsB->output();
  // Both links and the dialer trust the self-signed certificate made above.
  const TlsTrust trust{cert};

  Host host(runtime, main, hostA, dir / "host", trust);
  ASSERT_TRUE(eventually([&] { return DeviceIdentity::isValidID(host.id()); }, 15s));
  auto result = call(hostB, host.id(), trust);
  ASSERT_TRUE(std::holds_alternative<RelayDialer::Ticket>(result));
  auto joinFuture = join(hostB, result, trust);
  ASSERT_EQ(joinFuture.wait_for(15s), std::future_status::ready);
  auto viewer = std::get<std::shared_ptr<WebSocketConnection>>(joinFuture.get());
  ASSERT_TRUE(eventually([&] { return host.session(0) != nullptr; }, 15s));

  viewer->sendBinary(Bytes{0, 0, 0, 1, 18}, nullptr);
  EXPECT_EQ(host.nextMessage(), (Bytes{0, 0, 0, 1, 18}));
  viewer->cancel();
}

TEST_F(ClusterTest, WhenAnInstanceDiesItsHostsRelinkToTheOtherAndNoBindingIsLost) {
  // Hosts reach the instances only through the balancer, so a link that drops can land on either
  // one again.
  test::TcpBalancer balancer({static_cast<uint16_t>(a->port()), static_cast<uint16_t>(b->port())});
  std::vector<std::unique_ptr<Host>> hosts;
  for (int i = 0; i < 3; ++i) hosts.push_back(std::make_unique<Host>(runtime, main, balancer.host(), dir / std::to_string(i)));
  std::vector<std::string> ids;
  for (auto& h : hosts) {
    ASSERT_TRUE(eventually([&] { return DeviceIdentity::isValidID(h->id()); }, 15s));
    ids.push_back(h->id());
    ASSERT_TRUE(callable(b->host(), ids.back()));
  }
  // The check that follows requires all three links to have landed on A before A is killed.
  ASSERT_EQ(metric(httpGet(a->opsPort(), "/metrics").second, "lumora_pairing_connected_hosts"), 3);

  // SIGKILL gives A no chance to drain, so each host only finds out when its link breaks.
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
  // The three bindings in PostgreSQL survive A's death, and no new ones were made when the hosts
  // linked again.
  EXPECT_EQ(bindings(), 3);
}

TEST_F(ClusterTest, ADrainingInstanceSendsItsHostsAwayAndKeepsItsSplicedSessionsToTheEnd) {
  test::TcpBalancer balancer({static_cast<uint16_t>(a->port()), static_cast<uint16_t>(b->port())});
  Host host(runtime, main, balancer.host(), dir / "host");
  ASSERT_TRUE(eventually([&] { return DeviceIdentity::isValidID(host.id()); }, 15s));
  // The host comes in through the balancer, while the call and join go to A directly, so the
  // spliced session lives on A.
  auto result = call(a->host(), host.id());
  ASSERT_TRUE(std::holds_alternative<RelayDialer::Ticket>(result));
  auto joinFuture = join(a->host(), result);
  ASSERT_EQ(joinFuture.wait_for(15s), std::future_status::ready);
  auto viewer = std::get<std::shared_ptr<WebSocketConnection>>(joinFuture.get());
  ASSERT_TRUE(eventually([&] { return host.session(0) != nullptr; }, 15s));

  // SIGTERM starts draining. The log line confirms that A counted the one open spliced session.
  a->process().signal(SIGTERM);
  ASSERT_TRUE(a->process().waitFor("draining; 1 spliced sessions open"));
  // While draining, health answers 503 instead of 200 with ok.
  EXPECT_EQ(httpGet(a->opsPort(), "/healthz").first, 503);
  // The host is told to go, comes back through the balancer to B and is
  // callable there, while its session on A still carries bytes.
  ASSERT_TRUE(eventually([&] { return test::logCount("máy chủ ghép nối: máy chủ báo lỗi: draining") > 0; }, 15s));
  ASSERT_TRUE(eventually([&] {
    return metric(httpGet(b->opsPort(), "/metrics").second, "lumora_pairing_connected_hosts") == 1;
  }, 30s));
  EXPECT_TRUE(callable(b->host(), host.id()));
  viewer->sendBinary(Bytes{0, 0, 0, 1, 17}, nullptr);
  EXPECT_EQ(host.nextMessage(), (Bytes{0, 0, 0, 1, 17}));
  // A wait of zero checks that A is still running while its spliced session is open.
  EXPECT_FALSE(a->process().wait(0ms));

  // The session ends; the instance then exits by itself.
  viewer->cancel();
  // Exit code 0 within 30 s, well under the 60 s drain limit, means A left because its last
  // session ended.
  EXPECT_EQ(a->process().wait(30s), 0);
  // Drain and relink kept the single binding and added none.
  EXPECT_EQ(bindings(), 1);
}

}  // namespace
}  // namespace lumora
