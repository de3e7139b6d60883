#pragma once
#include <boost/asio.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace lumora::test {

// A TCP load balancer in fail-over mode, as one would put in front of
// several server instances: each connection goes to the first backend that
// accepts it, and bytes are copied both ways until either side closes.
class TcpBalancer {
 public:
  explicit TcpBalancer(std::vector<uint16_t> backends);
  ~TcpBalancer();
  uint16_t port() const { return port_; }
  // The host text a client is configured with.
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void accept();
  void connect(std::shared_ptr<boost::asio::ip::tcp::socket> client, size_t backend);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<uint16_t> backends_;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace lumora::test
