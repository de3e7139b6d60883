// The host's half of the direct UDP path: candidates gathered through the
// reflector, and per call a punch toward the caller; a path found becomes a
// pipe whose session goes to the stream server once the caller has moved
// onto it.
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "log/TechLog.h"
#include "net/PipeTransport.h"
#include "net/RelayLink.h"

namespace lumora {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {
constexpr auto kProbeLimit = 1500ms;
constexpr auto kPunchLimit = 2000ms;
}  // namespace

P2P::Context RelayLink::p2pContext() const { return P2P::Context{strand_, deps_.timers, deps_.clock}; }

void RelayLink::setOnDirectSession(std::function<void(std::shared_ptr<SessionTransport>)> callback) {
  boost::asio::post(strand_, [weak = weak_from_this(), callback = std::move(callback)]() mutable {
    if (auto self = weak.lock()) self->onDirectSession_ = std::move(callback);
  });
}

void RelayLink::gatherCandidates(const std::string& stun) {
  std::weak_ptr<RelayLink> weak = weak_from_this();
  p2pProbe_ = P2P::probe(p2pContext(), stun, kProbeLimit, [weak, control = control_, stun](std::optional<P2P::Probe> probe) {
    auto self = weak.lock();
    if (!self) {
      if (probe) probe->socket->close();
      return;
    }
    self->gathered(control, stun, std::move(probe));
  });
}

void RelayLink::gathered(const std::shared_ptr<WebSocketConnection>& control, const std::string& stun,
                         std::optional<P2P::Probe> probe) {
  if (!probe) {
    logLine("P2P: không mở được socket dò đường");
    return;
  }
  if (control != control_ || stopped_) {
    probe->socket->close();
    return;
  }
  p2pCandidates_ = P2P::candidates(*probe);
  dropP2PSocket();
  p2pSocket_ = probe->socket;
  p2pKeepAlive_ = P2P::keepAlive(p2pContext(), p2pSocket_, stun);
  logLine("P2P: khai " + std::to_string(p2pCandidates_.size()) + " ứng viên, công cộng " +
          probe->publicAddress.value_or("không rõ"));
  sendCandidateUpdate();
  announcedCandidates_.set(p2pCandidates_.size());
}

void RelayLink::dropP2PSocket() {
  for (auto* task : {&p2pProbe_, &p2pKeepAlive_, &p2pPunch_})
    if (auto t = std::exchange(*task, nullptr)) t->cancel();
  // A socket that an open pipe now carries a session on is the pipe's to close.
  if (p2pSocket_ && !(p2pPipe_ && !p2pPipe_->closed() && p2pPipe_->socket() == p2pSocket_)) p2pSocket_->close();
  p2pSocket_.reset();
}

void RelayLink::sendCandidateUpdate() {
  json update{{"op", "lan"}, {"port", deps_.streamPort}, {"cands", p2pCandidates_}};
  if (auto lan = deps_.lanAddress ? deps_.lanAddress() : std::nullopt) update["lan"] = *lan;
  send(update);
}

void RelayLink::answerCall(const std::string& session, std::vector<std::string> peerCandidates,
                           std::optional<std::chrono::system_clock::time_point> punchAt) {
  std::weak_ptr<RelayLink> weak = weak_from_this();
  const size_t count = peerCandidates.size();
  p2pPunch_ = P2P::punch(p2pContext(), p2pSocket_, std::move(peerCandidates), session, punchAt, kPunchLimit,
                         [weak, count](std::optional<P2P::PunchResult> result) {
                           if (auto self = weak.lock()) self->punched(std::move(result), count);
                         },
                         punchBudget_);
}

void RelayLink::punched(std::optional<P2P::PunchResult> result, size_t peerCandidates) {
  if (!result) {
    logLine("P2P: không đục được lỗ tới " + std::to_string(peerCandidates) + " ứng viên, dùng máy chủ");
    return;
  }
  const std::string address = result->address;
  logLine("P2P: ĐỤC LỖ ĐƯỢC tới " + address + " sau " + std::to_string(result->elapsed.count()) + " ms — cổng " +
          std::to_string(p2pSocket_ ? p2pSocket_->port() : 0));
  auto peer = parseEndpointText(address);
  if (!peer) {
    logLine("P2P: đục được lỗ nhưng không đọc nổi địa chỉ " + address);
    return;
  }
  if (!p2pSocket_ || p2pSocket_->closed()) return;  // stopped meanwhile
  // From here the pipe's own keep-alives hold the mapping open.
  if (p2pKeepAlive_) p2pKeepAlive_->cancel();
  p2pKeepAlive_.reset();
  auto pipe = DirectPipe::create(p2pSocket_, *peer, strand_, deps_.clock, deps_.timers);
  if (auto previous = std::exchange(p2pPipe_, pipe); previous && previous != pipe) previous->close();
  pipe->chainOnClosed(
      [address] { logLine("P2P: ống thẳng với " + address + " đã đóng — quay về đường máy chủ"); });
  auto transport = PipeTransport::create(pipe);
  // The caller moves onto the pipe with a first (empty) message; until then
  // its session stays where it is, and so does ours.
  transport->whenHeard([weak = weak_from_this(), transport] {
    auto self = weak.lock();
    if (!self || self->stopped_ || self->p2pPipe_ != transport->pipe()) return transport->cancel();
    if (self->onDirectSession_) self->onDirectSession_(transport);
  });
  logLine("P2P: ống thẳng đã mở với " + address + " — không đi qua máy chủ nữa");
}

}  // namespace lumora
