// The stream client's direct UDP path: a reflector probe before each call,
// then, beside the LAN or relayed session, a punch toward the host; a path
// found becomes a direct pipe, and once the host answers on it the session
// moves onto it with a fresh handshake.
#include <boost/asio/post.hpp>

#include "controller/StreamClient.h"
#include "log/TechLog.h"
#include "net/PairingUrl.h"

namespace lumora {

namespace asio = boost::asio;
using RelayDialer::Failure;

P2P::Context StreamClient::p2pContext() const { return P2P::Context{queue_, timers_, clock_}; }

void StreamClient::setReflectorEndpoint(std::string endpoint) {
  asio::post(queue_, [weak = weak_from_this(), endpoint = std::move(endpoint)]() mutable {
    if (auto self = weak.lock()) self->reflectorEndpoint_ = std::move(endpoint);
  });
}

void StreamClient::probeThenCall(uint64_t generation, std::shared_ptr<OnceBox<RelayDialer::CallResult>> box) {
  const std::string endpoint = reflectorEndpoint_.value_or(stunEndpoint(pairingHost_));
  if (endpoint.empty()) return call(generation, box, std::nullopt);
  probeTask_ = P2P::probe(p2pContext(), endpoint, kProbeLimit,
                          [weak = weak_from_this(), generation, box](std::optional<P2P::Probe> probe) {
                            auto self = weak.lock();
                            if (!self || !self->current(generation)) {
                              if (probe) probe->socket->close();
                              return;
                            }
                            self->call(generation, box, std::move(probe));
                          });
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
  punchTask_ = P2P::punch(p2pContext(), socket, ticket.peerCands, ticket.session, ticket.punchAt, kPunchLimit,
                          [weak = weak_from_this(), generation, socket](std::optional<P2P::PunchResult> result) {
                            if (auto self = weak.lock())
                              self->p2pPunched(generation, socket, std::move(result));
                            else
                              socket->close();
                          });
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
  if (!current(generation)) {
    socket->close();
    return;
  }
  auto pipe = DirectPipe::create(socket, *peer, queue_, clock_, timers_);
  pipe->chainOnClosed([] { logLine("P2P: ống thẳng đã đóng"); });
  dropDirectPipe();
  directPipe_ = PipeTransport::create(pipe);
  logLine("P2P: ống thẳng đã lên tới " + result->address + " — chuyển luồng");
  p2pSwitch(generation, directPipe_);
}

// What the move onto the pipe waits for: the host's answer there, and its
// word on the old path that it has taken everything sent that way.
struct StreamClient::PipeMove {
  bool answered = false;
  bool taken = false;
  bool timedOut = false;
  bool settled = false;
};

void StreamClient::p2pSwitch(uint64_t generation, std::shared_ptr<PipeTransport> transport) {
  p2pSwitching_ = generation;
  p2pLostWhileSwitching_ = false;
  // The host drops the old path once the session on the pipe has proved the
  // passcode: from here on sends wait for the path they will go on, and the
  // pipe's session starts only after the host took what went the old way.
  holdSends();
  auto move = std::make_shared<PipeMove>();
  auto mark = [weak = weak_from_this(), generation, transport, move](bool PipeMove::*what) {
    move.get()->*what = true;
    if (auto self = weak.lock())
      self->p2pAdvance(generation, transport, *move);
    else
      transport->cancel();
  };
  // The host moves its session only after our first message reached it; its
  // hello on the pipe is the answer.
  transport->whenHeard([mark] { mark(&PipeMove::answered); });
  if (session_)
    session_->confirmReceipt([mark] { mark(&PipeMove::taken); });
  else
    move->taken = true;
  timers_.after(queue_, kPipeAnswerLimit, [mark] { mark(&PipeMove::timedOut); });
  // An empty reliable message: the host's side takes the session onto the pipe.
  transport->pipe()->send({}, true);
}

void StreamClient::p2pAdvance(uint64_t generation, const std::shared_ptr<PipeTransport>& transport, PipeMove& move) {
  if (move.settled || !((move.answered && move.taken) || move.timedOut)) return;
  move.settled = true;
  const bool lost = std::exchange(p2pLostWhileSwitching_, false);
  if (p2pSwitching_ == generation) p2pSwitching_.reset();
  if (move.answered) {
    if (!current(generation)) return;
    // A fresh attempt: the old connection goes, its reports turn stale, and
    // the handshake runs again over the pipe, where what was held goes next.
    reset(true);
    return startSession(transport, "Đã kết nối");
  }
  logLine("P2P: cầu nối lên rồi nhưng bắt tay hỏng — giữ đường máy chủ");
  transport->cancel();
  if (directPipe_ == transport) directPipe_.reset();
  if (!current(generation)) return;
  if (lost) {
    // The old path ended while waiting: the loss is reported now.
    dropHeld();
    setStatus(State::failed, "Mất kết nối, đang nối lại…");
    return redialLater(generation);
  }
  // The session stays where it is; what was held goes there.
  if (session_)
    sendTo(session_, false);
  else
    dropHeld();
}

void StreamClient::dropDirectPipe() {
  if (auto pipe = std::exchange(directPipe_, nullptr)) pipe->cancel();
}

}  // namespace lumora
