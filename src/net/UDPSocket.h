#pragma once
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "core/Bytes.h"
#include "core/Runtime.h"

namespace lumora {

using UdpEndpoint = boost::asio::ip::udp::endpoint;

// A plain IPv4 UDP socket on a free port (address and port reuse on), shared
// by whoever punched the path and the pipe that runs on it, one after the
// other. Sends and close are serialised by its lock and may come from any
// thread; datagrams reach the current reader on the reader's strand.
class UDPSocket final : public std::enable_shared_from_this<UDPSocket> {
 public:
  static constexpr size_t kCapacity = 1500;
  // Asked for each way; the system may give less.
  static constexpr int kBufferBytes = 4 * 1024 * 1024;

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
  using Reader = std::function<void(Datagram)>;
  // From now on every IPv4 datagram of at most kCapacity bytes goes to
  // `reader`, posted on `strand`, until another reader replaces it. Without
  // a reader (nullptr) datagrams wait in the system's buffer for the next one.
  void setReader(const Strand& strand, Reader reader);

  // Blocking, for tools and tests on a socket that has no reader: one
  // datagram, or nothing when none came within `limit` or the socket closed.
  std::optional<Datagram> receive(std::chrono::milliseconds limit);

  // Once; ends the reading and wakes a blocked receive. The descriptor is
  // released only when nothing can use it any more, so it is never reused
  // under a reader.
  void close();
  bool closed() const;

 private:
  UDPSocket(int fd, uint16_t port) : fd_(fd), port_(port) {}
  void waitReadable();
  void drain();
  std::optional<Datagram> readOne();
  void releaseDescriptor();

  mutable std::mutex mutex_;
  int fd_;
  uint16_t port_;
  bool closed_ = false;
  int receiving_ = 0;  // blocked receive() calls

  // Created by the first setReader; touched only on `inner_`.
  std::optional<Strand> inner_;
  std::optional<boost::asio::posix::stream_descriptor> waiter_;
  bool waiting_ = false;
  std::optional<Strand> readerStrand_;
  Reader reader_;
};

// "a.b.c.d:port" or "[v6]:port".
std::string endpointText(const UdpEndpoint& endpoint);
// The address alone, IPv4-mapped addresses as IPv4, zone dropped.
std::string hostText(const UdpEndpoint& endpoint);
// Numeric "a.b.c.d:port" / "[v6]:port" only; nothing otherwise.
std::optional<UdpEndpoint> parseEndpointText(std::string_view text);

}  // namespace lumora
