/*
 * Runs the host side of a screen session: it accepts direct, relayed and piped connections, runs a
 * passcode handshake on each, then serves one authorised controller by passing its input and
 * commands to the desktop and streaming encoded pictures back. Connection and handshake state is
 * touched only on the `queue_` strand. The send key and all sealing live on the separate
 * `sendQueue_` strand. Observable properties are written only through onMain. A newcomer's
 * handshake runs beside the served session, which gives way only when the newcomer's proof
 * verifies. The send path and the encoder's skip hook share the backlog counters under
 * `pendingLock_`, and tick feeds them to link adaptation and ends idle sessions.
 */
#include "host/StreamServer.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <cmath>

#include "identity/DeviceIdentity.h"
#include "log/TechLog.h"
#include "net/TcpTransport.h"
#include "protocol/PakeHandshake.h"
#include "protocol/Payload.h"

namespace lumora {

namespace asio = boost::asio;
using nlohmann::json;

// make_shared matters here: every posted task holds weak_from_this(), which stays empty for an
// object not owned by a shared_ptr, so every such task would silently do nothing.
std::shared_ptr<StreamServer> StreamServer::create(Runtime& runtime, MainQueue& main,
                                                   std::shared_ptr<DeviceIdentity> identity, HostDesktop desktop,
                                                   const Clock& clock, Timers& timers) {
  return std::make_shared<StreamServer>(runtime, main, std::move(identity), std::move(desktop), clock, timers);
}

StreamServer::StreamServer(Runtime& runtime, MainQueue& main, std::shared_ptr<DeviceIdentity> identity,
                           HostDesktop desktop, const Clock& clock, Timers& timers)
    : runtime_(runtime),
      main_(main),
      identity_(std::move(identity)),
      desktop_(std::move(desktop)),
      clock_(clock),
      timers_(timers),
      queue_(runtime.makeStrand()),
      sendQueue_(runtime.makeStrand()) {}

// Cancels the transports and the adaptation timer directly, since no strand task can run for this
// object any more; tasks already queued fail their weak lock and drop their work.
StreamServer::~StreamServer() {
  if (listener_) listener_->cancel();
  if (connection_) connection_->cancel();
  if (authorizedConnection_) authorizedConnection_->cancel();
  if (relayConnection_) relayConnection_->cancel();
  if (adaptTimer_) adaptTimer_->cancel();
}

// Holds only a weak reference, so queued work never keeps the server alive; a task that reaches
// the strand after the last owner is gone is discarded.
template <typename Fn>
void StreamServer::onQueue(Fn&& fn) {
  asio::post(queue_, [weak = weak_from_this(), fn = std::forward<Fn>(fn)]() mutable {
    if (auto self = weak.lock()) fn(*self);
  });
}

// Every write to the published properties (isRunning, message, client fields, counters) goes
// through here, so those properties change on the main queue only.
void StreamServer::onMain(std::function<void()> task) { main_.post(std::move(task)); }

// The callback is swapped under callbackMutex_; the main-queue readers copy it under the same lock
// before they call it.
void StreamServer::setOnSessionChange(std::function<void(bool)> callback) {
  std::lock_guard lock(callbackMutex_);
  onSessionChange_ = std::move(callback);
}

void StreamServer::setOnClientArrived(std::function<void(std::string, bool)> callback) {
  std::lock_guard lock(callbackMutex_);
  onClientArrived_ = std::move(callback);
}

// ---- start and stop --------------------------------------------------------

void StreamServer::start() {
  // Posted rather than run inline, so start, stop and connection handling are serialised on one
  // strand.
  onQueue([](StreamServer& self) { self.startOnQueue(); });
}

void StreamServer::startOnQueue() {
  // The listener, not the published flag, says whether one is up: the flag
  // lags on the main queue and would swallow a start() right after a stop().
  if (listener_) return;
  const auto id = identity_->id();
  logLine("danh tính máy: ID " + (id.empty() ? std::string("chưa có") : id));
  const uint16_t port = port_;
  // The result holds either an error text or the listening socket; on error nothing is kept, so a
  // later start() tries again.
  auto opened = TcpListener::open(runtime_.io(), port);
  if (auto* error = std::get_if<std::string>(&opened)) {
    auto text = "Không mở được cổng " + std::to_string(port) + ": " + *error;
    auto weak = weak_from_this();
    onMain([weak, text] {
      if (auto self = weak.lock()) self->message.set(text);
    });
    return;
  }
  listener_ = std::get<std::shared_ptr<TcpListener>>(opened);
  boundPort_ = listener_->port();
  auto weak = weak_from_this();
  // The error callback compares against this weak reference, because the listener it belongs to
  // may already have been replaced by a stop() and start() pair.
  std::weak_ptr<TcpListener> weakListener = listener_;
  listener_->start(
      [weak](std::shared_ptr<TcpTransport> connection) {
        auto self = weak.lock();
        // An accept that arrives after the server is gone is closed at once instead of being left
        // open without an owner.
        if (!self) return connection->cancel();
        // dispatch runs inline when the caller is already on the strand, and otherwise queues the
        // call like post.
        asio::dispatch(self->queue_, [weak, connection] {
          if (auto self = weak.lock()) self->accepted(connection);
          else connection->cancel();
        });
      },
      [weak, weakListener](std::string error) {
        auto self = weak.lock();
        if (!self) return;
        asio::dispatch(self->queue_, [weak, weakListener, error] {
          auto self = weak.lock();
          // Ignores errors from a listener that is no longer current, so a late error from an old
          // listener cannot tear down its successor.
          if (!self || !self->listener_ || self->listener_ != weakListener.lock()) return;
          // Dropped so that start() can open a new one.
          self->listener_->cancel();
          self->listener_.reset();
          self->boundPort_ = 0;
          self->onMain([weak, error] {
            if (auto self = weak.lock()) {
              self->isRunning.set(false);
              self->message.set("Lỗi máy chủ: " + error);
            }
          });
        });
      });
  // The socket is listening once open() returned: that is the ready state.
  onMain([weak] {
    if (auto self = weak.lock()) {
      self->isRunning.set(true);
      self->message.set(std::nullopt);
    }
  });
}

void StreamServer::stop() {
  onQueue([](StreamServer& self) { self.stopOnQueue(); });
}

void StreamServer::stop(std::function<void()> done) {
  // stopOnQueue queues its main-queue reports inside this same strand task, and `done` is queued
  // after them.
  onQueue([done = std::move(done)](StreamServer& self) mutable {
    self.stopOnQueue();
    // After the end of session's own report on the main queue.
    self.onMain(std::move(done));
  });
}

void StreamServer::stopOnQueue() {
  // A session still served ends as any other: input let go, observers told.
  if (authorizedConnection_) dropServed(true);
  if (adaptTimer_) adaptTimer_->cancel();
  adaptTimer_.reset();
  if (desktop_.clipboard) desktop_.clipboard->stopWatching();
  if (desktop_.encoder) desktop_.encoder->stop();
  if (connection_) connection_->cancel();
  connection_.reset();
  if (relayConnection_) relayConnection_->cancel();
  relayConnection_.reset();
  relayPeer_.clear();
  if (listener_) listener_->cancel();
  listener_.reset();
  boundPort_ = 0;
  authorizedConnection_.reset();
  pendingHello_.reset();
  pendingEphKey_.reset();
  recvKey_.reset();
  // sendKey_ belongs to the send strand, so it is cleared there; sends queued ahead of this task
  // are still sealed with the old key.
  asio::post(sendQueue_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->sendKey_.reset();
  });
  {
    std::lock_guard lock(pendingLock_);
    // The backlog starts from zero, and addPending's clamp absorbs completions that arrive for
    // frames sent before this reset.
    pendingBytes_ = pendingCount_ = 0;
    pendingConnection_.reset();
  }
  onMain([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->isRunning.set(false);
      self->clientDescription.set(std::nullopt);
      self->clientSince.set(std::nullopt);
    }
  });
}

// ---- taking on connections -------------------------------------------------

std::string StreamServer::peerDescription(const Connection& connection) const {
  // Relayed connections are named by the peer string the relay supplied, not by a transport host,
  // so lockout and logs key on it. A served relayed connection uses servedRelayPeer_, because
  // relayPeer_ may already describe a newer relayed arrival. A null connection yields an empty
  // string.
  if (connection && connection == relayConnection_) return relayPeer_;
  if (connection && connection == authorizedConnection_ && servedRelayPeer_) return *servedRelayPeer_;
  return connection ? connection->peerHost() : std::string();
}

void StreamServer::accepted(Connection connection) {
  const auto peer = peerDescription(connection);
  // Only TCP accepts pass through this LAN filter; relayed and piped connections enter takeOn
  // without it.
  if (!admitsDirectPeer(peer, allowsDirectLAN_)) {
    connection->cancel();
    onMain([weak = weak_from_this(), peer] {
      if (auto self = weak.lock()) {
        // The increment is a read-modify-write, and it stays consistent because only the main
        // queue writes rejectedCount.
        self->rejectedCount.set(self->rejectedCount.get() + 1);
        self->message.set("Từ chối " + peer + " — ngoài mạng nội bộ");
      }
    });
    return;
  }
  takeOn(std::move(connection), false);
}

void StreamServer::adoptRelayConnection(std::shared_ptr<SessionTransport> connection, std::string peer) {
  if (!connection) return;
  auto weak = weak_from_this();
  asio::post(queue_, [weak, connection, peer = std::move(peer)] {
    auto self = weak.lock();
    if (!self) return connection->cancel();
    // The lockout is checked before adoption, so a locked-out relay peer cannot displace an older
    // relayed handshake.
    if (self->lockout_.isLockedOut(peer, self->clock_.now())) return connection->cancel();
    // An older relayed connection still in its handshake gives way; a served one
    // stays until the newcomer has proved the passcode.
    if (self->relayConnection_ && self->relayConnection_ != connection &&
        self->relayConnection_ != self->authorizedConnection_)
      self->relayConnection_->cancel();
    // Both fields are set before takeOn, whose peerDescription call resolves this connection
    // through relayConnection_ to relayPeer_.
    self->relayConnection_ = connection;
    self->relayPeer_ = peer;
    self->takeOn(connection, true);
  });
}

// A piped connection skips both the LAN filter and the relay bookkeeping, and is treated as
// direct.
void StreamServer::adoptDirectPipe(std::shared_ptr<SessionTransport> connection) {
  if (!connection) return;
  onQueue([connection](StreamServer& self) { self.takeOn(connection, false); });
}

void StreamServer::takeOn(Connection connection, bool relayed) {
  const auto peer = peerDescription(connection);
  if (lockout_.isLockedOut(peer, clock_.now())) {
    connection->cancel();
    return;
  }
  // One handshake at a time: an older one gives way. The session being served
  // is not touched: it ends only when the newcomer proves the passcode, so
  // someone who merely reaches the port cannot throw the user out.
  if (connection_ && connection_ != authorizedConnection_) connection_->cancel();
  // With no served session, endSession clears whatever an abandoned handshake left running and
  // reports session-change false to observers again.
  if (!authorizedConnection_) endSession();
  connection_ = connection;
  // A relayed connection that is not served no longer holds the handshake, so its relay record is
  // dropped; a served relayed one keeps its record for peerDescription.
  if (!relayed && relayConnection_ && relayConnection_ != authorizedConnection_) {
    relayConnection_.reset();
    relayPeer_.clear();
  }
  // Reading starts before the hello goes out, and each connection gets its own parser, so bytes
  // from two transports never mix.
  readNext(connection, std::make_shared<FrameParser>());

  // The hello also offers CPace; a controller that does not know it reads the plain hello.
  const auto signingKey = identity_->signingKey();
  // Without a signing key no hello can be built, and the connection is closed below.
  auto handshake = signingKey ? StreamSecurity::beginPakeHandshake(static_cast<uint16_t>(identity_->tag()), *signingKey,
                                                                   identity_->passcode(), identity_->id())
                              : std::nullopt;
  if (!handshake) {
    logLine("không dựng được lời chào bắt tay → ngắt");
    connection->cancel();
    return;
  }
  // The ephemeral key is kept apart from the hello so authorise can mark the hello answered (by
  // clearing the key) while the hello itself remains available.
  pendingEphKey_ = handshake->ephPrivate;
  pendingHello_ = std::move(handshake);
  // transmit, not send: send would seal with the served session's key, which belongs to another
  // connection, and then drop the frame because the key's owner does not match.
  transmit(encodeFrame(StreamMessage::challenge, pendingHello_->encoded), connection);
}

// ---- receiving -------------------------------------------------------------

void StreamServer::readNext(Connection connection, std::shared_ptr<FrameParser> parser) {
  // At most one read is outstanding per connection; the next one is issued only after received has
  // consumed this result.
  auto weak = weak_from_this();
  connection->read([weak, connection, parser](SessionTransport::ReadResult result) mutable {
    auto self = weak.lock();
    if (!self) return connection->cancel();
    // Posted, not dispatched: a transport that answers at once must not recurse.
    asio::post(self->queue_, [weak, connection, parser, result = std::move(result)]() mutable {
      if (auto self = weak.lock()) self->received(connection, parser, std::move(result));
      else connection->cancel();
    });
  });
}

void StreamServer::received(Connection connection, std::shared_ptr<FrameParser> parser,
                            SessionTransport::ReadResult result) {
  // Data may hold several frames or a partial one; the loop drains each complete frame and leaves
  // the rest in the parser.
  parser->append(result.data);
  for (;;) {
    auto parsed = parser->parseFrame();
    if (parsed.status == ParseStatus::needMore) break;
    if (parsed.status == ParseStatus::malformed) {
      logLine("khung tin hỏng từ " + peerDescription(connection) + " → ngắt");
      parser->clear();
      // No read follows, so the end of the connection is handled here,
      // before the close that the peer sees.
      connectionEnded(connection);
      connection->cancel();
      return;
    }
    const auto& frame = parsed.frame;
    if (frame.type == StreamMessage::encrypted) {
      // Keys belong to the served connection; anything else has none.
      if (!recvKey_ || connection != authorizedConnection_) continue;
      // Decrypted bytes land in the reused member buffer opened_; a frame that fails to open
      // (replayed or corrupted) is skipped without ending the connection.
      if (recvKey_->failsToOpen(frame.payload, opened_)) {
        logLine("bỏ khung phát lại hoặc hỏng từ " + peerDescription(connection));
        continue;
      }
      // The opened payload carries an inner typed frame, which then meets the same dispatch gate
      // as a plain frame.
      if (auto inner = StreamSecurity::innerFrame(opened_)) dispatch(connection, inner->type, inner->payload);
    } else if (recvKey_ && connection == authorizedConnection_) {
      logLine("bỏ khung trần " + std::to_string(codeOf(frame.type)) +
              " sau khi đã bắt tay — có ai đó chen vào ống");
    } else {
      // Plain frames from any connection other than the keyed one reach dispatch, which admits
      // only the two proof types from the pending handshake.
      dispatch(connection, frame.type, frame.payload);
    }
  }
  // Frames that arrived together with the close are processed first; after a close no further read
  // is issued.
  if (result.closed) return connectionEnded(connection);
  readNext(std::move(connection), std::move(parser));
}

void StreamServer::dispatch(const Connection& connection, StreamMessage type, std::span<const uint8_t> payload) {
  // Proofs are the only messages accepted from an unserved connection; everything else requires
  // the served connection.
  if (type == StreamMessage::authProof || type == StreamMessage::pakeProof) {
    // A proof counts only on the connection whose hello is pending.
    if (connection != connection_) return;
  } else if (!authorizedConnection_ || connection != authorizedConnection_) {
    return;
  }
  // A newcomer's proofs do not keep the served controller's session alive.
  if (connection == authorizedConnection_) lastClientMessage_ = clock_.now();
  auto& d = desktop_;
  switch (type) {
    case StreamMessage::mouseMove:
      if (auto move = parseMouseMove(payload); move && d.input) d.input->mouseMove(*move);
      break;
    case StreamMessage::mouseButton:
      if (auto button = parseMouseButton(payload); button && d.input) d.input->mouseButton(*button);
      break;
    case StreamMessage::scroll:
      if (auto scroll = parseScroll(payload); scroll && d.input) d.input->scroll(*scroll);
      break;
    case StreamMessage::keyEvent:
      if (auto key = parseKeyEvent(payload); key && d.input) d.input->key(*key);
      break;
    case StreamMessage::ping:
      // The ping payload is echoed unchanged, so the controller can match the pong to its ping.
      send(StreamMessage::pong, Bytes(payload.begin(), payload.end()), connection);
      break;
    case StreamMessage::requestIDR:
      if (d.encoder) d.encoder->requestKeyframe();
      break;
    case StreamMessage::text:
      if (auto text = parseUtf8Text(payload); text && d.input) d.input->text(*text);
      break;
    case StreamMessage::selectDisplay:
      if (auto index = parseSelectDisplay(payload); index && d.encoder) {
        auto weak = weak_from_this();
        std::weak_ptr<SessionTransport> weakConnection = connection;
        // The completion may arrive on any thread, so it hops back onto the strand. There the
        // hello is resent with the new display's size, followed by a keyframe the controller can
        // decode from.
        d.encoder->selectDisplay(*index, [weak, weakConnection] {
          auto self = weak.lock();
          if (!self) return;
          asio::post(self->queue_, [weak, weakConnection] {
            auto self = weak.lock();
            auto connection = weakConnection.lock();
            if (!self || !connection) return;
            self->sendHello(connection);
            if (self->desktop_.encoder) self->desktop_.encoder->requestKeyframe();
          });
        });
      }
      break;
    case StreamMessage::modifiers:
      if (auto bits = parseModifiers(payload); bits && d.input) d.input->modifiers(*bits);
      break;
    case StreamMessage::clipboard:
      if (auto text = parseUtf8Text(payload); text && d.clipboard) d.clipboard->setText(*text);
      break;
    case StreamMessage::action:
      if (auto name = parseUtf8Text(payload); name && d.input) d.input->action(*name);
      break;
    case StreamMessage::authProof:
    case StreamMessage::pakeProof:
      authorise(connection, type, payload);
      break;
    case StreamMessage::requestApps:
      sendAppList(connection);
      break;
    case StreamMessage::appCommand:
      appCommand(connection, payload);
      break;
    case StreamMessage::linkProfile:
      if (d.link) {
        LinkState state;
        std::weak_ptr<SessionTransport> weakConnection = connection;
        // The restart callback sends a hello only while this connection is still the served one,
        // so a restart finishing after a takeover does not reach the old controller.
        state.restarted = [weak = weak_from_this(), weakConnection] {
          auto self = weak.lock();
          if (!self) return;
          asio::post(self->queue_, [weak, weakConnection] {
            auto self = weak.lock();
            auto connection = weakConnection.lock();
            if (self && connection && connection == self->authorizedConnection_) self->sendHello(connection);
          });
        };
        d.link->applyProfile(payload, state);
        // applyProfile fills qualityNote while the call runs, so the note can be read as soon as
        // it returns.
        if (state.qualityNote)
          onMain([weak = weak_from_this(), note = *state.qualityNote] {
            if (auto self = weak.lock()) self->qualityNote.set(note);
          });
      }
      break;
    case StreamMessage::windowCommand:
      windowCommand(payload);
      break;
    case StreamMessage::fileStart:
      if (d.files) d.files->start(payload);
      break;
    case StreamMessage::fileData:
      if (d.files) d.files->data(payload);
      break;
    case StreamMessage::fileEnd:
      if (d.files) d.files->end(payload);
      break;
    default:
      // The host's own messages, the reserved `auth` and a nested envelope.
      break;
  }
}

// ---- handshake -------------------------------------------------------------

void StreamServer::noteHostWideLimits(const PasscodeLockout::Outcome& failure) {
  std::string note;
  // When both a pause and a new passcode apply, the passcode note is assigned second and is the
  // only message shown; both events are still logged.
  if (failure.pause.count() > 0) {
    const auto seconds = std::to_string(failure.pause.count());
    logLine("quá " + std::to_string(PasscodeLockout::kHostBudget) + " lần sai mã trong một giờ → tạm ngừng nhận mã " +
            seconds + " giây (trừ máy đã vào được trước đây)");
    note = "Tạm ngừng nhận mã " + seconds + " giây vì có quá nhiều lần sai";
  }
  if (failure.newPasscode) {
    // The old code has taken too many guesses to stay worth keeping.
    identity_->regeneratePasscode();
    logLine("đã " + std::to_string(PasscodeLockout::kNewPasscodeAfter) + " lần sai mã → đổi sang mã truy cập mới");
    note = "Đã đổi mã truy cập sau " + std::to_string(PasscodeLockout::kNewPasscodeAfter) + " lần nhập sai";
  }
  if (note.empty()) return;
  onMain([weak = weak_from_this(), note] {
    if (auto self = weak.lock()) self->message.set(note);
  });
}

void StreamServer::authorise(const Connection& connection, StreamMessage type, std::span<const uint8_t> payload) {
  // A proof on a connection that is already served is ignored rather than treated as a fresh
  // handshake.
  if (connection == authorizedConnection_) return;
  if (!pendingHello_) {
    connection->cancel();
    return;
  }
  // This hello was answered already: a wrong proof's `authFailed` is on its
  // way and the close follows it.
  if (!pendingEphKey_) return;
  // Either proof answers this hello once: the plain one (a controller that
  // knows no CPace) or the CPace one.
  std::optional<StreamSecurity::ProofOutcome> verified;
  const auto ephPrivate = *pendingEphKey_;
  if (type == StreamMessage::pakeProof) {
    auto proof = StreamSecurity::parsePakeProof(payload);
    // A CPace proof is verified only when this hello offered CPace, that is, when pendingHello_
    // holds a pakeScalar.
    if (proof && pendingHello_->pakeScalar)
      verified = StreamSecurity::verifyPakeProof(pendingHello_->encoded, ephPrivate, *pendingHello_->pakeScalar,
                                                 *proof, identity_->passcode(), identity_->id());
  } else if (auto proof = StreamSecurity::parseAuthProof(payload)) {
    verified = StreamSecurity::verifyProof(pendingHello_->hello, ephPrivate, *proof, identity_->passcode(),
                                           identity_->id());
  }
  // A proof that cannot be parsed closes the connection without recording a lockout failure.
  if (!verified) {
    connection->cancel();
    return;
  }
  const auto peer = peerDescription(connection);
  // Clearing the ephemeral key and the CPace scalar means a single hello yields exactly one
  // verdict, and cannot be used for a second guess.
  pendingEphKey_.reset();
  pendingHello_->pakeScalar.reset();
  const auto& outcome = *verified;
  if (outcome.verdict == StreamSecurity::ProofVerdict::invalidKey) {
    logLine("khoá tạm của " + peer + " không hợp lệ → ngắt");
    connection->cancel();
    return;
  }
  if (outcome.verdict == StreamSecurity::ProofVerdict::mismatch) {
    // recordFailure supplies the per-peer count, the recent host-wide count, and the delay and
    // limits applied below.
    auto failure = lockout_.recordFailure(peer, clock_.now());
    if (failure.probing) {
      // The count that matters here is the recent one, from every peer.
      const auto n = std::to_string(failure.recent);
      logLine("cảnh báo: " + n + " lần sai mã trong 10 phút — đang bị dò");
      onMain([weak = weak_from_this(), n] {
        if (auto self = weak.lock()) self->message.set("Có người đang dò mã máy này (" + n + " lần sai gần đây)");
      });
    }
    logLine("sai mã từ " + peer + " (lần " + std::to_string(failure.count) + ")");
    noteHostWideLimits(failure);
    auto weak = weak_from_this();
    auto answer = [weak, connection] {
      auto self = weak.lock();
      if (!self) return;
      self->transmit(encodeFrame(StreamMessage::authFailed), connection);
      // The close waits kCloseAfterAuthFailed after the authFailed frame, so the frame can leave
      // before the transport shuts.
      self->timers_.after(self->queue_, kCloseAfterAuthFailed, [connection] { connection->cancel(); });
    };
    // Even with zero delay the answer is posted, so authFailed is always sent from a later strand
    // task, as in the delayed case.
    if (failure.delay.count() == 0)
      asio::post(queue_, std::move(answer));
    else
      timers_.after(queue_, std::chrono::duration_cast<std::chrono::milliseconds>(failure.delay), std::move(answer));
    return;
  }

  lockout_.recordSuccess(peer);
  const bool viaRelay = connection == relayConnection_;
  // Only now does the session served so far give way.
  if (authorizedConnection_) dropServed(true);
  recvKey_.emplace(outcome.keys.controllerToHost);
  // The send key is installed on its own strand. Until that task runs, sends to the new connection
  // meet either no key (and go out plain) or the previous owner's key (and are dropped).
  asio::post(sendQueue_, [weak = weak_from_this(), key = outcome.keys.hostToController,
                          owner = std::weak_ptr<SessionTransport>(connection)] {
    if (auto self = weak.lock()) {
      self->sendKey_.emplace(key);
      self->sendKeyOwner_ = owner;
    }
  });
  authorizedConnection_ = connection;
  if (viaRelay) servedRelayPeer_ = relayPeer_;
  lastClientMessage_ = clock_.now();
  logLine("bắt tay thành công với " + peer);
  // The observers see the relay's peer string for a relayed session and the transport's endpoint
  // for a direct one.
  const auto description = viaRelay ? relayPeer_ : connection->peerEndpoint();
  const auto since = clock_.wallNow();
  onMain([weak = weak_from_this(), description, since, viaRelay, peer] {
    auto self = weak.lock();
    if (!self) return;
    self->clientDescription.set(description);
    self->clientSince.set(since);
    self->clientViaRelay.set(viaRelay);
    std::function<void(std::string, bool)> arrived;
    std::function<void(bool)> change;
    {
      std::lock_guard lock(self->callbackMutex_);
      arrived = self->onClientArrived_;
      change = self->onSessionChange_;
    }
    if (arrived) arrived(peer, viaRelay);
    if (change) change(true);
  });
  sessionStart(connection);
}

// ---- serving ---------------------------------------------------------------

void StreamServer::sessionStart(const Connection& connection) {
  // The hooks hold the connection weakly, so the encoder never keeps a closed transport alive.
  auto weak = weak_from_this();
  std::weak_ptr<SessionTransport> weakConnection = connection;
  auto& encoder = desktop_.encoder;
  if (encoder) {
    EncoderHooks hooks;
    hooks.onFrame = [weak, weakConnection](Bytes data, double seconds) {
      auto self = weak.lock();
      auto connection = weakConnection.lock();
      if (!self || !connection) return;
      Bytes payload;
      payload.reserve(data.size() + 8);
      // The payload is the 8-byte presentation time in microseconds followed by the access unit; a
      // 1000-byte picture becomes a 1008-byte payload, matching the reserve above.
      appendU64(payload, presentationMicros(seconds));
      payload.insert(payload.end(), data.begin(), data.end());
      const auto size = static_cast<int64_t>(payload.size());
      // A picture lost on a lossy path is better skipped than resent late.
      self->send(StreamMessage::frame, std::move(payload), connection, SessionTransport::Delivery::droppable);
      self->onMain([weak, size] {
        if (auto self = weak.lock()) {
          self->framesSent.set(self->framesSent.get() + 1);
          self->bytesSent.set(self->bytesSent.get() + size);
        }
      });
    };
    // Parameter sets go with default delivery, not droppable: without them no later picture
    // decodes.
    hooks.onParameters = [weak, weakConnection](Bytes bytes) {
      auto self = weak.lock();
      auto connection = weakConnection.lock();
      if (self && connection) self->send(StreamMessage::parameters, std::move(bytes), connection);
    };
    hooks.onError = [weak](std::string text) {
      if (auto self = weak.lock())
        self->onMain([weak, text] {
          if (auto self = weak.lock()) self->message.set(text);
        });
    };
    hooks.shouldSkipFrame = [weak] {
      auto self = weak.lock();
      // The hook returns true once the server is gone, so the encoder stops producing pictures
      // that no one would send.
      return !self || self->shouldSkipFrame();
    };
    encoder->setHooks(std::move(hooks));
  }
  skippedFrames_ = 0;
  {
    std::lock_guard lock(pendingLock_);
    // With pendingConnection_ set, backlog also counts the bytes this transport has not yet
    // written out.
    pendingConnection_ = connection;
  }
  if (desktop_.link) desktop_.link->sessionStarted();

  if (adaptTimer_) adaptTimer_->cancel();
  // The timer is one-shot; tick re-arms it each time.
  adaptTimer_ = timers_.after(queue_, kTick, [weak] {
    if (auto self = weak.lock()) self->tick();
  });
  if (desktop_.clipboard)
    desktop_.clipboard->startWatching([weak, weakConnection](std::string text) {
      auto self = weak.lock();
      auto connection = weakConnection.lock();
      if (self && connection) self->send(StreamMessage::clipboard, textPayload(text), connection);
    });
  logLine("bắt đầu phục vụ khách, đã bật đồng bộ clipboard");

  if (!encoder) {
    sendHello(connection);
    return;
  }
  // The hello waits until capture has started, so its size and display fields describe the running
  // capture. The keyframe gives the controller a decodable first picture, and both are skipped if
  // another controller has taken over meanwhile.
  encoder->startDefaultCapture([weak, weakConnection] {
    auto self = weak.lock();
    if (!self) return;
    asio::post(self->queue_, [weak, weakConnection] {
      auto self = weak.lock();
      auto connection = weakConnection.lock();
      if (!self || !connection || connection != self->authorizedConnection_) return;
      auto& encoder = self->desktop_.encoder;
      self->sendHello(connection);
      encoder->requestKeyframe();
    });
  });
}

void StreamServer::tick() {
  // The timer is re-armed before anything else, so an endSession called further down cancels this
  // new timer and the ended session does not keep ticking.
  adaptTimer_ = timers_.after(queue_, kTick, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->tick();
  });
  if (desktop_.link) {
    LinkState state;
    std::tie(state.pendingBytes, state.pendingCount) = backlog();
    // exchange reads and zeroes the count in one step, while the encoder thread may still be
    // incrementing it in shouldSkipFrame.
    state.skippedFrames = skippedFrames_.exchange(0);
    desktop_.link->adapt(state);
  } else {
    skippedFrames_ = 0;
  }
  // An idle controller is dropped and closed; when nothing is served, only the leftovers of a
  // handshake are cleared.
  if (clock_.now() - lastClientMessage_ > kIdleLimit) {
    logLine("khách im quá 15 giây → ngưng chụp, về trạng thái chờ");
    if (authorizedConnection_)
      dropServed(true);
    else
      endSession();
  }
}

// Ends the session's use of the desktop without touching any connection, which is left to the
// caller. It reports session-change false even when nothing was being served.
void StreamServer::endSession() {
  if (desktop_.encoder) desktop_.encoder->stop();
  if (adaptTimer_) adaptTimer_->cancel();
  adaptTimer_.reset();
  if (desktop_.clipboard) desktop_.clipboard->stopWatching();
  if (desktop_.input) desktop_.input->releaseHeld();
  if (desktop_.files) desktop_.files->abandon();
  if (desktop_.link) desktop_.link->sessionEnded();
  {
    std::lock_guard lock(pendingLock_);
    pendingBytes_ = pendingCount_ = 0;
    pendingConnection_.reset();
  }
  onMain([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->clientDescription.set(std::nullopt);
    self->clientSince.set(std::nullopt);
    std::function<void(bool)> change;
    {
      std::lock_guard lock(self->callbackMutex_);
      change = self->onSessionChange_;
    }
    if (change) change(false);
  });
}

void StreamServer::dropServed(bool close) {
  // The served connection is forgotten in every role it held before endSession runs, so nothing
  // endSession triggers can still reach it through these fields.
  auto served = authorizedConnection_;
  if (connection_ == authorizedConnection_) connection_.reset();
  if (relayConnection_ == authorizedConnection_) {
    relayConnection_.reset();
    relayPeer_.clear();
  }
  authorizedConnection_.reset();
  servedRelayPeer_.reset();
  recvKey_.reset();
  endSession();
  // Closed once the end of session is under way: whoever sees the close
  // finds the session over.
  if (close && served) served->cancel();
}

void StreamServer::connectionEnded(const Connection& connection) {
  if (connection == authorizedConnection_) {
    // The peer has already closed, so there is nothing left to cancel.
    dropServed(false);
  } else if (connection == connection_) {
    // A handshake that never got through: nothing was served on it.
    connection_.reset();
    pendingHello_.reset();
    pendingEphKey_.reset();
    if (!authorizedConnection_) endSession();
  }
  // Checked separately: one transport can be both the handshake connection and the relayed one.
  if (connection == relayConnection_) {
    relayConnection_.reset();
    relayPeer_.clear();
  }
}

void StreamServer::kickClient() {
  onQueue([](StreamServer& self) { self.kickOnQueue(); });
}

void StreamServer::kickOnQueue() {
  // The served controller first; without one, whoever is in the handshake.
  auto connection = authorizedConnection_ ? authorizedConnection_ : connection_;
  if (!connection) return;
  const auto peer = peerDescription(connection);
  const bool served = connection == authorizedConnection_;
  logLine("chủ máy ngắt phiên của " + peer);
  // The close is delayed by kCloseAfterKick, so the kicked message queued below can leave before
  // the transport shuts.
  timers_.after(queue_, kCloseAfterKick, [connection] { connection->cancel(); });
  // The session is over before `kicked` leaves: the controller may act on it at once.
  if (served)
    dropServed(false);
  else
    connectionEnded(connection);
  // A served connection still owns sendKey_, because dropServed leaves the send key in place, so
  // its kicked message is sealed. A handshake-only connection receives it plain.
  if (served)
    send(StreamMessage::kicked, {}, connection);
  else
    transmit(encodeFrame(StreamMessage::kicked), connection);
}

// ---- sending ---------------------------------------------------------------

void StreamServer::send(StreamMessage type, Bytes payload, const Connection& connection,
                        SessionTransport::Delivery delivery) {
  if (!connection) return;
  // All sealing happens on this one strand, so the send key sees messages in a single order.
  asio::post(sendQueue_, [weak = weak_from_this(), type, payload = std::move(payload), connection, delivery]() mutable {
    auto self = weak.lock();
    if (!self) return;
    if (self->sendKey_) {
      // Sealed for the connection the keys were agreed on, and for no other.
      if (self->sendKeyOwner_.lock() != connection) return;
      auto sealed = self->sendKey_->sealMessage(type, payload);
      // A failed seal drops the message silently; the connection itself stays open.
      if (!sealed) return;  // too large to seal, or the counter is spent
      self->transmit(std::move(*sealed), connection, delivery);
    } else {
      auto frame = encodeFrame(type, payload);
      if (frame.empty()) return;
      self->transmit(std::move(frame), connection, delivery);
    }
  });
}

void StreamServer::transmit(Bytes frame, const Connection& connection, SessionTransport::Delivery delivery) {
  const auto size = static_cast<int64_t>(frame.size());
  // Bytes are counted before the transport takes them and uncounted on completion whatever its
  // outcome, so the backlog covers everything still in flight.
  addPending(size, 1);
  connection->send(
      std::move(frame),
      [weak = weak_from_this(), size](bool) {
        if (auto self = weak.lock()) self->addPending(-size, -1);
      },
      delivery);
}

void StreamServer::addPending(int64_t bytes, int64_t count) {
  std::lock_guard lock(pendingLock_);
  // Clamped because the counters are reset while sends are still outstanding. For example, three
  // pending 500-byte frames, then a reset, then their completions subtracting 1500 would otherwise
  // leave -1500 instead of 0.
  pendingBytes_ = std::max<int64_t>(0, pendingBytes_ + bytes);
  pendingCount_ = std::max<int64_t>(0, pendingCount_ + count);
}

std::pair<int64_t, int64_t> StreamServer::backlog() {
  std::lock_guard lock(pendingLock_);
  // A transport writes into the system's buffer long before the link has
  // carried it; those bytes delay the next picture just the same.
  const int64_t held = pendingConnection_ ? pendingConnection_->unsentBytes() : 0;
  return {pendingBytes_ + held, pendingCount_};
}

bool StreamServer::shouldSkipFrame() {
  // This runs on the encoder's thread once per picture. A picture is skipped when the backlog
  // exceeds kPendingLimit bytes or kSkipCountLimit frames, and each skip counts toward both the
  // adaptation total and the running total.
  const auto [bytes, count] = backlog();
  const bool skip = bytes > kPendingLimit || count > kSkipCountLimit;
  if (skip) {
    ++skippedFrames_;
    ++skippedTotal_;
  }
  return skip;
}

void StreamServer::sendHello(const Connection& connection) {
  EncoderInfo info;
  // Without an encoder, the hello carries a default-constructed EncoderInfo; fps is always 30,
  // whatever the encoder is configured for.
  if (desktop_.encoder) info = desktop_.encoder->info();
  std::string mac, lan;
  if (auto primary = desktop_.network ? desktop_.network->primary() : std::nullopt) {
    mac = primary->mac;
    lan = primary->lan;
  }
  json hello = {{"w", info.width},
                {"h", info.height},
                {"fps", 30},
                {"displays", info.displayCount},
                {"current", info.currentDisplay},
                {"app", info.focusedApp},
                {"mac", mac},
                {"lan", lan},
                {"wakeEvery", wakeIntervalMinutes_.load()}};
  send(StreamMessage::hello, jsonPayload(hello), connection);
}

void StreamServer::sendAppList(const Connection& connection) {
  if (!desktop_.apps) return;
  // The roster is read on the main queue; send then moves the message onto the send strand.
  onMain([weak = weak_from_this(), connection] {
    auto self = weak.lock();
    if (!self) return;
    self->send(StreamMessage::appList, self->desktop_.apps->roster(), connection);
  });
}

void StreamServer::appCommand(const Connection& connection, std::span<const uint8_t> payload) {
  auto object = parseJsonObject(payload);
  if (!object) return;
  // Every value must be a string: a single non-string field rejects the whole command, and a
  // missing id becomes an empty string.
  for (const auto& item : object->items())
    if (!item.value().is_string()) return;
  if (!object->contains("cmd")) return;
  const std::string cmd = (*object)["cmd"].get<std::string>();
  const std::string id = object->value("id", std::string());
  logLine("lệnh app: " + cmd + " " + id);
  auto apps = desktop_.apps;
  auto encoder = desktop_.encoder;
  auto weak = weak_from_this();
  std::weak_ptr<SessionTransport> weakConnection = connection;
  // Runs `then` on the strand if the server and the connection still exist.
  auto later = [weak, weakConnection](std::function<void(StreamServer&, const Connection&)> then) {
    return [weak, weakConnection, then = std::move(then)] {
      auto self = weak.lock();
      if (!self) return;
      asio::post(self->queue_, [weak, weakConnection, then] {
        auto self = weak.lock();
        auto connection = weakConnection.lock();
        if (self && connection) then(*self, connection);
      });
    };
  };
  auto refreshList = [](StreamServer& self, const Connection& connection) { self.sendAppList(connection); };
  auto refreshView = [](StreamServer& self, const Connection& connection) {
    self.sendHello(connection);
    if (self.desktop_.encoder) self.desktop_.encoder->requestKeyframe();
  };
  if (cmd == "quit") {
    if (!apps) return;
    onMain([apps, id] { apps->quit(id); });
    // Quitting reports no completion here, so the list is refreshed after a fixed 1.2 s.
    timers_.after(queue_, std::chrono::milliseconds(1200), later(refreshList));
  } else if (cmd == "focus") {
    if (!apps) return;
    auto timers = &timers_;
    std::optional<int> display;
    if (encoder) {
      const auto info = encoder->info();
      // The current display is passed on only when its index lies within the display count;
      // otherwise focus receives no display.
      if (info.currentDisplay >= 0 && info.currentDisplay < info.displayCount) display = info.currentDisplay;
    }
    // After focusing completes, the list is refreshed a further 400 ms later.
    apps->focus(id, display, later([timers](StreamServer& self, const Connection& connection) {
      std::weak_ptr<StreamServer> weakSelf = self.weak_from_this();
      std::weak_ptr<SessionTransport> weakConnection = connection;
      timers->after(self.queue_, std::chrono::milliseconds(400), [weakSelf, weakConnection] {
        auto self = weakSelf.lock();
        auto connection = weakConnection.lock();
        if (self && connection) self->sendAppList(connection);
      });
    }));
  } else if (cmd == "launch") {
    if (!apps) return;
    auto done = later(refreshList);
    onMain([apps, id, done] { apps->launch(id, done); });
  } else if (cmd == "capture") {
    if (!apps || !encoder) return;
    // An app that shows a window gets a window capture. Otherwise the whole display is captured
    // and the user is told; either way the hello, a keyframe and the app list follow.
    apps->showsWindow(id, [weak, weakConnection, id, later, refreshList, refreshView](bool shows, std::string name) {
      auto self = weak.lock();
      if (!self) return;
      auto after = later([refreshList, refreshView](StreamServer& self, const Connection& connection) {
        refreshView(self, connection);
        refreshList(self, connection);
      });
      if (shows) return self->desktop_.encoder->captureApp(id, after);
      logLine("xem riêng " + id + ": app không có cửa sổ nào đang hiện");
      self->onMain([weak, name] {
        if (auto self = weak.lock()) self->message.set(name + " không mở cửa sổ nào — vẫn xem toàn màn hình");
      });
      self->desktop_.encoder->captureWholeDisplay(after);
    });
  } else if (cmd == "captureAll") {
    if (!encoder) return;
    encoder->captureWholeDisplay(later(refreshView));
  }
}

void StreamServer::windowCommand(std::span<const uint8_t> payload) {
  auto object = parseJsonObject(payload);
  if (!object || !object->contains("cmd") || !(*object)["cmd"].is_string() || !desktop_.apps) return;
  WindowCommand command;
  command.cmd = (*object)["cmd"].get<std::string>();
  // A field that is missing or not a number reads as 0.0, so a move without dy moves only
  // horizontally.
  auto number = [&](const char* key) {
    auto found = object->find(key);
    return found != object->end() && found->is_number() ? found->get<double>() : 0.0;
  };
  command.dx = number("dx");
  command.dy = number("dy");
  command.dw = number("dw");
  command.dh = number("dh");
  if (auto to = object->find("to"); to != object->end() && to->is_string()) command.to = to->get<std::string>();
  // The command is checked only after parsing: anything other than move, resize or snap is
  // ignored.
  if (command.cmd != "move" && command.cmd != "resize" && command.cmd != "snap") return;
  // The main display when the encoder has no valid current one.
  int display = 0;
  if (desktop_.encoder) {
    auto info = desktop_.encoder->info();
    if (info.currentDisplay >= 0 && info.currentDisplay < info.displayCount) display = info.currentDisplay;
  }
  auto apps = desktop_.apps;
  onMain([weak = weak_from_this(), apps, command, display] {
    // The window command runs on the main queue; when it reports failure the user is shown a
    // message, provided the server still exists.
    if (apps->windowCommand(command, display)) return;
    if (auto self = weak.lock())
      self->message.set("lệnh cửa sổ " + command.cmd + " không thực hiện được — app đang dùng có thể không cho phép");
  });
}

}  // namespace lumora
