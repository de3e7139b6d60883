#pragma once
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>

#include "core/Bytes.h"
#include "net/PairingUrl.h"

namespace lumora {

// Trust for wss: the system's certificate authorities, plus one extra CA file
// for a self-hosted pairing server when the settings name one.
struct TlsTrust {
  std::string extraCAFile;
};

// One client WebSocket to the pairing server. Handlers run on the
// connection's own strand; owners hop to theirs. Pings are answered by
// themselves.
class WebSocketConnection {
 public:
  enum class State { ready, failed, cancelled };
  struct Message {
    bool ok = false;    // false: receive error or close frame
    bool text = false;  // text (JSON) or binary (session data)
    std::string data;
    std::string error;
  };

  static std::shared_ptr<WebSocketConnection> create(boost::asio::io_context& io, const PairingUrl& url,
                                                     TlsTrust trust = {});
  virtual ~WebSocketConnection() = default;

  // Connects, then reports ready, failed(error) or cancelled, once.
  virtual void start(std::function<void(State, std::string error)> onState) = 0;
  // Sent after every earlier message; a failure shows up in receive.
  virtual void sendText(std::string text) = 0;
  virtual void sendBinary(Bytes bytes, std::function<void(bool ok)> done) = 0;
  // One receive at a time.
  virtual void receive(std::function<void(Message)> handler) = 0;
  // Closes at once; pending handlers answer with an error.
  virtual void cancel() = 0;
  // The server's address text once connected.
  virtual std::string peerHost() const = 0;
};

}  // namespace lumora
