#include "controller/StreamClient.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "core/UserDefaults.h"
#include "identity/DeviceIdentity.h"
#include "log/TechLog.h"
#include "net/Once.h"
#include "net/TcpTransport.h"
#include "protocol/Payload.h"

namespace lumora {

namespace asio = boost::asio;
using nlohmann::json;

std::shared_ptr<StreamClient> StreamClient::create(Runtime& runtime, MainQueue& main, UserDefaults& defaults,
                                                   std::shared_ptr<ClientSink> sink, const Clock& clock,
                                                   Timers& timers) {
  return std::make_shared<StreamClient>(runtime, main, defaults, std::move(sink), clock, timers);
}

StreamClient::StreamClient(Runtime& runtime, MainQueue& main, UserDefaults& defaults,
                           std::shared_ptr<ClientSink> sink, const Clock& clock, Timers& timers)
    : runtime_(runtime),
      main_(main),
      defaults_(defaults),
      sink_(std::move(sink)),
      clock_(clock),
      timers_(timers),
      queue_(runtime.makeStrand()),
      sendQueue_(runtime.makeStrand()),
      buffer_(std::make_shared<FrameParser>()) {}

StreamClient::~StreamClient() {
  // A released client ends its connection; pending work finds it gone.
  if (conn_) conn_->cancel();
  if (keepAliveTimer_) keepAliveTimer_->cancel();
  if (cancelWait_) cancelWait_->cancel();
  dropDirectPipe();
}

std::string_view StreamClient::stateName(State state) {
  switch (state) {
    case State::idle: return "idle";
    case State::connecting: return "connecting";
    case State::connected: return "connected";
    case State::failed: return "failed";
  }
  return "idle";
}

void StreamClient::setOnStatus(std::function<void(State, std::string)> callback) {
  std::lock_guard lock(callbackMutex_);
  onStatus_ = std::move(callback);
}

void StreamClient::setOnWakeInfo(
    std::function<void(std::string, std::optional<std::string>, std::optional<int>)> callback) {
  std::lock_guard lock(callbackMutex_);
  onWakeInfo_ = std::move(callback);
}

void StreamClient::setOnKicked(std::function<void()> callback) {
  std::lock_guard lock(callbackMutex_);
  onKicked_ = std::move(callback);
}

uint64_t StreamClient::uptimeNanos() const {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().time_since_epoch()).count());
}

double StreamClient::monotonicSeconds() const {
  return std::chrono::duration<double>(clock_.now().time_since_epoch()).count();
}

void StreamClient::setStatus(State state, std::string text, bool passcodeRejected) {
  stateOnQueue_ = state;
  const bool final = state == State::failed && !wantsConnection_;
  main_.post([weak = weak_from_this(), state, text = std::move(text), passcodeRejected, final] {
    auto self = weak.lock();
    if (!self) return;
    if (passcodeRejected) self->needsPasscode.set(true);
    self->finalFailure.set(final);
    const bool changedState = self->state.set(state);
    const bool changedText = self->message.set(text);
    if (!changedState && !changedText) return;
    std::function<void(State, std::string)> callback;
    {
      std::lock_guard lock(self->callbackMutex_);
      callback = self->onStatus_;
    }
    if (callback) callback(state, text);
  });
}

void StreamClient::setConnection(Connection connection) {
  conn_ = connection;
  std::lock_guard lock(sendMutex_);
  sendConnection_ = std::move(connection);
}

// ---- connecting ------------------------------------------------------------

void StreamClient::connect(std::string host, uint16_t port, std::string deviceID, std::string passcode) {
  asio::post(queue_, [weak = weak_from_this(), host = std::move(host), port, deviceID = std::move(deviceID),
                      passcode = std::move(passcode)] {
    auto self = weak.lock();
    if (!self) return;
    self->deviceID_ = DeviceIdentity::digitsOf(deviceID);
    self->passcode_ = DeviceIdentity::digitsOf(passcode);
    self->main_.post([weak] {
      if (auto self = weak.lock()) self->needsPasscode.set(false);
    });
    self->wantsConnection_ = true;
    self->relayTarget_.reset();
    self->target_ = Target{host, port};
    self->connectByAddress();
  });
}

void StreamClient::adopt(std::shared_ptr<SessionTransport> connection, std::string deviceID, std::string passcode,
                         std::string status) {
  if (!connection) return;
  asio::post(queue_, [weak = weak_from_this(), connection, deviceID = std::move(deviceID),
                      passcode = std::move(passcode), status = std::move(status)] {
    auto self = weak.lock();
    if (!self) return connection->cancel();
    self->deviceID_ = DeviceIdentity::digitsOf(deviceID);
    self->passcode_ = DeviceIdentity::digitsOf(passcode);
    self->main_.post([weak] {
      if (auto self = weak.lock()) self->needsPasscode.set(false);
    });
    self->wantsConnection_ = true;
    self->relayTarget_.reset();
    self->target_.reset();
    self->reset();
    self->setConnection(connection);
    self->usesWebSocket_ = connection->carriesMessages();
    self->sessionStart(self->generation_, status);
  });
}

void StreamClient::connectByAddress() {
  reset();
  const auto generation = generation_;
  const auto target = *target_;
  setStatus(State::connecting, "Đang kết nối tới " + target.host + "…");
  auto fail = [weak = weak_from_this(), generation, host = target.host] {
    auto self = weak.lock();
    if (!self || !self->current(generation)) return;
    self->setStatus(State::failed, "Không nối được " + host);
    self->redialLater(generation);
  };
  if (target.port == 0) return fail();
  auto connection = TcpTransport::create(runtime_.io(), kReadLimit);
  setConnection(connection);
  auto once = std::make_shared<OnceFlag>();
  connection->connect(target.host, target.port,
                      [weak = weak_from_this(), generation, connection, once, fail](std::string error) {
                        if (!once->fire()) return;
                        auto self = weak.lock();
                        if (!self) return connection->cancel();
                        asio::dispatch(self->queue_, [weak, generation, connection, error, fail] {
                          auto self = weak.lock();
                          if (!self) return connection->cancel();
                          if (!self->current(generation) || self->conn_ != connection) return;
                          if (!error.empty()) return fail();
                          self->usesWebSocket_ = false;
                          self->sessionStart(generation, "Đã kết nối");
                        });
                      });
}

void StreamClient::redialLater(uint64_t generation) {
  timers_.after(queue_, kRedial, [weak = weak_from_this(), generation] {
    auto self = weak.lock();
    if (!self || !self->current(generation)) return;
    if (!self->relayTarget_ && self->target_) return self->connectByAddress();
    if (self->relayTarget_) {
      self->reset();
      self->setStatus(State::connecting, "Đang gọi lại " + *self->relayTarget_ + "…");
      self->dial();
    }
  });
}

void StreamClient::reset() {
  recvKey_.reset();
  asio::post(sendQueue_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->sendKeyMaterial_.reset();
  });
  pendingHostKey_.reset();
  if (conn_) conn_->cancel();
  setConnection(nullptr);
  usesWebSocket_ = false;
  buffer_ = std::make_shared<FrameParser>();
  if (keepAliveTimer_) keepAliveTimer_->cancel();
  keepAliveTimer_.reset();
  ++generation_;
  sealedSeen_ = false;
  challengeSeen_ = false;
  viaLan_ = false;
  main_.post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->authenticated.set(false);
  });
}

void StreamClient::sessionStart(uint64_t generation, const std::string& status) {
  readNext(generation, conn_);
  connectedAt_ = monotonicSeconds();
  lastFrameAt_ = 0;
  setStatus(State::connected, status);
  keepAliveTimer_ = timers_.after(queue_, kKeepAlive, [weak = weak_from_this(), generation] {
    if (auto self = weak.lock()) self->keepAlive(generation);
  });
}

void StreamClient::keepAlive(uint64_t generation) {
  if (generation != generation_ || !conn_) return;
  send(StreamMessage::ping, pingPayload(uptimeNanos()));
  if (stateOnQueue_ == State::connected) {
    // A frame that arrives but never decodes leaves the screen as stale as no frame at all.
    const auto decodedAt = sink_ ? sink_->lastDecodedAt() : std::nullopt;
    const double last = decodedAt ? *decodedAt : lastFrameAt_;
    const double since = last > connectedAt_ ? last : connectedAt_;
    if (monotonicSeconds() - since > std::chrono::duration<double>(kFrameSilence).count())
      send(StreamMessage::requestIDR, {});
  }
  keepAliveTimer_ = timers_.after(queue_, kKeepAlive, [weak = weak_from_this(), generation] {
    if (auto self = weak.lock()) self->keepAlive(generation);
  });
}

void StreamClient::disconnect() {
  asio::post(queue_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->wantsConnection_ = false;
    if (self->clipboard_) self->clipboard_->stopWatching();
    self->cancelWait();
    self->dropDirectPipe();
    if (self->conn_) self->conn_->cancel();
    self->setConnection(nullptr);
    self->buffer_ = std::make_shared<FrameParser>();
    if (self->sink_) self->sink_->reset();
    self->recvKey_.reset();
    asio::post(self->sendQueue_, [weak] {
      if (auto self = weak.lock()) self->sendKeyMaterial_.reset();
    });
    if (self->keepAliveTimer_) self->keepAliveTimer_->cancel();
    self->keepAliveTimer_.reset();
    self->setStatus(State::idle, self->message.get());
  });
}

// ---- receiving -------------------------------------------------------------

void StreamClient::readNext(uint64_t generation, Connection connection) {
  if (!connection) return;
  auto weak = weak_from_this();
  connection->read([weak, generation, connection](SessionTransport::ReadResult result) {
    auto self = weak.lock();
    if (!self) return connection->cancel();
    asio::post(self->queue_, [weak, generation, connection, result = std::move(result)]() mutable {
      auto self = weak.lock();
      if (!self) return connection->cancel();
      self->received(generation, connection, std::move(result));
    });
  });
}

void StreamClient::received(uint64_t generation, const Connection& connection, SessionTransport::ReadResult result) {
  if (generation != generation_ || connection != conn_) return;
  auto buffer = buffer_;
  buffer->append(result.data);
  if (sink_ && !result.data.empty()) sink_->received(result.data.size());
  for (;;) {
    auto parsed = buffer->parseFrame();
    // A malformed length leaves the bytes where they are; the host closes.
    if (parsed.status != ParseStatus::message) break;
    const auto& frame = parsed.frame;
    if (frame.type == StreamMessage::encrypted) {
      if (!recvKey_) continue;
      Bytes plain;
      if (recvKey_->open(frame.payload, plain)) continue;
      auto inner = StreamSecurity::innerFrame(plain);
      if (pendingHostKey_) {
        StreamSecurity::pinHostKey(defaults_, deviceID_, *pendingHostKey_);
        pendingHostKey_.reset();
      }
      if (!sealedSeen_) {
        sealedSeen_ = true;
        main_.post([weak = weak_from_this()] {
          if (auto self = weak.lock()) self->authenticated.set(true);
        });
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
    // Handling may have ended this connection (abort, kicked).
    if (generation != generation_ || connection != conn_) return;
  }
  if (result.closed) {
    // The host's LAN address took the connection but its server refused us
    // (its network filter, or another program on that port): calling again
    // the same way would loop forever, so later calls go through the relay.
    if (viaLan_ && !challengeSeen_) lanRefused_ = true;
    if (wantsConnection_) {
      // The host lets the old path go as the session moves onto the direct
      // pipe; the move decides what comes next (StreamClientP2P.cpp).
      if (p2pSwitching_ == generation) {
        p2pLostWhileSwitching_ = true;
        return;
      }
      setStatus(State::failed, "Mất kết nối, đang nối lại…");
      redialLater(generation);
    }
    return;
  }
  readNext(generation, connection);
}

void StreamClient::handle(StreamMessage type, std::span<const uint8_t> payload) {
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
      const auto w = integer("w"), h = integer("h");
      if (!w || !h || *w < 1 || *h < 1) return;
      const int displays = static_cast<int>(std::clamp<int64_t>(integer("displays").value_or(1), 1, INT32_MAX));
      const int current = static_cast<int>(std::clamp<int64_t>(integer("current").value_or(0), INT32_MIN, INT32_MAX));
      const auto app = text("app").value_or("");
      const auto mac = text("mac");
      const auto lan = text("lan");
      std::optional<int> wakeEvery;
      if (auto value = integer("wakeEvery")) wakeEvery = static_cast<int>(std::clamp<int64_t>(*value, INT32_MIN, INT32_MAX));
      main_.post([weak = weak_from_this(), size = std::make_pair(double(*w), double(*h)), displays, current, app, mac,
                  lan, wakeEvery] {
        auto self = weak.lock();
        if (!self) return;
        self->remoteSize.set(size);
        self->displayCount.set(displays);
        self->currentDisplay.set(current);
        self->focusedApp.set(app);
        if (mac && !mac->empty()) {
          std::function<void(std::string, std::optional<std::string>, std::optional<int>)> callback;
          {
            std::lock_guard lock(self->callbackMutex_);
            callback = self->onWakeInfo_;
          }
          if (callback) callback(*mac, lan, wakeEvery);
        }
      });
      break;
    }
    case StreamMessage::parameters:
      if (sink_) sink_->parameters(payload);
      break;
    case StreamMessage::frame:
      lastFrameAt_ = monotonicSeconds();
      if (sink_) sink_->frame(payload);
      break;
    case StreamMessage::pong:
      if (auto sent = parsePing(payload)) {
        const double rtt = (static_cast<double>(uptimeNanos()) - static_cast<double>(*sent)) / 1'000'000.0;
        main_.post([weak = weak_from_this(), rtt] {
          if (auto self = weak.lock()) self->rttMs.set(rtt);
        });
      }
      break;
    case StreamMessage::challenge:
      handshake(payload);
      break;
    case StreamMessage::authFailed:
      wantsConnection_ = false;
      setStatus(State::failed, "Sai mã 6 số — máy kia có thể đã đổi mã", true);
      break;
    case StreamMessage::appList:
      if (sink_) sink_->appList(payload);
      break;
    case StreamMessage::kicked: {
      wantsConnection_ = false;
      setStatus(State::failed, "Người dùng máy kia đã ngắt phiên này");
      main_.post([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        std::function<void()> callback;
        {
          std::lock_guard lock(self->callbackMutex_);
          callback = self->onKicked_;
        }
        if (callback) callback();
      });
      break;
    }
    case StreamMessage::clipboard:
      if (clipboard_) {
        if (auto text = parseUtf8Text(payload)) clipboard_->setText(*text);
      } else if (sink_) {
        sink_->clipboard(payload);
      }
      break;
    default:
      break;
  }
}

// ---- handshake -------------------------------------------------------------

void StreamClient::handshake(std::span<const uint8_t> payload) {
  challengeSeen_ = true;
  auto hello = StreamSecurity::parseHostHello(payload);
  if (!hello) {
    abort();
    return setStatus(State::failed, "Lời chào của máy kia không hợp lệ — có thể máy kia đang chạy bản cũ");
  }
  switch (StreamSecurity::pinnedKeyCheck(hello->idPub, deviceID_, defaults_)) {
    case StreamSecurity::PinCheck::mismatch:
      abort();
      return setStatus(State::failed, "Khoá của máy " + deviceID_ +
                                          " đã đổi — nếu máy kia vừa cài lại tavro thì xoá máy khỏi danh sách rồi "
                                          "thêm lại; nếu không, có người đang chen giữa");
    case StreamSecurity::PinCheck::none:
      pendingHostKey_ = hello->idPub;
      break;
    case StreamSecurity::PinCheck::match:
      pendingHostKey_.reset();
      break;
  }
  auto answer = StreamSecurity::answerHello(*hello, passcode_, deviceID_);
  if (!answer) {
    abort();
    return setStatus(State::failed, "Không thoả thuận được khoá phiên với máy kia");
  }
  recvKey_.emplace(answer->keys.hostToController);
  asio::post(sendQueue_, [weak = weak_from_this(), key = answer->keys.controllerToHost] {
    if (auto self = weak.lock()) self->sendKeyMaterial_.emplace(key);
  });
  // The proof travels unsealed and straight away; the transport keeps the
  // order, so it leaves before the sealed messages queued after it.
  conn_->send(encodeFrame(StreamMessage::authProof, answer->authProofPayload), {});
  // All five keys: a host drops a report that lacks one.
  send(StreamMessage::linkProfile, jsonPayload(json{{"cell", false},
                                                    {"constrained", false},
                                                    {"mode", "high"},
                                                    {"hevc", hevc_.load()},
                                                    {"localCursor", localCursor_.load()}}));
  send(StreamMessage::requestIDR, {});
  send(StreamMessage::requestApps, {});
  if (clipboard_)
    clipboard_->startWatching([weak = weak_from_this()](std::string text) {
      if (auto self = weak.lock()) self->send(StreamMessage::clipboard, textPayload(text));
    });
}

void StreamClient::abort() {
  wantsConnection_ = false;
  if (clipboard_) clipboard_->stopWatching();
  if (conn_) conn_->cancel();
  setConnection(nullptr);
  buffer_ = std::make_shared<FrameParser>();
  recvKey_.reset();
  asio::post(sendQueue_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->sendKeyMaterial_.reset();
  });
}

// ---- sending ---------------------------------------------------------------

void StreamClient::send(StreamMessage type, Bytes payload) { send(type, std::move(payload), {}); }

void StreamClient::send(StreamMessage type, Bytes payload, SessionTransport::SendHandler done) {
  asio::post(sendQueue_, [weak = weak_from_this(), type, payload = std::move(payload), done = std::move(done)] {
    auto self = weak.lock();
    auto fail = [&done] {
      if (done) done(false);
    };
    if (!self) return fail();
    Bytes bytes;
    if (self->sendKeyMaterial_) {
      auto sealed = self->sendKeyMaterial_->sealMessage(type, payload);
      if (!sealed) return fail();
      bytes = std::move(*sealed);
    } else {
      bytes = encodeFrame(type, payload);
      if (bytes.empty()) return fail();
    }
    Connection connection;
    {
      std::lock_guard lock(self->sendMutex_);
      connection = self->sendConnection_;
    }
    if (!connection) return fail();
    connection->send(std::move(bytes), std::move(done));
  });
}

void StreamClient::setClipboard(std::shared_ptr<HostClipboard> clipboard) {
  asio::post(queue_, [weak = weak_from_this(), clipboard = std::move(clipboard)]() mutable {
    if (auto self = weak.lock()) self->clipboard_ = std::move(clipboard);
  });
}

// ---- input -----------------------------------------------------------------

void StreamClient::sendMouseMove(float x, float y) { send(StreamMessage::mouseMove, mouseMovePayload(x, y)); }

void StreamClient::sendMouseButton(bool right, bool pressed) {
  send(StreamMessage::mouseButton, mouseButtonPayload(right, pressed));
}

void StreamClient::sendScroll(float dx, float dy, std::optional<ScrollPhase> phase) {
  send(StreamMessage::scroll, scrollPayload(dx, dy, phase));
}

void StreamClient::sendText(std::string_view text) {
  // The host ignores empty and invalid text; neither is worth a message.
  if (text.empty() || !isValidUtf8({reinterpret_cast<const uint8_t*>(text.data()), text.size()})) return;
  send(StreamMessage::text, textPayload(text));
}

void StreamClient::sendModifiers(uint8_t bits) { send(StreamMessage::modifiers, modifiersPayload(bits)); }

void StreamClient::sendKey(uint16_t keyCode, bool down) { send(StreamMessage::keyEvent, keyEventPayload(keyCode, down)); }

void StreamClient::sendAction(std::string_view name) { send(StreamMessage::action, textPayload(name)); }

void StreamClient::setLocalModifiers(uint8_t bits) {
  if (modifiers_.exchange(bits) != bits) sendModifiers(bits);
}

}  // namespace lumora
