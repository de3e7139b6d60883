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
  std::unordered_map<std::string, size_t> perAddress{};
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

// Keeps the per-address count right however the connection ends.
class AddressSlot {
 public:
  AddressSlot(Shared& shared, std::string address) : shared_(shared), address_(std::move(address)) {
    ++shared_.perAddress[address_];
    ++shared_.connections;
  }
  ~AddressSlot() {
    --shared_.connections;
    if (--shared_.perAddress[address_] == 0) shared_.perAddress.erase(address_);
  }
  const std::string& address() const { return address_; }

 private:
  Shared& shared_;
  std::string address_;
};

// One side of a splice: what the other side needs to pass messages on.
class SpliceEnd {
 public:
  virtual ~SpliceEnd() = default;
  virtual void enqueue(std::shared_ptr<std::string> data, bool binary, std::function<void()> written) = 0;
  virtual size_t queuedBytes() const = 0;
  virtual void close() = 0;
};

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

template <typename Stream>
class Connection final : public PairingPeer,
                         public SpliceEnd,
                         public std::enable_shared_from_this<Connection<Stream>> {
 public:
  template <typename... Args>
  Connection(Shared& shared, std::string address, Args&&... args)
      : shared_(shared), slot_(shared, std::move(address)), ws_(std::forward<Args>(args)...),
        openingTimer_(shared.io) {}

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
    enqueue(std::make_shared<std::string>(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)),
            false, nullptr);
  }

  void close() override {
    closing_ = true;
    if (!writing_ && accepted_) closeNow();
    // Not yet open (a forward still dialling): nothing to say goodbye on.
    if (!accepted_ && dialing_) finish();
  }

  const std::string& address() const override { return slot_.address(); }
  const std::string& reachedAs() const override { return reachedAs_; }

  void spliceWith(const std::shared_ptr<PairingPeer>& other) override {
    setPartner(std::dynamic_pointer_cast<SpliceEnd>(other));
  }

  void forwardTo(const std::string& url, const std::string& opening) override {
    auto target = WsTarget::parse(url);
    if (!target) {
      ++shared_.errors["forward"];
      return close();
    }
    auto out = std::make_shared<Connection<beast::tcp_stream>>(shared_, "forward " + url, tcp::socket(shared_.io));
    setPartner(out);
    out->dial(*target, opening, this->shared_from_this());
  }

  // The instance-side end of a forwarded join: dials the meeting instance,
  // sends the join there first, then relays both ways.
  void dial(const WsTarget& target, const std::string& opening, std::shared_ptr<SpliceEnd> inbound) {
    dialing_ = true;
    setPartner(std::move(inbound));
    enqueue(std::make_shared<std::string>(opening), false, nullptr);
    auto resolver = std::make_shared<tcp::resolver>(shared_.io);
    beast::get_lowest_layer(ws_).expires_after(10s);
    resolver->async_resolve(
        target.host, target.port,
        [self = this->shared_from_this(), resolver, target](beast::error_code ec, tcp::resolver::results_type found) {
          if (ec) return self->dialFailed();
          beast::get_lowest_layer(self->ws_).async_connect(
              found, [self, target](beast::error_code ec, const tcp::endpoint&) {
                if (ec) return self->dialFailed();
                beast::get_lowest_layer(self->ws_).socket().set_option(tcp::no_delay(true), ec);
                self->ws_.async_handshake(target.host + ":" + target.port, target.path,
                                          [self](beast::error_code ec) {
                                            if (ec) return self->dialFailed();
                                            self->opened();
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
      // Spliced: pass the message on and read the next one only when it is
      // written, so a slow reader slows the writer and memory stays bounded.
      auto data = std::make_shared<std::string>(beast::buffers_to_string(buffer_.data()));
      buffer_.consume(buffer_.size());
      shared_.splicedBytes += data->size();
      // Keep reading while the other side has little queued; past the bound
      // the next read waits for a write, so a slow reader slows the writer.
      // The callback keeps this side alive while it waits with no read pending.
      partner->enqueue(std::move(data), !ws_.got_text(), [self = this->shared_from_this(), partner] {
        if (self->readPaused_ && !self->closed_ && partner->queuedBytes() < kSpliceQueueBytes) self->resumeRead();
      });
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

  void enqueue(std::shared_ptr<std::string> data, bool binary, std::function<void()> written) override {
    if (closed_) return;
    if (!partnerWasSet_ && queuedBytes_ + data->size() > shared_.options.maxControlQueue) {
      // Replies it does not read: it goes rather than the server's memory.
      ++shared_.errors["slow_reader"];
      return finish();
    }
    queuedBytes_ += data->size();
    if (partnerWasSet_) shared_.relayQueued += data->size();
    queue_.push_back({std::move(data), binary, std::move(written), partnerWasSet_});
    if (!writing_ && accepted_) writeNext();
  }

  void writeNext() {
    if (queue_.empty()) {
      if (closing_) closeNow();
      return;
    }
    writing_ = true;
    auto& item = queue_.front();
    ws_.binary(item.binary);
    // The write holds its own reference to the bytes: finish() may empty the
    // queue while the write is still on its way (its later steps read them).
    ws_.async_write(asio::buffer(*item.data), [self = this->shared_from_this(), data = item.data](
                                                  beast::error_code ec, size_t) {
      self->writing_ = false;
      // After finish() the queue is empty, even when this write went out.
      if (ec || self->closed_) return self->finish();
      auto done = std::move(self->queue_.front().written);
      const size_t size = self->queue_.front().data->size();
      const bool relayed = self->queue_.front().relayed;
      self->queuedBytes_ -= size;
      self->queue_.pop_front();
      if (done) done();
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
      if (item.relayed) relayed += item.data->size();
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
    std::shared_ptr<std::string> data;
    bool binary;
    std::function<void()> written;
    bool relayed;  // counted in the relay's global bound
  };

  Shared& shared_;
  AddressSlot slot_;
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
  Listener(Shared& shared, tcp::endpoint endpoint, asio::ssl::context* tls)
      : shared_(shared), acceptor_(shared.io), retry_(shared.io), tls_(tls) {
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
    auto it = shared_.perAddress.find(address);
    if (it != shared_.perAddress.end() && it->second >= shared_.options.maxConnectionsPerAddress) {
      ++shared_.errors["connection_limit"];
      return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    if (tls_) {
      std::make_shared<Connection<beast::ssl_stream<beast::tcp_stream>>>(shared_, address, std::move(socket), *tls_)
          ->run();
    } else {
      std::make_shared<Connection<beast::tcp_stream>>(shared_, address, std::move(socket))->run();
    }
  }

  Shared& shared_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  asio::ssl::context* tls_;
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

int runPairingServer(const ServerOptions& options) {
  std::string error;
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
  std::shared_ptr<Listener> listener;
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
    const std::string instanceUrl = options.instanceUrl.empty()
                                        ? "ws://" + endpointText(listener->endpoint()) + "/ws"
                                        : options.instanceUrl;
    if (!WsTarget::parse(instanceUrl)) {
      std::cerr << "lumora-pairing: --redis needs --instance-url ws://ADDR:PORT/ws, where the other instances "
                   "reach this one"
                << std::endl;
      return 2;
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

  hub->setReflectorPort(reflector->port());
  listener->accept();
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
      if (cluster) cluster->tick();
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
  if (cluster) std::cout << "lumora-pairing: instance " << cluster->instance() << std::endl;
  io.run();
  return 0;
}

}  // namespace lumora::pairing
