/*
 * Tests for the networking helpers. They cover a one-shot flag and box under contention, and
 * address formatting that unwraps IPv4-mapped IPv6 and drops zone ids. They also cover interface
 * selection for wake-on-LAN and finding the default interface in route table text. The remaining
 * tests exercise TcpTransport and TcpListener over loopback. Those transport tests run a Runtime
 * with worker threads and talk to a raw socket peer. Callbacks arrive on runtime threads, so
 * results are awaited through promises or test::eventually, and each test stops the runtime at its
 * end.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "net/Once.h"
#include "net/TcpTransport.h"
#include "net/DefaultRoute.h"
#include "net/WakeOnLAN.h"
#include "protocol/Payload.h"
#include "support/FakeTimers.h"
#include "support/RawPeer.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;

// Eight threads race: exactly one fire() wins and exactly one deliver() reaches the handler.
// Afterwards both refuse, so deliver(5) adds nothing to handled.
TEST(Once, FirstOfManyRacersWins) {
  OnceFlag flag;
  std::atomic<int> wins{0};
  std::atomic<int> handled{0}, found{0};
  OnceBox<int> box([&](int value) { handled += value; });
  std::vector<std::thread> racers;
  for (int i = 0; i < 8; ++i)
    racers.emplace_back([&] {
      if (flag.fire()) ++wins;
      if (box.deliver(1)) ++found;
    });
  for (auto& t : racers) t.join();
  EXPECT_EQ(wins, 1);
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(found, 1);
  EXPECT_FALSE(flag.fire());
  EXPECT_FALSE(box.deliver(5));
}

TEST(PeerAddress, MappedIPv4AndZonesAreWrittenPlainly) {
  namespace ip = boost::asio::ip;
  // An IPv4-mapped address prints as plain IPv4 and a zone suffix is dropped; endpoints put IPv6
  // hosts in brackets before the port.
  EXPECT_EQ(describeAddress(ip::make_address("::ffff:192.168.1.5")), "192.168.1.5");
  EXPECT_EQ(describeAddress(ip::make_address("10.0.0.7")), "10.0.0.7");
  EXPECT_EQ(describeAddress(ip::make_address("fe80::1%1")), "fe80::1");
  EXPECT_EQ(describeAddress(ip::make_address("::1")), "::1");
  EXPECT_EQ(describeEndpoint({ip::make_address("::ffff:10.1.2.3"), 5910}), "10.1.2.3:5910");
  EXPECT_EQ(describeEndpoint({ip::make_address("fd00::2"), 40000}), "[fd00::2]:40000");
}

TEST(WakeOnLAN, InterfaceListSkipsDownLoopbackAndTunnels) {
  using Entry = WakeOnLAN::AddressEntry;
  auto v4 = [](std::string name, uint32_t address, uint32_t mask, bool up = true, bool loopback = false) {
    Entry e;
    e.name = std::move(name);
    e.kind = Entry::Kind::ipv4;
    e.address = address;
    e.netmask = mask;
    e.up = up;
    e.loopback = loopback;
    return e;
  };
  auto link = [](std::string name, std::vector<uint8_t> mac) {
    Entry e;
    e.name = std::move(name);
    e.kind = Entry::Kind::link;
    e.hardware = std::move(mac);
    e.up = true;
    return e;
  };
  // Only eth1 and en0 may survive. lo is loopback, wlan0 is down and docker0 carries address 0.
  // utun3 is dropped as a tunnel, and the second eth1 address comes after the first.
  const std::vector<Entry> entries = {
      link("eth1", {0xAA, 0xBB, 0xCC, 0x01, 0x02, 0x03}),
      v4("lo", 0x7F000001, 0xFF000000, true, true),
      v4("utun3", 0x0A080001, 0xFFFFFF00),
      v4("wlan0", 0x0A000005, 0xFFFF0000, false),
      v4("eth1", 0xC0A80114, 0xFFFFFF00),  // 192.168.1.20/24
      v4("eth1", 0xC0A80115, 0xFFFFFF00),  // an alias: ignored
      v4("docker0", 0, 0xFFFF0000),
      v4("en0", 0xAC100A02, 0xFFF00000),  // 172.16.10.2/12, no hardware address
  };
  auto list = WakeOnLAN::interfacesFrom(entries);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (WakeOnLAN::Interface{"eth1", "192.168.1.20", "192.168.1.255", "aa:bb:cc:01:02:03", 0xFFFFFF00}));
  EXPECT_EQ(list[1], (WakeOnLAN::Interface{"en0", "172.16.10.2", "172.31.255.255", "", 0xFFF00000}));
  // en0 wins although eth1 is first in the list, so the choice is not simply the first entry; with
  // en0 removed eth1 is chosen, and an empty list gives nothing.
  EXPECT_EQ(WakeOnLAN::primaryInterface(list)->name, "en0");
  list.pop_back();
  EXPECT_EQ(WakeOnLAN::primaryInterface(list)->name, "eth1");
  EXPECT_FALSE(WakeOnLAN::primaryInterface({}));
}

// The hello's "mac" and "lan" follow the default route, whatever the order
// or the names of the interfaces.
TEST(DefaultRoute, TheUpDefaultRouteWithTheLowestMetricWins) {
  // The header row is prepended to every case, so the parser must skip its first line.
  const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  struct Case {
    const char* what;
    std::string rows;
    std::optional<std::string> expected;
  };
  // A default route has destination 00000000, and the cases show that flags 0003 count as up while
  // 0002 does not. Among up default routes the lowest metric wins. Lines that fail to parse are
  // skipped, and runs of spaces and CRLF endings are accepted.
  const Case cases[] = {
      {"one default route", "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
                            "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", "eth0"},
      {"a subnet route first", "docker0\t000011AC\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
                               "wlp2s0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n", "wlp2s0"},
      {"the lower metric", "wlp2s0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                           "enp3s0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", "enp3s0"},
      {"a route that is down", "eth9\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", std::nullopt},
      {"no default route", "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", std::nullopt},
      {"malformed lines", "eth0\t0000000G\t0\t3\t0\t0\t0\t0\neth1 00000000\n\n", std::nullopt},
      {"spaces and CRLF", "ens5   00000000   0101A8C0   0003 0 0 5 00000000 0 0 0\r\n", "ens5"},
  };
  for (const auto& c : cases) EXPECT_EQ(defaultRouteInterface(header + c.rows), c.expected) << c.what;
  EXPECT_FALSE(defaultRouteInterface(""));
  // The header alone is never a route, even when it happens to look like one.
  EXPECT_FALSE(defaultRouteInterface("eth0\t00000000\t0\t0003\t0\t0\t0\t00000000\n"));

  const std::vector<WakeOnLAN::Interface> interfaces = {
      {"docker0", "172.17.0.1", "172.17.255.255", "02:42:00:00:00:01", 0xFFFF0000},
      {"wlp2s0", "192.168.1.7", "192.168.1.255", "aa:bb:cc:dd:ee:ff", 0xFFFFFF00},
  };
  // cases[1] routes through wlp2s0, whose interface entry supplies ip and mac; cases[2] picks
  // enp3s0, which the interface list lacks.
  const auto entry = defaultRouteEntry(header + cases[1].rows, interfaces);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->ip, "192.168.1.7");
  EXPECT_EQ(entry->mac, "aa:bb:cc:dd:ee:ff");
  // A default route through an interface without an IPv4 address gives nothing.
  EXPECT_FALSE(defaultRouteEntry(header + cases[2].rows, interfaces));
}

TEST(TcpTransport, SendsInOrderReadsBoundedAndCancels) {
  Runtime runtime{2};
  test::RawListener host;
  // 1000 is the read limit: the read loop below asserts that no result exceeds 1000 bytes.
  auto transport = TcpTransport::create(runtime.io(), 1000);
  std::atomic<int> connected{-1};
  transport->connect("127.0.0.1", host.port(), [&](std::string error) { connected = error.empty(); });
  auto peer = host.accept();
  ASSERT_TRUE(peer);
  // connect answers on a runtime thread, so the flag is polled until it leaves -1; 1 means the
  // error string was empty.
  ASSERT_TRUE(test::eventually([&] { return connected != -1; }));
  ASSERT_EQ(connected, 1);
  EXPECT_TRUE(transport->peerEndpoint().starts_with("127.0.0.1:"));
  EXPECT_EQ(transport->peerHost(), "127.0.0.1");

  std::atomic<int> sent{0};
  // Fifty pings queued without waiting must reach the peer in send order, checked by parsing each
  // frame's counter.
  for (int i = 0; i < 50; ++i)
    transport->send(encodeFrame(StreamMessage::ping, pingPayload(i)), [&](bool ok) { sent += ok; });
  for (uint64_t i = 0; i < 50; ++i) {
    auto frame = peer->next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(parsePing(frame->payload), i);
  }
  EXPECT_TRUE(test::eventually([&] { return sent == 50; }));

  // Reads never answer more than the limit.
  peer->write(Bytes(2500, 0x42));
  size_t total = 0;
  // 2500 bytes need at least three reads of up to 1000 each; each read's handler runs on the
  // runtime, hence the promise per read.
  while (total < 2500) {
    std::promise<SessionTransport::ReadResult> got;
    transport->read([&](SessionTransport::ReadResult r) { got.set_value(std::move(r)); });
    auto future = got.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    auto result = future.get();
    ASSERT_FALSE(result.closed);
    ASSERT_LE(result.data.size(), 1000u);
    total += result.data.size();
  }
  // Cancel answers a pending read with `closed`; later sends fail.
  std::promise<SessionTransport::ReadResult> pending;
  transport->read([&](SessionTransport::ReadResult r) { pending.set_value(std::move(r)); });
  transport->cancel();
  auto future = pending.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(future.get().closed);
  std::promise<bool> late;
  // After cancel, send answers false through its callback instead of queueing.
  transport->send(Bytes{1}, [&](bool ok) { late.set_value(ok); });
  EXPECT_FALSE(late.get_future().get());
  EXPECT_TRUE(peer->closedWithin());
  runtime.stop();
}

// A transport connected to a raw loopback peer.
struct ConnectedPair {
  // Members initialize in declaration order, so the runtime and listener exist before the
  // transport is created on runtime.io().
  Runtime runtime{2};
  test::RawListener host;
  std::shared_ptr<TcpTransport> transport = TcpTransport::create(runtime.io());
  std::unique_ptr<test::RawPeer> peer;
  bool connect() {
    std::promise<std::string> connected;
    transport->connect("127.0.0.1", host.port(), [&](std::string error) { connected.set_value(error); });
    peer = host.accept();
    // Accepting happens before waiting on the connect callback; both the accepted peer and an
    // empty error are required.
    return peer && connected.get_future().get().empty();
  }
};

// The peer keeps talking (host video) and nobody reads it here: a plain close
// would reset the connection and drop the tail still queued on our side.
TEST(TcpTransport, FinishDeliversEverythingQueuedThenClosesWithoutAReset) {
  ConnectedPair pair;
  ASSERT_TRUE(pair.connect());
  auto& runtime = pair.runtime;
  auto& transport = pair.transport;
  auto& peer = pair.peer;
  // These 256 KiB stay unread on the transport side for the whole test.
  ASSERT_TRUE(peer->write(Bytes(256 * 1024, 0x11)));  // unread on our side

  // 64 chunks of 64 KiB make 4 MiB, so finish is called while most of the data is still queued.
  constexpr size_t kChunk = 64 * 1024, kChunks = 64;  // more than both socket buffers hold
  std::atomic<size_t> sentOK{0};
  for (size_t i = 0; i < kChunks; ++i)
    transport->send(Bytes(kChunk, uint8_t(i)), [&](bool ok) { sentOK += ok; });
  std::promise<void> closed;
  transport->finish([&] { closed.set_value(); });
  std::promise<bool> late;
  // A send made after finish must fail at once instead of joining the queue.
  transport->send(Bytes{1}, [&](bool ok) { late.set_value(ok); });
  EXPECT_FALSE(late.get_future().get());

  // Only now does the peer read: every byte, in order, then an orderly end.
  size_t received = 0;
  bool inOrder = true, orderlyEnd = false;
  std::vector<uint8_t> buffer(kChunk);
  // Each poll waits up to 5 s. recv returning 0 is the orderly end; a negative result leaves
  // orderlyEnd false. Chunk i is filled with byte i, so offset 70000 must hold 1.
  for (int polls = 0; polls < 2000; ++polls) {
    pollfd ready{peer->fd(), POLLIN, 0};
    if (::poll(&ready, 1, 5000) <= 0) break;
    const ssize_t n = ::recv(peer->fd(), buffer.data(), buffer.size(), 0);
    if (n <= 0) {
      orderlyEnd = n == 0;
      break;
    }
    for (ssize_t i = 0; i < n; ++i) inOrder &= buffer[i] == uint8_t((received + i) / kChunk);
    received += size_t(n);
  }
  EXPECT_TRUE(orderlyEnd);
  EXPECT_EQ(received, kChunk * kChunks);
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(sentOK, kChunks);
  peer->close();
  // The finish callback is awaited only after the peer has closed its side.
  EXPECT_EQ(closed.get_future().wait_for(5s), std::future_status::ready);
  runtime.stop();
}

// A peer that never closes its side holds the transport only for the linger.
TEST(TcpTransport, FinishIsBoundedWhenThePeerNeverCloses) {
  ConnectedPair pair;
  ASSERT_TRUE(pair.connect());
  auto& runtime = pair.runtime;
  auto& transport = pair.transport;
  auto& peer = pair.peer;
  std::promise<void> closed;
  transport->finish([&] { closed.set_value(); });
  // With no close from the peer, finish still completes within kLinger plus a 5 s margin, and the
  // peer sees the connection closed.
  EXPECT_EQ(closed.get_future().wait_for(TcpTransport::kLinger + 5s), std::future_status::ready);
  EXPECT_TRUE(peer->closedWithin());
  runtime.stop();
}

TEST(TcpTransport, RefusedConnectionReportsAnError) {
  Runtime runtime{1};
  uint16_t port;
  {
    test::RawListener gone;
    // The listener is destroyed at the end of the block, so its port no longer accepts and connect
    // must report a non-empty error.
    port = gone.port();
  }
  auto transport = TcpTransport::create(runtime.io());
  std::promise<std::string> result;
  transport->connect("127.0.0.1", port, [&](std::string error) { result.set_value(error); });
  auto future = result.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(future.get().empty());
  runtime.stop();
}

TEST(TcpListener, AcceptsIPv4PeersAsPlainAddresses) {
  Runtime runtime{2};
  // Port 0 lets the system pick a port, read back through listener->port(); the test requires the
  // listener alternative of the returned variant.
  auto opened = TcpListener::open(runtime.io(), 0);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<TcpListener>>(opened));
  auto listener = std::get<std::shared_ptr<TcpListener>>(opened);
  std::promise<std::shared_ptr<TcpTransport>> accepted;
  // The second handler takes error strings and ignores them here.
  listener->start([&](std::shared_ptr<TcpTransport> t) { accepted.set_value(t); }, [](std::string) {});
  test::RawPeer peer;
  ASSERT_TRUE(peer.connect(listener->port()));
  auto future = accepted.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  auto transport = future.get();
  // A dual-stack listener sees ::ffff:127.0.0.1; everything else must see 127.0.0.1.
  EXPECT_EQ(transport->peerHost(), "127.0.0.1");
  // Both the accepted transport and the listener are cancelled before the runtime stops.
  transport->cancel();
  listener->cancel();
  runtime.stop();
}

}  // namespace
}  // namespace lumora
