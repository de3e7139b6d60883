#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "core/SessionTransport.h"
#include "protocol/Frame.h"

namespace lumora::fuzz {

using namespace std::chrono_literals;

// A session transport held in memory: the harness pushes what the controller
// sends and reads back what the server sent.
class MemoryTransport final : public SessionTransport {
 public:
  void read(ReadHandler handler) override {
    std::unique_lock lock(mutex_);
    if (!incoming_.empty()) {
      ReadResult result;
      result.data = std::move(incoming_.front());
      incoming_.pop_front();
      lock.unlock();
      return handler(std::move(result));
    }
    if (finished_ || cancelled_) {
      lock.unlock();
      ReadResult result;
      result.closed = true;
      return handler(std::move(result));
    }
    pending_ = std::move(handler);
    changed_.notify_all();
  }
  void send(Bytes bytes, SendHandler done, Delivery = Delivery::reliable) override {
    {
      std::lock_guard lock(mutex_);
      sent_.insert(sent_.end(), bytes.begin(), bytes.end());
      changed_.notify_all();
    }
    if (done) done(true);
  }
  void cancel() override { end(true); }
  bool carriesMessages() const override { return true; }
  std::string peerHost() const override { return {}; }
  std::string peerEndpoint() const override { return {}; }

  void push(Bytes bytes) {
    std::unique_lock lock(mutex_);
    if (pending_) {
      auto handler = std::move(pending_);
      pending_ = nullptr;
      lock.unlock();
      ReadResult result;
      result.data = std::move(bytes);
      return handler(std::move(result));
    }
    incoming_.push_back(std::move(bytes));
  }
  void end(bool byCancel) {
    std::unique_lock lock(mutex_);
    (byCancel ? cancelled_ : finished_) = true;
    changed_.notify_all();
    if (!pending_) return;
    auto handler = std::move(pending_);
    pending_ = nullptr;
    lock.unlock();
    ReadResult result;
    result.closed = true;
    handler(std::move(result));
  }
  // Until the server waits for more with nothing queued, or the connection ended.
  bool waitDrained() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return cancelled_ || (pending_ && incoming_.empty()); });
  }
  // The first frame of `type` the other side sent, once it is there.
  std::optional<Bytes> firstPayload(StreamMessage type) {
    std::unique_lock lock(mutex_);
    std::optional<Bytes> payload;
    // Scans every frame: a keep-alive may leave before the one wanted.
    changed_.wait_for(lock, 5s, [&] {
      std::span<const uint8_t> rest(sent_);
      for (;;) {
        auto parsed = parseFrame(rest);
        if (parsed.status != ParseStatus::message) break;
        if (parsed.frame.type == type) {
          payload = parsed.frame.copyPayload();
          break;
        }
        rest = rest.subspan(parsed.consumed);
      }
      return payload.has_value() || cancelled_;
    });
    return payload;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Bytes> incoming_;
  ReadHandler pending_;
  Bytes sent_;
  bool finished_ = false;
  bool cancelled_ = false;
};

}  // namespace lumora::fuzz
