#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "core/Runtime.h"
#include "core/SessionTransport.h"

namespace lumora {

// Address text used everywhere a peer is named: an IPv4-mapped IPv6 address
// becomes a.b.c.d (or LAN peers of a dual-stack listener would look foreign),
// and an IPv6 zone ("%eth0") is dropped.
std::string describeAddress(const boost::asio::ip::address& address);
std::string describeEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);

// A session transport over one TCP connection, no-delay on. Socket work runs
// on the transport's own strand; handlers are called there.
class TcpTransport final : public SessionTransport, public std::enable_shared_from_this<TcpTransport> {
 public:
  static constexpr size_t kDefaultReadLimit = 65'536;
  static constexpr std::chrono::seconds kLinger{3};

  // Unconnected; connect() next.
  static std::shared_ptr<TcpTransport> create(boost::asio::io_context& io, size_t readLimit = kDefaultReadLimit);
  // An accepted socket (made on `strand`).
  static std::shared_ptr<TcpTransport> adopt(boost::asio::ip::tcp::socket socket, Strand strand,
                                             size_t readLimit = kDefaultReadLimit);

  // Resolves and connects; `done` gets an empty text on success, else the
  // error's description. cancel() during it answers an error.
  void connect(std::string host, uint16_t port, std::function<void(std::string error)> done);

  void read(ReadHandler handler) override;
  void send(Bytes bytes, SendHandler done, Delivery = Delivery::reliable) override;
  void cancel() override;
  // Half-closes after the queued writes, then reads and drops what the peer
  // still sends until it closes too (or kLinger passes). Closing with unread
  // data would reset the connection, and a reset makes the peer's system drop
  // what it had received but not yet handed to the peer.
  void finish(std::function<void()> done) override;
  bool carriesMessages() const override { return false; }
  int64_t unsentBytes() const override;
  std::string peerHost() const override;
  std::string peerEndpoint() const override;

  TcpTransport(Strand strand, boost::asio::ip::tcp::socket socket, size_t readLimit);

 private:
  void notePeer();
  void writeNext();
  void failQueuedSends();
  void halfClose();
  void drain();
  void closed();

  Strand strand_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::ip::tcp::resolver resolver_;
  size_t readLimit_;
  Bytes readBuffer_;
  bool reading_ = false;
  bool closed_ = false;
  bool writing_ = false;
  bool finishing_ = false;
  bool halfClosed_ = false;
  std::function<void()> finished_;
  std::unique_ptr<boost::asio::steady_timer> linger_;
  std::deque<std::pair<Bytes, SendHandler>> writes_;
  std::atomic<int> descriptor_{-1};  // the open socket, for unsentBytes() from any thread
  mutable std::mutex peerMutex_;
  std::string peerHost_;
  std::string peerEndpoint_;
};

// The listening socket of the stream server: IPv6 dual-stack when the system
// has IPv6 (so IPv4 peers arrive too), IPv4 otherwise; address reuse on.
class TcpListener final : public std::enable_shared_from_this<TcpListener> {
 public:
  using Accepted = std::function<void(std::shared_ptr<TcpTransport>)>;
  using Failed = std::function<void(std::string error)>;

  // The listener, or the error's description.
  static std::variant<std::shared_ptr<TcpListener>, std::string> open(boost::asio::io_context& io, uint16_t port);

  // Accepted connections arrive on the listener's strand, each with its own.
  void start(Accepted onAccepted, Failed onFailed);
  void cancel();
  uint16_t port() const { return port_; }

  TcpListener(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor acceptor);

 private:
  void acceptNext();

  boost::asio::io_context& io_;
  Strand strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  uint16_t port_ = 0;
  bool cancelled_ = false;
  Accepted onAccepted_;
  Failed onFailed_;
};

}  // namespace lumora
