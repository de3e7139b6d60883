#pragma once
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "core/Base64.h"

namespace lumora {

using UdpEndpoint = boost::asio::ip::udp::endpoint;

// A plain IPv4 UDP socket on a free port (address and port reuse on), shared
// by whoever punched the path and the pipe that runs on it. Sends and close
// are serialised by its lock; receives wait outside it, so a sender is never
// held up by a reader. Any thread.
class UDPSocket {
 public:
  // Nothing when no socket can be opened or bound.
  static std::shared_ptr<UDPSocket> create();
  ~UDPSocket();
  UDPSocket(const UDPSocket&) = delete;
  UDPSocket& operator=(const UDPSocket&) = delete;

  uint16_t port() const { return port_; }

  // Skipped (false) once closed or when the system refuses it.
  bool sendTo(std::span<const uint8_t> datagram, const UdpEndpoint& to);

  struct Datagram {
    Bytes data;
    UdpEndpoint from;
  };
  // One datagram of at most `capacity` bytes, or nothing when none came within
  // `limit` or the socket is closed.
  std::optional<Datagram> receive(std::chrono::milliseconds limit, size_t capacity = 1500);

  // Once; wakes a waiting receive. The descriptor is released when the last
  // receive in flight has returned, so it can never be reused under a reader.
  void close();
  bool closed() const;

 private:
  UDPSocket(int fd, uint16_t port) : fd_(fd), port_(port) {}

  mutable std::mutex mutex_;
  int fd_;
  uint16_t port_;
  bool closed_ = false;
  int receiving_ = 0;
};

// "a.b.c.d:port" or "[v6]:port".
std::string endpointText(const UdpEndpoint& endpoint);
// Numeric "a.b.c.d:port" / "[v6]:port" only; nothing otherwise.
std::optional<UdpEndpoint> parseEndpointText(std::string_view text);

}  // namespace lumora
