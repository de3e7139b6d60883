#include "net/P2P.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "core/Crypto.h"

namespace lumora::P2P {

namespace {

constexpr char kMagic[] = "LMA1";
constexpr size_t kRequestSize = 64;
constexpr auto kRound = std::chrono::milliseconds(20);
constexpr auto kLongestWait = std::chrono::seconds(5);

Nonce freshNonce() {
  Nonce n;
  crypto::randomFill(n);
  return n;
}

std::string hexGroup(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

}  // namespace

Bytes reflectorRequest(const Nonce& nonce) {
  Bytes r(kMagic, kMagic + 4);
  r.insert(r.end(), nonce.begin(), nonce.end());
  r.resize(kRequestSize, 0);
  return r;
}

std::optional<std::string> parseReflectorReply(std::span<const uint8_t> r, const Nonce& nonce) {
  if (r.size() < 27 || std::memcmp(r.data(), kMagic, 4) != 0 || std::memcmp(r.data() + 4, nonce.data(), 16) != 0)
    return std::nullopt;
  if (r[20] == 4) {
    const unsigned port = (r[25] << 8) | r[26];
    return std::to_string(r[21]) + "." + std::to_string(r[22]) + "." + std::to_string(r[23]) + "." +
           std::to_string(r[24]) + ":" + std::to_string(port);
  }
  if (r[20] == 6 && r.size() >= 39) {
    std::string text = "[";
    for (int g = 0; g < 8; ++g) {
      if (g) text += ":";
      text += hexGroup((r[21 + 2 * g] << 8) | r[22 + 2 * g]);
    }
    return text + "]:" + std::to_string((r[37] << 8) | r[38]);
  }
  return std::nullopt;
}

std::optional<UdpEndpoint> resolve(std::string_view text) {
  if (auto numeric = parseEndpointText(text)) return numeric;
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string host(text.substr(0, colon)), port(text.substr(colon + 1));
  if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit) || std::stoul(port) > 65535)
    return std::nullopt;
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0 || !list) return std::nullopt;
  std::optional<UdpEndpoint> v4, v6;
  for (auto* a = list; a; a = a->ai_next) {
    if (a->ai_family == AF_INET && !v4) {
      auto* s = reinterpret_cast<sockaddr_in*>(a->ai_addr);
      v4 = UdpEndpoint(boost::asio::ip::address_v4(ntohl(s->sin_addr.s_addr)), ntohs(s->sin_port));
    } else if (a->ai_family == AF_INET6 && !v6) {
      auto* s = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &s->sin6_addr, 16);
      v6 = UdpEndpoint(boost::asio::ip::address_v6(b, s->sin6_scope_id), ntohs(s->sin6_port));
    }
  }
  ::freeaddrinfo(list);
  return v4 ? v4 : v6;
}

std::optional<Probe> probe(const std::string& stunEndpoint, std::chrono::milliseconds limit) {
  auto socket = UDPSocket::create();
  if (!socket) return std::nullopt;
  auto reflector = resolve(stunEndpoint);
  if (!reflector) {
    socket->close();
    return std::nullopt;
  }
  const Nonce nonce = freshNonce();
  socket->sendTo(reflectorRequest(nonce), *reflector);
  Probe result{socket, std::nullopt};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto reply = socket->receive(left);
    if (!reply) {
      if (socket->closed()) break;
      continue;
    }
    if (auto address = parseReflectorReply(reply->data, nonce)) {
      result.publicAddress = std::move(address);
      break;
    }
  }
  return result;
}

std::vector<InterfaceAddress> interfaceAddresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (auto* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    InterfaceAddress a;
    a.name = i->ifa_name ? i->ifa_name : "";
    a.up = (i->ifa_flags & IFF_UP) != 0;
    a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    a.family = i->ifa_addr->sa_family;
    if (a.family == AF_INET || a.family == AF_INET6) {
      char host[NI_MAXHOST];
      const socklen_t length = a.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
      if (::getnameinfo(i->ifa_addr, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0) a.address = host;
    }
    out.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<std::string> candidatesFrom(const std::vector<InterfaceAddress>& interfaces, uint16_t port,
                                        const std::optional<std::string>& publicAddress) {
  std::vector<std::string> out;
  auto add = [&](std::string text) {
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  };
  for (const auto& i : interfaces) {
    if (!i.up || i.loopback || (i.family != AF_INET && i.family != AF_INET6) || i.address.empty()) continue;
    std::string text = i.address.substr(0, i.address.find('%'));
    if (text.starts_with("fe80") || text.starts_with("169.254")) continue;
    if (i.family == AF_INET6) text = "[" + text + "]";
    add(text + ":" + std::to_string(port));
  }
  if (publicAddress) add(*publicAddress);
  return out;
}

std::vector<std::string> candidates(const Probe& probe) {
  if (!probe.socket) return {};
  return candidatesFrom(interfaceAddresses(), probe.socket->port(), probe.publicAddress);
}

std::array<uint8_t, 16> punchToken(std::string_view session) {
  const std::string text = "lumra-punch:" + std::string(session);
  const auto digest = crypto::sha256(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  std::array<uint8_t, 16> token;
  std::copy_n(digest.begin(), 16, token.begin());
  return token;
}

std::chrono::milliseconds punchDelay(std::chrono::system_clock::time_point now,
                                     std::optional<std::chrono::system_clock::time_point> punchAt) {
  if (!punchAt || *punchAt <= now) return std::chrono::milliseconds(0);
  return std::min<std::chrono::milliseconds>(std::chrono::duration_cast<std::chrono::milliseconds>(*punchAt - now),
                                             kLongestWait);
}

std::optional<PunchResult> punch(UDPSocket& socket, const std::vector<std::string>& peerCandidates,
                                 const std::string& session,
                                 std::optional<std::chrono::system_clock::time_point> punchAt,
                                 std::chrono::milliseconds limit, const std::atomic<bool>* cancelled) {
  std::vector<UdpEndpoint> targets;
  for (const auto& c : peerCandidates)
    if (auto e = resolve(c)) targets.push_back(*e);
  const auto token = punchToken(session);
  auto packet = [&](const char* magic) {
    Bytes p(magic, magic + 4);
    p.insert(p.end(), token.begin(), token.end());
    return p;
  };
  const Bytes ask = packet("LMP1"), answer = packet("LMP2");
  auto isCancelled = [&] { return cancelled && cancelled->load(); };

  // Wait for the agreed moment in short steps, so a cancel is noticed.
  const auto waitUntil = std::chrono::steady_clock::now() + punchDelay(std::chrono::system_clock::now(), punchAt);
  while (std::chrono::steady_clock::now() < waitUntil) {
    if (isCancelled()) return std::nullopt;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        kRound, waitUntil - std::chrono::steady_clock::now()));
  }

  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + limit;
  while (std::chrono::steady_clock::now() < deadline && !isCancelled()) {
    for (const auto& t : targets) socket.sendTo(ask, t);
    const auto roundEnd = std::min(std::chrono::steady_clock::now() + kRound, deadline);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(roundEnd - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      auto d = socket.receive(left);
      if (!d) {
        if (socket.closed()) return std::nullopt;
        continue;
      }
      if (d->data.size() < 20) continue;
      const bool isAsk = std::equal(ask.begin(), ask.end(), d->data.begin());
      const bool isAnswer = std::equal(answer.begin(), answer.end(), d->data.begin());
      if (!isAsk && !isAnswer) continue;
      if (isAsk) socket.sendTo(answer, d->from);
      return PunchResult{endpointText(d->from), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::steady_clock::now() - start)};
    }
  }
  return std::nullopt;
}

KeepAliveTask::KeepAliveTask(std::shared_ptr<UDPSocket> socket, std::string stunEndpoint,
                             std::chrono::milliseconds every) {
  thread_ = std::thread([this, socket = std::move(socket), stunEndpoint = std::move(stunEndpoint), every] {
    const auto reflector = resolve(stunEndpoint);
    std::unique_lock lock(mutex_);
    for (;;) {
      if (wake_.wait_for(lock, every, [&] { return cancelled_; })) return;
      if (reflector) socket->sendTo(reflectorRequest(freshNonce()), *reflector);
    }
  });
}

KeepAliveTask::~KeepAliveTask() {
  cancel();
  if (thread_.joinable()) thread_.join();
}

void KeepAliveTask::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  wake_.notify_all();
}

std::shared_ptr<KeepAliveTask> keepAlive(std::shared_ptr<UDPSocket> socket, std::string stunEndpoint,
                                         std::chrono::milliseconds every) {
  return std::make_shared<KeepAliveTask>(std::move(socket), std::move(stunEndpoint), every);
}

}  // namespace lumora::P2P
