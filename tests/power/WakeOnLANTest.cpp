/*
 * Tests the Wake-on-LAN helpers: hardware address parsing, the magic packet layout, the choice of
 * broadcast and direct targets from the host's interfaces, and a sender that delivers real UDP
 * packets to a receiver on loopback. Interfaces reach the sender through a lambda, so its targets
 * come from a fixed list rather than from the machine's own.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "power/MagicPacket.h"
#include "power/WakeOnLANSender.h"
#include "support/LogProbe.h"

namespace lumora {
namespace {

using WakeOnLAN::Interface;

Interface lan(std::string name, std::string ip, std::string broadcast, uint32_t mask) {
  // Every interface shares one hardware address; only the name, addresses and host-order mask
  // differ.
  return {std::move(name), std::move(ip), std::move(broadcast), "aa:bb:cc:dd:ee:01", mask};
}

TEST(WakeOnLAN, HardwareAddressTexts) {
  const WakeOnLAN::HardwareAddress expected{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  for (const char* good : {"aa:bb:cc:dd:ee:ff", "AA:BB:CC:DD:EE:FF", "Aa-bB-cc-DD-ee-FF", "aabbccddeeff"})
    EXPECT_EQ(WakeOnLAN::parseHardwareAddress(good), expected) << good;
  // Groups are two hex digits in either case, with all colons, all dashes or no separators; mixed,
  // doubled or other separators fail, and so do wrong lengths.
  for (const char* bad : {"", "aa:bb:cc:dd:ee", "aa:bb:cc:dd:ee:ff:00", "aa:bb-cc:dd:ee:ff", "aa:bb:cc:dd:ee:fg",
                          "aa.bb.cc.dd.ee.ff", "aabbccddeef", " aa:bb:cc:dd:ee:f", "aa::bb:cc:dd:ee:f"})
    EXPECT_FALSE(WakeOnLAN::parseHardwareAddress(bad)) << bad;
}

TEST(WakeOnLAN, MagicPacketIsSixFFsAndSixteenCopies) {
  const auto packet = WakeOnLAN::magicPacket({1, 2, 3, 4, 5, 6});
  // 6 bytes of 0xFF followed by 16 copies of the 6-byte address: 6 + 16 × 6 = 102.
  ASSERT_EQ(packet.size(), 102u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(packet[i], 0xFF);
  for (int copy = 0; copy < 16; ++copy)
    for (int i = 0; i < 6; ++i) EXPECT_EQ(packet[6 + copy * 6 + i], i + 1);
}

TEST(WakeOnLAN, TargetsFollowTheHostsNetwork) {
  const std::vector<Interface> interfaces = {lan("eth0", "192.168.1.20", "192.168.1.255", 0xFFFFFF00),
                                             lan("wlan0", "10.0.7.3", "10.0.255.255", 0xFFFF0000)};
  struct Case {
    std::optional<std::string> lanIP;
    std::vector<std::string> targets;
    std::optional<std::string> network;
  } cases[] = {
      {"192.168.1.44", {"192.168.1.255", "192.168.1.44"}, "eth0"},
      {"10.0.200.9", {"10.0.255.255", "10.0.200.9"}, "wlan0"},
      {"192.168.2.44", {"192.168.2.44"}, std::nullopt},
      {std::nullopt, {"255.255.255.255", "192.168.1.255", "10.0.255.255"}, std::nullopt},
      {"not an address", {"255.255.255.255", "192.168.1.255", "10.0.255.255"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WakeOnLAN::wakeTargets(interfaces, c.lanIP), c.targets) << c.lanIP.value_or("none");
    auto network = WakeOnLAN::networkHolding(interfaces, c.lanIP.value_or(""));
    // Only an address inside a known network yields that interface's name; otherwise the result
    // must be empty.
    EXPECT_EQ(network ? std::optional(network->name) : std::nullopt, c.network) << c.lanIP.value_or("none");
  }
}

// A UDP socket on a free loopback port that collects what arrives.
struct Receiver {
  Receiver() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
    socklen_t length = sizeof any;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&any), &length);
    port = ntohs(any.sin_port);
  }
  ~Receiver() { ::close(fd); }
  std::optional<std::vector<uint8_t>> next() {
    pollfd p{fd, POLLIN, 0};
    // Waits up to 5 s; no datagram within that time, or a failed recv, gives nullopt.
    if (::poll(&p, 1, 5000) != 1) return std::nullopt;
    std::vector<uint8_t> data(2048);
    const auto n = ::recv(fd, data.data(), data.size(), 0);
    if (n < 0) return std::nullopt;
    data.resize(size_t(n));
    return data;
  }
  int fd;
  uint16_t port;
};

TEST(WakeOnLAN, PacketsReachTheNetworksBroadcastAndTheHostsAddress) {
  test::testLogFile();
  Receiver receiver;
  // Loopback stands for the shared network: its broadcast comes back to us too.
  WakeOnLANSender sender([] { return std::vector<Interface>{lan("lo", "127.0.0.1", "127.255.255.255", 0xFF000000)}; },
                         receiver.port);
  EXPECT_EQ(sender.sendWake("AA:BB:CC:DD:EE:FF", "127.0.0.1", "Máy văn phòng"), 2);
  const auto expected = WakeOnLAN::magicPacket({0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff});
  for (int i = 0; i < 2; ++i) EXPECT_EQ(receiver.next(), expected);
  EXPECT_EQ(test::logCount("gửi magic packet tới Máy văn phòng: 2 gói qua 127.255.255.255, 127.0.0.1"), 1);
  // A five-group address fails to parse, so nothing is sent and the count is 0.
  EXPECT_EQ(sender.sendWake("aa:bb:cc:dd:ee", "127.0.0.1", "x"), 0);
}

}  // namespace
}  // namespace lumora
