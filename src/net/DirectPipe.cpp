#include "net/DirectPipe.h"

#include <boost/asio/post.hpp>

#include "log/TechLog.h"
#include "net/P2P.h"

namespace lumora {

namespace asio = boost::asio;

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

DirectPipe::~DirectPipe() { close(); }

void DirectPipe::start() {
  socket_->setReader(queue_, [weak = weak_from_this()](UDPSocket::Datagram datagram) {
    if (auto self = weak.lock()) self->handle(datagram);
  });
  std::lock_guard lock(mutex_);
  scheduleTick();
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
  // The peer's punching may go on for a moment after ours found it; those
  // packets are no data (a data datagram's flags byte is 0 or 1).
  if (P2P::looksLikePunch(datagram.data)) return;
  auto parsed = DatagramPipe::Header::parse(datagram.data);
  if (!parsed) return;
  if (parsed->header.total == 0) {
    std::lock_guard lock(mutex_);
    awaitingAck_.erase(parsed->header.messageID);
    return;
  }
  auto result = reasm_.accept(datagram.data, clock_.now());
  if (result.acknowledge) socket_->sendTo(DatagramPipe::controlPacket(*result.acknowledge), peer_);
  std::function<void(int)> onFrameLoss;
  std::function<void(Bytes)> onMessage;
  {
    std::lock_guard lock(mutex_);
    onFrameLoss = onFrameLoss_;
    onMessage = onMessage_;
  }
  if (int lost = reasm_.takeFramesLost(); lost > 0 && onFrameLoss) onFrameLoss(lost);
  if (result.message && onMessage) onMessage(std::move(*result.message));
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

void DirectPipe::chainOnClosed(std::function<void()> first) {
  std::lock_guard lock(mutex_);
  onClosed_ = [first = std::move(first), previous = std::move(onClosed_)] {
    first();
    if (previous) previous();
  };
}

}  // namespace lumora
