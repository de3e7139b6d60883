#include "net/DirectPipe.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <deque>

#include "log/TechLog.h"
#include "net/TcpTransport.h"
#include "protocol/Frame.h"

namespace lumora {

namespace asio = boost::asio;
using asio::ip::tcp;

std::shared_ptr<DirectPipe> DirectPipe::create(std::shared_ptr<UDPSocket> socket, UdpEndpoint peer, Strand queue,
                                               const Clock& clock, Timers& timers) {
  if (!socket) return nullptr;
  auto pipe = std::shared_ptr<DirectPipe>(new DirectPipe(std::move(socket), peer, std::move(queue), clock, timers));
  pipe->start();
  return pipe;
}

DirectPipe::DirectPipe(std::shared_ptr<UDPSocket> socket, UdpEndpoint peer, Strand queue, const Clock& clock,
                       Timers& timers)
    : socket_(std::move(socket)), peer_(peer), queue_(std::move(queue)), clock_(clock), timers_(timers) {
  lastHeard_ = lastKeepAlive_ = clock_.now();
}

DirectPipe::~DirectPipe() {
  close();
  if (receiver_.joinable()) {
    // The receive thread may hold the last reference itself.
    if (receiver_.get_id() == std::this_thread::get_id())
      receiver_.detach();
    else
      receiver_.join();
  }
}

void DirectPipe::start() {
  std::weak_ptr<DirectPipe> weak = weak_from_this();
  receiver_ = std::thread([weak, socket = socket_] {
    for (;;) {
      {
        auto self = weak.lock();
        if (!self || self->closed() || socket->closed()) return;
      }
      auto datagram = socket->receive(kReceiveWait);
      if (!datagram) continue;
      auto self = weak.lock();
      if (!self) return;
      self->handle(*datagram);
    }
  });
  std::lock_guard lock(mutex_);
  scheduleTick();
}

template <typename F>
void DirectPipe::onQueue(F&& f) {
  asio::post(queue_, [weak = weak_from_this(), f = std::forward<F>(f)]() mutable {
    if (auto self = weak.lock()) f(*self);
  });
}

void DirectPipe::setOnMessage(std::function<void(Bytes)> callback) {
  std::lock_guard lock(mutex_);
  onMessage_ = std::move(callback);
}

void DirectPipe::setOnClosed(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  onClosed_ = std::move(callback);
}

void DirectPipe::setOnFrameLoss(std::function<void(int)> callback) {
  std::lock_guard lock(mutex_);
  onFrameLoss_ = std::move(callback);
}

bool DirectPipe::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

size_t DirectPipe::awaitingAck() const {
  std::lock_guard lock(mutex_);
  return awaitingAck_.size();
}

void DirectPipe::setNextID(uint32_t id) {
  std::lock_guard lock(mutex_);
  nextID_ = id == 0 ? 1 : id;
}

void DirectPipe::sendPackets(const std::vector<Bytes>& packets) {
  for (const auto& packet : packets)
    if (!socket_->sendTo(packet, peer_) && socket_->closed()) return;
}

void DirectPipe::send(std::span<const uint8_t> bytes, bool reliable) {
  std::vector<Bytes> packets;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    const uint32_t id = nextID_;
    // 0 marks keep-alives, so the numbering skips it when it wraps.
    nextID_ = id == UINT32_MAX ? 1 : id + 1;
    packets = DatagramPipe::frames(bytes, id, reliable);
    if (packets.empty()) return;
    if (reliable) awaitingAck_[id] = Pending{packets, clock_.now(), 0};
  }
  sendPackets(packets);
}

void DirectPipe::close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    awaitingAck_.clear();
    if (timer_) timer_->cancel();
    timer_.reset();
  }
  socket_->close();
}

void DirectPipe::handle(const UDPSocket::Datagram& datagram) {
  if (datagram.from != peer_) return;  // not even a sign of life
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    lastHeard_ = clock_.now();
  }
  auto parsed = DatagramPipe::Header::parse(datagram.data);
  if (!parsed) return;
  if (parsed->header.total == 0) {
    std::lock_guard lock(mutex_);
    awaitingAck_.erase(parsed->header.messageID);
    return;
  }
  auto result = reasm_.accept(datagram.data, clock_.now());
  if (result.acknowledge) socket_->sendTo(DatagramPipe::controlPacket(*result.acknowledge), peer_);
  if (int lost = reasm_.takeFramesLost(); lost > 0)
    onQueue([lost](DirectPipe& self) {
      std::function<void(int)> callback;
      {
        std::lock_guard lock(self.mutex_);
        callback = self.onFrameLoss_;
      }
      if (callback) callback(lost);
    });
  if (result.message)
    onQueue([message = std::move(*result.message)](DirectPipe& self) mutable {
      std::function<void(Bytes)> callback;
      {
        std::lock_guard lock(self.mutex_);
        callback = self.onMessage_;
      }
      if (callback) callback(std::move(message));
    });
}

void DirectPipe::scheduleTick() {
  std::weak_ptr<DirectPipe> weak = weak_from_this();
  timer_ = timers_.after(queue_, kTick, [weak] {
    if (auto self = weak.lock()) self->tick();
  });
}

void DirectPipe::tick() {
  std::vector<Bytes> resend;
  int givenUp = 0;
  bool keepAlive = false;
  {
    std::unique_lock lock(mutex_);
    if (closed_) return;
    const auto now = clock_.now();
    if (now - lastHeard_ > kSilenceLimit) {
      lock.unlock();
      logLine("ống thẳng: bên kia im " + std::to_string(kSilenceLimit.count()) + " giây → bỏ ống");
      close();
      std::function<void()> callback;
      {
        std::lock_guard again(mutex_);
        callback = onClosed_;
      }
      if (callback) callback();
      return;
    }
    for (auto it = awaitingAck_.begin(); it != awaitingAck_.end();) {
      Pending& p = it->second;
      if (now - p.sentAt > kResendAfter) {
        if (p.tries < kMaxResends) {
          resend.insert(resend.end(), p.packets.begin(), p.packets.end());
          ++p.tries;
          p.sentAt = now;
        } else {
          it = awaitingAck_.erase(it);
          ++givenUp;
          continue;
        }
      }
      ++it;
    }
    if (now - lastKeepAlive_ > kKeepAliveEvery) {
      lastKeepAlive_ = now;
      keepAlive = true;
    }
    scheduleTick();
  }
  sendPackets(resend);
  if (givenUp > 0)
    logLine("ống thẳng: " + std::to_string(givenUp) + " khung gửi lại " + std::to_string(kMaxResends) +
            " lần vẫn không tới");
  if (keepAlive) socket_->sendTo(DatagramPipe::controlPacket(0), peer_);
}

// One TCP connection spliced to a pipe. Lives on the pipe's strand.
class PipeBridge final : public std::enable_shared_from_this<PipeBridge> {
 public:
  static constexpr size_t kReadChunk = 1'048'576;
  static constexpr size_t kReliableBelow = 4096;

  PipeBridge(std::weak_ptr<DirectPipe> pipe, Strand queue) : pipe_(std::move(pipe)), queue_(std::move(queue)) {}

  // Host side: dial the local port on the first pipe message.
  void dial(uint16_t port) { dialPort_ = port; }

  // An accepted connection, already open.
  void attach(std::shared_ptr<TcpTransport> connection) {
    connection_ = std::move(connection);
    connected_ = true;
    readNext();
  }

  void fromPipe(Bytes message) {
    if (cancelled_) return;
    if (!connection_ && dialPort_) {
      connection_ = TcpTransport::create(queue_.get_inner_executor().context(), kReadChunk);
      connection_->connect("127.0.0.1", dialPort_, [weak = weak_from_this(), queue = queue_](std::string error) {
        asio::post(queue, [weak, error] {
          if (auto self = weak.lock()) self->connected(error);
        });
      });
    }
    if (message.empty() || !connection_) return;
    if (!connected_) {
      waiting_.push_back(std::move(message));
      return;
    }
    connection_->send(std::move(message), nullptr);
  }

  void cancel() {
    cancelled_ = true;
    waiting_.clear();
    if (connection_) connection_->cancel();
  }

 private:
  void connected(const std::string& error) {
    if (cancelled_) return;
    if (!error.empty()) return closePipe();
    connected_ = true;
    for (auto& m : waiting_) connection_->send(std::move(m), nullptr);
    waiting_.clear();
    readNext();
  }

  void readNext() {
    connection_->read([weak = weak_from_this(), queue = queue_](SessionTransport::ReadResult result) {
      asio::post(queue, [weak, result = std::move(result)]() mutable {
        if (auto self = weak.lock()) self->fromTcp(std::move(result));
      });
    });
  }

  void fromTcp(SessionTransport::ReadResult result) {
    if (cancelled_) return;
    buffer_.insert(buffer_.end(), result.data.begin(), result.data.end());
    auto pipe = pipe_.lock();
    size_t used = 0;
    while (buffer_.size() - used >= 4) {
      const uint8_t* p = buffer_.data() + used;
      const uint32_t length = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
      if (length == 0 || length > kMaxFrameLength) {
        // The stream cannot be resynchronised: drop what was collected.
        buffer_.clear();
        used = 0;
        break;
      }
      if (buffer_.size() - used < 4 + size_t(length)) break;
      const size_t size = 4 + size_t(length);
      if (pipe) pipe->send(std::span<const uint8_t>(p, size), size < kReliableBelow);
      used += size;
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(used));
    if (result.closed) return closePipe();
    readNext();
  }

  void closePipe() {
    cancel();
    if (auto pipe = pipe_.lock()) pipe->close();
  }

  std::weak_ptr<DirectPipe> pipe_;
  Strand queue_;
  uint16_t dialPort_ = 0;
  std::shared_ptr<TcpTransport> connection_;
  bool connected_ = false;
  bool cancelled_ = false;
  std::vector<Bytes> waiting_;
  Bytes buffer_;
};

void DirectPipe::chainOnClosed(std::function<void()> first) {
  std::lock_guard lock(mutex_);
  onClosed_ = [first = std::move(first), previous = std::move(onClosed_)] {
    first();
    if (previous) previous();
  };
}

void DirectPipe::bridgeToLocalPort(uint16_t port) {
  auto bridge = std::make_shared<PipeBridge>(weak_from_this(), queue_);
  bridge->dial(port);
  setOnMessage([bridge](Bytes message) { bridge->fromPipe(std::move(message)); });
  chainOnClosed([bridge] { bridge->cancel(); });
}

struct BridgeListener::Impl : std::enable_shared_from_this<BridgeListener::Impl> {
  Impl(std::weak_ptr<DirectPipe> pipe, Strand queue, tcp::acceptor acceptor)
      : pipe(std::move(pipe)), queue(std::move(queue)), acceptor(std::move(acceptor)) {}

  void acceptNext() {
    auto strand = asio::make_strand(queue.get_inner_executor().context());
    acceptor.async_accept(strand, [self = shared_from_this(), strand](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;  // cancelled, or the listener failed: the pipe stays as it is
      auto connection = TcpTransport::adopt(std::move(s), strand, PipeBridge::kReadChunk);
      self->accepted(std::move(connection));
      self->acceptNext();
    });
  }

  void accepted(std::shared_ptr<TcpTransport> connection) {
    if (cancelled) return connection->cancel();
    auto pipe = this->pipe.lock();
    if (!pipe || pipe->closed()) return connection->cancel();
    auto bridge = std::make_shared<PipeBridge>(this->pipe, queue);
    if (current) current->cancel();
    current = bridge;
    bridge->attach(std::move(connection));
    pipe->setOnMessage([bridge](Bytes message) { bridge->fromPipe(std::move(message)); });
    pipe->send({}, true);
  }

  std::weak_ptr<DirectPipe> pipe;
  Strand queue;
  tcp::acceptor acceptor;  // strand `queue` only
  std::shared_ptr<PipeBridge> current;
  bool cancelled = false;
};

std::shared_ptr<BridgeListener> BridgeListener::open(const std::shared_ptr<DirectPipe>& pipe) {
  if (!pipe) return nullptr;
  tcp::acceptor acceptor(pipe->queue());
  boost::system::error_code ec;
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  acceptor.open(loopback.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(loopback, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return nullptr;
  const uint16_t port = acceptor.local_endpoint(ec).port();
  if (ec || port == 0) return nullptr;
  auto impl = std::make_shared<Impl>(pipe, pipe->queue(), std::move(acceptor));
  // The pipe's end cancels the spliced connection, then whatever was installed.
  std::weak_ptr<Impl> weakImpl = impl;
  pipe->chainOnClosed([weakImpl] {
    if (auto impl = weakImpl.lock(); impl && impl->current) impl->current->cancel();
  });
  asio::post(impl->queue, [impl] { impl->acceptNext(); });
  return std::make_shared<BridgeListener>(impl, port);
}

void BridgeListener::cancel() {
  asio::post(impl_->queue, [impl = impl_] {
    impl->cancelled = true;
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    if (impl->current) impl->current->cancel();
    impl->current.reset();
  });
}

BridgeListener::~BridgeListener() { cancel(); }

}  // namespace lumora
