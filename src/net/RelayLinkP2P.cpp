// The host's half of the direct UDP path: candidates gathered through the
// reflector, and per call a punch toward the caller whose pipe is bridged to
// the stream server's own port.
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "log/TechLog.h"
#include "net/RelayLink.h"

namespace lumora {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {
constexpr auto kProbeLimit = 1500ms;
constexpr auto kPunchLimit = 2000ms;
}  // namespace

void RelayLink::gatherCandidates(const std::string& stun) {
  std::weak_ptr<RelayLink> weak = weak_from_this();
  // Probing blocks for up to its limit: off the strand, holding the link weakly.
  std::thread([weak, control = control_, stun] {
    auto probe = P2P::probe(stun, kProbeLimit);
    auto self = weak.lock();
    if (!self) {
      if (probe && probe->socket) probe->socket->close();
      return;
    }
    boost::asio::post(self->strand_, [self, control, stun, probe = std::move(probe)]() mutable {
      self->gathered(control, stun, std::move(probe));
    });
  }).detach();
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
  p2pKeepAlive_ = P2P::keepAlive(p2pSocket_, stun);
  logLine("P2P: khai " + std::to_string(p2pCandidates_.size()) + " ứng viên, công cộng " +
          probe->publicAddress.value_or("không rõ"));
  sendCandidateUpdate();
}

void RelayLink::dropP2PSocket() {
  if (p2pKeepAlive_) p2pKeepAlive_->cancel();
  p2pKeepAlive_.reset();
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
  std::thread([weak, socket = p2pSocket_, session, peerCandidates = std::move(peerCandidates), punchAt] {
    auto result = P2P::punch(*socket, peerCandidates, session, punchAt, kPunchLimit);
    auto self = weak.lock();
    if (!self) return;
    boost::asio::post(self->strand_, [self, result = std::move(result), count = peerCandidates.size()]() mutable {
      self->punched(std::move(result), count);
    });
  }).detach();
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
  pipe->bridgeToLocalPort(deps_.streamPort);
  logLine("P2P: ống thẳng đã mở với " + address + " — không đi qua máy chủ nữa");
}

}  // namespace lumora
