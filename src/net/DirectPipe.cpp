/*
 * Runs a message pipe to one UDP peer. Outgoing messages are cut into frames by DatagramPipe, and
 * reliable ones stay in awaitingAck_ until a control packet with their ID comes back. Incoming
 * datagrams go through handle(): acknowledgements settle pending sends, data frames go to the
 * reassembler, and completed messages are delivered directly or through MessageOrder. A periodic
 * tick resends, gives up, sends keep-alives and closes on silence. mutex_ guards IDs, pending
 * sends, flags, timestamps and callbacks; callbacks are copied out under it and called after it is
 * released.
 */
#include "net/DirectPipe.h"

#include <boost/asio/post.hpp>

#include "log/TechLog.h"
#include "net/P2P.h"

namespace lumora {

namespace asio = boost::asio;

// Returns null without a socket. The constructor is private, so the pipe is built with new inside
// the shared_ptr. start() runs only afterwards, because weak_from_this() works only once a
// shared_ptr owns the object.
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
  // Both timestamps start at creation, so the silence limit and the keep-alive interval count from
  // now rather than from the clock's epoch.
  lastHeard_ = lastKeepAlive_ = clock_.now();
}

// If close() was not called yet, destruction closes the socket and fails every pending completion
// with false; onClosed is not run.
DirectPipe::~DirectPipe() { close(); }

void DirectPipe::start() {
  // The reader holds only a weak pointer, so the socket does not keep the pipe alive; after the
  // pipe is gone its datagrams are dropped.
  socket_->setReader(queue_, [weak = weak_from_this()](UDPSocket::Datagram datagram) {
    if (auto self = weak.lock()) self->handle(datagram);
  });
  // scheduleTick writes timer_, which close() reads under the same mutex.
  std::lock_guard lock(mutex_);
  scheduleTick();
}

void DirectPipe::setOnMessage(std::function<void(Bytes)> callback) {
  std::lock_guard lock(mutex_);
  onMessage_ = std::move(callback);
}

// Shares the callback slot with setOnMessage; nothing resets inOrder_, so a later setOnMessage
// still gets ordered delivery.
void DirectPipe::setOnMessageInOrder(std::function<void(Bytes)> callback) {
  std::lock_guard lock(mutex_);
  onMessage_ = std::move(callback);
  inOrder_ = true;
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
  // Zero is reserved for keep-alives, so asking for ID 0 sets 1.
  nextID_ = id == 0 ? 1 : id;
}

void DirectPipe::sendPackets(const std::vector<Bytes>& packets) {
  // A failed send stops the loop only once the socket has closed; otherwise the remaining frames
  // still go out, and a lost frame of a reliable message is resent by tick().
  for (const auto& packet : packets)
    if (!socket_->sendTo(packet, peer_) && socket_->closed()) return;
}

void DirectPipe::send(std::span<const uint8_t> bytes, bool reliable) { transmit(bytes, reliable, false, {}); }

void DirectPipe::sendInOrder(std::span<const uint8_t> bytes, bool droppable, std::function<void(bool)> done) {
  transmit(bytes, !droppable, true, std::move(done));
}

void DirectPipe::transmit(std::span<const uint8_t> bytes, bool reliable, bool reliableWhileAwaiting,
                          std::function<void(bool)> done) {
  std::vector<Bytes> packets;
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      // A droppable in-order message becomes reliable while any reliable one awaits
      // acknowledgement, so the peer's MessageOrder can take each unreliable arrival as proof that
      // earlier gaps are lost.
      if (reliableWhileAwaiting && !awaitingAck_.empty()) reliable = true;
      const uint32_t id = nextID_;
      // 0 marks keep-alives, so the numbering skips it when it wraps.
      nextID_ = id == UINT32_MAX ? 1 : id + 1;
      packets = DatagramPipe::frames(bytes, id, reliable);
      // Only reliable messages are kept, with their frames for resending and the completion that
      // handle(), tick() or close() will run.
      if (!packets.empty() && reliable) awaitingAck_[id] = Pending{packets, clock_.now(), 0, std::move(done)};
    }
  }
  // Reached when the pipe was closed or framing gave nothing; the completion then reports false.
  if (packets.empty()) {
    if (done) done(false);
    return;
  }
  // Sending happens outside the lock, so no socket call is made while mutex_ is held.
  sendPackets(packets);
  // Unreliable sends complete at once with true; reliable ones wait for their acknowledgement.
  if (!reliable && done) done(true);
}

void DirectPipe::deliver(std::vector<Bytes> messages) {
  if (messages.empty()) return;
  std::function<void(Bytes)> onMessage;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock so a concurrent setter cannot replace the function while it runs.
    onMessage = onMessage_;
  }
  if (!onMessage) return;
  for (auto& message : messages) onMessage(std::move(message));
}

// Only the first call does anything: it cancels the timer, closes the socket and fails the pending
// completions.
void DirectPipe::close() {
  std::vector<std::function<void(bool)>> unacknowledged;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    for (auto& [id, pending] : awaitingAck_)
      if (pending.done) unacknowledged.push_back(std::move(pending.done));
    awaitingAck_.clear();
    if (timer_) timer_->cancel();
    timer_.reset();
  }
  socket_->close();
  // Completions run after the lock is released, so they may call back into the pipe without
  // deadlock.
  for (auto& done : unacknowledged) done(false);
}

void DirectPipe::handle(const UDPSocket::Datagram& datagram) {
  if (datagram.from != peer_) return;  // not even a sign of life
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // Any datagram from the peer refreshes lastHeard_ before its content is checked, punches and
    // keep-alives included.
    lastHeard_ = clock_.now();
  }
  // The peer's punching may go on for a moment after ours found it; those
  // packets are no data (a data datagram's flags byte is 0 or 1).
  if (P2P::looksLikePunch(datagram.data)) return;
  auto parsed = DatagramPipe::Header::parse(datagram.data);
  if (!parsed) return;
  // total 0 marks a control packet: an acknowledgement naming a messageID, or a keep-alive with ID
  // 0, which matches nothing in awaitingAck_ because IDs skip 0.
  if (parsed->header.total == 0) {
    std::function<void(bool)> done;
    {
      std::lock_guard lock(mutex_);
      if (auto it = awaitingAck_.find(parsed->header.messageID); it != awaitingAck_.end()) {
        done = std::move(it->second.done);
        awaitingAck_.erase(it);
      }
    }
    if (done) done(true);
    return;
  }
  const auto now = clock_.now();
  // When accept() asks for an acknowledgement, the control packet for that ID goes straight back
  // to the peer.
  auto result = reasm_.accept(datagram.data, now);
  if (result.acknowledge) socket_->sendTo(DatagramPipe::controlPacket(*result.acknowledge), peer_);
  std::function<void(int)> onFrameLoss;
  bool inOrder;
  {
    std::lock_guard lock(mutex_);
    onFrameLoss = onFrameLoss_;
    inOrder = inOrder_;
  }
  // Frame losses counted by the reassembler are reported and reset whether or not this datagram
  // completed a message.
  if (int lost = reasm_.takeFramesLost(); lost > 0 && onFrameLoss) onFrameLoss(lost);
  if (!result.message) return;
  std::vector<Bytes> due;
  // In ordered mode the message may be held behind a gap or released together with earlier held
  // ones, so due can hold zero or several messages.
  if (inOrder)
    due = order_.accept(parsed->header.messageID, parsed->header.needsAck, std::move(*result.message), now);
  else
    due.push_back(std::move(*result.message));
  deliver(std::move(due));
}

// Called with mutex_ held, from start() and from each tick; every tick arms the next, so one timer
// is pending at a time.
void DirectPipe::scheduleTick() {
  std::weak_ptr<DirectPipe> weak = weak_from_this();
  timer_ = timers_.after(queue_, kTick, [weak] {
    if (auto self = weak.lock()) self->tick();
  });
}

void DirectPipe::tick() {
  std::vector<Bytes> resend;
  std::vector<std::function<void(bool)>> givenUpDone;
  int givenUp = 0;
  bool keepAlive = false;
  bool inOrder;
  const auto now = clock_.now();
  {
    std::unique_lock lock(mutex_);
    if (closed_) return;
    inOrder = inOrder_;
    // Silence past kSilenceLimit closes the pipe. The lock is dropped first because close() takes
    // it, and onClosed runs here, unlike after an explicit close().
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
      // Resends happen on the first tick more than kResendAfter after the last send, so with 50 ms
      // ticks roughly every 150–200 ms. After six resends and one more wait the message is dropped
      // and its completion gets false, about 1–1.4 s after the first send.
      if (now - p.sentAt > kResendAfter) {
        if (p.tries < kMaxResends) {
          resend.insert(resend.end(), p.packets.begin(), p.packets.end());
          ++p.tries;
          p.sentAt = now;
        } else {
          if (p.done) givenUpDone.push_back(std::move(p.done));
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
    // Rearmed under the lock so close() can cancel it; a closed pipe returned above and arms
    // nothing more.
    scheduleTick();
  }
  sendPackets(resend);
  if (givenUp > 0)
    logLine("ống thẳng: " + std::to_string(givenUp) + " khung gửi lại " + std::to_string(kMaxResends) +
            " lần vẫn không tới");
  // A keep-alive is a control packet with ID 0, sent at most once per kKeepAliveEvery plus one
  // tick.
  if (keepAlive) socket_->sendTo(DatagramPipe::controlPacket(0), peer_);
  for (auto& done : givenUpDone) done(false);
  // Gaps waited on longer than kGapWait are given up here, because no further datagram may arrive
  // to trigger it in handle().
  if (inOrder) {
    auto due = order_.expire(now);
    if (int gaps = order_.takeGapsGivenUp(); gaps > 0)
      logLine("ống thẳng: thôi chờ " + std::to_string(gaps) + " chỗ trống trong thứ tự tin");
    deliver(std::move(due));
  }
}

// Wraps the current onClosed_ so `first` runs before it; repeated calls stack, the latest running
// first.
void DirectPipe::chainOnClosed(std::function<void()> first) {
  std::lock_guard lock(mutex_);
  onClosed_ = [first = std::move(first), previous = std::move(onClosed_)] {
    first();
    if (previous) previous();
  };
}

}  // namespace lumora
