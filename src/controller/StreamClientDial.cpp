// The stream client's dial by ID: call through the pairing server, the
// host's LAN address first, the relayed path, and waiting for an absent host.
#include <boost/asio/post.hpp>

#include "controller/StreamClient.h"
#include "core/TimeText.h"
#include "identity/DeviceIdentity.h"
#include "net/Once.h"
#include "net/TcpTransport.h"
#include "net/WebSocketTransport.h"

namespace lumora {

namespace asio = boost::asio;
using RelayDialer::Failure;
using RelayDialer::HostState;

namespace {

// Converts seconds to one whole unit, truncating by integer division: under 3600 s gives minutes,
// under 1440 minutes gives hours, else days. For example, 5400 s is 90 minutes, which is not under
// 3600 s but is under 1440, so it gives 1 hour; 100000 s is 1666 minutes, which gives 1 day.
std::string durationText(double seconds) {
  const long minutes = static_cast<long>(seconds) / 60;
  if (seconds < 3600) return std::to_string(minutes) + " phút";
  if (minutes < 1440) return std::to_string(minutes / 60) + " tiếng";
  return std::to_string(minutes / 1440) + " ngày";
}

}  // namespace

// A known wake time takes precedence over the reason. Otherwise the reason picks the text, and
// unspecified falls through to the generic retry line.
std::string StreamClient::waitingText(const HostState& state) {
  if (state.wakeAt) return "Máy kia đang ngủ — sẽ tự dậy lúc " + localHourMinute(*state.wakeAt);
  switch (state.why) {
    case HostState::Why::asleep:
      // The duration is added only from 60 s on, so durationText never renders a zero-minute
      // sleep.
      if (state.asleepFor && *state.asleepFor >= 60)
        return "Máy kia đã ngủ " + durationText(*state.asleepFor) + " rồi — đang chờ nó dậy";
      return "Máy kia đang ngủ — đang chờ nó dậy";
    case HostState::Why::offline: return "Máy kia đang tắt hoặc mất mạng — đang chờ nó xuất hiện";
    case HostState::Why::unknown: return "Máy chủ chưa từng thấy ID này — nhiều khả năng gõ nhầm một số";
    case HostState::Why::unspecified: break;
  }
  return "Chưa gọi được máy kia — đang thử lại";
}

// Posted to queue_ because the dialer's fields are only touched on that strand. A later connect()
// posted to the same strand runs after this one and sees the new server.
void StreamClient::setPairingServer(std::string host, TlsTrust trust) {
  asio::post(queue_, [weak = weak_from_this(), host = std::move(host), trust = std::move(trust)] {
    if (auto self = weak.lock()) {
      self->pairingHost_ = host;
      self->pairingTrust_ = trust;
    }
  });
}

// Reads queue_-owned fields, so it is called only from work already on queue_.
RelayDialer::Server StreamClient::pairingServer() const {
  return RelayDialer::Server{runtime_.io(), pairingHost_, pairingTrust_};
}

void StreamClient::connect(std::string deviceID, std::string passcode) {
  asio::post(queue_, [weak = weak_from_this(), deviceID = std::move(deviceID), passcode = std::move(passcode)] {
    auto self = weak.lock();
    if (!self) return;
    // Only the digits count. An invalid ID ends the wish to connect and fails without dialling.
    const std::string id = DeviceIdentity::digitsOf(deviceID);
    if (!DeviceIdentity::isValidID(id)) {
      self->wantsConnection_ = false;
      return self->setStatus(State::failed, "ID không hợp lệ (phải đủ 9 chữ số)");
    }
    self->deviceID_ = id;
    self->passcode_ = DeviceIdentity::digitsOf(passcode);
    // needsPasscode is a published field, so it is cleared on the main queue rather than here.
    self->main_.post([weak] {
      if (auto self = weak.lock()) self->needsPasscode.set(false);
    });
    self->wantsConnection_ = true;
    // Clearing target_ makes this a dial by ID. Clearing lanRefused_ lets a fresh connect try the
    // host's LAN address again.
    self->relayTarget_ = id;
    self->target_.reset();
    self->lanRefused_ = false;
    self->cancelWait();
    self->reset();
    self->setStatus(State::connecting, "Đang tìm máy " + id + "…");
    self->dial();
  });
}

void StreamClient::cancelWait() {
  // Bumping the serial makes a result of the cancelled wait fail the serial check in waitForHost,
  // even if it was already posted. The exchange makes sure the old wait is cancelled once.
  ++waitSerial_;
  if (auto wait = std::exchange(cancelWait_, nullptr)) wait->cancel();
}

void StreamClient::dial() {
  // The generation is captured now, so a result that arrives after a reset or a new connect is
  // ignored by dialResult. The box delivers at most one result and hops it onto queue_.
  const auto generation = generation_;
  auto box = std::make_shared<OnceBox<RelayDialer::CallResult>>(
      [weak = weak_from_this(), generation](RelayDialer::CallResult result) {
        auto self = weak.lock();
        if (!self) return;
        asio::post(self->queue_, [weak, generation, result = std::move(result)]() mutable {
          if (auto self = weak.lock()) self->dialResult(generation, std::move(result));
        });
      });
  if (!relayTarget_ || !DeviceIdentity::isValidID(*relayTarget_)) {
    // A missing or invalid ID becomes badID, which dialResult turns into a failure with no redial.
    box->deliver(Failure{Failure::Kind::badID, ""});
    return;
  }
  // Our public UDP address first (StreamClientP2P.cpp), then the call.
  probeThenCall(generation, box);
}

void StreamClient::dialResult(uint64_t generation, RelayDialer::CallResult result) {
  if (!current(generation)) {
    // A stale ticket's probe socket is closed so it does not stay open unused.
    if (auto* ticket = std::get_if<RelayDialer::Ticket>(&result); ticket && ticket->probe) ticket->probe->socket->close();
    return;
  }
  if (auto* ticket = std::get_if<RelayDialer::Ticket>(&result)) {
    // The direct-path attempt starts alongside whichever path follows. LAN goes first only with an
    // address, a nonzero port, and no earlier refusal.
    p2pUpgrade(generation, *ticket);
    if (ticket->lan && ticket->port != 0 && !lanRefused_) return lanFirst(generation, std::move(*ticket));
    return relayed(generation, std::move(*ticket));
  }
  const auto failure = std::get<Failure>(result);
  switch (failure.kind) {
    // These failures stop dialling. expired redials after a pause, while unavailable and network
    // wait for the host.
    case Failure::Kind::rateLimit:
    case Failure::Kind::badID:
      wantsConnection_ = false;
      return setStatus(State::failed, failure.text());
    case Failure::Kind::expired:
      setStatus(State::failed, failure.text());
      return redialLater(generation);
    case Failure::Kind::unavailable:
    case Failure::Kind::network:
      setStatus(State::connecting, failure.text());
      return waitForHost(generation);
  }
}

void StreamClient::lanFirst(uint64_t generation, RelayDialer::Ticket ticket) {
  auto connection = TcpTransport::create(runtime_.io(), kReadLimit);
  auto once = std::make_shared<OnceFlag>();
  // settle is reached by the connect callback or by the timer. The OnceFlag makes only the first
  // of these count, and ready is true only for a connect with an empty error.
  auto settle = [weak = weak_from_this(), generation, connection, once, ticket](bool ready) {
    if (!once->fire()) return;
    auto self = weak.lock();
    if (!self) return connection->cancel();
    asio::post(self->queue_, [weak, generation, connection, ticket, ready] {
      auto self = weak.lock();
      // A destroyed or outdated client cancels the connection instead of using it.
      if (!self || !self->current(generation)) return connection->cancel();
      if (!ready) {
        connection->cancel();
        return self->relayed(generation, ticket);
      }
      // Connected, but the host's server may still refuse us (its network
      // filter): the session counts from the host's hello on.
      self->lanTicket_ = ticket;
      self->startSession(connection, std::nullopt);
    });
  };
  connection->connect(*ticket.lan, ticket.port, [settle](std::string error) { settle(error.empty()); });
  // After kLanLimit (1500 ms), an unfinished connect settles as not ready and moves on to the
  // relay. If it connected but its session still waits for the hello (lanTicket_ still set on that
  // same connection), leaveLan abandons it.
  timers_.after(queue_, kLanLimit, [weak = weak_from_this(), generation, connection, settle] {
    settle(false);
    auto self = weak.lock();
    if (self && self->current(generation) && self->lanTicket_ && self->session_ &&
        self->session_->transport() == connection)
      self->leaveLan();
  });
}

void StreamClient::leaveLan() {
  auto ticket = std::exchange(lanTicket_, std::nullopt);
  // The session is stopped, and sendSession_ is cleared under sendMutex_ so senders on other
  // threads stop reaching it.
  if (auto session = std::exchange(session_, nullptr)) session->stop();
  {
    std::lock_guard lock(sendMutex_);
    sendSession_.reset();
  }
  // Later calls skip an address that refused us.
  lanRefused_ = true;
  // The saved ticket continues through the relay in the current generation.
  if (ticket) relayed(generation_, std::move(*ticket));
}

void StreamClient::relayed(uint64_t generation, RelayDialer::Ticket ticket) {
  // The state is kept and only the text changes.
  setStatus(stateOnQueue_, "Đang nối qua máy chủ…");
  // The first of the join result and the timeout wins. Results are checked against the generation
  // on queue_, and an unused connection is cancelled.
  auto box = std::make_shared<OnceBox<RelayDialer::JoinResult>>(
      [weak = weak_from_this(), generation](RelayDialer::JoinResult result) {
        auto self = weak.lock();
        if (!self) {
          if (auto* c = std::get_if<std::shared_ptr<WebSocketConnection>>(&result)) (*c)->cancel();
          return;
        }
        asio::post(self->queue_, [weak, generation, result = std::move(result)] {
          auto self = weak.lock();
          auto* connection = std::get_if<std::shared_ptr<WebSocketConnection>>(&result);
          if (!self || !self->current(generation)) {
            if (connection) (*connection)->cancel();
            return;
          }
          if (!connection) {
            self->setStatus(State::failed, std::get<Failure>(result).text());
            return self->redialLater(generation);
          }
          self->startSession(std::make_shared<WebSocketTransport>(*connection), "Đã kết nối (qua máy chủ)");
        });
      });
  auto join = RelayDialer::join(pairingServer(), ticket, [box](RelayDialer::JoinResult result) {
    // A connection that arrives after the limit fired is closed, not kept.
    auto* connection = std::get_if<std::shared_ptr<WebSocketConnection>>(&result);
    auto late = connection ? *connection : nullptr;
    // deliver fails once the timeout has already won, so a late connection is cancelled rather
    // than leaked.
    if (!box->deliver(std::move(result)) && late) late->cancel();
  });
  // After kCallLimit (12000 ms), a silent server counts as a network failure. If that wins, the
  // join is finished with the same failure.
  timers_.after(queue_, kCallLimit, [box, join] {
    const Failure silent{Failure::Kind::network, "máy chủ không trả lời"};
    if (box->deliver(silent) && join) join->finish(silent);
  });
}

void StreamClient::waitForHost(uint64_t generation) {
  // Only one wait runs at a time, so the previous one is cancelled first.
  cancelWait();
  if (!relayTarget_) return;
  auto weak = weak_from_this();
  // A wait this client cancelled itself must not dial again on its way out.
  const uint64_t serial = ++waitSerial_;
  cancelWait_ = RelayDialer::wait(
      pairingServer(), *relayTarget_,
      [weak, generation](HostState state) {
        auto self = weak.lock();
        if (!self) return;
        asio::post(self->queue_, [weak, generation, state] {
          auto self = weak.lock();
          if (!self || !self->current(generation)) return;
          // wakeAt and hostState are published, so they are set on the main queue.
          self->main_.post([weak, state] {
            if (auto self = weak.lock()) {
              self->wakeAt.set(state.wakeAt);
              self->hostState.set(state.why);
            }
          });
          self->setStatus(State::connecting, waitingText(state));
        });
      },
      [weak, generation, serial](RelayDialer::WaitResult result) {
        auto self = weak.lock();
        if (!self) return;
        asio::post(self->queue_, [weak, generation, serial, result] {
          auto self = weak.lock();
          // Results from an outdated generation or a superseded wait are dropped.
          if (!self || !self->current(generation) || serial != self->waitSerial_) return;
          if (std::holds_alternative<RelayDialer::HostOnline>(result)) {
            self->setStatus(State::connecting, "Máy kia vừa dậy — đang nối");
            return self->dial();
          }
          // A wait that ends without the host online retries the dial after kRejoinAfterWait (5000
          // ms), provided the generation is still current.
          self->timers_.after(self->queue_, kRejoinAfterWait, [weak, generation] {
            auto self = weak.lock();
            if (self && self->current(generation)) self->dial();
          });
        });
      });
}

}  // namespace lumora
