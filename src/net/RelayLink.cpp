/*
 * Keeps a host registered with the pairing server over one control WebSocket, and opens a separate
 * WebSocket for each call offered to it. All link state is touched on its strand: public methods
 * post there, and connection callbacks re-post along with their connection. A stale connection
 * then compares unequal to control_ and is ignored. Registration answers a signed challenge; a
 * ready reply then starts the ping timer and P2P candidate work, while any failure tears the
 * connection down and retries with a doubling delay. Status, identity changes and waiting-caller
 * counts are posted to the main queue.
 */
#include "net/RelayLink.h"

#include <boost/asio/post.hpp>
#include <cmath>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/Base64.h"
#include "core/MainQueue.h"
#include "core/TimeText.h"
#include "identity/DeviceIdentity.h"
#include "log/TechLog.h"
#include "net/WebSocketTransport.h"

namespace lumora {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kPingEvery = 25s;
constexpr auto kSilenceLimit = 90s;
// In seconds; the retry delay starts at 2 and doubles with each failure up to this.
constexpr double kLongestRetry = 30;
// Punch packets this host sends in any minute, all calls together: a few
// calls' worth (a call to three candidates takes about 300).
constexpr size_t kPunchesPerMinute = 600;

// Returns fallback when the key is missing or not a string.
std::string textOr(const json& m, const char* key, std::string fallback) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : fallback;
}

}  // namespace

std::shared_ptr<RelayLink> RelayLink::create(Deps deps, std::string host, OnSession onSession) {
  return std::shared_ptr<RelayLink>(new RelayLink(std::move(deps), std::move(host), std::move(onSession)));
}

RelayLink::RelayLink(Deps deps, std::string host, OnSession onSession)
    : deps_(std::move(deps)), strand_(boost::asio::make_strand(deps_.io)), onSession_(std::move(onSession)),
      host_(std::move(host)),
      punchBudget_(std::make_shared<P2P::PunchBudget>(kPunchesPerMinute)) {}

double RelayLink::retryDelaySeconds() const { return retryDelay_.load(); }
std::string RelayLink::stunEndpointGiven() const { return p2pStun_.get(); }

void RelayLink::setHost(std::string host) { host_.set(std::move(host)); }

void RelayLink::setOnWaitingCallers(std::function<void(int)> callback) {
  // The callback is stored on the strand, where handleReady reads it.
  boost::asio::post(strand_, [weak = weak_from_this(), callback = std::move(callback)]() mutable {
    if (auto self = weak.lock()) self->onWaitingCallers_ = std::move(callback);
  });
}

void RelayLink::setStatus(Status status) {
  // status_ is written only on the main queue; a link already destroyed drops the update.
  deps_.main.post([weak = weak_from_this(), status = std::move(status)] {
    if (auto self = weak.lock()) self->status_.set(status);
  });
}

void RelayLink::start() {
  boost::asio::post(strand_, [weak = weak_from_this()] {
    auto self = weak.lock();
    // Does nothing unless the link is stopped, so starting a running link keeps its current
    // connection.
    if (!self || !self->stopped_) return;
    self->stopped_ = false;
    self->retryDelay_ = 2;
    self->connect();
  });
}

void RelayLink::cancelTimers() {
  if (retryTimer_) retryTimer_->cancel();
  if (pingTimer_) pingTimer_->cancel();
  retryTimer_.reset();
  pingTimer_.reset();
}

void RelayLink::stop() {
  boost::asio::post(strand_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    // Set before cancelling, so a failure reported by the cancelled connection schedules no retry.
    self->stopped_ = true;
    self->cancelTimers();
    if (auto control = std::exchange(self->control_, nullptr)) control->cancel();
    self->dropP2PSocket();
    // Cleared so that the next ready reply gathers candidates afresh instead of sending an update.
    self->p2pCandidates_.clear();
    self->setStatus(Status{});
  });
}

void RelayLink::reconnectNow() {
  boost::asio::post(strand_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->stopped_) return;
    // control_ is cleared before cancelling, so the old connection's cancelled state and any late
    // messages are ignored.
    if (auto control = std::exchange(self->control_, nullptr)) control->cancel();
    self->retryDelay_ = 2;
    self->connect();
  });
}

std::shared_ptr<WebSocketConnection> RelayLink::makeConnection() {
  // The host text is read at each connect, so setHost takes effect on the next connection.
  auto url = PairingUrl::parse(host_.get());
  return url ? WebSocketConnection::create(deps_.io, *url, deps_.trust) : nullptr;
}

void RelayLink::connect() {
  if (stopped_) return;
  setStatus(Status{Status::Kind::connecting, ""});
  auto connection = makeConnection();
  if (!connection) return fail("không nối được máy chủ: địa chỉ máy chủ không hợp lệ");
  control_ = connection;
  std::weak_ptr<RelayLink> weak = weak_from_this();
  std::weak_ptr<WebSocketConnection> weakConnection = connection;
  // The handler holds the connection weakly; control_ is what keeps it alive, so a replaced
  // connection is released.
  connection->start([weak, weakConnection](WebSocketConnection::State state, std::string error) {
    auto self = weak.lock();
    auto connection = weakConnection.lock();
    if (!self || !connection) return;
    boost::asio::post(self->strand_, [self, connection, state, error] { self->onControlState(connection, state, error); });
  });
}

void RelayLink::onControlState(const std::shared_ptr<WebSocketConnection>& connection,
                               WebSocketConnection::State state, const std::string& error) {
  // Reports from a connection that is no longer control_ are dropped.
  if (connection != control_) return;
  switch (state) {
    case WebSocketConnection::State::ready: {
      const auto pub = deps_.identity.publicKey();
      // No key, no registration: a stand-in key would lose this machine its ID.
      if (!pub) return fail("không đọc được khoá định danh");
      json registration{{"v", 1},
                        {"role", "host"},
                        {"pub", base64Encode(pub->data(), pub->size())},
                        {"port", deps_.streamPort}};
      // An ID is sent only once this machine has one; an ID that arrives in the ready reply is
      // stored through setID.
      if (auto id = deps_.identity.id(); !id.empty()) registration["id"] = id;
      if (auto lan = deps_.lanAddress ? deps_.lanAddress() : std::nullopt) registration["lan"] = *lan;
      if (!p2pCandidates_.empty()) registration["cands"] = p2pCandidates_;
      send(registration);
      return receiveLoop(connection);
    }
    case WebSocketConnection::State::failed:
      return fail("không nối được máy chủ: " + error);
    case WebSocketConnection::State::cancelled:
      // A cancel comes from this link itself, which has already dropped or replaced the
      // connection.
      return;
  }
}

void RelayLink::receiveLoop(const std::shared_ptr<WebSocketConnection>& connection) {
  std::weak_ptr<RelayLink> weak = weak_from_this();
  connection->receive([weak, connection](WebSocketConnection::Message m) {
    auto self = weak.lock();
    if (!self) return;
    boost::asio::post(self->strand_, [self, connection, m = std::move(m)] {
      if (connection != self->control_) return;
      if (!m.ok) return self->fail("máy chủ đóng kết nối");
      // Empty frames are skipped, and the loop continues.
      if (!m.data.empty()) {
        auto message = json::parse(m.data, nullptr, false);
        if (message.is_discarded()) return self->fail("máy chủ đóng kết nối");
        self->handle(message);
      }
      // handle may have failed the link and cleared control_, so the receive is re-armed only
      // while this is still the control connection.
      if (connection == self->control_) self->receiveLoop(connection);
    });
  });
}

void RelayLink::send(const json& message) {
  if (!control_) return;
  // Invalid UTF-8 in strings is replaced rather than making dump throw.
  control_->sendText(message.dump(-1, ' ', false, json::error_handler_t::replace));
}

void RelayLink::handle(const json& message) {
  if (!message.is_object()) return;
  auto type = message.find("type");
  if (type == message.end() || !type->is_string()) return;
  // Any typed message counts as contact for the silence check, including types not handled below.
  lastContact_.set(deps_.clock.wallNow());
  const auto& kind = type->get_ref<const std::string&>();
  if (kind == "challenge") {
    // The server's base64 nonce is signed as raw bytes. A nonce that does not decode, or a missing
    // key, fails the link.
    auto nonceText = message.find("nonce");
    auto nonce = nonceText != message.end() && nonceText->is_string() ? base64Decode(nonceText->get<std::string>())
                                                                       : std::nullopt;
    const auto key = deps_.identity.signingKey();
    if (!nonce || !key) return fail("không ký được thách thức");
    const auto sig = crypto::ed25519Sign(*key, *nonce);
    send(json{{"sig", base64Encode(sig.data(), sig.size())}});
  } else if (kind == "ready") {
    handleReady(message);
  } else if (kind == "offer") {
    handleOffer(message);
  } else if (kind == "error") {
    const std::string reason = textOr(message, "reason", "?");
    // Only an auth rejection clears the stored ID, on the main queue, before failing; other errors
    // just fail and retry.
    if (reason == "auth") {
      deps_.main.post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->deps_.identity.clearID();
      });
      return fail("máy chủ từ chối danh tính — sẽ xin mã máy mới");
    }
    fail("máy chủ báo lỗi: " + reason);
  }
}

void RelayLink::handleReady(const json& message) {
  auto id = message.find("id");
  if (id != message.end() && id->is_string())
    deps_.main.post([weak = weak_from_this(), text = id->get<std::string>()] {
      if (auto self = weak.lock()) self->deps_.identity.setID(text);
    });
  int waiting = 0;
  if (auto w = message.find("waiting"); w != message.end() && w->is_number_integer())
    waiting = static_cast<int>(std::clamp<int64_t>(w->get<int64_t>(), 0, 1'000'000));
  // The callback is copied into the post, so replacing it later does not change a count already on
  // its way.
  if (onWaitingCallers_) deps_.main.post([callback = onWaitingCallers_, waiting] { callback(waiting); });
  // A successful registration resets the backoff, so the next failure waits 2 s again.
  if (retryDelay_ != 2) retryDelay_ = 2;
  setStatus(Status{Status::Kind::online, ""});

  if (pingTimer_) pingTimer_->cancel();
  std::weak_ptr<RelayLink> weak = weak_from_this();
  pingTimer_ = deps_.timers.after(strand_, kPingEvery, [weak] {
    if (auto self = weak.lock()) self->pingTick();
  });

  logLine("máy chủ ghép nối: đã đăng ký, ID " +
          (id != message.end() && id->is_string() ? id->get<std::string>() : deps_.identity.id()));

  const std::string stun = textOr(message, "stun", "");
  if (!stun.empty()) {
    p2pStun_.set(stun);
    // The first ready reply that names a reflector gathers candidates; later ones, after a
    // reconnect, resend the list already held.
    if (p2pCandidates_.empty())
      gatherCandidates(stun);
    else
      sendCandidateUpdate();
  }
}

void RelayLink::pingTick() {
  // Without a control connection, the tick ends and the timer is not re-armed.
  if (!control_) return;
  send(json{{"op", "ping"}});
  std::weak_ptr<RelayLink> weak = weak_from_this();
  pingTimer_ = deps_.timers.after(strand_, kPingEvery, [weak] {
    if (auto self = weak.lock()) self->pingTick();
  });
  // There is no check until some message has arrived. Example: a last contact 100 s ago exceeds 90
  // s and fails the link; one 80 s ago passes, and the next tick comes 25 s later.
  if (auto last = lastContact_.get(); last && deps_.clock.wallNow() - *last > kSilenceLimit)
    fail("máy chủ im lặng quá lâu");
}

void RelayLink::handleOffer(const json& message) {
  auto session = message.find("session");
  // An offer without a string session is ignored.
  if (session == message.end() || !session->is_string()) return;
  const std::string from = textOr(message, "from", "");
  logLine("có người gọi từ " + from + " — mở ống");
  std::vector<std::string> peerCandidates;
  if (auto c = message.find("peer_cands"); c != message.end() && c->is_array())
    for (const auto& item : *c)
      if (item.is_string()) peerCandidates.push_back(item.get<std::string>());
  std::optional<std::chrono::system_clock::time_point> punchAt;
  // punch_at is in milliseconds since the epoch. Non-finite values are dropped, and the rest are
  // clamped to 0..1e15 before truncation.
  if (auto at = message.find("punch_at"); at != message.end() && at->is_number() && std::isfinite(at->get<double>()))
    punchAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(
        static_cast<int64_t>(std::clamp(at->get<double>(), 0.0, 1e15))));
  // Only addresses of this call: the offer's list is the caller's to fill.
  openSession(session->get<std::string>(), from,
              PunchPlan{P2P::callCandidates(peerCandidates, from, p2pCandidates_), punchAt});
}

void RelayLink::openSession(const std::string& session, const std::string& from, PunchPlan punch) {
  auto connection = makeConnection();
  // Without a valid host text, the offer is dropped silently.
  if (!connection) return;
  std::weak_ptr<RelayLink> weak = weak_from_this();
  std::weak_ptr<WebSocketConnection> weakConnection = connection;
  // The state handler holds the connection until it reports; then the
  // receive handler holds it until the first reply.
  connection->start([weak, connection, session, from, punch](WebSocketConnection::State state, std::string) {
    // Any state other than ready, failure included, ends this session's connection.
    if (state != WebSocketConnection::State::ready) return connection->cancel();
    connection->sendText(json{{"op", "join"}, {"session", session}, {"role", "host"}}.dump());
    connection->receive([weak, connection, from, session, punch](WebSocketConnection::Message m) {
      auto reply = m.ok ? json::parse(m.data, nullptr, false) : json();
      // A closed connection, an unparsable reply or a non-object reply ends the attempt.
      if (!reply.is_object()) return connection->cancel();
      if (textOr(reply, "type", "") != "ok") {
        logLine("ghép ống hỏng: " + textOr(reply, "reason", "?"));
        return connection->cancel();
      }
      auto self = weak.lock();
      // A link already destroyed does not keep the session's connection.
      if (!self) return connection->cancel();
      boost::asio::post(self->strand_, [self, connection, from, session, punch] {
        // The caller has joined: only now is there someone to punch toward.
        if (!punch.peerCandidates.empty() && self->p2pSocket_ && !self->stopped_)
          self->answerCall(session, punch.peerCandidates, punch.punchAt);
        // The relayed connection goes to the owner whether or not punching was started.
        if (self->onSession_) self->onSession_(std::make_shared<WebSocketTransport>(connection), from);
      });
    });
  });
}

void RelayLink::fail(const std::string& reason) {
  if (pingTimer_) pingTimer_->cancel();
  pingTimer_.reset();
  if (auto control = std::exchange(control_, nullptr)) control->cancel();
  // A stopped link only tears down: it reports no status and schedules no retry.
  if (stopped_) return;
  setStatus(Status{Status::Kind::failed, reason});
  const double delay = retryDelay_;
  logLine("máy chủ ghép nối: " + reason + " — thử lại sau " + std::to_string(static_cast<int>(delay)) + "s");
  if (retryTimer_) retryTimer_->cancel();
  std::weak_ptr<RelayLink> weak = weak_from_this();
  retryTimer_ = deps_.timers.after(strand_, std::chrono::milliseconds(static_cast<int64_t>(delay * 1000)), [weak] {
    if (auto self = weak.lock()) self->connect();
  });
  // Doubled after scheduling, so successive failures wait 2, 4, 8 and 16 s, then 30 s from then
  // on.
  retryDelay_ = std::min(2 * delay, kLongestRetry);
}

void RelayLink::announceSleep(std::optional<std::chrono::system_clock::time_point> wakeAt) {
  // The promise lets the caller block until the strand has had its turn.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  boost::asio::post(strand_, [weak = weak_from_this(), wakeAt, done] {
    if (auto self = weak.lock(); self && !self->stopped_ && self->control_) {
      json bye{{"op", "bye"}, {"why", "sleep"}};
      // wake_at goes out in whole seconds since the epoch.
      if (wakeAt)
        bye["wake_at"] = std::chrono::duration_cast<std::chrono::seconds>(wakeAt->time_since_epoch()).count();
      self->send(bye);
      logLine("máy chủ ghép nối: đã báo sắp ngủ" + (wakeAt ? " (dậy lúc " + localHourMinute(*wakeAt) + ")" : std::string()));
    }
    // Set whether or not a bye was sent, so the wait ends early when the link is stopped or has no
    // connection.
    done->set_value();
  });
  // Blocks the calling thread for up to 2 s. If called from within the strand, the posted work
  // cannot run before this wait ends.
  future.wait_for(2s);
  // Give the frame time to leave before the system sleeps.
  std::this_thread::sleep_for(150ms);
}

}  // namespace lumora
