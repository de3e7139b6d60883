#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "core/Bytes.h"

namespace lumora {

// One session's ordered byte channel: a TCP stream now, a WebSocket whose
// binary messages carry the frames later. Safe to call from any thread; the
// owner hops onto its own strand inside the handlers (with dispatch, so an
// owner that shares the transport's executor pays nothing).
class SessionTransport {
 public:
  struct ReadResult {
    Bytes data;          // what arrived; may be empty together with `closed`
    bool closed = false; // the peer ended the stream, it failed, or it was cancelled
    std::string error;   // the failure's description when there was one
  };
  using ReadHandler = std::function<void(ReadResult)>;
  using SendHandler = std::function<void(bool ok)>;
  // A droppable message (a video picture) may be lost where the transport
  // can lose messages, so that a late resend never holds up newer pictures;
  // every other message arrives, in order. Streams carry both alike.
  enum class Delivery { reliable, droppable };

  virtual ~SessionTransport() = default;

  // One read at a time. A stream answers with up to its read limit (at least
  // one byte); a message transport answers one whole message.
  virtual void read(ReadHandler handler) = 0;
  // Sends the bytes as one unit, after every earlier send. `done` runs once
  // the transport has handed them to the network (or, where it resends, once
  // the peer has them) or failed.
  virtual void send(Bytes bytes, SendHandler done, Delivery delivery = Delivery::reliable) = 0;
  // Closes at once; a pending read answers `closed`. Further calls do nothing.
  virtual void cancel() = 0;
  // Closes once what was already sent has reached the peer, within a short
  // bound; `done` runs once closed. Further sends fail. A transport that
  // cannot tell closes at once.
  virtual void finish(std::function<void()> done) {
    cancel();
    if (done) done();
  }

  // Bytes already handed to the network but not yet carried to the peer (the
  // system's send buffer), where the transport can tell; 0 otherwise. Any thread.
  virtual int64_t unsentBytes() const { return 0; }
  // True when each read returns one whole message (WebSocket).
  virtual bool carriesMessages() const = 0;
  // The peer's address as text for filters and logs ("a.b.c.d" for IPv4 and
  // IPv4-mapped IPv6, zone dropped); empty when it has none.
  virtual std::string peerHost() const = 0;
  // Address and port ("10.0.0.2:51234", "[fd00::1]:51234"); empty when none.
  virtual std::string peerEndpoint() const = 0;
};

}  // namespace lumora
