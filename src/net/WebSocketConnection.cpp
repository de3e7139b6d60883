/*
 * Implements the pairing-server WebSocket client as a template over a plain or TLS TCP stream,
 * with all its state touched only on its own strand. start resolves the host, then connect opens
 * TCP under a 15-second timeout, secure runs the TLS handshake when the stream is TLS, and upgrade
 * performs the WebSocket handshake and reports ready. The state handler is cleared when it is
 * called, so it fires at most once. Messages sent before ready wait in writes_ and go out one at a
 * time, in order, once the socket is open; cancel ends everything at once and fails the waiting
 * sends.
 */
#include "net/WebSocketConnection.h"

#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <mutex>

namespace lumora {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template <typename Stream>
class Connection final : public WebSocketConnection, public std::enable_shared_from_this<Connection<Stream>> {
 public:
  // True only for the TLS stream; selects the TLS handshake step in secure.
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  // Extra arguments go to the stream; for TLS that is the context owned by tls_, which is declared
  // before ws_, so it is built before the stream and destroyed after it.
  template <typename... Args>
  Connection(asio::io_context& io, PairingUrl url, std::unique_ptr<asio::ssl::context> tls, Args&&... args)
      : strand_(asio::make_strand(io)), url_(std::move(url)), tls_(std::move(tls)),
        resolver_(strand_), ws_(strand_, std::forward<Args>(args)...) {}

  void start(std::function<void(State, std::string)> onState) override {
    asio::dispatch(strand_, [self = this->shared_from_this(), onState = std::move(onState)]() mutable {
      self->onState_ = std::move(onState);
      // A cancel that ran before start reports cancelled without resolving.
      if (self->cancelled_) return self->report(State::cancelled, "");
      self->resolver_.async_resolve(self->url_.host, self->url_.port,
                                    [self](beast::error_code ec, tcp::resolver::results_type results) {
                                      if (ec) return self->fail(ec);
                                      self->connect(results);
                                    });
    });
  }

  // Text sends have no completion, so their failures only appear in receive.
  void sendText(std::string text) override { enqueue(std::move(text), true, nullptr); }

  void sendBinary(Bytes bytes, std::function<void(bool)> done) override {
    enqueue(std::string(bytes.begin(), bytes.end()), false, std::move(done));
  }

  void receive(std::function<void(Message)> handler) override {
    asio::dispatch(strand_, [self = this->shared_from_this(), handler = std::move(handler)]() mutable {
      // Answers at once with a failed message when the connection is not open.
      if (!self->open_) return handler(Message{false, false, {}, "kết nối bị đóng"});
      self->ws_.async_read(self->buffer_, [self, handler = std::move(handler)](beast::error_code ec, size_t) {
        Message m;
        if (ec) {
          // A close frame from the server gives the error "closed"; other errors give their
          // description.
          m.error = ec == websocket::error::closed ? "closed" : ec.message();
        } else {
          m.ok = true;
          m.text = self->ws_.got_text();
          m.data = beast::buffers_to_string(self->buffer_.data());
        }
        // The buffer is emptied so the next read starts with a fresh message.
        self->buffer_.consume(self->buffer_.size());
        handler(std::move(m));
      });
    });
  }

  void cancel() override {
    asio::dispatch(strand_, [self = this->shared_from_this()] {
      // Only the first cancel acts.
      if (self->cancelled_) return;
      self->cancelled_ = true;
      self->open_ = false;
      self->resolver_.cancel();
      beast::error_code ec;
      // Shutting down and closing the socket ends pending operations with errors; their handlers
      // see cancelled_ and report nothing new, since report already cleared onState_.
      beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(self->ws_).close();
      for (auto& item : self->writes_)
        if (item.done) item.done(false);
      self->writes_.clear();
      self->report(State::cancelled, "");
    });
  }

  std::string peerHost() const override {
    // The lock lets peerHost be read from outside the strand while connect writes it.
    std::lock_guard lock(peerMutex_);
    return peerHost_;
  }

 private:
  void connect(const tcp::resolver::results_type& results) {
    // The 15-second limit covers connecting and the TLS handshake; upgrade clears it.
    beast::get_lowest_layer(ws_).expires_after(15s);
    beast::get_lowest_layer(ws_).async_connect(
        results, [self = this->shared_from_this()](beast::error_code ec, const tcp::endpoint& endpoint) {
          if (ec) return self->fail(ec);
          {
            std::lock_guard lock(self->peerMutex_);
            self->peerHost_ = endpoint.address().to_string();
          }
          beast::error_code ignored;
          // A failure to turn off delayed sending is ignored.
          beast::get_lowest_layer(self->ws_).socket().set_option(tcp::no_delay(true), ignored);
          self->secure();
        });
  }

  void secure() {
    if constexpr (kTls) {
      // Sends the host name for SNI; a failure becomes an SSL-category error taken from the
      // OpenSSL error queue.
      if (!SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), url_.host.c_str()))
        return fail(beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
      // The certificate must match the URL's host as well as chain to a trusted CA.
      ws_.next_layer().set_verify_callback(asio::ssl::host_name_verification(url_.host));
      ws_.next_layer().async_handshake(asio::ssl::stream_base::client,
                                       [self = this->shared_from_this()](beast::error_code ec) {
                                         if (ec) return self->fail(ec);
                                         self->upgrade();
                                       });
    } else {
      upgrade();
    }
  }

  void upgrade() {
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    // A message over 16 MiB makes the read fail.
    ws_.read_message_max(16 * 1024 * 1024);
    // One frame per message, masked in large steps: session frames are big.
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(64 * 1024);
    ws_.async_handshake(url_.hostHeader(), url_.target, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return self->fail(ec);
      self->open_ = true;
      self->report(State::ready, "");
      self->writeNext();
    });
  }

  void fail(beast::error_code ec) {
    // Errors that follow a cancel are reported as cancelled, not failed.
    if (cancelled_) return report(State::cancelled, "");
    report(State::failed, ec.message());
  }

  void report(State state, std::string error) {
    // Exchanging the handler out before the call means later reports do nothing.
    if (auto handler = std::exchange(onState_, nullptr)) handler(state, std::move(error));
  }

  void enqueue(std::string data, bool text, std::function<void(bool)> done) {
    asio::dispatch(strand_, [self = this->shared_from_this(), data = std::move(data), text,
                             done = std::move(done)]() mutable {
      // After cancel a send completes at once with false.
      if (self->cancelled_) {
        if (done) done(false);
        return;
      }
      self->writes_.push_back({std::move(data), text, std::move(done)});
      // Before the handshake the message only waits in the queue; upgrade starts the writes.
      if (self->open_ && !self->writing_) self->writeNext();
    });
  }

  void writeNext() {
    if (writing_ || writes_.empty() || !open_) return;
    writing_ = true;
    // The text or binary flag is set for each message just before it is written.
    ws_.text(writes_.front().text);
    ws_.async_write(asio::buffer(writes_.front().data), [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->writing_ = false;
      if (self->writes_.empty()) return;  // cancelled meanwhile
      auto done = std::move(self->writes_.front().done);
      self->writes_.pop_front();
      if (done) done(!ec);
      // After a failed write, every remaining send is answered false and the queue is dropped.
      if (ec) {
        for (auto& item : self->writes_)
          if (item.done) item.done(false);
        self->writes_.clear();
        return;
      }
      self->writeNext();
    });
  }

  struct Outgoing {
    std::string data;
    bool text;
    std::function<void(bool)> done;
  };

  asio::strand<asio::io_context::executor_type> strand_;
  PairingUrl url_;
  std::unique_ptr<asio::ssl::context> tls_;
  tcp::resolver resolver_;
  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  std::function<void(State, std::string)> onState_;
  std::deque<Outgoing> writes_;
  bool open_ = false, writing_ = false, cancelled_ = false;
  mutable std::mutex peerMutex_;
  std::string peerHost_;
};

}  // namespace

std::shared_ptr<WebSocketConnection> WebSocketConnection::create(asio::io_context& io, const PairingUrl& url,
                                                                 TlsTrust trust) {
  // Plain ws gets no TLS context.
  if (!url.tls) return std::make_shared<Connection<PlainStream>>(io, url, nullptr);
  auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  tls->set_default_verify_paths();
  if (!trust.extraCAFile.empty()) {
    beast::error_code ec;
    // A file that cannot be loaded is ignored, so the system's CAs remain the only trust.
    tls->load_verify_file(trust.extraCAFile, ec);  // a missing file leaves the system's CAs only
  }
  // Verify-peer makes a certificate that cannot be verified fail the TLS handshake.
  tls->set_verify_mode(asio::ssl::verify_peer);
  auto* context = tls.get();
  return std::make_shared<Connection<TlsStream>>(io, url, std::move(tls), *context);
}

}  // namespace lumora
