#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/UDPSocket.h"

// Finding a direct UDP path through NATs: ask the pairing server's reflector
// for our public address, list our candidate addresses, punch toward the
// peer's at an agreed time, and keep a waiting host's mapping open. The
// functions block; callers run them on a thread of their own.
namespace lumora::P2P {

struct Probe {
  std::shared_ptr<UDPSocket> socket;
  std::optional<std::string> publicAddress;  // "a.b.c.d:port" or "[v6]:port"
};

using Nonce = std::array<uint8_t, 16>;

// "LMA1", the nonce, zeros up to 64 bytes.
Bytes reflectorRequest(const Nonce& nonce);
// The address text of a reply to `nonce`: "LMA1", the nonce, family 4 with
// address and port (27 bytes at least) or 6 (39 at least). Nothing otherwise.
std::optional<std::string> parseReflectorReply(std::span<const uint8_t> reply, const Nonce& nonce);

// "host:port", "a.b.c.d:port", "[v6]:port", by numeric or name lookup; IPv4
// preferred (our sockets are IPv4). Nothing when it does not resolve.
std::optional<UdpEndpoint> resolve(std::string_view endpointText);

// Nothing when no socket can be made or the endpoint does not resolve;
// otherwise the socket, with the public address when a valid reply came in time.
std::optional<Probe> probe(const std::string& stunEndpoint, std::chrono::milliseconds limit);

struct InterfaceAddress {
  std::string name;
  bool up = false;
  bool loopback = false;
  int family = 0;       // AF_INET, AF_INET6, other
  std::string address;  // numeric text, possibly with a "%zone"
};
std::vector<InterfaceAddress> interfaceAddresses();  // from getifaddrs

// Interface addresses (up, not loopback, not link-local) with the socket's
// port, then the public address; no duplicates.
std::vector<std::string> candidatesFrom(const std::vector<InterfaceAddress>& interfaces, uint16_t port,
                                        const std::optional<std::string>& publicAddress);
std::vector<std::string> candidates(const Probe& probe);

// First 16 bytes of SHA-256("lumra-punch:" + session): both sides derive it.
std::array<uint8_t, 16> punchToken(std::string_view session);
// How long to wait before the first punch: until punchAt, at most 5 s.
std::chrono::milliseconds punchDelay(std::chrono::system_clock::time_point now,
                                     std::optional<std::chrono::system_clock::time_point> punchAt);

struct PunchResult {
  std::string address;  // the peer's address as text
  std::chrono::milliseconds elapsed{0};
};
// Punches every 20 ms toward every candidate until a valid punch or answer
// arrives or `limit` passes (counted from the first punch). The socket stays
// open either way. `cancelled` ends it early with nothing.
std::optional<PunchResult> punch(UDPSocket& socket, const std::vector<std::string>& peerCandidates,
                                 const std::string& session,
                                 std::optional<std::chrono::system_clock::time_point> punchAt,
                                 std::chrono::milliseconds limit, const std::atomic<bool>* cancelled = nullptr);

// Sends a reflector request every `every` from the socket so that the NAT
// keeps its mapping while a host waits for calls. Cancelled (and joined) by
// cancel() or on destruction.
class KeepAliveTask {
 public:
  KeepAliveTask(std::shared_ptr<UDPSocket> socket, std::string stunEndpoint, std::chrono::milliseconds every);
  ~KeepAliveTask();
  void cancel();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool cancelled_ = false;
  std::thread thread_;
};
std::shared_ptr<KeepAliveTask> keepAlive(std::shared_ptr<UDPSocket> socket, std::string stunEndpoint,
                                         std::chrono::milliseconds every = std::chrono::seconds(20));

}  // namespace lumora::P2P
