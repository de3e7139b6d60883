/*
 * Adapts a WebSocketConnection to SessionTransport: each received message becomes one ReadResult,
 * and each send goes out as one binary message.
 */
#include "net/WebSocketTransport.h"

namespace lumora {

void WebSocketTransport::read(ReadHandler handler) {
  connection_->receive([handler = std::move(handler)](WebSocketConnection::Message m) {
    ReadResult result;
    if (!m.ok) {
      result.closed = true;
      // A plain "closed" error is a normal end, so it is reported as closed with no error text.
      if (m.error != "closed") result.error = m.error;
    } else {
      result.data.assign(m.data.begin(), m.data.end());
    }
    handler(std::move(result));
  });
}

void WebSocketTransport::send(Bytes bytes, SendHandler done, Delivery) {
  connection_->sendBinary(std::move(bytes), std::move(done));
}

}  // namespace lumora
