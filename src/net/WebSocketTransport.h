#pragma once
#include <memory>

#include "core/SessionTransport.h"
#include "net/WebSocketConnection.h"

namespace lumora {

// A session carried by a spliced pairing-server WebSocket: each session
// message travels as one binary message.
class WebSocketTransport final : public SessionTransport {
 public:
  explicit WebSocketTransport(std::shared_ptr<WebSocketConnection> connection)
      : connection_(std::move(connection)) {}

  void read(ReadHandler handler) override;
  void send(Bytes bytes, SendHandler done, Delivery = Delivery::reliable) override;
  void cancel() override { connection_->cancel(); }
  bool carriesMessages() const override { return true; }
  std::string peerHost() const override { return {}; }
  std::string peerEndpoint() const override { return {}; }

 private:
  std::shared_ptr<WebSocketConnection> connection_;
};

}  // namespace lumora
