// The real pairing server under abuse keeps serving honest clients.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <fstream>

#include <future>

#include "PairingServerProcess.h"
#include "core/Base64.h"
#include "core/Crypto.h"
#include "core/Runtime.h"
#include "identity/DeviceIdentity.h"
#include "net/RelayDialer.h"
#include "net/RelayLink.h"
#include "support/FakeTimers.h"
#include "support/ResidentMemory.h"
#include "support/TestCertificate.h"

namespace lumora {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(PairingAbuse, FloodsHugeMessagesAndGarbageLeaveTheServerServing) {
  test::PairingServerProcess pairing({"--max-per-address", "64"});
  ASSERT_TRUE(pairing.ok());
  const auto port = static_cast<uint16_t>(std::stoi(pairing.host().substr(pairing.host().find(':') + 1)));
  asio::io_context io;
  const asio::ip::tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);

  // Hundreds of connections opened and dropped, some with garbage or half requests.
  for (int i = 0; i < 300; ++i) {
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(server, ec);
    if (ec) continue;
    if (i % 3 == 1) asio::write(s, asio::buffer(std::string("GET /ws HTTP/1.1\r\nHost: x\r\n")), ec);
    if (i % 3 == 2) asio::write(s, asio::buffer(std::string(5000, '\xff')), ec);
  }

  // More open connections than one address may hold: the extra ones are closed at once.
  std::vector<asio::ip::tcp::socket> held;
  for (int i = 0; i < 80; ++i) {
    held.emplace_back(io);
    boost::system::error_code ec;
    held.back().connect(server, ec);
  }
  // Waits (bounded) for the server's closes instead of guessing how long they take.
  std::vector<bool> closed(held.size(), false);
  int closedAtOnce = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (closedAtOnce < 10 && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> fds;
    for (size_t i = 0; i < held.size(); ++i) fds.push_back({closed[i] ? -1 : held[i].native_handle(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (size_t i = 0; i < held.size(); ++i) {
      if (closed[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      boost::system::error_code ec;
      held[i].non_blocking(true);
      char byte;
      held[i].read_some(asio::buffer(&byte, 1), ec);
      if (ec == asio::error::would_block) continue;
      closed[i] = true;  // answered one way or the other: not polled again
      closedAtOnce += ec == asio::error::eof || ec == asio::error::connection_reset;
    }
  }
  EXPECT_GE(closedAtOnce, 10);
  held.clear();

  Runtime runtime(2);
  // A message far over the size limit closes that connection only.
  {
    auto url = *PairingUrl::parse(pairing.host());
    auto c = WebSocketConnection::create(runtime.io(), url);
    std::promise<WebSocketConnection::Message> answer;
    c->start([&](WebSocketConnection::State state, std::string) {
      ASSERT_EQ(state, WebSocketConnection::State::ready);
      c->sendText("{\"role\":\"" + std::string(1 << 20, 'x') + "\"}");
      c->receive([&](WebSocketConnection::Message m) { answer.set_value(std::move(m)); });
    });
    auto future = answer.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(future.get().ok);
  }
  // Joins of sessions nobody made.
  for (int i = 0; i < 20; ++i) {
    std::promise<RelayDialer::JoinResult> joined;
    RelayDialer::Ticket fake;
    fake.session = "00112233445566778899aabbccddeeff";
    RelayDialer::join(RelayDialer::Server{runtime.io(), pairing.host(), {}}, fake,
                      [&](RelayDialer::JoinResult r) { joined.set_value(std::move(r)); });
    auto f = joined.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(std::holds_alternative<RelayDialer::Failure>(f.get()));
  }

  // After all that, an honest host still registers (its link retries by
  // itself should the server still count the dropped connections).
  test::TempFolder dir;
  StrandMainQueue main(runtime);
  DeviceIdentity identity(SecretFile(dir / "tavro"));
  identity.load();
  auto link = RelayLink::create(
      RelayLink::Deps{runtime.io(), main, realTimers(), systemClock(), identity, [] { return std::nullopt; }, 5910, {}},
      pairing.host(), nullptr);
  link->start();
  EXPECT_TRUE(test::eventually([&] { return !identity.id().empty(); }, 10s));
  link->stop();
  EXPECT_FALSE(pairing.process().wait(10ms)) << "the server must still run";
}

// A hand-driven WebSocket client of the pairing server (over TLS when `Tls`,
// trusting any certificate): blocking, with a receive time limit, so a test
// can stop reading or stop answering.
template <bool Tls>
class BasicRawClient {
 public:
  explicit BasicRawClient(uint16_t port, int receiveBuffer = 0) : BasicRawClient(std::bool_constant<Tls>{}) {
    auto& socket = boost::beast::get_lowest_layer(ws_);
    socket.open(asio::ip::tcp::v4());
    // A small window makes the server's replies back up quickly once we stop reading.
    if (receiveBuffer > 0) ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    timeval limit{20, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    if constexpr (Tls) ws_.next_layer().handshake(asio::ssl::stream_base::client);
    ws_.handshake("127.0.0.1", "/ws");
    ws_.text(true);
  }
  bool send(const nlohmann::json& message) {
    boost::system::error_code ec;
    ws_.write(asio::buffer(message.dump()), ec);
    return !ec;
  }
  bool sendBinary(const std::string& bytes) {
    boost::system::error_code ec;
    ws_.binary(true);
    ws_.write(asio::buffer(bytes), ec);
    ws_.text(true);
    return !ec;
  }
  // Reads what has come of the current message; 0 once the connection failed or closed.
  size_t readSome() {
    boost::system::error_code ec;
    const size_t n = ws_.read_some(asio::buffer(chunk_), ec);
    return ec ? 0 : n;
  }
  // Sends a FIN and goes on receiving.
  void shutdownSending() {
    boost::system::error_code ec;
    boost::beast::get_lowest_layer(ws_).shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }
  // The next message, or nothing when the server closed or went quiet for 20 s.
  std::optional<nlohmann::json> receive() {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return std::nullopt;
    return nlohmann::json::parse(boost::beast::buffers_to_string(buffer.data()), nullptr, false);
  }
  // Sends the host hello; the challenge's nonce when one came.
  std::optional<Bytes> hello(const crypto::Key32& key) {
    const auto pub = crypto::ed25519PublicKey(key);
    if (!send({{"v", 1}, {"role", "host"}, {"pub", base64Encode(pub.data(), pub.size())}})) return std::nullopt;
    auto challenge = receive();
    if (!challenge || challenge->value("type", "") != "challenge") return std::nullopt;
    return base64Decode(challenge->value("nonce", ""));
  }
  // Registers with `key`; the server's answer to the signature.
  std::optional<nlohmann::json> registerHost(const crypto::Key32& key) {
    auto nonce = hello(key);
    if (!nonce) return std::nullopt;
    const auto sig = crypto::ed25519Sign(key, *nonce);
    if (!send({{"sig", base64Encode(sig.data(), sig.size())}})) return std::nullopt;
    return receive();
  }

 private:
  using Socket = asio::ip::tcp::socket;
  explicit BasicRawClient(std::true_type) : ws_(io_, tls_) {}
  explicit BasicRawClient(std::false_type) : ws_(io_) {}

  asio::io_context io_;
  asio::ssl::context tls_{asio::ssl::context::tls_client};
  boost::beast::websocket::stream<std::conditional_t<Tls, asio::ssl::stream<Socket>, Socket>> ws_;
  std::array<char, 64 * 1024> chunk_{};
};
using RawClient = BasicRawClient<false>;
using TlsRawClient = BasicRawClient<true>;

using test::kSanitizerHoardKilobytes;
using test::residentKilobytes;

// A registered host that pings and never reads: the replies piling up for it
// are bounded, it is dropped, and others are served meanwhile.
TEST(PairingAbuse, APingerThatNeverReadsIsDroppedWithinItsQueueBound) {
  test::PairingServerProcess pairing;
  ASSERT_TRUE(pairing.ok());
  const auto port = static_cast<uint16_t>(pairing.port());
  RawClient pinger(port, 4096);
  auto ready = pinger.registerHost(crypto::ed25519NewPrivateKey());
  ASSERT_TRUE(ready && (*ready)["type"] == "ready");
  const long before = residentKilobytes(pairing.process().pid());

  // A million pings would queue over 100 MB of replies; the server gives up long before.
  int sent = 0;
  while (sent < 1'000'000 && pinger.send({{"op", "ping"}})) ++sent;
  EXPECT_LT(sent, 1'000'000) << "the server kept taking pings it could not answer";
  const long after = residentKilobytes(pairing.process().pid());
  EXPECT_LT(after - before, 16 * 1024 + kSanitizerHoardKilobytes)
      << before << " kB before, " << after << " kB after";

  RawClient honest(port);
  auto served = honest.registerHost(crypto::ed25519NewPrivateKey());
  ASSERT_TRUE(served);
  EXPECT_EQ((*served)["type"], "ready");
  EXPECT_FALSE(pairing.process().wait(10ms)) << "the server must still run";
}

// A viewer that hangs up while a large session message is still being written
// to it over TLS: the connection ends at once, but the write's later steps
// still read the message, which must outlive the queue that held it (under
// AddressSanitizer a freed message stops the server here).
TEST(PairingAbuse, AViewerGoneMidWriteOverTlsLeavesTheServerServing) {
  test::TempFolder dir;
  const auto cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  ASSERT_TRUE(test::makeTestCertificate(cert, key, "IP:127.0.0.1")) << "openssl could not make a test certificate";
  test::PairingServerProcess pairing({"--tls-cert", cert, "--tls-key", key});
  ASSERT_TRUE(pairing.ok());
  const auto port = static_cast<uint16_t>(pairing.port());

  for (int round = 0; round < 3; ++round) {
    TlsRawClient host(port);
    auto ready = host.registerHost(crypto::ed25519NewPrivateKey());
    ASSERT_TRUE(ready && (*ready)["type"] == "ready") << pairing.process().output();
    TlsRawClient caller(port);
    ASSERT_TRUE(caller.send({{"role", "viewer"}, {"target", (*ready)["id"]}}));
    auto ticket = caller.receive();
    ASSERT_TRUE(ticket && (*ticket)["type"] == "ticket");
    auto offer = host.receive();
    ASSERT_TRUE(offer && (*offer)["session"] == (*ticket)["session"]);

    TlsRawClient hostSide(port), viewerSide(port);
    ASSERT_TRUE(hostSide.send({{"op", "join"}, {"session", (*ticket)["session"]}, {"role", "host"}}));
    ASSERT_TRUE(viewerSide.send({{"op", "join"}, {"session", (*ticket)["session"]}, {"role", "viewer"}}));
    ASSERT_EQ(hostSide.receive(), (nlohmann::json{{"type", "ok"}}));
    ASSERT_EQ(viewerSide.receive(), (nlohmann::json{{"type", "ok"}}));

    // 8 MiB go out in hundreds of TLS records; the viewer takes the first
    // MiB, then hangs up its sending side and drains the rest until closed.
    ASSERT_TRUE(hostSide.sendBinary(std::string(8 << 20, 'v')));
    size_t received = 0;
    auto readUpTo = [&](size_t limit) {
      for (size_t n = 1; n > 0 && received < limit; received += n) n = viewerSide.readSome();
    };
    readUpTo(1u << 20);
    ASSERT_GE(received, 1u << 20);
    viewerSide.shutdownSending();
    readUpTo(16u << 20);  // ends when the server closes
  }

  TlsRawClient honest(port);
  auto served = honest.registerHost(crypto::ed25519NewPrivateKey());
  ASSERT_TRUE(served) << pairing.process().output();
  EXPECT_EQ((*served)["type"], "ready");
  EXPECT_FALSE(pairing.process().wait(10ms)) << "the server must still run";
}

TEST(PairingAbuse, AChallengeNeverAnsweredEndsTheConnection) {
  test::PairingServerProcess pairing({"--challenge-seconds", "2"});
  ASSERT_TRUE(pairing.ok());
  RawClient silent(static_cast<uint16_t>(pairing.port()));
  ASSERT_TRUE(silent.hello(crypto::ed25519NewPrivateKey()));
  auto said = silent.receive();
  ASSERT_TRUE(said) << "the connection stayed open past the deadline";
  EXPECT_EQ(*said, (nlohmann::json{{"type", "error"}, {"reason", "timeout"}}));
  EXPECT_FALSE(silent.receive());  // then closed
}

// Another writer holds the database: registrations are refused with an error
// (after a short wait) and the server goes on serving; once the lock goes they work.
TEST(PairingAbuse, AWriteLockedDatabaseAnswersAnErrorAndTheServerServesOn) {
  test::TempFolder folder;
  const auto db = folder / "bindings.sqlite";
  test::PairingServerProcess pairing({}, db);
  ASSERT_TRUE(pairing.ok());
  const auto port = static_cast<uint16_t>(pairing.port());
  const auto known = crypto::ed25519NewPrivateKey();
  {
    RawClient first(port);
    auto ready = first.registerHost(known);
    ASSERT_TRUE(ready && (*ready)["type"] == "ready");
  }

  sqlite3* locker = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &locker), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(locker, "BEGIN EXCLUSIVE; INSERT INTO bindings (id, pub) VALUES ('000000000', x'00');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  for (int i = 0; i < 3; ++i) {
    RawClient blocked(port);
    auto answer = blocked.registerHost(crypto::ed25519NewPrivateKey());
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (nlohmann::json{{"type", "error"}, {"reason", "unavailable"}}));
  }
  // A key bound before is still found while the writer holds on.
  {
    RawClient again(port);
    auto ready = again.registerHost(known);
    ASSERT_TRUE(ready);
    EXPECT_EQ((*ready)["type"], "ready");
  }
  sqlite3_exec(locker, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3_close(locker);
  RawClient after(port);
  auto ready = after.registerHost(crypto::ed25519NewPrivateKey());
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["type"], "ready");
}

}  // namespace
}  // namespace lumora
