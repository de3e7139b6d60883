#include "controller/ClientSession.h"

#include <algorithm>
#include <boost/asio/post.hpp>

#include "core/UserDefaults.h"
#include "log/TechLog.h"
#include "protocol/PakeHandshake.h"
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
  // Nothing more will be taken on this path; the owner hears it after the stop.
  for (auto& receipt : std::exchange(receipts_, {})) asio::post(deps_.strand, std::move(receipt.done));
  // After the sends already queued there, so that they still reach the host.
  asio::post(deps_.sendStrand, [self = shared_from_this(), closed = std::move(closed)]() mutable {
    self->sendStopped_ = true;
    self->sendKey_.reset();
    self->held_.fail();
    self->transport_->finish(std::move(closed));
  });
}

void ClientSession::confirmReceipt(std::function<void()> done) {
  if (!done) return;
  if (!running_ || !recvKey_) return done();
  const uint64_t stamp = nextPingStamp();
  receipts_.push_back(Receipt{stamp, std::move(done)});
  send(StreamMessage::ping, pingPayload(stamp));
}

uint64_t ClientSession::nextPingStamp() {
  lastPingStamp_ = std::max(uptimeNanos(), lastPingStamp_ + 1);
  return lastPingStamp_;
}

void ClientSession::receiptsUpTo(uint64_t stamp) {
  std::vector<std::function<void()>> due;
  std::erase_if(receipts_, [&](Receipt& receipt) {
    if (receipt.stamp > stamp) return false;
    due.push_back(std::move(receipt.done));
    return true;
  });
  for (auto& done : due) done();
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
    } else if (readsUnsealed(frame.type)) {
      handle(frame.type, frame.payload);
    } else if (recvKey_) {
      logLine("bỏ khung trần " + std::string(nameOf(frame.type)) + " sau khi đã bắt tay");
    } else {
      logLine("bỏ khung trần " + std::string(nameOf(frame.type)) + " trước khi có khoá phiên");
    }
    // Handling may have ended the session.
    if (!running_) return;
  }
  if (result.closed) return end(SessionEnd::lost);
  readNext();
}

bool ClientSession::readsUnsealed(StreamMessage type) const {
  // Anyone on the path can write unsealed frames: before the keys exist only
  // the handshake's own messages count. The host answers a wrong proof
  // unsealed after this side already made its keys; until the host has
  // proven it holds the same keys, that answer must still count.
  if (!recvKey_) return type == StreamMessage::challenge || type == StreamMessage::authFailed;
  return type == StreamMessage::authFailed && !sealedSeen_;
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
      if (auto sent = parsePing(payload)) {
        if (events_.roundTrip)
          events_.roundTrip((static_cast<double>(uptimeNanos()) - static_cast<double>(*sent)) / 1'000'000.0);
        // The host answers in order: everything sent before that ping was taken.
        if (running_) receiptsUpTo(*sent);
      }
      break;
    case StreamMessage::challenge:
      // One handshake per connection; a later hello, sealed or not, is noise.
      if (!recvKey_) handshake(payload);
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
  if (events_.hostKey) events_.hostKey(hello->idPub);
  const auto pin = StreamSecurity::pinnedKeyCheck(hello->idPub, deviceID_, deps_.defaults);
  switch (pin) {
    case StreamSecurity::PinCheck::mismatch:
      return end(SessionEnd::hostKeyChanged);
    case StreamSecurity::PinCheck::none:
      pendingHostKey_ = hello->idPub;
      break;
    case StreamSecurity::PinCheck::match:
      pendingHostKey_.reset();
      break;
  }
  const auto trailer = StreamSecurity::parsePakeTrailer(payload, *hello);
  // Our marker with bytes that do not verify: changed on the way.
  if (trailer.offer == StreamSecurity::PakeOffer::broken) return end(SessionEnd::badHello);
  std::optional<StreamSecurity::ControllerAnswer> answer;
  StreamMessage proofType = StreamMessage::pakeProof;
  if (trailer.offer == StreamSecurity::PakeOffer::offered) {
    answer = StreamSecurity::answerPake(payload, *hello, trailer.hostShare, passcode_, deviceID_);
  } else {
    // The plain proof lets whoever answers as the host test every code
    // offline. Safe only against a key pinned earlier; at first contact only
    // when the user has agreed to it.
    if (pin != StreamSecurity::PinCheck::match && !deps_.legacyFirstContact)
      return end(SessionEnd::legacyFirstContact);
    logLine("máy kia không hỗ trợ CPace → dùng cách chứng minh mã cũ");
    answer = StreamSecurity::answerHello(*hello, passcode_, deviceID_);
    proofType = StreamMessage::authProof;
  }
  if (!answer) return end(SessionEnd::noKeyAgreement);
  recvKey_.emplace(answer->keys.hostToController);
  // The proof travels unsealed, ahead of everything sealed: both go through
  // the send strand in this order.
  asio::post(deps_.sendStrand, [self = shared_from_this(), proof = encodeFrame(proofType, answer->authProofPayload),
                                key = answer->keys.controllerToHost]() mutable {
    if (self->sendStopped_) return;
    self->transport_->send(std::move(proof), {});
    self->sendKey_.emplace(key);
    // What waited for the keys goes first, in the order it was sent.
    for (auto& message : self->held_.take()) self->transmit(message.type, message.payload, std::move(message.done));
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
  send(StreamMessage::ping, pingPayload(nextPingStamp()));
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
  asio::post(deps_.sendStrand, [weak = weak_from_this(), type, payload = std::move(payload),
                                done = std::move(done)]() mutable {
    auto self = weak.lock();
    if (!self || self->sendStopped_) {
      if (done) done(false);
      return;
    }
    if (self->sendKey_) return self->transmit(type, payload, std::move(done));
    // A ping that waited would measure the wait, not the link.
    if (type != StreamMessage::ping && self->held_.push(type, payload, done)) return;
    if (done) done(false);
  });
}

// On the send strand, with the keys.
void ClientSession::transmit(StreamMessage type, const Bytes& payload, SessionTransport::SendHandler done) {
  auto sealed = sendKey_->sealMessage(type, payload);
  if (!sealed) {
    if (done) done(false);
    return;
  }
  transport_->send(std::move(*sealed), std::move(done));
}

}  // namespace lumora
