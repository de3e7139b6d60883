// The real pairing server under abuse keeps serving honest clients.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <poll.h>

#include <future>

#include "PairingServerProcess.h"
#include "core/Runtime.h"
#include "identity/DeviceIdentity.h"
#include "net/RelayDialer.h"
#include "net/RelayLink.h"
#include "support/FakeTimers.h"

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

}  // namespace
}  // namespace lumora
