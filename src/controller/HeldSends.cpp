/*
 * Keeps the held messages and their byte total together: push() adds only what fits, take() hands
 * everything over and zeroes the total, and fail() answers each handler with false.
 */
#include "controller/HeldSends.h"

#include <utility>

namespace lumora {

bool HeldSends::push(StreamMessage type, Bytes& payload, SessionTransport::SendHandler& done) {
  if (!fits(payload.size())) return false;
  bytes_ += payload.size();
  messages_.push_back(Message{type, std::move(payload), std::move(done)});
  return true;
}

std::deque<HeldSends::Message> HeldSends::take() {
  bytes_ = 0;
  return std::exchange(messages_, {});
}

void HeldSends::fail() {
  for (auto& message : take())
    if (message.done) message.done(false);
}

}  // namespace lumora
