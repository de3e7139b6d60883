/*
 * Wraps one nonblocking-read IPv4 UDP descriptor so that sends, a blocking receive and close can
 * come from any thread under `mutex_`, while readiness waits, batch reads and reader changes all
 * run on the private strand `inner_`. Incoming data flows from waitReadable to drain, which calls
 * readOne up to 64 times and posts the batch to the reader's strand, then waits again. The
 * descriptor is closed last: close clears the reader on `inner_`, and releaseDescriptor either
 * closes it or, while receive() calls are polling, shuts it down so the last receive closes it.
 * The free functions turn endpoints to and from text.
 */
#include "net/UDPSocket.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <charconv>
#include <vector>

namespace lumora {

// Binds to port 0 so the system picks a free port, then reads it back with getsockname. A failure
// at any step, or a port still reading 0, closes the descriptor and returns null.
std::shared_ptr<UDPSocket> UDPSocket::create() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  const int one = 1;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0 || ntohs(bound.sin_port) == 0) {
    ::close(fd);
    return nullptr;
  }
  // A file's pieces leave as bursts of hundreds of datagrams; the system's
  // default buffers (about 200 KiB) would drop most of such a burst. Best
  // effort: the system caps the size at its own limit.
  const int buffer = kBufferBytes;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  // The buffer sizes are best effort, so their results are not checked.
  return std::shared_ptr<UDPSocket>(new UDPSocket(fd, ntohs(bound.sin_port)));
}

UDPSocket::~UDPSocket() {
  // The waiter must not close the descriptor a second time.
  if (waiter_) waiter_->release();
  // fd_ is already -1 when releaseDescriptor or the last receive() closed it.
  if (fd_ >= 0) ::close(fd_);
}

bool UDPSocket::sendTo(std::span<const uint8_t> datagram, const UdpEndpoint& to) {
  // The lock is held through sendto, so close cannot release the descriptor mid-send.
  std::lock_guard lock(mutex_);
  if (closed_ || fd_ < 0) return false;
  // An IPv4 socket cannot reach an IPv6 address; a mapped one it can.
  sockaddr_in v4{};
  if (to.address().is_v4()) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(to.port());
    v4.sin_addr.s_addr = htonl(to.address().to_v4().to_uint());
  } else if (to.address().to_v6().is_v4_mapped()) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(to.port());
    v4.sin_addr.s_addr =
        htonl(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, to.address().to_v6()).to_uint());
  } else {
    return false;
  }
  ssize_t n;
  do {
    n = ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&v4), sizeof v4);
  } while (n < 0 && errno == EINTR);
  // Interrupted sends are retried; a short send counts as a failure.
  return n == static_cast<ssize_t>(datagram.size());
}

void UDPSocket::setReader(const Strand& strand, Reader reader) {
  std::optional<Strand> inner;
  {
    std::lock_guard lock(mutex_);
    // The first call makes one inner strand on the given strand's executor; later readers on other
    // strands reuse it.
    if (!inner_) inner_.emplace(boost::asio::make_strand(strand.get_inner_executor()));
    inner = inner_;
  }
  // The weak pointer keeps a queued change from holding the socket alive. Setting a null reader
  // lets the pending wait end without rearming, so datagrams stay queued in the system.
  boost::asio::post(*inner, [weak = weak_from_this(), strand, reader = std::move(reader)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    self->readerStrand_ = strand;
    self->reader_ = std::move(reader);
    // Checking waiting_ keeps at most one readiness wait outstanding.
    if (self->reader_ && !self->waiting_ && !self->closed()) self->waitReadable();
  });
}

void UDPSocket::waitReadable() {
  // The waiter is made on the first wait and wraps the same descriptor, which is why it must be
  // released rather than closed.
  if (!waiter_) waiter_.emplace(*inner_, fd_);
  waiting_ = true;
  // Only waits for readability; the data is read by drain with recvfrom.
  waiter_->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                      boost::asio::bind_executor(*inner_, [weak = weak_from_this()](boost::system::error_code ec) {
                        auto self = weak.lock();
                        if (!self) return;
                        self->waiting_ = false;
                        if (!ec) self->drain();
                      }));
}

void UDPSocket::drain() {
  // A bounded batch, then back to waiting, so one busy socket cannot hold
  // the pool.
  // One hop to the reader's strand per batch, not per datagram.
  std::vector<Datagram> batch;
  // Stops after 64 datagrams, when the queue is empty, or once the reader is cleared or the socket
  // closed.
  for (int i = 0; i < 64 && reader_ && !closed(); ++i) {
    auto datagram = readOne();
    if (!datagram) break;
    batch.push_back(std::move(*datagram));
  }
  if (!batch.empty())
    boost::asio::post(*readerStrand_, [reader = reader_, batch = std::move(batch)]() mutable {
      for (auto& datagram : batch) reader(std::move(datagram));
    });
  if (reader_ && !closed()) waitReadable();
}

std::optional<UDPSocket::Datagram> UDPSocket::readOne() {
  for (;;) {
    Datagram d;
    // A datagram longer than kCapacity (1500) is cut to 1500 bytes by recvfrom.
    d.data.resize(kCapacity);
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const ssize_t n =
        ::recvfrom(fd_, d.data.data(), d.data.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;  // nothing more now, or the socket failed
    }
    if (from.ss_family != AF_INET) return std::nullopt;  // shut down
    d.data.resize(static_cast<size_t>(n));
    auto* a = reinterpret_cast<const sockaddr_in*>(&from);
    d.from = UdpEndpoint(boost::asio::ip::address_v4(ntohl(a->sin_addr.s_addr)), ntohs(a->sin_port));
    return d;
  }
}

std::optional<UDPSocket::Datagram> UDPSocket::receive(std::chrono::milliseconds limit) {
  // The descriptor is copied and receiving_ counted under the lock, so releaseDescriptor shuts it
  // down instead of closing it while poll uses it.
  int fd;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || fd_ < 0) return std::nullopt;
    fd = fd_;
    ++receiving_;
  }
  std::optional<Datagram> result;
  pollfd p{fd, POLLIN, 0};
  // A negative limit becomes 0, which polls once without waiting.
  const int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, limit.count())));
  if (ready > 0 && (p.revents & POLLIN)) result = readOne();
  std::lock_guard lock(mutex_);
  --receiving_;
  // The last receive to leave after close closes the descriptor.
  if (closed_ && receiving_ == 0 && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // A datagram read just as the socket closed is dropped.
  return closed_ ? std::nullopt : result;
}

void UDPSocket::close() {
  std::unique_lock lock(mutex_);
  if (closed_) return;
  closed_ = true;
  // No descriptor left means nothing more to release.
  if (fd_ < 0) return;
  if (inner_) {
    // The waiter lives on its strand: it lets go of the descriptor there.
    const Strand inner = *inner_;
    // The lock is dropped first because releaseDescriptor takes the same mutex.
    lock.unlock();
    // The shared pointer keeps the socket alive until the strand has released the waiter and the
    // reader.
    boost::asio::post(inner, [self = shared_from_this()] {
      if (self->waiter_) self->waiter_->release();
      self->waiter_.reset();
      self->reader_ = nullptr;
      self->releaseDescriptor();
    });
    return;
  }
  lock.unlock();
  releaseDescriptor();
}

void UDPSocket::releaseDescriptor() {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return;
  if (receiving_ > 0) {
    // Wakes the poll of a blocked receive; it releases the descriptor.
    ::shutdown(fd_, SHUT_RDWR);
    return;
  }
  ::close(fd_);
  // Setting -1 turns later releases and the destructor's close into no-ops.
  fd_ = -1;
}

bool UDPSocket::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::string hostText(const UdpEndpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  std::string host = address.to_string();
  if (auto cut = host.find('%'); cut != std::string::npos) host.resize(cut);
  return host;
}

std::string endpointText(const UdpEndpoint& endpoint) {
  const std::string host = hostText(endpoint);
  const auto port = std::to_string(endpoint.port());
  // A colon in the host means IPv6, so it is bracketed, giving for example [fe80::1]:4000.
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

std::optional<UdpEndpoint> parseEndpointText(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // The bracket must be followed directly by ':' and at least one character.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    // Without brackets exactly one colon is allowed, so an unbracketed IPv6 address such as ::1:80
    // is refused.
    if (colon == std::string_view::npos || text.find(':') != colon) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
  boost::system::error_code error;
  auto address = boost::asio::ip::make_address(std::string(host), error);
  if (error) return std::nullopt;
  return UdpEndpoint(address, static_cast<uint16_t>(value));
}

}  // namespace lumora
