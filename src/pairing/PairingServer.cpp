#include "pairing/PairingServer.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <iostream>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "core/Crypto.h"
#include "pairing/ClusterSecret.h"
#include "pairing/ForwardAuth.h"
#include "pairing/Metrics.h"
#include "pairing/RedisCluster.h"
#include "pairing/ReflectorReply.h"

namespace lumora::pairing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

std::string addressText(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  return address.to_string();
}

// The host part of a Host header: "[::1]:5921" → "[::1]", "example.org:443" → "example.org".
std::string hostWithoutPort(std::string_view header) {
  if (!header.empty() && header.front() == '[') {
    auto close = header.find(']');
    return std::string(close == std::string_view::npos ? header : header.substr(0, close + 1));
  }
  return std::string(header.substr(0, header.find(':')));
}

struct Shared {
  const ServerOptions& options;
  PairingHub* hub = nullptr;
  // With several instances the per-address counts are also kept in Redis.
  RedisCluster* cluster = nullptr;
  RedisCluster::ConnectionCounts perAddress{};
  size_t connections = 0;
  size_t relayQueued = 0;  // bytes queued on every spliced connection
  // Spliced readers stopped by the relay's global bound, resumed oldest first.
  std::deque<std::function<void()>> waitingForRoom{};
  void relayWritten(size_t bytes) {
    relayQueued -= bytes;
    while (!waitingForRoom.empty() && relayQueued < options.maxRelayQueue) {
      auto resume = std::move(waitingForRoom.front());
      waitingForRoom.pop_front();
      resume();
    }
  }
  uint64_t splicedBytes = 0;
  size_t splicedConnections = 0;  // both ends of every open splice
  std::map<std::string, uint64_t> errors{};  // failures the hub does not see
  bool draining = false;
  // Last, so it goes first: the connections its queue still holds at exit
  // give their per-address slots back while the counts exist.
  asio::io_context io{1};
};

// Keeps the connection counts right however the connection ends. A counted
// slot holds one of its source address's places, here and in the cluster.
class AddressSlot {
 public:
  AddressSlot(Shared& shared, std::string address, bool counted)
      : shared_(shared), address_(std::move(address)), counted_(counted) {
    if (counted_) ++shared_.perAddress[address_];
    ++shared_.connections;
  }
  ~AddressSlot() {
    --shared_.connections;
    release();
  }
  // Gives the address's place back early; the connection stays counted in all.
  void release() {
    if (!counted_) return;
    counted_ = false;
    if (--shared_.perAddress[address_] == 0) shared_.perAddress.erase(address_);
    if (shared_.cluster) shared_.cluster->closeConnection(address_);
  }
  const std::string& address() const { return address_; }

 private:
  Shared& shared_;
  std::string address_;
  bool counted_;
};

// One side of a splice: what the other side needs to pass messages on.
class SpliceEnd {
 public:
  virtual ~SpliceEnd() = default;
  // Takes the message's buffer as it was read; `from` (kept alive until
  // then) is told when it has been written.
  virtual void enqueue(beast::flat_buffer data, bool binary, std::shared_ptr<SpliceEnd> from) = 0;
  virtual size_t queuedBytes() const = 0;
  virtual void close() = 0;
  // A message this side passed on has gone out on the other.
  virtual void partnerWrote() = 0;
};

beast::flat_buffer bufferOf(std::string_view text) {
  beast::flat_buffer b;
  b.commit(asio::buffer_copy(b.prepare(text.size()), asio::buffer(text)));
  return b;
}

// "ws://host:port/path" → host, port, path.
struct WsTarget {
  std::string host, port, path;
  static std::optional<WsTarget> parse(const std::string& url) {
    if (!url.starts_with("ws://")) return std::nullopt;
    auto rest = url.substr(5);
    auto slash = rest.find('/');
    WsTarget t;
    t.path = slash == std::string::npos ? "/ws" : rest.substr(slash);
    rest = rest.substr(0, slash);
    auto colon = rest.rfind(':');
    if (colon == std::string::npos || rest.find(']', colon) != std::string::npos) {
      t.host = rest;
      t.port = "80";
    } else {
      t.host = rest.substr(0, colon);
      t.port = rest.substr(colon + 1);
    }
    if (t.host.size() > 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
    if (t.host.empty()) return std::nullopt;
    return t;
  }
};

// `inbound`: accepted by a listener (`instancesOnly`: the instances' own);
// `outbound`: dialled to forward a join.
enum class Side { inbound, instancesOnly, outbound };

template <typename Stream>
class Connection final : public PairingPeer,
                         public SpliceEnd,
                         public std::enable_shared_from_this<Connection<Stream>> {
 public:
  template <typename... Args>
  Connection(Shared& shared, std::string address, Side side, Args&&... args)
      : shared_(shared), slot_(shared, std::move(address), side != Side::outbound),
        instancesOnly_(side == Side::instancesOnly), ws_(std::forward<Args>(args)...), openingTimer_(shared.io) {}

  void run() {
    if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
      beast::get_lowest_layer(ws_).expires_after(15s);
      ws_.next_layer().async_handshake(asio::ssl::stream_base::server,
                                       [self = this->shared_from_this()](beast::error_code ec) {
                                         if (ec) return self->finish();
                                         self->readRequest();
                                       });
    } else {
      readRequest();
    }
  }

  void sendJson(const nlohmann::json& message) override {
    enqueue(bufferOf(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)), false, nullptr);
  }

  void close() override {
    closing_ = true;
    if (!writing_ && accepted_) closeNow();
    // Not yet open (a forward still dialling): nothing to say goodbye on.
    if (!accepted_ && dialing_) finish();
  }

  const std::string& address() const override { return slot_.address(); }
  const std::string& reachedAs() const override { return reachedAs_; }
  bool forInstancesOnly() const override { return instancesOnly_; }
  void trustAsInstance() override { slot_.release(); }

  void spliceWith(const std::shared_ptr<PairingPeer>& other) override {
    setPartner(std::dynamic_pointer_cast<SpliceEnd>(other));
  }

  void forwardTo(const std::string& url, const std::string& opening) override {
    auto target = WsTarget::parse(url);
    if (!target) {
      ++shared_.errors["forward"];
      return close();
    }
    auto out = std::make_shared<Connection<beast::tcp_stream>>(shared_, "forward " + url, Side::outbound,
                                                               tcp::socket(shared_.io));
    setPartner(out);
    out->dial(*target, opening, this->shared_from_this());
  }

  // The instance-side end of a forwarded join: dials the meeting instance,
  // proves it is one of the service's instances, sends the join there first,
  // then relays both ways.
  void dial(const WsTarget& target, const std::string& opening, std::shared_ptr<SpliceEnd> inbound) {
    dialing_ = true;
    setPartner(std::move(inbound));
    auto resolver = std::make_shared<tcp::resolver>(shared_.io);
    beast::get_lowest_layer(ws_).expires_after(10s);
    resolver->async_resolve(
        target.host, target.port,
        [self = this->shared_from_this(), resolver, target, opening](beast::error_code ec,
                                                                     tcp::resolver::results_type found) {
          if (ec) return self->dialFailed();
          beast::get_lowest_layer(self->ws_).async_connect(
              found, [self, target, opening](beast::error_code ec, const tcp::endpoint&) {
                if (ec) return self->dialFailed();
                beast::get_lowest_layer(self->ws_).socket().set_option(tcp::no_delay(true), ec);
                self->ws_.async_handshake(target.host + ":" + target.port, target.path,
                                          [self, opening](beast::error_code ec) {
                                            if (ec) return self->dialFailed();
                                            self->authenticate(opening);
                                          });
              });
        });
  }

  size_t queuedBytes() const override { return queuedBytes_; }

 private:
  void setPartner(std::shared_ptr<SpliceEnd> partner) {
    if (!partner) return;
    partner_ = partner;
    if (!partnerWasSet_) ++shared_.splicedConnections;
    partnerWasSet_ = true;
    ws_.read_message_max(shared_.options.maxSessionMessage);
  }

  // Asks for a challenge and answers it with the join; the dial's deadline
  // still runs. Messages the joining side sent meanwhile go after the answer.
  void authenticate(const std::string& opening) {
    auto request = std::make_shared<std::string>(forwardRequest());
    ws_.text(true);
    ws_.async_write(asio::buffer(*request), [self = this->shared_from_this(), request, opening](beast::error_code ec,
                                                                                                size_t) {
      if (ec) return self->dialFailed();
      self->ws_.async_read(self->buffer_, [self, opening](beast::error_code ec, size_t) {
        if (ec) return self->dialFailed();
        auto challenge = beast::buffers_to_string(self->buffer_.data());
        self->buffer_.consume(self->buffer_.size());
        // Anything but a challenge: the other side is not an instance of ours.
        auto answer = forwardAnswer(self->shared_.options.hub.clusterSecret, challenge, opening);
        if (!answer) return self->dialFailed();
        self->queuedBytes_ += answer->size();
        self->queue_.push_front({bufferOf(*answer), false, nullptr, false});
        self->opened();
      });
    });
  }

  void dialFailed() {
    ++shared_.errors["forward"];
    finish();
  }

  void opened() {
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
    ws_.set_option(timeouts);
    ws_.auto_fragment(false);
    accepted_ = true;
    dialing_ = false;
    read();
    if (!writing_) writeNext();
  }

  void readRequest() {
    beast::get_lowest_layer(ws_).expires_after(15s);
    http::async_read(ws_.next_layer(), buffer_, request_,
                     [self = this->shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->finish();
                       self->accept();
                     });
  }

  void accept() {
    if (request_.target() != "/ws" || !websocket::is_upgrade(request_)) {
      auto response = std::make_shared<http::response<http::string_body>>(http::status::not_found,
                                                                           request_.version());
      response->set(http::field::content_type, "text/plain");
      response->body() = "not here\n";
      response->keep_alive(false);
      response->prepare_payload();
      http::async_write(ws_.next_layer(), *response,
                        [self = this->shared_from_this(), response](beast::error_code, size_t) { self->finish(); });
      return;
    }
    reachedAs_ = hostWithoutPort(request_[http::field::host]);
    if (reachedAs_.empty()) reachedAs_ = shared_.options.listenAddress;
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = 15s;
    timeouts.idle_timeout = 120s;  // pings go out at half of it; a dead peer is dropped
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.read_message_max(shared_.options.maxControlMessage);
    // Whole messages in one frame each: session messages are large and
    // splitting them into 4 KiB frames costs most of the relay's time.
    ws_.auto_fragment(false);
    ws_.async_accept(request_, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return self->finish();
      // Idle hosts are most of the connections: keep nothing of the upgrade.
      self->request_ = {};
      self->buffer_.shrink_to_fit();
      self->accepted_ = true;
      self->armOpeningDeadline();
      self->read();
      if (self->closing_ && !self->writing_) self->closeNow();
    });
  }

  // A connection that never says what it is for is not kept.
  void armOpeningDeadline() {
    openingTimer_.expires_after(15s);
    openingTimer_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->messages_ > 0) return;
      self->finish();
    });
  }

  void read() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->finish();
      self->received();
    });
  }

  void received() {
    ++messages_;
    if (auto partner = partner_.lock()) {
      // Spliced: the buffer itself goes to the other side, uncopied; the
      // next message is read into a fresh one of the same size.
      const size_t size = buffer_.size();
      shared_.splicedBytes += size;
      beast::flat_buffer data = std::move(buffer_);
      buffer_ = beast::flat_buffer();
      buffer_.reserve(size);
      // Keep reading while the other side has little queued; past the bound
      // the next read waits for a write, so a slow reader slows the writer.
      // The queued message keeps this side alive while it waits with no read pending.
      partner->enqueue(std::move(data), !ws_.got_text(), this->shared_from_this());
      if (partner->queuedBytes() >= kSpliceQueueBytes) {
        readPaused_ = true;
      } else if (shared_.relayQueued >= shared_.options.maxRelayQueue) {
        // All sessions together hold too much: wait for room anywhere.
        readPaused_ = true;
        shared_.waitingForRoom.push_back([weak = this->weak_from_this(), partner = partner_] {
          auto self = weak.lock();
          auto other = partner.lock();
          if (self && other && self->readPaused_ && !self->closed_ && other->queuedBytes() < kSpliceQueueBytes)
            self->resumeRead();
        });
      } else {
        read();
      }
      return;
    }
    if (partnerWasSet_) return finish();  // the other side has gone
    if (!ws_.got_text()) return finish();
    auto text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    if (buffer_.capacity() > 1024) buffer_.shrink_to_fit();
    shared_.hub->onMessage(this->shared_from_this(), text);
    if (!closed_) read();
  }

  void resumeRead() {
    if (shared_.relayQueued >= shared_.options.maxRelayQueue) {
      shared_.waitingForRoom.push_back([weak = this->weak_from_this()] {
        if (auto self = weak.lock(); self && self->readPaused_ && !self->closed_) self->resumeRead();
      });
      return;
    }
    readPaused_ = false;
    read();
  }

  void enqueue(beast::flat_buffer data, bool binary, std::shared_ptr<SpliceEnd> from) override {
    if (closed_) return;
    const size_t size = data.size();
    if (!partnerWasSet_ && queuedBytes_ + size > shared_.options.maxControlQueue) {
      // Replies it does not read: it goes rather than the server's memory.
      ++shared_.errors["slow_reader"];
      return finish();
    }
    queuedBytes_ += size;
    if (partnerWasSet_) shared_.relayQueued += size;
    queue_.push_back({std::move(data), binary, std::move(from), partnerWasSet_});
    if (!writing_ && accepted_) writeNext();
  }

  void partnerWrote() override {
    auto partner = partner_.lock();
    if (readPaused_ && !closed_ && partner && partner->queuedBytes() < kSpliceQueueBytes) resumeRead();
  }

  void writeNext() {
    if (queue_.empty()) {
      if (closing_) closeNow();
      return;
    }
    writing_ = true;
    auto& item = queue_.front();
    ws_.binary(item.binary);
    ws_.async_write(item.data.data(), [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->writing_ = false;
      // After finish() only the bytes of this write are left in the queue.
      if (ec || self->closed_) return self->finish();
      auto from = std::move(self->queue_.front().from);
      const size_t size = self->queue_.front().data.size();
      const bool relayed = self->queue_.front().relayed;
      self->queuedBytes_ -= size;
      self->queue_.pop_front();
      if (from) from->partnerWrote();
      if (relayed) self->shared_.relayWritten(size);
      self->writeNext();
    });
  }

  void closeNow() {
    if (closed_ || closeSent_) return;
    closeSent_ = true;
    ws_.async_close(websocket::close_code::normal,
                    [self = this->shared_from_this()](beast::error_code) { self->finish(); });
  }

  void finish() {
    if (closed_) return;
    closed_ = true;
    if (partnerWasSet_) --shared_.splicedConnections;
    openingTimer_.cancel();
    size_t relayed = 0;
    for (const auto& item : queue_)
      if (item.relayed) relayed += item.data.size();
    // A write on its way still reads its bytes (TLS encrypts them in steps):
    // they stay until its handler has run; the connection goes with them.
    if (writing_)
      queue_.erase(std::next(queue_.begin()), queue_.end());
    else
      queue_.clear();
    queuedBytes_ = 0;
    shared_.relayWritten(relayed);
    shared_.hub->onClosed(this);
    if (auto partner = partner_.lock()) partner->close();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
  }

  struct Outgoing {
    beast::flat_buffer data;
    bool binary;
    std::shared_ptr<SpliceEnd> from;  // a relayed message's reader, told once it is written
    bool relayed;                     // counted in the relay's global bound
  };

  Shared& shared_;
  AddressSlot slot_;
  const bool instancesOnly_;
  websocket::stream<Stream> ws_;
  asio::steady_timer openingTimer_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  std::string reachedAs_;
  std::weak_ptr<SpliceEnd> partner_;
  bool partnerWasSet_ = false;
  std::deque<Outgoing> queue_;
  static constexpr size_t kSpliceQueueBytes = 1024 * 1024;
  size_t queuedBytes_ = 0;
  bool readPaused_ = false;
  bool dialing_ = false, accepted_ = false, writing_ = false, closing_ = false, closeSent_ = false, closed_ = false;
  uint64_t messages_ = 0;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // `instancesOnly`: the plain listener that other instances forward joins
  // to when the public one serves TLS.
  Listener(Shared& shared, tcp::endpoint endpoint, asio::ssl::context* tls, bool instancesOnly = false)
      : shared_(shared), acceptor_(shared.io), retry_(shared.io), tls_(tls), instancesOnly_(instancesOnly) {
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(asio::socket_base::max_listen_connections);
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
  void stop() {
    beast::error_code ec;
    acceptor_.close(ec);
    retry_.cancel();
  }
  void accept() {
    acceptor_.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) {
        self->take(std::move(socket));
        return self->accept();
      }
      // Out of descriptors or memory: try again shortly instead of spinning.
      ++self->shared_.errors["accept"];
      self->retry_.expires_after(100ms);
      self->retry_.async_wait([self](beast::error_code ec) {
        if (!ec) self->accept();
      });
    });
  }

 private:
  void take(tcp::socket socket) {
    beast::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    if (ec) return;
    std::string address = addressText(remote.address());
    if (shared_.connections >= shared_.options.maxConnections) {
      ++shared_.errors["connection_limit"];
      return;
    }
    // Here first, then across the instances (where it is counted at once).
    auto it = shared_.perAddress.find(address);
    const size_t limit = shared_.options.maxConnectionsPerAddress;
    bool allowed = it == shared_.perAddress.end() || it->second < limit;
    if (allowed && shared_.cluster) allowed = shared_.cluster->openConnection(address, limit).value_or(true);
    if (!allowed) {
      ++shared_.errors["connection_limit"];
      return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    using Plain = Connection<beast::tcp_stream>;
    if (tls_) {
      std::make_shared<Connection<beast::ssl_stream<beast::tcp_stream>>>(
          shared_, address, Side::inbound, std::move(socket), *tls_)
          ->run();
    } else {
      std::make_shared<Plain>(shared_, address, instancesOnly_ ? Side::instancesOnly : Side::inbound,
                              std::move(socket))
          ->run();
    }
  }

  Shared& shared_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  asio::ssl::context* tls_;
  bool instancesOnly_;
};

class Reflector : public std::enable_shared_from_this<Reflector> {
 public:
  Reflector(asio::io_context& io, udp::endpoint endpoint) : socket_(io, endpoint) {}
  uint16_t port() const { return socket_.local_endpoint().port(); }
  void receive() {
    socket_.async_receive_from(asio::buffer(in_), from_, [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) self->answer(n);
      self->receive();
    });
  }

 private:
  void answer(size_t n) {
    auto address = from_.address();
    Bytes raw;
    if (address.is_v4()) {
      auto b = address.to_v4().to_bytes();
      raw.assign(b.begin(), b.end());
    } else {
      auto b = address.to_v6().to_bytes();
      raw.assign(b.begin(), b.end());
    }
    auto reply = reflectorReply(std::span(in_.data(), n), raw, from_.port());
    if (!reply) return;
    beast::error_code ec;
    socket_.send_to(asio::buffer(*reply), from_, 0, ec);  // UDP: a lost reply is retried by the client
  }

  udp::socket socket_;
  std::array<uint8_t, 1500> in_{};
  udp::endpoint from_;
};

// /healthz and /metrics over plain HTTP, one request per connection.
class OpsListener : public std::enable_shared_from_this<OpsListener> {
 public:
  using Snapshot = std::function<MetricsSnapshot()>;
  OpsListener(asio::io_context& io, tcp::endpoint endpoint, Snapshot snapshot)
      : acceptor_(io, endpoint), snapshot_(std::move(snapshot)) {}
  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
  void accept() {
    acceptor_.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) self->serve(std::make_shared<beast::tcp_stream>(std::move(socket)));
      self->accept();
    });
  }

 private:
  void serve(std::shared_ptr<beast::tcp_stream> stream) {
    auto buffer = std::make_shared<beast::flat_buffer>();
    auto request = std::make_shared<http::request<http::empty_body>>();
    stream->expires_after(10s);
    http::async_read(*stream, *buffer, *request,
                     [self = shared_from_this(), stream, buffer, request](beast::error_code ec, size_t) {
                       if (ec) return;
                       auto response = std::make_shared<http::response<http::string_body>>(self->answer(*request));
                       http::async_write(*stream, *response, [stream, response](beast::error_code, size_t) {
                         beast::error_code ignored;
                         stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
                       });
                     });
  }

  http::response<http::string_body> answer(const http::request<http::empty_body>& request) {
    http::response<http::string_body> response(http::status::ok, request.version());
    response.keep_alive(false);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    const auto snapshot = snapshot_();
    if (request.target() == "/healthz") {
      // A draining instance asks load balancers to send no one new.
      if (snapshot.draining) response.result(http::status::service_unavailable);
      response.body() = snapshot.draining ? "draining\n" : "ok\n";
    } else if (request.target() == "/metrics") {
      response.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
      response.body() = metricsText(snapshot);
    } else {
      response.result(http::status::not_found);
      response.body() = "not here\n";
    }
    response.prepare_payload();
    return response;
  }

  tcp::acceptor acceptor_;
  Snapshot snapshot_;
};

std::optional<tcp::endpoint> parseEndpoint(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  auto host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  beast::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  const auto port = text.substr(colon + 1);
  if (ec || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535)
    return std::nullopt;
  return tcp::endpoint(address, static_cast<uint16_t>(std::stoul(port)));
}

std::string endpointText(const tcp::endpoint& e) {
  const auto a = e.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(e.port());
}

std::string hexName() {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : crypto::randomBytes(6)) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace

int runPairingServer(const ServerOptions& given) {
  ServerOptions options = given;
  std::string error;
  if (!options.redis.empty()) {
    if (options.clusterSecretFile.empty()) {
      std::cerr << "lumora-pairing: --redis needs --cluster-secret-file: the instances prove themselves to each "
                   "other with it"
                << std::endl;
      return 2;
    }
    auto secret = loadClusterSecret(options.clusterSecretFile, &error);
    if (!secret) {
      std::cerr << "lumora-pairing: cannot use the cluster secret: " << error << std::endl;
      return 2;
    }
    options.hub.clusterSecret = std::move(*secret);
  }
  auto store = openBindingStore(options.database.empty() ? ":memory:" : options.database, &error);
  if (!store) {
    std::cerr << "lumora-pairing: cannot open the database: " << error << std::endl;
    return 1;
  }

  std::unique_ptr<asio::ssl::context> tls;
  if (!options.tlsCert.empty() || !options.tlsKey.empty()) {
    tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    beast::error_code ec;
    tls->use_certificate_chain_file(options.tlsCert, ec);
    if (!ec) tls->use_private_key_file(options.tlsKey, asio::ssl::context::pem, ec);
    if (ec) {
      std::cerr << "lumora-pairing: cannot load the TLS certificate or key: " << ec.message() << std::endl;
      return 1;
    }
  }

  Shared shared{options};
  asio::io_context& io = shared.io;
  std::unique_ptr<RedisCluster> cluster;
  std::unique_ptr<PairingHub> hub;
  std::shared_ptr<Listener> listener, instanceListener;
  std::shared_ptr<Reflector> reflector;
  std::shared_ptr<OpsListener> ops;
  RateWindow callRate;
  auto snapshot = [&] {
    const auto stats = hub->stats();
    MetricsSnapshot m;
    m.connectedHosts = stats.hostsOnline;
    m.calls = stats.calls;
    m.callsPerSecond = callRate.perSecond();
    m.splicedSessions = shared.splicedConnections / 2;
    m.sessionsSpliced = stats.sessionsSpliced;
    m.bytesRelayed = shared.splicedBytes;
    m.draining = shared.draining;
    m.errors = stats.errors;
    for (const auto& [kind, count] : shared.errors) m.errors[kind] += count;
    if (cluster && cluster->failures()) m.errors["redis"] += cluster->failures();
    return m;
  };
  try {
    auto address = asio::ip::make_address(options.listenAddress);
    listener = std::make_shared<Listener>(shared, tcp::endpoint(address, options.port), tls.get());
    reflector = std::make_shared<Reflector>(io, udp::endpoint(address, options.reflectorPort));
    if (!options.opsListen.empty()) {
      auto endpoint = parseEndpoint(options.opsListen);
      if (!endpoint) {
        std::cerr << "lumora-pairing: --ops-listen wants ADDR:PORT" << std::endl;
        return 2;
      }
      ops = std::make_shared<OpsListener>(io, *endpoint, snapshot);
    }
  } catch (const std::exception& e) {
    std::cerr << "lumora-pairing: cannot listen on " << options.listenAddress << ": " << e.what() << std::endl;
    return 1;
  }
  // The cluster's channel feeds the hub and the hub calls the cluster; both
  // live on this one thread.
  if (!options.redis.empty()) {
    auto redisAddress = RedisAddress::parse(options.redis);
    if (!redisAddress) {
      std::cerr << "lumora-pairing: --redis wants redis://[:password@]host[:port][/db]" << std::endl;
      return 2;
    }
    // Alone on a machine the listening address is where the others reach us.
    std::string instanceUrl = options.instanceUrl.empty()
                                        ? "ws://" + endpointText(listener->endpoint()) + "/ws"
                                        : options.instanceUrl;
    auto instanceTarget = WsTarget::parse(instanceUrl);
    if (!instanceTarget) {
      std::cerr << "lumora-pairing: --redis needs --instance-url ws://ADDR:PORT/ws, where the other instances "
                   "reach this one"
                << std::endl;
      return 2;
    }
    // Serving TLS, the public listener cannot take the instances' plain ws:
    // they get a listener of their own at the instance URL.
    if (tls) {
      auto endpoint = options.instanceUrl.empty()
                          ? std::nullopt
                          : parseEndpoint(instanceTarget->host + ":" + instanceTarget->port);
      if (!endpoint) {
        std::cerr << "lumora-pairing: with --tls-cert, --redis needs --instance-url ws://IP:PORT/ws on a port of "
                     "its own, where the other instances forward joins"
                  << std::endl;
        return 2;
      }
      try {
        instanceListener = std::make_shared<Listener>(shared, *endpoint, nullptr, /*instancesOnly=*/true);
      } catch (const std::exception& e) {
        std::cerr << "lumora-pairing: cannot listen on " << instanceUrl << ": " << e.what() << std::endl;
        return 1;
      }
      // Port 0 in the URL: the one the system gave.
      instanceUrl = "ws://" + endpointText(instanceListener->endpoint()) + instanceTarget->path;
    }
    cluster = RedisCluster::open(
        io, *redisAddress, hexName(), instanceUrl,
        [&hub](const nlohmann::json& m) {
          if (hub) hub->onClusterMessage(m);
        },
        &error);
    if (!cluster) {
      std::cerr << "lumora-pairing: cannot reach Redis: " << error << std::endl;
      return 1;
    }
  }
  hub = std::make_unique<PairingHub>(*store, options.hub, systemClock(), cluster.get());
  shared.hub = hub.get();
  shared.cluster = cluster.get();

  hub->setReflectorPort(reflector->port());
  listener->accept();
  // Kept open while draining: a session placed here may still have a join coming.
  if (instanceListener) instanceListener->accept();
  reflector->receive();
  if (ops) ops->accept();

  auto stop = [&] {
    auto stats = hub->stats();
    std::cout << "lumora-pairing: stopping; hosts online " << stats.hostsOnline << ", sessions spliced "
              << stats.sessionsSpliced << ", spliced bytes " << shared.splicedBytes << std::endl;
    io.stop();
  };
  Clock::Steady drainDeadline{};
  asio::steady_timer tick(io);
  std::function<void()> schedule = [&] {
    tick.expires_after(1s);
    tick.async_wait([&](beast::error_code ec) {
      if (ec) return;
      hub->tick();
      if (cluster) cluster->tick(shared.perAddress);
      callRate.sample(std::chrono::steady_clock::now(), hub->stats().calls);
      if (shared.draining && (shared.splicedConnections == 0 || std::chrono::steady_clock::now() >= drainDeadline))
        return stop();
      schedule();
    });
  };
  schedule();

  asio::signal_set signals(io, SIGINT, SIGTERM);
  std::function<void()> onSignal = [&] {
    signals.async_wait([&](beast::error_code ec, int number) {
      if (ec) return;
      if (number == SIGINT || shared.draining) return stop();
      // Draining: no one new, hosts go elsewhere, spliced sessions run on.
      shared.draining = true;
      drainDeadline = std::chrono::steady_clock::now() + options.drainLimit;
      listener->stop();
      if (cluster) cluster->leave();
      hub->drain();
      std::cout << "lumora-pairing: draining; " << shared.splicedConnections / 2 << " spliced sessions open"
                << std::endl;
      onSignal();
    });
  };
  onSignal();
  std::cout << "lumora-pairing: listening on " << (tls ? "wss://" : "ws://") << options.listenAddress << ":"
            << listener->port() << "/ws, reflector on UDP " << reflector->port() << std::endl;
  if (ops) std::cout << "lumora-pairing: ops on http://" << endpointText(ops->endpoint()) << std::endl;
  if (instanceListener)
    std::cout << "lumora-pairing: instances forward joins to ws://" << endpointText(instanceListener->endpoint())
              << "/ws" << std::endl;
  if (cluster) std::cout << "lumora-pairing: instance " << cluster->instance() << std::endl;
  io.run();
  // Connections still queued go with `shared`, after the cluster.
  shared.cluster = nullptr;
  return 0;
}

}  // namespace lumora::pairing
