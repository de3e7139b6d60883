#pragma once
#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/Clock.h"
#include "core/Runtime.h"
#include "core/Timers.h"
#include "net/UDPSocket.h"

// Finding a direct UDP path through NATs: ask the pairing server's reflector
// for our public address, list our candidate addresses, punch toward the
// peer's at an agreed time, and keep a waiting host's mapping open. Every
// operation runs on its owner's strand with the owner's clock and timers and
// answers there; dropping or cancelling its handle ends it without an answer.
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

// Where the operations run: the owner's strand, clock and timers.
struct Context {
  Strand strand;
  Timers& timers;
  const Clock& clock;
};

// An operation in flight. Cancelling (or dropping the last handle) ends it
// without an answer; a socket it made itself is closed.
class Task {
 public:
  virtual ~Task() = default;
  virtual void cancel() = 0;
};

// "host:port", "a.b.c.d:port", "[v6]:port". Numeric texts resolve at once; a
// name goes through the system's resolver off the strand, IPv4 preferred (our
// sockets are IPv4). `done` runs on the strand, with nothing when it does not
// resolve.
std::shared_ptr<Task> resolve(const Strand& strand, std::string endpointText,
                              std::function<void(std::optional<UdpEndpoint>)> done);

// A fresh socket asks the reflector once. Nothing when no socket can be made
// or the endpoint does not resolve; otherwise the socket, with the public
// address when a valid reply came within `limit` (counted from the start, so
// a slow name lookup cannot stretch the wait).
std::shared_ptr<Task> probe(Context context, std::string stunEndpoint, std::chrono::milliseconds limit,
                            std::function<void(std::optional<Probe>)> done);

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
// "LMP1" + token (a punch) or "LMP2" + token (its answer).
Bytes punchPacket(bool answer, std::string_view session);
// True for a datagram that begins like a punch packet of any session.
bool looksLikePunch(std::span<const uint8_t> datagram);
// How long to wait before the first punch: until punchAt, at most 5 s.
std::chrono::milliseconds punchDelay(std::chrono::system_clock::time_point now,
                                     std::optional<std::chrono::system_clock::time_point> punchAt);

// The peer candidates a host may punch toward for one call: those at the
// address the pairing server saw the caller come from, and those on a
// network the host itself has an address in (the same /24, /16 for private
// IPv4, /64 for IPv6). Anything else could aim our packets at a stranger.
std::vector<std::string> callCandidates(const std::vector<std::string>& peerCandidates, const std::string& callerAddress,
                                        const std::vector<std::string>& ownCandidates);

// Punch packets allowed in any 60 seconds, shared by every punch of a host.
// Used on its owner's strand only.
class PunchBudget {
 public:
  explicit PunchBudget(size_t perMinute) : perMinute_(perMinute) {}
  // Spends one packet; false when this minute's allowance is gone.
  bool take(Clock::Steady now);

 private:
  size_t perMinute_;
  std::deque<Clock::Steady> spent_;
};

struct PunchResult {
  std::string address;  // the peer's address as text
  std::chrono::milliseconds elapsed{0};
};
// From punchAt (at most 5 s away) on, punches every 20 ms toward every
// candidate until a valid punch or answer arrives (a punch is answered) or
// `limit` passes, counted from the first punch. The socket stays open either
// way and keeps no reader. With a budget, a packet goes out only while the
// budget allows; punches are still answered and awaited.
std::shared_ptr<Task> punch(Context context, std::shared_ptr<UDPSocket> socket, std::vector<std::string> peerCandidates,
                            std::string session, std::optional<std::chrono::system_clock::time_point> punchAt,
                            std::chrono::milliseconds limit, std::function<void(std::optional<PunchResult>)> done,
                            std::shared_ptr<PunchBudget> budget = nullptr);

// Sends a reflector request from the socket every `every` so that the NAT
// keeps its mapping while a host waits for calls; replies are not awaited.
std::shared_ptr<Task> keepAlive(Context context, std::shared_ptr<UDPSocket> socket, std::string stunEndpoint,
                                std::chrono::milliseconds every = std::chrono::seconds(20));

}  // namespace lumora::P2P
