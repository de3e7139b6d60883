/*
 * Wraps a Boost.Asio TCP socket as a session transport and accepts incoming TCP connections. Each
 * TcpTransport does all its work on its own strand. Sends are queued and written one at a time,
 * and only one read may be outstanding. finish() flushes the queue, half-closes, then drains until
 * the peer closes or a linger timer forces cancel(). cancel() closes the socket and fails every
 * pending send. TcpListener binds dual-stack IPv6, falling back to IPv4, and adopts each accepted
 * socket onto a fresh strand, retrying after transient accept errors.
 */
#include "net/TcpTransport.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace lumora {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string describeAddress(const asio::ip::address& address) {
  std::string text;
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    text = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  else
    text = address.to_string();
  if (auto cut = text.find('%'); cut != std::string::npos) text.resize(cut);
  return text;
}

std::string describeEndpoint(const tcp::endpoint& endpoint) {
  const auto host = describeAddress(endpoint.address());
  const auto port = std::to_string(endpoint.port());
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// A read limit of 0 is raised to 1, so every read buffer asks for at least one byte.
TcpTransport::TcpTransport(Strand strand, tcp::socket socket, size_t readLimit)
    : strand_(std::move(strand)),
      socket_(std::move(socket)),
      resolver_(strand_),
      readLimit_(readLimit == 0 ? 1 : readLimit) {}

// For outgoing connections: the socket gets a new strand of its own and stays unconnected until
// connect() runs.
std::shared_ptr<TcpTransport> TcpTransport::create(asio::io_context& io, size_t readLimit) {
  auto strand = asio::make_strand(io);
  tcp::socket socket(strand);
  return std::make_shared<TcpTransport>(strand, std::move(socket), readLimit);
}

// For sockets that are already connected, such as accepted ones: Nagle is turned off (a failure is
// ignored) and the peer is recorded at once.
std::shared_ptr<TcpTransport> TcpTransport::adopt(tcp::socket socket, Strand strand, size_t readLimit) {
  auto transport = std::make_shared<TcpTransport>(std::move(strand), std::move(socket), readLimit);
  boost::system::error_code ignored;
  transport->socket_.set_option(tcp::no_delay(true), ignored);
  transport->notePeer();
  return transport;
}

// Bytes still waiting in the kernel send queue, read with SIOCOUTQ. Returns 0 when no descriptor
// is recorded (before connect, after cancel) or when the ioctl fails.
int64_t TcpTransport::unsentBytes() const {
  const int fd = descriptor_.load();
  int bytes = 0;
  if (fd < 0 || ioctl(fd, SIOCOUTQ, &bytes) != 0) return 0;
  return bytes;
}

// Stores the descriptor for unsentBytes and the peer text. If remote_endpoint fails, the peer
// strings keep their earlier values. The mutex covers readers that are not on the strand.
void TcpTransport::notePeer() {
  if (socket_.is_open() && !closed_) descriptor_ = socket_.native_handle();
  boost::system::error_code ec;
  auto endpoint = socket_.remote_endpoint(ec);
  if (ec) return;
  std::lock_guard lock(peerMutex_);
  peerHost_ = describeAddress(endpoint.address());
  peerEndpoint_ = describeEndpoint(endpoint);
}

std::string TcpTransport::peerHost() const {
  std::lock_guard lock(peerMutex_);
  return peerHost_;
}

std::string TcpTransport::peerEndpoint() const {
  std::lock_guard lock(peerMutex_);
  return peerEndpoint_;
}

// Resolves the host, then tries each result in turn. done gets an empty string on success,
// otherwise a message. closed_ is checked at every step, so a cancel that lands between steps
// reports "operation canceled".
void TcpTransport::connect(std::string host, uint16_t port, std::function<void(std::string)> done) {
  asio::dispatch(strand_, [self = shared_from_this(), host = std::move(host), port, done = std::move(done)]() mutable {
    if (self->closed_) return done("operation canceled");
    self->resolver_.async_resolve(
        host, std::to_string(port),
        [self, done = std::move(done)](boost::system::error_code ec, tcp::resolver::results_type results) mutable {
          if (ec || self->closed_) return done(ec ? ec.message() : "operation canceled");
          asio::async_connect(self->socket_, results,
                              [self, done = std::move(done)](boost::system::error_code ec, const tcp::endpoint&) {
                                // The connect may have finished just as cancel ran; it is treated
                                // as aborted, so the caller never gets success on a closed
                                // transport.
                                if (!ec && self->closed_) ec = asio::error::operation_aborted;
                                if (ec) return done(ec.message());
                                boost::system::error_code ignored;
                                self->socket_.set_option(tcp::no_delay(true), ignored);
                                self->notePeer();
                                done({});
                              });
        });
  });
}

void TcpTransport::read(ReadHandler handler) {
  asio::dispatch(strand_, [self = shared_from_this(), handler = std::move(handler)]() mutable {
    // A second concurrent read, a read after cancel, or a read during finish gets an immediate
    // closed result instead of being queued.
    if (self->closed_ || self->reading_ || self->finishing_) {
      ReadResult result;
      result.closed = true;
      return handler(std::move(result));
    }
    self->reading_ = true;
    self->readBuffer_.resize(self->readLimit_);
    self->socket_.async_read_some(
        asio::buffer(self->readBuffer_),
        [self, handler = std::move(handler)](boost::system::error_code ec, size_t n) {
          self->reading_ = false;
          // If halfClose ran while this read was out, it left the draining to this completion.
          if (self->halfClosed_) self->drain();
          ReadResult result;
          // Bytes are delivered even when ec is set, so data that came just before an error or EOF
          // is not lost.
          result.data.assign(self->readBuffer_.begin(), self->readBuffer_.begin() + n);
          if (ec) {
            result.closed = true;
            // eof and operation_aborted count as an orderly close; only other errors carry a
            // message.
            if (ec != asio::error::eof && ec != asio::error::operation_aborted) result.error = ec.message();
          }
          handler(std::move(result));
        });
  });
}

void TcpTransport::send(Bytes bytes, SendHandler done, Delivery) {
  // Queued sends from one thread reach the strand in order; a send after cancel or finish fails at
  // once.
  asio::post(strand_, [self = shared_from_this(), bytes = std::move(bytes), done = std::move(done)]() mutable {
    if (self->closed_ || self->finishing_) {
      if (done) done(false);
      return;
    }
    self->writes_.emplace_back(std::move(bytes), std::move(done));
    if (!self->writing_) self->writeNext();
  });
}

// The in-flight item stays at the front of writes_, so its buffer lives until async_write
// completes. Once the queue empties during finish, the half-close follows.
void TcpTransport::writeNext() {
  if (closed_) return;
  if (writes_.empty()) {
    if (finishing_) halfClose();
    return;
  }
  writing_ = true;
  asio::async_write(socket_, asio::buffer(writes_.front().first),
                    [self = shared_from_this()](boost::system::error_code ec, size_t) {
                      self->writing_ = false;
                      auto item = std::move(self->writes_.front());
                      self->writes_.pop_front();
                      // Each send learns only whether its own write succeeded. A failed write then
                      // fails everything queued behind it.
                      if (item.second) item.second(!ec);
                      if (ec) {
                        self->failQueuedSends();
                        return;
                      }
                      self->writeNext();
                    });
}

void TcpTransport::failQueuedSends() {
  auto pending = std::move(writes_);
  writes_.clear();
  // The one being written still owns its buffer; it reports from its own completion.
  if (writing_ && !pending.empty()) {
    writes_.push_back(std::move(pending.front()));
    pending.pop_front();
  }
  for (auto& item : pending)
    if (item.second) item.second(false);
}

// Runs only once. The descriptor is cleared first so unsentBytes stops using it. Pending sends are
// failed, and closed() completes any finish.
void TcpTransport::cancel() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    if (self->closed_) return;
    self->closed_ = true;
    boost::system::error_code ignored;
    self->descriptor_ = -1;
    self->resolver_.cancel();
    self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
    self->socket_.close(ignored);
    self->failQueuedSends();
    self->closed();
  });
}

// Graceful end: no new sends are taken, the queue is flushed, then half-close and drain follow.
// The kLinger timer cancels if the peer takes too long. done runs once: from closed(), or at once
// if the transport is already closed or finishing.
void TcpTransport::finish(std::function<void()> done) {
  asio::dispatch(strand_, [self = shared_from_this(), done = std::move(done)]() mutable {
    if (self->closed_ || self->finishing_) {
      if (done) done();
      return;
    }
    self->finishing_ = true;
    self->finished_ = std::move(done);
    self->linger_ = std::make_unique<asio::steady_timer>(self->strand_, kLinger);
    self->linger_->async_wait([self](boost::system::error_code ec) {
      if (!ec) self->cancel();
    });
    if (!self->writing_) self->writeNext();
  });
}

void TcpTransport::halfClose() {
  if (halfClosed_) return;
  halfClosed_ = true;
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  // If the FIN cannot be sent, the transport is cancelled outright instead of draining.
  if (ec) return cancel();
  // A read still out for the owner continues the drain when it completes.
  if (!reading_) drain();
}

// Reads and discards until any error, EOF included, then cancels, which runs the finish callback.
void TcpTransport::drain() {
  if (closed_) return;
  reading_ = true;
  readBuffer_.resize(readLimit_);
  socket_.async_read_some(asio::buffer(readBuffer_), [self = shared_from_this()](boost::system::error_code ec, size_t) {
    self->reading_ = false;
    if (ec) return self->cancel();
    self->drain();
  });
}

void TcpTransport::closed() {
  // Cancelling the timer makes its wait end with an error, so it does not call cancel a second
  // time.
  if (linger_) linger_->cancel();
  if (auto done = std::exchange(finished_, nullptr)) done();
}

// If local_endpoint fails, port_ keeps its default. Binding port 0 records the port the system
// chose.
TcpListener::TcpListener(asio::io_context& io, tcp::acceptor acceptor)
    : io_(io), strand_(asio::make_strand(io)), acceptor_(std::move(acceptor)), retry_(strand_) {
  boost::system::error_code ec;
  auto local = acceptor_.local_endpoint(ec);
  if (!ec) port_ = local.port();
}

std::variant<std::shared_ptr<TcpListener>, std::string> TcpListener::open(asio::io_context& io, uint16_t port) {
  auto attempt = [&](const tcp::endpoint& endpoint, bool dualStack, std::string& error) -> std::shared_ptr<TcpListener> {
    tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec && dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      error = ec.message();
      return nullptr;
    }
    return std::make_shared<TcpListener>(io, std::move(acceptor));
  };
  std::string error;
  if (auto listener = attempt(tcp::endpoint(tcp::v6(), port), true, error)) return listener;
  // No IPv6 on this machine (or the dual-stack bind was refused): IPv4 alone.
  std::string v4Error;
  if (auto listener = attempt(tcp::endpoint(tcp::v4(), port), false, v4Error)) return listener;
  // When both binds fail, only the IPv4 error is returned.
  return v4Error;
}

void TcpListener::start(Accepted onAccepted, Failed onFailed) {
  asio::dispatch(strand_, [self = shared_from_this(), onAccepted = std::move(onAccepted),
                           onFailed = std::move(onFailed)]() mutable {
    self->onAccepted_ = std::move(onAccepted);
    self->onFailed_ = std::move(onFailed);
    self->acceptNext();
  });
}

void TcpListener::acceptNext() {
  if (cancelled_) return;
  // Each connection gets its own strand, which becomes its TcpTransport's strand.
  auto connectionStrand = asio::make_strand(io_);
  acceptor_.async_accept(
      connectionStrand, [self = shared_from_this(), connectionStrand](boost::system::error_code ec, tcp::socket socket) {
        if (self->cancelled_) return;
        if (!ec) {
          if (self->onAccepted_) self->onAccepted_(TcpTransport::adopt(std::move(socket), connectionStrand));
          self->acceptNext();
          return;
        }
        // operation_aborted comes from cancel closing the acceptor, so listening just stops.
        if (ec == asio::error::operation_aborted) return;
        // Running out of descriptors or a peer that gave up during accept is
        // passing trouble: wait a little and keep listening.
        if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
            ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
            ec.value() == ENFILE || ec == asio::error::try_again || ec == asio::error::connection_reset) {
          // After 100 ms on the listener's strand the accept is tried again, with no limit on the
          // number of retries.
          self->retry_.expires_after(std::chrono::milliseconds(100));
          self->retry_.async_wait([self](boost::system::error_code) { self->acceptNext(); });
          return;
        }
        // Any other error ends listening for good, and onFailed hears of it once.
        self->cancelled_ = true;
        if (self->onFailed_) self->onFailed_(ec.message());
      });
}

void TcpListener::cancel() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    // Completions check cancelled_, and the callbacks are cleared, so no accept is delivered after
    // this point.
    self->cancelled_ = true;
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
    self->retry_.cancel();
    self->onAccepted_ = nullptr;
    self->onFailed_ = nullptr;
  });
}

}  // namespace lumora
