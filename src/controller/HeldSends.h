#pragma once
#include <cstddef>
#include <deque>

#include "core/Bytes.h"
#include "core/SessionTransport.h"
#include "protocol/StreamMessage.h"

namespace lumora {

// Session messages kept in order while they have nowhere to go yet (before a
// session's keys exist, while the session moves to another path), within a
// bound in count and bytes. Not thread-safe: its owner guards it.
class HeldSends {
 public:
  static constexpr size_t kMaxMessages = 4096;
  static constexpr size_t kMaxBytes = size_t{4} << 20;

  struct Message {
    StreamMessage type;
    Bytes payload;
    SessionTransport::SendHandler done;
  };

  // False when the message would pass the bound; it is then not kept and
  // the caller answers its handler.
  bool fits(size_t payloadSize) const {
    return messages_.size() < kMaxMessages && bytes_ + payloadSize <= kMaxBytes;
  }
  // Keeps the message when it fits; false otherwise.
  bool push(StreamMessage type, Bytes& payload, SessionTransport::SendHandler& done);
  // Everything held, oldest first; the hold is empty afterwards.
  std::deque<Message> take();
  // Answers every held message's handler with false and forgets them.
  void fail();

  bool empty() const { return messages_.empty(); }
  size_t size() const { return messages_.size(); }

 private:
  std::deque<Message> messages_;
  size_t bytes_ = 0;
};

}  // namespace lumora
