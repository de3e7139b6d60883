// The stream client's direct UDP path: a reflector probe before each call,
// then, beside the LAN or relayed session, a punch toward the host; a path
// found becomes a direct pipe with a loopback listener, and the session moves
// onto a connection to that listener.
#include <boost/asio/post.hpp>
#include <thread>

#include "controller/StreamClient.h"
#include "log/TechLog.h"
#include "net/PairingUrl.h"
#include "net/TcpTransport.h"

namespace lumora {

namespace asio = boost::asio;
using RelayDialer::Failure;

namespace {

// The bridge connection once the host's first bytes have come through it:
// those bytes are the first read, then the connection reads on as usual.
class PrefetchedTransport final : public SessionTransport {
 public:
  PrefetchedTransport(std::shared_ptr<SessionTransport> inner, Bytes first)
      : inner_(std::move(inner)), first_(std::move(first)) {}
  void read(ReadHandler handler) override {
    std::optional<Bytes> first;
    {
      std::lock_guard lock(mutex_);
      first.swap(first_);
    }
    if (!first) return inner_->read(std::move(handler));
    ReadResult result;
    result.data = std::move(*first);
    handler(std::move(result));
  }
  void send(Bytes bytes, SendHandler done) override { inner_->send(std::move(bytes), std::move(done)); }
  void cancel() override { inner_->cancel(); }
  bool carriesMessages() const override { return false; }
  std::string peerHost() const override { return inner_->peerHost(); }
  std::string peerEndpoint() const override { return inner_->peerEndpoint(); }

 private:
  std::shared_ptr<SessionTransport> inner_;
  std::mutex mutex_;
  std::optional<Bytes> first_;
};

}  // namespace

void StreamClient::setReflectorProbe(ReflectorProbe probe) {
  asio::post(queue_, [weak = weak_from_this(), probe = std::move(probe)]() mutable {
    if (auto self = weak.lock()) self->reflectorProbe_ = std::move(probe);
  });
}

void StreamClient::probeThenCall(uint64_t generation, std::shared_ptr<OnceBox<RelayDialer::CallResult>> box) {
  ReflectorProbe probe = reflectorProbe_ ? reflectorProbe_ : [](const std::string& endpoint) {
    return P2P::probe(endpoint, kProbeLimit);
  };
  // The probe blocks for up to its limit: off the strand, the client held weakly.
  std::thread([weak = weak_from_this(), generation, box, probe = std::move(probe),
               endpoint = stunEndpoint(pairingHost_)] {
    auto result = probe(endpoint);
    auto self = weak.lock();
    if (!self) {
      if (result && result->socket) result->socket->close();
      return;
    }
    asio::post(self->queue_, [weak, generation, box, result = std::move(result)]() mutable {
      auto self = weak.lock();
      if (!self || !self->current(generation)) {
        if (result && result->socket) result->socket->close();
        return;
      }
      self->call(generation, box, std::move(result));
    });
  }).detach();
}

void StreamClient::call(uint64_t, std::shared_ptr<OnceBox<RelayDialer::CallResult>> box,
                        std::optional<P2P::Probe> probe) {
  if (probe && !probe->socket) probe.reset();
  const std::vector<std::string> candidates = probe ? P2P::candidates(*probe) : std::vector<std::string>{};
  auto call = RelayDialer::call(pairingServer(), *relayTarget_, candidates,
                                [box, probe](RelayDialer::CallResult result) {
                                  if (auto* ticket = std::get_if<RelayDialer::Ticket>(&result)) ticket->probe = probe;
                                  if (!box->deliver(std::move(result)) && probe) probe->socket->close();
                                });
  timers_.after(queue_, kCallLimit, [box, call, probe] {
    const Failure silent{Failure::Kind::network, "máy chủ không trả lời"};
    if (!box->deliver(silent)) return;
    if (call) call->finish(silent);
    if (probe) probe->socket->close();
  });
}

void StreamClient::p2pUpgrade(uint64_t generation, const RelayDialer::Ticket& ticket) {
  if (!ticket.probe) return;
  auto socket = ticket.probe->socket;
  if (!ticket.punchAt || ticket.peerCands.empty()) {
    socket->close();
    return;
  }
  std::thread([weak = weak_from_this(), generation, socket, peers = ticket.peerCands, session = ticket.session,
               punchAt = ticket.punchAt] {
    auto result = P2P::punch(*socket, peers, session, punchAt, kPunchLimit);
    auto self = weak.lock();
    if (!self) {
      socket->close();
      return;
    }
    asio::post(self->queue_, [weak, generation, socket, result = std::move(result)]() mutable {
      if (auto self = weak.lock())
        self->p2pPunched(generation, socket, std::move(result));
      else
        socket->close();
    });
  }).detach();
}

void StreamClient::p2pPunched(uint64_t generation, std::shared_ptr<UDPSocket> socket,
                              std::optional<P2P::PunchResult> result) {
  if (!result) {
    logLine("P2P: không đục được lỗ, dùng máy chủ ghép nối");
    socket->close();
    return;
  }
  logLine("P2P: ĐỤC LỖ ĐƯỢC tới " + result->address + " sau " + std::to_string(result->elapsed.count()) + " ms");
  auto peer = parseEndpointText(result->address);
  if (!peer) {
    logLine("P2P: không đọc nổi địa chỉ " + result->address);
    socket->close();
    return;
  }
  auto pipe = DirectPipe::create(socket, *peer, queue_, clock_, timers_);
  pipe->chainOnClosed([] { logLine("P2P: ống thẳng đã đóng"); });
  auto listener = BridgeListener::open(pipe);
  if (!listener) {
    logLine("P2P: không mở nổi cầu nối cục bộ");
    pipe->close();
    return;
  }
  dropDirectPipe();
  directPipe_ = pipe;
  directListener_ = listener;
  logLine("P2P: ống thẳng đã lên qua cổng cục bộ " + std::to_string(listener->port()) + " — chuyển luồng");
  main_.post([weak = weak_from_this(), generation, pipe, listener] {
    auto self = weak.lock();
    if (!self) return;
    asio::post(self->queue_, [weak, generation, pipe, listener] {
      if (auto self = weak.lock()) self->p2pSwitch(generation, pipe, listener);
    });
  });
}

void StreamClient::p2pSwitch(uint64_t generation, std::shared_ptr<DirectPipe> pipe,
                             std::shared_ptr<BridgeListener> listener) {
  if (!current(generation)) return;
  p2pSwitching_ = generation;
  p2pLostWhileSwitching_ = false;
  auto connection = TcpTransport::create(runtime_.io(), kReadLimit);
  auto once = std::make_shared<OnceFlag>();
  // Ready once the host's first bytes (its hello) have crossed the pipe: a
  // loopback listener always accepts, so that alone would prove nothing about
  // the host's side of the bridge.
  auto settle = [weak = weak_from_this(), generation, connection, once, pipe, listener](std::optional<Bytes> first) {
    if (!once->fire()) return;
    auto self = weak.lock();
    if (!self) return connection->cancel();
    asio::post(self->queue_, [weak, generation, connection, pipe, listener, first = std::move(first)]() mutable {
      auto self = weak.lock();
      if (!self) return connection->cancel();
      const bool lost = std::exchange(self->p2pLostWhileSwitching_, false);
      if (self->p2pSwitching_ == generation) self->p2pSwitching_.reset();
      if (!first || !self->current(generation)) {
        connection->cancel();
        if (!first) {
          logLine("P2P: cầu nối lên rồi nhưng bắt tay hỏng — giữ đường máy chủ");
          pipe->close();
          listener->cancel();
          // The old path ended while waiting: the loss is reported now.
          if (lost && self->current(generation)) {
            self->setStatus(State::failed, "Mất kết nối, đang nối lại…");
            self->redialLater(generation);
          }
        }
        return;
      }
      // A fresh attempt: the relayed connection goes, its reports turn stale,
      // and the handshake runs again over the pipe.
      self->reset();
      self->setConnection(std::make_shared<PrefetchedTransport>(connection, std::move(*first)));
      self->usesWebSocket_ = false;
      self->sessionStart(self->generation_, "Đã kết nối");
    });
  };
  connection->connect("127.0.0.1", listener->port(), [settle, connection](std::string error) {
    if (!error.empty()) return settle(std::nullopt);
    connection->read([settle](SessionTransport::ReadResult result) {
      if (result.data.empty()) return settle(std::nullopt);
      settle(std::move(result.data));
    });
  });
  timers_.after(queue_, kBridgeLimit, [settle] { settle(std::nullopt); });
}

void StreamClient::dropDirectPipe() {
  if (auto pipe = std::exchange(directPipe_, nullptr)) pipe->close();
  if (auto listener = std::exchange(directListener_, nullptr)) listener->cancel();
}

}  // namespace lumora
