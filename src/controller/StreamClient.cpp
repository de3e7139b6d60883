/*
 * Keeps one connection to a host and routes input to it. Connection work runs on the strand
 * queue_. connect dials TCP by address, while adopt takes a transport that is already open, and
 * both start a ClientSession. That session's events update the main-thread published values
 * through main_.post. reset bumps generation_, so dial results, timers and session reports from an
 * older attempt do nothing. Sends lock sendMutex_ and go to the current session, or wait in held_
 * between holdSends and sendTo. A lost connection redials after kRedial while wantsConnection_
 * holds; every other ending stops.
 */
#include "controller/StreamClient.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "core/UserDefaults.h"
#include "identity/DeviceIdentity.h"
#include "identity/KeyFingerprint.h"
#include "net/Once.h"
#include "net/TcpTransport.h"
#include "protocol/Payload.h"

namespace lumora {

namespace asio = boost::asio;
using nlohmann::json;

std::shared_ptr<StreamClient> StreamClient::create(Runtime& runtime, MainQueue& main, UserDefaults& defaults,
                                                   std::shared_ptr<ClientSink> sink, const Clock& clock,
                                                   Timers& timers) {
  // Every posted task captures weak_from_this(), which stays empty unless the client is owned by a
  // shared_ptr, so clients are made only here.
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
      sendQueue_(runtime.makeStrand()) {}

// Runs on whatever thread drops the last reference. Work already posted holds only a weak pointer,
// finds the client gone, and returns.
StreamClient::~StreamClient() {
  // A released client ends its connection; pending work finds it gone.
  if (session_) session_->transport()->cancel();
  if (dialing_) dialing_->cancel();
  if (cancelWait_) cancelWait_->cancel();
  dropDirectPipe();
  dropHeld();
}

std::string_view StreamClient::stateName(State state) {
  switch (state) {
    case State::idle: return "idle";
    case State::connecting: return "connecting";
    case State::connected: return "connected";
    case State::failed: return "failed";
  }
  // The fallback covers a value outside the enum.
  return "idle";
}

// The callback setters may run on any thread. Each callback is copied under callbackMutex_ and
// called outside it, so a callback can replace itself without deadlocking.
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

// stateOnQueue_ changes right away on the queue, while the published values follow later on the
// main thread. A failure is final only when no reconnect is wanted, which means no redial will
// follow it.
void StreamClient::setStatus(State state, std::string text, Ask ask) {
  stateOnQueue_ = state;
  const bool final = state == State::failed && !wantsConnection_;
  main_.post([weak = weak_from_this(), state, text = std::move(text), ask, final] {
    auto self = weak.lock();
    if (!self) return;
    if (ask == Ask::passcode) self->needsPasscode.set(true);
    if (ask == Ask::legacyConsent) self->needsLegacyConsent.set(true);
    self->finalFailure.set(final);
    // The status callback runs only when the state or the text differs from what is shown, so
    // repeating one status notifies once.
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

// ---- connecting ------------------------------------------------------------

void StreamClient::connect(std::string host, uint16_t port, std::string deviceID, std::string passcode) {
  // The ID and passcode keep only their digits. Clearing relayTarget_ makes redialLater go back to
  // this address.
  asio::post(queue_, [weak = weak_from_this(), host = std::move(host), port, deviceID = std::move(deviceID),
                      passcode = std::move(passcode)] {
    auto self = weak.lock();
    if (!self) return;
    self->deviceID_ = DeviceIdentity::digitsOf(deviceID);
    self->passcode_ = DeviceIdentity::digitsOf(passcode);
    // Pending passcode or consent prompts are cleared on the main thread for the new attempt.
    self->main_.post([weak] {
      if (auto self = weak.lock()) {
        self->needsPasscode.set(false);
        self->needsLegacyConsent.set(false);
      }
    });
    self->wantsConnection_ = true;
    self->relayTarget_.reset();
    self->target_ = Target{host, port};
    self->connectByAddress();
  });
}

void StreamClient::adopt(std::shared_ptr<SessionTransport> connection, std::string deviceID, std::string passcode,
                         std::string status) {
  // A null connection is ignored before anything is posted.
  if (!connection) return;
  asio::post(queue_, [weak = weak_from_this(), connection, deviceID = std::move(deviceID),
                      passcode = std::move(passcode), status = std::move(status)] {
    auto self = weak.lock();
    // If the client is already gone, the connection it was handed is cancelled so it does not stay
    // open.
    if (!self) return connection->cancel();
    self->deviceID_ = DeviceIdentity::digitsOf(deviceID);
    self->passcode_ = DeviceIdentity::digitsOf(passcode);
    self->main_.post([weak] {
      if (auto self = weak.lock()) {
        self->needsPasscode.set(false);
        self->needsLegacyConsent.set(false);
      }
    });
    self->wantsConnection_ = true;
    self->relayTarget_.reset();
    // With neither target set, redialLater finds nothing to redial after this session is lost.
    self->target_.reset();
    self->reset();
    self->startSession(connection, status);
  });
}

void StreamClient::connectByAddress() {
  // reset bumps generation_ first, so the generation captured next belongs to this dial alone.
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
  // Port 0 fails at once, which also schedules the redial.
  if (target.port == 0) return fail();
  auto connection = TcpTransport::create(runtime_.io(), kReadLimit);
  dialing_ = connection;
  // The connect handler acts only on its first call.
  auto once = std::make_shared<OnceFlag>();
  connection->connect(target.host, target.port,
                      [weak = weak_from_this(), generation, connection, once, fail](std::string error) {
                        if (!once->fire()) return;
                        auto self = weak.lock();
                        if (!self) return connection->cancel();
                        asio::dispatch(self->queue_, [weak, generation, connection, error, fail] {
                          auto self = weak.lock();
                          if (!self) return connection->cancel();
                          // A reset, or a newer dial, since this one started makes its result
                          // stale; it is then ignored.
                          if (!self->current(generation) || self->dialing_ != connection) return;
                          self->dialing_.reset();
                          if (!error.empty()) return fail();
                          self->startSession(connection, "Đã kết nối");
                        });
                      });
}

void StreamClient::redialLater(uint64_t generation) {
  // The timer runs on queue_. If a reset happens in between, generation_ moves on and the timer
  // does nothing. A direct address is preferred; otherwise the relay is redialled after a fresh
  // reset.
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

// Stops the session and cancels any dial. Clearing sendSession_ makes later sends hold or fail.
// keepHeld keeps queued sends for the next session. The generation bump voids every outstanding
// callback, and authenticated is cleared on the main thread.
void StreamClient::reset(bool keepHeld) {
  if (auto session = std::exchange(session_, nullptr)) session->stop();
  if (auto connecting = std::exchange(dialing_, nullptr)) connecting->cancel();
  {
    std::lock_guard lock(sendMutex_);
    sendSession_.reset();
  }
  if (!keepHeld) dropHeld();
  lanTicket_.reset();
  ++generation_;
  main_.post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->authenticated.set(false);
  });
}

void StreamClient::startSession(Connection connection, std::optional<std::string> status) {
  if (auto old = std::exchange(session_, nullptr)) old->stop();
  auto weak = weak_from_this();
  ClientSession::Events events;
  // Each report counts only while its session is the current one.
  auto mine = std::make_shared<std::weak_ptr<ClientSession>>();
  auto isCurrent = [weak, mine]() -> std::shared_ptr<StreamClient> {
    auto self = weak.lock();
    auto session = mine->lock();
    return self && session && self->session_ == session ? self : nullptr;
  };
  events.challenged = [isCurrent] {
    // On the host's LAN address the session starts with its hello.
    if (auto self = isCurrent(); self && self->lanTicket_) {
      self->lanTicket_.reset();
      self->showConnected("Đã kết nối");
    }
  };
  events.hostKey = [isCurrent](crypto::Key32 key) {
    if (auto self = isCurrent())
      self->main_.post([weak = self->weak_from_this(), text = keyFingerprint(key)] {
        if (auto self = weak.lock()) self->hostFingerprint.set(text);
      });
  };
  events.authenticated = [isCurrent] {
    if (auto self = isCurrent())
      self->main_.post([weak = self->weak_from_this()] {
        if (auto self = weak.lock()) self->authenticated.set(true);
      });
  };
  events.hello = [isCurrent](HostHelloInfo info) {
    auto self = isCurrent();
    if (!self) return;
    self->main_.post([weak = self->weak_from_this(), info = std::move(info)] {
      auto self = weak.lock();
      if (!self) return;
      self->remoteSize.set({double(info.width), double(info.height)});
      self->displayCount.set(info.displays);
      self->currentDisplay.set(info.current);
      self->focusedApp.set(info.app);
      // Without a MAC address the wake-info callback is skipped; the sizes and display values
      // above are still updated.
      if (!info.mac || info.mac->empty()) return;
      std::function<void(std::string, std::optional<std::string>, std::optional<int>)> callback;
      {
        std::lock_guard lock(self->callbackMutex_);
        callback = self->onWakeInfo_;
      }
      if (callback) callback(*info.mac, info.lan, info.wakeEvery);
    });
  };
  events.roundTrip = [isCurrent](double ms) {
    if (auto self = isCurrent())
      self->main_.post([weak = self->weak_from_this(), ms] {
        if (auto self = weak.lock()) self->rttMs.set(ms);
      });
  };
  events.ended = [isCurrent](SessionEnd end) {
    if (auto self = isCurrent()) self->sessionEnded(end);
  };
  // The atomics are read once here, so later changes to HEVC, local cursor or legacy consent apply
  // to the next session.
  auto session = ClientSession::create(
      ClientSession::Deps{queue_, sendQueue_, defaults_, sink_, clock_, timers_, clipboard_, legacyFirstContact_.load()},
      std::move(connection), deviceID_,
      passcode_, ClientSession::LinkChoices{hevc_.load(), localCursor_.load()}, std::move(events));
  *mine = session;
  session_ = session;
  // The session becomes the send target before it starts, flushing any held sends into it in
  // order.
  sendTo(session, true);
  session->start();
  // With no status, the connected state is left to a later step.
  if (status) showConnected(*status);
}

void StreamClient::showConnected(const std::string& status) {
  setStatus(State::connected, status);
  if (session_) session_->connected();
}

void StreamClient::sessionEnded(SessionEnd end) {
  // Captured for comparison with p2pSwitching_ and for the redial it may schedule.
  const uint64_t generation = generation_;
  switch (end) {
    case SessionEnd::lost:
      // The host's LAN address took the connection but its server refused
      // us (its network filter, or another program on that port): no session
      // was lost, the call goes on through the relay.
      if (lanTicket_ && wantsConnection_) return leaveLan();
      // A loss after disconnect is expected and reported nowhere.
      if (!wantsConnection_) return;
      // The host lets the old path go as the session moves onto the direct
      // pipe; the move decides what comes next (StreamClientP2P.cpp).
      if (p2pSwitching_ == generation) {
        p2pLostWhileSwitching_ = true;
        return;
      }
      setStatus(State::failed, "Mất kết nối, đang nối lại…");
      return redialLater(generation);
    // Every ending other than lost clears wantsConnection_. setStatus then marks the failure
    // final, and no redial follows.
    case SessionEnd::wrongPasscode:
      wantsConnection_ = false;
      // Ask::passcode sets needsPasscode on the main thread so the user is asked again.
      return setStatus(State::failed, "Sai mã 6 số — máy kia có thể đã đổi mã", Ask::passcode);
    case SessionEnd::kicked:
      wantsConnection_ = false;
      setStatus(State::failed, "Người dùng máy kia đã ngắt phiên này");
      // The kicked callback runs on the main thread, after the failed status has been posted.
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
      return;
    case SessionEnd::badHello:
      wantsConnection_ = false;
      return setStatus(State::failed, "Lời chào của máy kia không hợp lệ — có thể máy kia đang chạy bản cũ");
    case SessionEnd::hostKeyChanged:
      wantsConnection_ = false;
      return setStatus(State::failed, "Khoá của máy " + deviceID_ +
                                          " đã đổi — nếu máy kia vừa cài lại tavro thì xoá máy khỏi danh sách rồi "
                                          "thêm lại; nếu không, có người đang chen giữa");
    case SessionEnd::noKeyAgreement:
      wantsConnection_ = false;
      return setStatus(State::failed, "Không thoả thuận được khoá phiên với máy kia");
    case SessionEnd::legacyFirstContact:
      wantsConnection_ = false;
      return setStatus(State::failed,
                       "Máy " + deviceID_ +
                           " chạy bản cũ, chưa hỗ trợ xác minh mã an toàn cho lần nối đầu: kẻ giả danh máy này "
                           "có thể dò ra mã 6 số. Chỉ tiếp tục khi bạn chắc đang nối đúng máy (so dấu vân tay khoá).",
                       Ask::legacyConsent);
  }
}

// closed runs once. If the client is gone it runs directly, and if there is a session, that
// session's stop gets it. Otherwise it runs right after. generation_ is not bumped here.
void StreamClient::disconnect(std::function<void()> closed) {
  asio::post(queue_, [weak = weak_from_this(), closed = std::move(closed)]() mutable {
    auto self = weak.lock();
    if (!self) {
      if (closed) closed();
      return;
    }
    self->wantsConnection_ = false;
    self->cancelWait();
    for (auto& task : {self->probeTask_, self->punchTask_})
      if (task) task->cancel();
    self->dropDirectPipe();
    if (auto session = std::exchange(self->session_, nullptr))
      session->stop(std::move(closed));
    else if (closed)
      closed();
    if (auto connecting = std::exchange(self->dialing_, nullptr)) connecting->cancel();
    {
      std::lock_guard lock(self->sendMutex_);
      self->sendSession_.reset();
    }
    self->dropHeld();
    if (self->sink_) self->sink_->reset();
    // Goes idle while keeping the text already shown.
    self->setStatus(State::idle, self->message.get());
  });
}

// ---- sending ---------------------------------------------------------------

void StreamClient::send(StreamMessage type, Bytes payload) { send(type, std::move(payload), {}); }

// Held sends queue first, even while a session exists. If nothing takes the message (push refuses,
// or there is no session), done(false) runs outside the lock.
void StreamClient::send(StreamMessage type, Bytes payload, SessionTransport::SendHandler done) {
  {
    std::lock_guard lock(sendMutex_);
    if (held_) {
      if (held_->push(type, payload, done)) return;
    } else if (sendSession_) {
      // Only queued there, so cheap under the lock; in order with a change of path.
      return sendSession_->send(type, std::move(payload), std::move(done));
    }
  }
  if (done) done(false);
}

// Records the modifiers held now. It bumps inputSession_ so that InputCapture restarts its wheel
// mirrors for the new host session.
void StreamClient::holdSends() {
  std::lock_guard lock(sendMutex_);
  if (!held_) held_.emplace();
  modifiersAtHold_ = modifiers_.load();
  ++inputSession_;
}

// With nothing held, only a fresh session bumps inputSession_; holdSends already bumped it for
// held ones.
void StreamClient::sendTo(std::shared_ptr<ClientSession> session, bool fresh) {
  std::lock_guard lock(sendMutex_);
  sendSession_ = session;
  if (!held_) {
    if (fresh) ++inputSession_;
    return;
  }
  // The host let go of everything held when its session started afresh.
  if (fresh && modifiersAtHold_ != 0) session->send(StreamMessage::modifiers, modifiersPayload(modifiersAtHold_));
  for (auto& message : held_->take()) session->send(message.type, std::move(message.payload), std::move(message.done));
  held_.reset();
}

// held_ is taken under the lock and failed outside it. Anything that fail() triggers can therefore
// call send, which locks sendMutex_, without deadlocking.
void StreamClient::dropHeld() {
  std::optional<HeldSends> held;
  {
    std::lock_guard lock(sendMutex_);
    held = std::exchange(held_, std::nullopt);
  }
  if (held) held->fail();
}

// Set on queue_; ClientSession::create reads it, so it reaches sessions started after this.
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

// The atomic exchange sends only on a change, so setting 0x04 twice gives one message.
void StreamClient::setLocalModifiers(uint8_t bits) {
  if (modifiers_.exchange(bits) != bits) sendModifiers(bits);
}

}  // namespace lumora
