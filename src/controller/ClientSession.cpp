#include "controller/ClientSession.h"

#include <algorithm>
#include <boost/asio/post.hpp>

#include "core/UserDefaults.h"
#include "log/TechLog.h"
#include "protocol/Payload.h"

namespace lumora {

namespace asio = boost::asio;
using nlohmann::json;

std::shared_ptr<ClientSession> ClientSession::create(Deps deps, std::shared_ptr<SessionTransport> transport,
                                                     std::string deviceID, std::string passcode, LinkChoices choices,
                                                     Events events) {
  return std::make_shared<ClientSession>(std::move(deps), std::move(transport), std::move(deviceID),
                                         std::move(passcode), choices, std::move(events));
}

ClientSession::ClientSession(Deps deps, std::shared_ptr<SessionTransport> transport, std::string deviceID,
                             std::string passcode, LinkChoices choices, Events events)
    : deps_(std::move(deps)),
      transport_(std::move(transport)),
      deviceID_(std::move(deviceID)),
      passcode_(std::move(passcode)),
      choices_(choices),
      events_(std::move(events)) {}

double ClientSession::monotonicSeconds() const {
  return std::chrono::duration<double>(deps_.clock.now().time_since_epoch()).count();
}

uint64_t ClientSession::uptimeNanos() const {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(deps_.clock.now().time_since_epoch()).count());
}

void ClientSession::start() { readNext(); }

void ClientSession::connected() {
  if (!running_ || connected_) return;
  connected_ = true;
  connectedAt_ = monotonicSeconds();
  lastFrameAt_ = 0;
  keepAliveTimer_ = deps_.timers.after(deps_.strand, kKeepAlive, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->keepAlive();
  });
}

void ClientSession::stop(std::function<void()> closed) {
  if (!running_) {
    if (closed) closed();
    return;
  }
  running_ = false;
  if (watchingClipboard_) deps_.clipboard->stopWatching();
  watchingClipboard_ = false;
  if (keepAliveTimer_) keepAliveTimer_->cancel();
  keepAliveTimer_.reset();
  recvKey_.reset();
  buffer_.clear();
  // After the sends already queued there, so that they still reach the host.
  asio::post(deps_.sendStrand, [self = shared_from_this(), closed = std::move(closed)]() mutable {
    self->sendStopped_ = true;
    self->sendKey_.reset();
    self->transport_->finish(std::move(closed));
  });
}

void ClientSession::end(SessionEnd reason) {
  if (!running_) return;
  stop();
  if (events_.ended) events_.ended(reason);
}

// ---- receiving -------------------------------------------------------------

void ClientSession::readNext() {
  transport_->read([weak = weak_from_this(), transport = transport_,
                    strand = deps_.strand](SessionTransport::ReadResult result) {
    // Posted, not dispatched: a transport that answers at once must not recurse.
    asio::post(strand, [weak, transport, result = std::move(result)]() mutable {
      if (auto self = weak.lock())
        self->received(std::move(result));
      else
        transport->finish({});
    });
  });
}

void ClientSession::received(SessionTransport::ReadResult result) {
  if (!running_) return;
  buffer_.append(result.data);
  if (deps_.sink && !result.data.empty()) deps_.sink->received(result.data.size());
  for (;;) {
    auto parsed = buffer_.parseFrame();
    if (parsed.status == ParseStatus::malformed) {
      // The stream cannot be resynchronised; keeping it would let the peer
      // (or a hostile relay) grow the buffer without bound.
      logLine("khung tin hỏng từ máy kia → ngắt");
      return end(SessionEnd::lost);
    }
    if (parsed.status != ParseStatus::message) break;
    const auto& frame = parsed.frame;
    if (frame.type == StreamMessage::encrypted) {
      if (!recvKey_) continue;
      Bytes plain;
      if (recvKey_->failsToOpen(frame.payload, plain)) continue;
      auto inner = StreamSecurity::innerFrame(plain);
      if (pendingHostKey_) {
        StreamSecurity::pinHostKey(deps_.defaults, deviceID_, *pendingHostKey_);
        pendingHostKey_.reset();
      }
      if (!sealedSeen_) {
        sealedSeen_ = true;
        if (events_.authenticated) events_.authenticated();
      }
      if (inner) handle(inner->type, inner->payload);
    } else if (recvKey_ && !(frame.type == StreamMessage::authFailed && !sealedSeen_)) {
      // The host answers a wrong proof unsealed, after this side already made
      // its keys; until the host has proven it holds the same keys, that
      // answer must still count.
      logLine("bỏ khung trần " + std::string(nameOf(frame.type)) + " sau khi đã bắt tay");
    } else {
      handle(frame.type, frame.payload);
    }
    // Handling may have ended the session.
    if (!running_) return;
  }
  if (result.closed) return end(SessionEnd::lost);
  readNext();
}

void ClientSession::handle(StreamMessage type, std::span<const uint8_t> payload) {
  switch (type) {
    case StreamMessage::hello: {
      auto object = parseJsonObject(payload);
      if (!object) return;
      auto integer = [&](const char* key) -> std::optional<int64_t> {
        auto found = object->find(key);
        if (found == object->end() || !found->is_number_integer()) return std::nullopt;
        return found->get<int64_t>();
      };
      auto text = [&](const char* key) -> std::optional<std::string> {
        auto found = object->find(key);
        if (found == object->end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
      };
      auto clamped = [](int64_t value) { return static_cast<int>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX)); };
      const auto w = integer("w"), h = integer("h");
      if (!w || !h || *w < 1 || *h < 1) return;
      HostHelloInfo info;
      info.width = clamped(*w);
      info.height = clamped(*h);
      info.displays = std::max(1, clamped(integer("displays").value_or(1)));
      info.current = clamped(integer("current").value_or(0));
      info.app = text("app").value_or("");
      info.mac = text("mac");
      info.lan = text("lan");
      if (auto every = integer("wakeEvery")) info.wakeEvery = clamped(*every);
      if (events_.hello) events_.hello(std::move(info));
      break;
    }
    case StreamMessage::parameters:
      if (deps_.sink) deps_.sink->parameters(payload);
      break;
    case StreamMessage::frame:
      lastFrameAt_ = monotonicSeconds();
      if (deps_.sink) deps_.sink->frame(payload);
      break;
    case StreamMessage::pong:
      if (auto sent = parsePing(payload); sent && events_.roundTrip)
        events_.roundTrip((static_cast<double>(uptimeNanos()) - static_cast<double>(*sent)) / 1'000'000.0);
      break;
    case StreamMessage::challenge:
      handshake(payload);
      break;
    case StreamMessage::authFailed:
      end(SessionEnd::wrongPasscode);
      break;
    case StreamMessage::appList:
      if (deps_.sink) deps_.sink->appList(payload);
      break;
    case StreamMessage::kicked:
      end(SessionEnd::kicked);
      break;
    case StreamMessage::clipboard:
      if (deps_.clipboard) {
        if (auto text = parseUtf8Text(payload)) deps_.clipboard->setText(*text);
      } else if (deps_.sink) {
        deps_.sink->clipboard(payload);
      }
      break;
    default:
      break;
  }
}

// ---- handshake -------------------------------------------------------------

void ClientSession::handshake(std::span<const uint8_t> payload) {
  if (events_.challenged) events_.challenged();
  if (!running_) return;
  auto hello = StreamSecurity::parseHostHello(payload);
  if (!hello) return end(SessionEnd::badHello);
  switch (StreamSecurity::pinnedKeyCheck(hello->idPub, deviceID_, deps_.defaults)) {
    case StreamSecurity::PinCheck::mismatch:
      return end(SessionEnd::hostKeyChanged);
    case StreamSecurity::PinCheck::none:
      pendingHostKey_ = hello->idPub;
      break;
    case StreamSecurity::PinCheck::match:
      pendingHostKey_.reset();
      break;
  }
  auto answer = StreamSecurity::answerHello(*hello, passcode_, deviceID_);
  if (!answer) return end(SessionEnd::noKeyAgreement);
  recvKey_.emplace(answer->keys.hostToController);
  // The proof travels unsealed, ahead of everything sealed: both go through
  // the send strand in this order.
  asio::post(deps_.sendStrand, [self = shared_from_this(), proof = encodeFrame(StreamMessage::authProof,
                                                                                 answer->authProofPayload),
                                key = answer->keys.controllerToHost]() mutable {
    if (self->sendStopped_) return;
    self->transport_->send(std::move(proof), {});
    self->sendKey_.emplace(key);
  });
  // All five keys: a host drops a report that lacks one.
  send(StreamMessage::linkProfile, jsonPayload(json{{"cell", false},
                                                    {"constrained", false},
                                                    {"mode", "high"},
                                                    {"hevc", choices_.hevc},
                                                    {"localCursor", choices_.localCursor}}));
  send(StreamMessage::requestIDR, {});
  send(StreamMessage::requestApps, {});
  if (deps_.clipboard && !watchingClipboard_) {
    watchingClipboard_ = true;
    deps_.clipboard->startWatching([weak = weak_from_this()](std::string text) {
      if (auto self = weak.lock()) self->send(StreamMessage::clipboard, textPayload(text));
    });
  }
}

// ---- keep-alive and sending --------------------------------------------------

void ClientSession::keepAlive() {
  if (!running_) return;
  send(StreamMessage::ping, pingPayload(uptimeNanos()));
  // A frame that arrives but never decodes leaves the screen as stale as no frame at all.
  const auto decodedAt = deps_.sink ? deps_.sink->lastDecodedAt() : std::nullopt;
  const double last = decodedAt ? *decodedAt : lastFrameAt_;
  const double since = last > connectedAt_ ? last : connectedAt_;
  if (monotonicSeconds() - since > std::chrono::duration<double>(kFrameSilence).count())
    send(StreamMessage::requestIDR, {});
  keepAliveTimer_ = deps_.timers.after(deps_.strand, kKeepAlive, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->keepAlive();
  });
}

void ClientSession::send(StreamMessage type, Bytes payload, SessionTransport::SendHandler done) {
  asio::post(deps_.sendStrand, [weak = weak_from_this(), type, payload = std::move(payload), done = std::move(done)] {
    auto fail = [&done] {
      if (done) done(false);
    };
    auto self = weak.lock();
    if (!self || self->sendStopped_) return fail();
    Bytes bytes;
    if (self->sendKey_) {
      auto sealed = self->sendKey_->sealMessage(type, payload);
      if (!sealed) return fail();
      bytes = std::move(*sealed);
    } else {
      bytes = encodeFrame(type, payload);
      if (bytes.empty()) return fail();
    }
    self->transport_->send(std::move(bytes), std::move(done));
  });
}

}  // namespace lumora
