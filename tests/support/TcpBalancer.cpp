/*
 * Runs a fail-over TCP relay on its own io_context thread. accept() rearms itself after each
 * connection and hands the client to connect(). connect() tries the backends in order from index 0
 * and moves to the next after each connect error. Once one accepts, two pump chains copy bytes in
 * each direction. Each chain shares ownership of both sockets and its buffer, so they live while a
 * read or write is pending.
 */
#include "support/TcpBalancer.h"

#include <array>

namespace lumora::test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Copies one direction; on end or error shuts both sockets so the other
// direction ends too.
void pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  // Captured by the handler, so the buffer outlives this call until the read completes.
  auto buffer = std::make_shared<std::array<char, 64 * 1024>>();
  from->async_read_some(asio::buffer(*buffer), [from, to, buffer](boost::system::error_code ec, size_t n) {
    if (ec) {
      boost::system::error_code ignored;
      to->shutdown(tcp::socket::shutdown_both, ignored);
      from->shutdown(tcp::socket::shutdown_both, ignored);
      return;
    }
    asio::async_write(*to, asio::buffer(buffer->data(), n), [from, to](boost::system::error_code ec, size_t) {
      if (ec) {
        boost::system::error_code ignored;
        from->shutdown(tcp::socket::shutdown_both, ignored);
        return;
      }
      // Each written chunk starts the next read, so each direction has one read or write in flight
      // at a time.
      pump(from, to);
    });
  });
}

}  // namespace

TcpBalancer::TcpBalancer(std::vector<uint16_t> backends)
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), backends_(std::move(backends)) {
  // Bound to port 0 above, so the chosen port is read back here.
  port_ = acceptor_.local_endpoint().port();
  accept();
  thread_ = std::thread([this] { io_.run(); });
}

TcpBalancer::~TcpBalancer() {
  // Makes run() return so the join cannot wait on open connections.
  io_.stop();
  thread_.join();
}

void TcpBalancer::accept() {
  acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    // An accept error ends the chain, and no later connection is taken.
    if (ec) return;
    socket.set_option(tcp::no_delay(true), ec);
    connect(std::make_shared<tcp::socket>(std::move(socket)), 0);
    accept();
  });
}

void TcpBalancer::connect(std::shared_ptr<tcp::socket> client, size_t backend) {
  if (backend >= backends_.size()) return;  // none accepts: the client's socket closes
  auto server = std::make_shared<tcp::socket>(io_);
  server->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), backends_[backend]),
                        [this, client, server, backend](boost::system::error_code ec) {
                          // With backends {5000, 5001}, a refused connect to 5000 retries index 1;
                          // a failure there reaches index 2 and stops.
                          if (ec) return connect(client, backend + 1);
                          server->set_option(tcp::no_delay(true), ec);
                          pump(client, server);
                          pump(server, client);
                        });
}

}  // namespace lumora::test
