/*
 * Adapts a DirectPipe to the session-transport interface. The pipe's in-order message and close
 * callbacks feed arrived and ended, which hand a message to a parked reader or queue it under a
 * byte limit. All state sits behind one mutex, and every callback runs after the lock is released,
 * so it can call back into the transport.
 */
#include "net/PipeTransport.h"

#include <boost/asio/post.hpp>
#include <utility>

namespace lumora {

std::shared_ptr<PipeTransport> PipeTransport::create(std::shared_ptr<DirectPipe> pipe) {
  if (!pipe) return nullptr;
  auto transport = std::make_shared<PipeTransport>(pipe);
  std::weak_ptr<PipeTransport> weak = transport;
  // Both callbacks hold the transport weakly, so the pipe does not keep it alive.
  pipe->setOnMessageInOrder([weak](Bytes message) {
    if (auto self = weak.lock()) self->arrived(std::move(message));
  });
  pipe->chainOnClosed([weak] {
    if (auto self = weak.lock()) self->ended();
  });
  return transport;
}

void PipeTransport::whenHeard(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    if (!heard_) {
      onHeard_ = std::move(callback);
      return;
    }
  }
  // Once heard, the callback is posted to the pipe's queue rather than run inline. A second call
  // before the first message replaces the stored callback.
  boost::asio::post(pipe_->queue(), std::move(callback));
}

void PipeTransport::arrived(Bytes message) {
  std::function<void()> heard;
  ReadHandler reader;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (!heard_) {
      heard_ = true;
      heard = std::exchange(onHeard_, nullptr);
    }
    // Empty messages only mark the peer as heard. Messages past kQueueLimit are dropped without
    // notice.
    if (!message.empty()) {
      if (reader_) {
        reader = std::exchange(reader_, nullptr);
      } else if (queuedBytes_ + message.size() <= kQueueLimit) {
        queuedBytes_ += message.size();
        incoming_.push_back(std::move(message));
      }
    }
  }
  if (heard) heard();
  if (reader) reader(ReadResult{std::move(message), false, {}});
}

void PipeTransport::ended() {
  ReadHandler reader;
  std::function<void()> neverHeard;  // released outside the lock: it may hold this transport
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    reader = std::exchange(reader_, nullptr);
    neverHeard = std::exchange(onHeard_, nullptr);
  }
  if (reader) reader(ReadResult{{}, true, {}});
}

void PipeTransport::read(ReadHandler handler) {
  std::unique_lock lock(mutex_);
  if (!incoming_.empty()) {
    Bytes message = std::move(incoming_.front());
    incoming_.pop_front();
    queuedBytes_ -= message.size();
    lock.unlock();
    return handler(ReadResult{std::move(message), false, {}});
  }
  // Queued messages are drained before the end is reported.
  if (closed_) {
    lock.unlock();
    return handler(ReadResult{{}, true, {}});
  }
  // Only one reader is parked at a time; a later read replaces it.
  reader_ = std::move(handler);
}

void PipeTransport::send(Bytes bytes, SendHandler done, Delivery delivery) {
  pipe_->sendInOrder(bytes, delivery == Delivery::droppable, std::move(done));
}

void PipeTransport::cancel() {
  // ended runs directly, so a parked reader gets the end without waiting for the pipe's close
  // callback.
  pipe_->close();
  ended();
}

std::string PipeTransport::peerHost() const { return hostText(pipe_->peer()); }

std::string PipeTransport::peerEndpoint() const { return endpointText(pipe_->peer()); }

}  // namespace lumora
