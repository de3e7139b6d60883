/*
 * Provides the steps of UDP hole punching: probing a reflector for the socket's public address,
 * listing and filtering candidate endpoints, punching to the peer with session-bound packets, and
 * periodic reflector requests. Each asynchronous job is an Operation on the context's strand; it
 * arms timers and name resolutions and reads its socket through weak pointers. answer() delivers
 * one result and cancels everything armed. The public entry points post start() to the strand and
 * return the operation as a Task whose cancel() ends it without an answer.
 */
#include "net/P2P.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <cstring>

#include "core/Crypto.h"

namespace lumora::P2P {

namespace {

constexpr char kMagic[] = "LMA1";
// Requests are padded with zeros to this size.
constexpr size_t kRequestSize = 64;
// Interval between punch rounds.
constexpr auto kRound = std::chrono::milliseconds(20);
// Upper bound on how long punchDelay waits for an agreed start time.
constexpr auto kLongestWait = std::chrono::seconds(5);
// Four marker bytes plus a 16-byte token.
constexpr size_t kPunchSize = 20;

// Random per request, so a reply can be matched to the request it answers.
Nonce freshNonce() {
  Nonce n;
  crypto::randomFill(n);
  return n;
}

// Lower-case hex without leading zeros; eight characters fit any 16-bit group.
std::string hexGroup(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

}  // namespace

// Layout: the four magic bytes, the nonce, then zeros up to kRequestSize.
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

namespace {

using udp = boost::asio::ip::udp;

// Resolves "host:port" text on the strand, answering at most once and always by post; cancel()
// clears done_, so a cancelled resolution never answers.
class ResolveTask final : public Task, public std::enable_shared_from_this<ResolveTask> {
 public:
  ResolveTask(const Strand& strand, std::function<void(std::optional<UdpEndpoint>)> done)
      : strand_(strand), resolver_(strand), done_(std::move(done)) {}

  void start(const std::string& text) {
    // Text that parseEndpointText accepts needs no lookup.
    if (auto numeric = parseEndpointText(text)) return finish(numeric);
    // Splitting at the last colon keeps a bracketed IPv6 host's inner colons together; an empty
    // host (colon at 0) fails.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return finish(std::nullopt);
    std::string host = text.substr(0, colon), port = text.substr(colon + 1);
    if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // One to five digits and at most 65535; the digit and length checks mean stoul cannot throw
    // here.
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit) ||
        std::stoul(port) > 65535)
      return finish(std::nullopt);
    resolver_.async_resolve(host, port, boost::asio::bind_executor(strand_, [self = shared_from_this()](
                                                                             boost::system::error_code ec,
                                                                             udp::resolver::results_type results) {
      if (ec) return self->finish(std::nullopt);
      std::optional<UdpEndpoint> v4, v6;
      for (const auto& entry : results) {
        const auto endpoint = entry.endpoint();
        // The first IPv4 result is preferred, else the first IPv6; an empty result list answers
        // nullopt.
        if (endpoint.address().is_v4() && !v4) v4 = endpoint;
        if (endpoint.address().is_v6() && !v6) v6 = endpoint;
      }
      self->finish(v4 ? v4 : v6);
    }));
  }
  // Runs on the strand so it cannot interleave with the completion; an answer already posted finds
  // done_ empty.
  void cancel() override {
    boost::asio::post(strand_, [self = shared_from_this()] {
      self->done_ = nullptr;
      self->resolver_.cancel();
    });
  }

 private:
  // exchange takes the callback out, so after cancel() there is nothing left to call.
  void finish(std::optional<UdpEndpoint> endpoint) {
    // Always answered later on the strand, never inside start().
    boost::asio::post(strand_, [self = shared_from_this(), endpoint] {
      if (auto done = std::exchange(self->done_, nullptr)) done(endpoint);
    });
  }

  Strand strand_;
  udp::resolver resolver_;
  std::function<void(std::optional<UdpEndpoint>)> done_;
};

// The parts every socket operation shares: its context, a one-shot answer,
// the timers it armed and the resolutions it waits for.
template <typename Result>
class Operation : public Task, public std::enable_shared_from_this<Operation<Result>> {
 public:
  Operation(Context context, std::function<void(Result)> done) : context_(std::move(context)), done_(std::move(done)) {}
  const Context& context() const { return context_; }
  // Ends the operation on the strand without calling done; the weak pointer makes the posted end a
  // no-op for an operation already destroyed.
  void cancel() override {
    boost::asio::post(context_.strand, [weak = this->weak_from_this()] {
      if (auto self = weak.lock()) self->end();
    });
  }

  // The steps below run on the strand, and only while no answer was given.
  bool finished() const { return !done_; }
  // The timer holds only a weak pointer, so it does not keep the operation alive; its handle is
  // kept so end() can cancel it.
  void after(std::chrono::milliseconds delay, std::function<void(Operation&)> step) {
    timers_.push_back(context_.timers.after(context_.strand, delay, [weak = this->weak_from_this(), step] {
      if (auto self = weak.lock(); self && !self->finished()) step(*self);
    }));
  }
  void resolveThen(std::string text, std::function<void(Operation&, std::optional<UdpEndpoint>)> step) {
    resolves_.push_back(resolve(context_.strand, std::move(text),
                                [weak = this->weak_from_this(), step](std::optional<UdpEndpoint> endpoint) {
                                  if (auto self = weak.lock(); self && !self->finished()) step(*self, endpoint);
                                }));
  }
  // Replaces the socket's reader; the step sees only datagrams arriving while the operation is
  // alive and unanswered.
  void readWith(const std::shared_ptr<UDPSocket>& socket, std::function<void(Operation&, UDPSocket::Datagram)> step) {
    socket->setReader(context_.strand, [weak = this->weak_from_this(), step](UDPSocket::Datagram d) {
      if (auto self = weak.lock(); self && !self->finished()) step(*self, std::move(d));
    });
  }
  // Answers once; what it armed is cancelled first.
  void answer(Result result) {
    auto done = std::exchange(done_, nullptr);
    end();
    if (done) done(std::move(result));
  }
  // Hook for subclasses, run by end() on answer or cancel.
  virtual void ended() {}

 protected:
  Context context_;

 private:
  void end() {
    done_ = nullptr;
    for (auto& t : timers_) t->cancel();
    timers_.clear();
    for (auto& r : resolves_) r->cancel();
    resolves_.clear();
    ended();
  }
  std::function<void(Result)> done_;
  std::vector<std::shared_ptr<DelayedTask>> timers_;
  std::vector<std::shared_ptr<Task>> resolves_;
};

class ProbeOperation final : public Operation<std::optional<Probe>> {
 public:
  using Operation::Operation;
  // Destroyed before answering: the socket it created is closed.
  ~ProbeOperation() override {
    if (socket_) socket_->close();
  }
  // Creates its own socket; without one it answers nullopt on a later strand turn instead of
  // inside start().
  void start(const std::string& endpoint, std::chrono::milliseconds limit) {
    socket_ = UDPSocket::create();
    if (!socket_) return after(std::chrono::milliseconds(0), [](Operation& o) { o.answer(std::nullopt); });
    // At the limit the socket is still handed over, with no public address, so the caller can go
    // on without the reflector's reply.
    after(limit, [](Operation& o) {
      auto& self = static_cast<ProbeOperation&>(o);
      self.answer(Probe{std::exchange(self.socket_, nullptr), std::nullopt});
    });
    resolveThen(endpoint, [](Operation& o, std::optional<UdpEndpoint> reflector) {
      auto& self = static_cast<ProbeOperation&>(o);
      if (!reflector) return self.answer(std::nullopt);
      self.readWith(self.socket_, [](Operation& o, UDPSocket::Datagram d) {
        auto& self = static_cast<ProbeOperation&>(o);
        // Datagrams that do not parse as a reply to this nonce are ignored, and the reader stays
        // until an answer or the limit.
        if (auto address = parseReflectorReply(d.data, self.nonce_))
          self.answer(Probe{std::exchange(self.socket_, nullptr), std::move(address)});
      });
      // The reader is set before the request goes out, so an early reply is not missed.
      self.socket_->sendTo(reflectorRequest(self.nonce_), *reflector);
    });
  }

 private:
  // When the answer took the socket, socket_ is already null and nothing happens.
  void ended() override {
    // Handed over with the answer; otherwise nobody will use it.
    if (auto socket = std::exchange(socket_, nullptr)) {
      socket->setReader(context_.strand, nullptr);
      socket->close();
    }
  }
  std::shared_ptr<UDPSocket> socket_;
  const Nonce nonce_ = freshNonce();
};

// Sends an ask to every resolved candidate each kRound until a packet with this session's token
// arrives or the limit passes.
class PunchOperation final : public Operation<std::optional<PunchResult>> {
 public:
  PunchOperation(Context context, std::function<void(std::optional<PunchResult>)> done,
                 std::shared_ptr<UDPSocket> socket, const std::string& session, std::shared_ptr<PunchBudget> budget)
      : Operation(std::move(context), std::move(done)),
        socket_(std::move(socket)),
        budget_(std::move(budget)),
        ask_(punchPacket(false, session)),
        answer_(punchPacket(true, session)) {}
  ~PunchOperation() override {
    // Dropped while punching: the socket reads for nobody. Once answered, the
    // reader may already be the next owner's.
    if (!finished()) socket_->setReader(context_.strand, nullptr);
  }

  // Resolutions begin at once so targets_ fills while waiting for punchAt; candidates that fail to
  // resolve are left out, and rounds before any resolution completes send nothing.
  void start(const std::vector<std::string>& peers, std::optional<std::chrono::system_clock::time_point> punchAt,
             std::chrono::milliseconds limit) {
    for (const auto& peer : peers)
      resolveThen(peer, [](Operation& o, std::optional<UdpEndpoint> endpoint) {
        if (endpoint) static_cast<PunchOperation&>(o).targets_.push_back(*endpoint);
      });
    // The limit counts from when punching starts, not from start().
    after(punchDelay(context_.clock.wallNow(), punchAt), [limit](Operation& o) {
      auto& self = static_cast<PunchOperation&>(o);
      self.startedAt_ = self.context_.clock.now();
      self.readWith(self.socket_, [](Operation& o, UDPSocket::Datagram d) {
        static_cast<PunchOperation&>(o).received(d);
      });
      self.after(limit, [](Operation& o) { o.answer(std::nullopt); });
      self.round();
    });
  }

 private:
  void round() {
    for (const auto& target : targets_)
      if (!budget_ || budget_->take(context_.clock.now())) socket_->sendTo(ask_, target);
    after(kRound, [](Operation& o) { static_cast<PunchOperation&>(o).round(); });
  }
  void received(const UDPSocket::Datagram& d) {
    if (d.data.size() < kPunchSize) return;
    // Only the first kPunchSize bytes are compared, so trailing bytes are ignored.
    const bool isAsk = std::equal(ask_.begin(), ask_.end(), d.data.begin());
    const bool isAnswer = std::equal(answer_.begin(), answer_.end(), d.data.begin());
    if (!isAsk && !isAnswer) return;
    // The reply goes to the address the ask came from, which may differ from every candidate, and
    // lets the peer finish even if its own ask was lost.
    if (isAsk) socket_->sendTo(answer_, d.from);
    // The result is the endpoint heard from, as text, and the time since punching began.
    answer(PunchResult{endpointText(d.from), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 context_.clock.now() - startedAt_)});
  }
  // Detaches the reader when the operation ends; the socket stays open for its owner.
  void ended() override { socket_->setReader(context_.strand, nullptr); }

  std::shared_ptr<UDPSocket> socket_;
  std::shared_ptr<PunchBudget> budget_;
  const Bytes ask_, answer_;
  std::vector<UdpEndpoint> targets_;
  Clock::Steady startedAt_{};
};

// Never answers: its done does nothing and it runs until cancelled. A reflector that fails to
// resolve leaves it idle.
class KeepAliveOperation final : public Operation<bool> {
 public:
  KeepAliveOperation(Context context, std::shared_ptr<UDPSocket> socket)
      : Operation(std::move(context), [](bool) {}), socket_(std::move(socket)) {}
  void start(const std::string& endpoint, std::chrono::milliseconds every) {
    resolveThen(endpoint, [every](Operation& o, std::optional<UdpEndpoint> reflector) {
      if (!reflector) return;
      static_cast<KeepAliveOperation&>(o).reflector_ = *reflector;
      static_cast<KeepAliveOperation&>(o).next(every);
    });
  }

 private:
  void next(std::chrono::milliseconds every) {
    after(every, [every](Operation& o) {
      auto& self = static_cast<KeepAliveOperation&>(o);
      // Each request carries a fresh nonce; replies are not read here.
      self.socket_->sendTo(reflectorRequest(freshNonce()), self.reflector_);
      self.next(every);
    });
  }
  std::shared_ptr<UDPSocket> socket_;
  UdpEndpoint reflector_;
};

}  // namespace

// start() answers by post, so done never runs before the task is returned.
std::shared_ptr<Task> resolve(const Strand& strand, std::string endpointText,
                              std::function<void(std::optional<UdpEndpoint>)> done) {
  auto task = std::make_shared<ResolveTask>(strand, std::move(done));
  task->start(endpointText);
  return task;
}

// start() is posted so that all of the operation's steps run on the strand.
std::shared_ptr<Task> probe(Context context, std::string stunEndpoint, std::chrono::milliseconds limit,
                            std::function<void(std::optional<Probe>)> done) {
  auto operation = std::make_shared<ProbeOperation>(std::move(context), std::move(done));
  boost::asio::post(operation->context().strand, [operation, stunEndpoint = std::move(stunEndpoint), limit] {
    operation->start(stunEndpoint, limit);
  });
  return operation;
}

// Lists each address entry of each interface, non-IP families too, with an empty address; a
// getifaddrs failure yields an empty list.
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
      // getnameinfo needs the exact sockaddr length of the family.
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

namespace {

// IPv4 10/8, 172.16/12, 192.168/16 and the 100.64/10 shared range; IPv6 fc00::/7.
bool isPrivate(const boost::asio::ip::address& a) {
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 100 && (b[1] & 0xC0) == 64);
  }
  return (a.to_v6().to_bytes()[0] & 0xFE) == 0xFC;  // unique local
}

// The same /64, or for IPv4 the same /24 (/16 when both are private).
bool sameNetwork(const boost::asio::ip::address& a, const boost::asio::ip::address& b) {
  if (a.is_v4() != b.is_v4()) return false;
  if (a.is_v4()) {
    const int shift = isPrivate(a) && isPrivate(b) ? 16 : 8;
    return (a.to_v4().to_uint() >> shift) == (b.to_v4().to_uint() >> shift);
  }
  const auto x = a.to_v6().to_bytes(), y = b.to_v6().to_bytes();
  return std::equal(x.begin(), x.begin() + 8, y.begin());
}

// IPv4-mapped IPv6 addresses become IPv4, so they compare equal to the same address written as
// IPv4.
boost::asio::ip::address plain(boost::asio::ip::address a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return a;
}

}  // namespace

// Keeps a peer candidate with a nonzero port when its address is the caller's or shares a network
// with one of our own candidates; a loopback address can pass only as the caller's. An unparsable
// caller address disables the first test.
std::vector<std::string> callCandidates(const std::vector<std::string>& peerCandidates, const std::string& callerAddress,
                                        const std::vector<std::string>& ownCandidates) {
  boost::system::error_code ec;
  const auto caller = boost::asio::ip::make_address(callerAddress, ec);
  std::vector<boost::asio::ip::address> own;
  for (const auto& text : ownCandidates)
    if (auto e = parseEndpointText(text)) own.push_back(plain(e->address()));
  std::vector<std::string> out;
  for (const auto& text : peerCandidates) {
    auto endpoint = parseEndpointText(text);
    if (!endpoint || endpoint->port() == 0) continue;
    const auto address = plain(endpoint->address());
    const bool fromCaller = !ec && address == plain(caller);
    const bool nearby = !address.is_loopback() && std::any_of(own.begin(), own.end(), [&](const auto& mine) {
                          return sameNetwork(mine, address);
                        });
    if (fromCaller || nearby) out.push_back(text);
  }
  return out;
}

// Sliding one-minute window. Example: with perMinute_ 3 and takes at 0 s, 10 s and 20 s, a take at
// 30 s is refused, and one at 60 s succeeds because the 0 s entry has aged out.
bool PunchBudget::take(Clock::Steady now) {
  while (!spent_.empty() && now - spent_.front() >= std::chrono::minutes(1)) spent_.pop_front();
  if (spent_.size() >= perMinute_) return false;
  spent_.push_back(now);
  return true;
}

// First 16 bytes of SHA-256 over a fixed prefix and the session, so both peers derive the same
// token and packets of other sessions do not match.
std::array<uint8_t, 16> punchToken(std::string_view session) {
  const std::string text = "lumra-punch:" + std::string(session);
  const auto digest = crypto::sha256(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  std::array<uint8_t, 16> token;
  std::copy_n(digest.begin(), 16, token.begin());
  return token;
}

// Zero without a start time or once it has passed; otherwise the time until it, capped at
// kLongestWait, so a start 8 s ahead waits 5 s.
std::chrono::milliseconds punchDelay(std::chrono::system_clock::time_point now,
                                     std::optional<std::chrono::system_clock::time_point> punchAt) {
  if (!punchAt || *punchAt <= now) return std::chrono::milliseconds(0);
  return std::min<std::chrono::milliseconds>(std::chrono::duration_cast<std::chrono::milliseconds>(*punchAt - now),
                                             kLongestWait);
}

// Four marker bytes, the last telling an ask from an answer, then the 16-byte token: kPunchSize
// bytes in all.
Bytes punchPacket(bool answer, std::string_view session) {
  const auto token = punchToken(session);
  Bytes packet = {'L', 'M', 'P', static_cast<uint8_t>(answer ? '2' : '1')};
  packet.insert(packet.end(), token.begin(), token.end());
  return packet;
}

// Checks only length and marker, not the token, so punches of any session are recognised.
bool looksLikePunch(std::span<const uint8_t> d) {
  return d.size() >= kPunchSize && d[0] == 'L' && d[1] == 'M' && d[2] == 'P' && (d[3] == '1' || d[3] == '2');
}

// The operation only replaces the socket's reader and clears it again at the end; the session is
// used only to build the packets.
std::shared_ptr<Task> punch(Context context, std::shared_ptr<UDPSocket> socket, std::vector<std::string> peerCandidates,
                            std::string session, std::optional<std::chrono::system_clock::time_point> punchAt,
                            std::chrono::milliseconds limit, std::function<void(std::optional<PunchResult>)> done,
                            std::shared_ptr<PunchBudget> budget) {
  auto operation = std::make_shared<PunchOperation>(std::move(context), std::move(done), std::move(socket), session,
                                                    std::move(budget));
  boost::asio::post(operation->context().strand, [operation, peers = std::move(peerCandidates), punchAt, limit] {
    operation->start(peers, punchAt, limit);
  });
  return operation;
}

// The requests continue until the returned task is cancelled.
std::shared_ptr<Task> keepAlive(Context context, std::shared_ptr<UDPSocket> socket, std::string stunEndpoint,
                                std::chrono::milliseconds every) {
  auto operation = std::make_shared<KeepAliveOperation>(std::move(context), std::move(socket));
  boost::asio::post(operation->context().strand, [operation, stunEndpoint = std::move(stunEndpoint), every] {
    operation->start(stunEndpoint, every);
  });
  return operation;
}

}  // namespace lumora::P2P
