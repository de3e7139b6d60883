/*
 * Runs the controller's one-shot conversations with the pairing server and parses its JSON
 * replies. open builds a WebSocket from the server's host text. Once it is ready, open hands a
 * ConversationImpl to a per-operation step that sends the opening message and reads replies. The
 * connection's state handler turns a failure or a cancellation into a network Failure. Each result
 * passes through the conversation's OnceBox, so the first of reply, failure, cancel or the
 * caller's finish wins, and later ones are dropped.
 */
#include "net/RelayDialer.h"

#include <nlohmann/json.hpp>

#include "net/Once.h"

namespace lumora::RelayDialer {

using nlohmann::json;

std::string Failure::text() const {
  switch (kind) {
    case Kind::network: return "Không nối được máy chủ: " + detail;
    case Kind::unavailable: return "Không gọi được máy này. Kiểm tra lại ID, hoặc máy đang tắt/chưa mở Lumora.";
    case Kind::rateLimit: return "Thử quá nhiều lần. Đợi một phút rồi gọi lại.";
    case Kind::badID: return "ID không hợp lệ (phải đủ 9 chữ số).";
    case Kind::expired: return "Phiên gọi hết hạn. Thử lại.";
  }
  // Reached only for a kind outside the enum, giving empty text.
  return {};
}

Failure failureFromReason(const json& message) {
  // A non-object message, or a missing or non-string reason, leaves this empty, which maps to
  // unavailable.
  std::string reason;
  if (message.is_object())
    if (auto it = message.find("reason"); it != message.end() && it->is_string()) reason = it->get<std::string>();
  if (reason == "rate_limit") return {Failure::Kind::rateLimit, ""};
  if (reason == "bad_request") return {Failure::Kind::badID, ""};
  if (reason == "expired") return {Failure::Kind::expired, ""};
  return {Failure::Kind::unavailable, ""};
}

namespace {

std::optional<double> positiveNumber(const json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_number()) return std::nullopt;
  double v = it->get<double>();
  // The negated test also turns away NaN; zero, negatives and values above 1e15 give nothing as
  // well.
  if (!(v > 0) || v > 1e15) return std::nullopt;
  return v;
}

// Seconds since the system clock's epoch, with fractions kept down to the clock's resolution.
std::chrono::system_clock::time_point fromSeconds(double seconds) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds)));
}

std::string typeOf(const json& m) {
  auto it = m.find("type");
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json parseObject(const WebSocketConnection::Message& m) {
  if (!m.ok) return json();
  // Parsing without exceptions yields a discarded value on bad text, which fails is_object.
  // Callers test for the null returned here.
  auto parsed = json::parse(m.data, nullptr, false);
  return parsed.is_object() ? parsed : json();
}

}  // namespace

HostState parseHostState(const json& m) {
  HostState state;
  if (!m.is_object()) return state;
  if (auto hint = m.find("hint"); hint != m.end() && hint->is_string()) {
    const auto& h = hint->get_ref<const std::string&>();
    if (h == "asleep") state.why = HostState::Why::asleep;
    if (h == "offline") state.why = HostState::Why::offline;
    // An unrecognised hint leaves why as unspecified.
    if (h == "unknown") state.why = HostState::Why::unknown;
  }
  state.asleepFor = positiveNumber(m, "asleep_for");
  // wake_at is in seconds, while the call reply's punch_at is in milliseconds.
  if (auto wake = positiveNumber(m, "wake_at")) state.wakeAt = fromSeconds(*wake);
  return state;
}

std::variant<Ticket, Failure> parseCallReply(const json& m) {
  if (!m.is_object() || typeOf(m) != "ticket") return failureFromReason(m);
  auto session = m.find("session");
  if (session == m.end() || !session->is_string()) return failureFromReason(m);
  Ticket t;
  t.session = session->get<std::string>();
  // An empty lan string counts as no LAN address.
  if (auto lan = m.find("lan"); lan != m.end() && lan->is_string() && !lan->get_ref<const std::string&>().empty())
    t.lan = lan->get<std::string>();
  // Without a port field, the ticket keeps port 0.
  if (auto port = m.find("port"); port != m.end()) {
    // A port that cannot be one makes the whole ticket unusable.
    if (!port->is_number_integer() || port->get<int64_t>() < 0 || port->get<int64_t>() > 65535)
      return Failure{Failure::Kind::unavailable, ""};
    t.port = static_cast<uint16_t>(port->get<int64_t>());
  }
  // Non-string entries in peer_cands are skipped, not rejected.
  if (auto cands = m.find("peer_cands"); cands != m.end() && cands->is_array())
    for (const auto& c : *cands)
      if (c.is_string()) t.peerCands.push_back(c.get<std::string>());
  // punch_at is in milliseconds: 2500 becomes 2.5 s past the epoch.
  if (auto at = positiveNumber(m, "punch_at")) t.punchAt = fromSeconds(*at / 1000.0);
  return t;
}

namespace {

template <typename Result>
class ConversationImpl final : public Conversation, public std::enable_shared_from_this<ConversationImpl<Result>> {
 public:
  ConversationImpl(std::shared_ptr<WebSocketConnection> connection, std::function<void(Result)> completion,
                   std::string cancelText)
      : connection_(std::move(connection)), box_(std::move(completion)), cancelText_(std::move(cancelText)) {}

  // Returns false once a result has already gone out; join relies on this to spot a late answer.
  bool deliver(Result result) { return box_.deliver(std::move(result)); }
  // After a result, finish still closes the connection; only the delivery is skipped.
  void finish(Failure failure) override {
    deliver(std::move(failure));
    connection_->cancel();
  }
  // cancel differs from finish only in using the conversation's own cancel text as the detail.
  void cancel() override { finish(Failure{Failure::Kind::network, cancelText_}); }
  WebSocketConnection& connection() { return *connection_; }
  const std::shared_ptr<WebSocketConnection>& connectionPtr() { return connection_; }
  const std::string& cancelText() const { return cancelText_; }

 private:
  std::shared_ptr<WebSocketConnection> connection_;
  OnceBox<Result> box_;
  std::string cancelText_;
};

template <typename Result>
std::shared_ptr<ConversationImpl<Result>> open(const Server& server, std::function<void(Result)> completion,
                                               std::string cancelText,
                                               std::function<void(std::shared_ptr<ConversationImpl<Result>>)> onReady) {
  auto url = PairingUrl::parse(server.host);
  auto connection = url ? WebSocketConnection::create(server.io, *url, server.trust) : nullptr;
  // An unparsable host text fails synchronously: completion runs on the caller's thread rather
  // than a strand, and the caller gets a null conversation.
  if (!connection) {
    completion(Failure{Failure::Kind::network, "địa chỉ máy chủ không hợp lệ"});
    return nullptr;
  }
  auto conversation = std::make_shared<ConversationImpl<Result>>(connection, std::move(completion), cancelText);
  // The connection's state handler keeps the conversation alive until it reports.
  connection->start([conversation, onReady = std::move(onReady)](WebSocketConnection::State state,
                                                                std::string error) {
    switch (state) {
      case WebSocketConnection::State::ready:
        return onReady(conversation);
      case WebSocketConnection::State::failed:
        return (void)conversation->deliver(Failure{Failure::Kind::network, error});
      // A cancel that follows finish lands here too, but the box has already answered, so this
      // delivery is dropped.
      case WebSocketConnection::State::cancelled:
        return (void)conversation->deliver(Failure{Failure::Kind::network, conversation->cancelText()});
    }
  });
  return conversation;
}

}  // namespace

std::shared_ptr<Conversation> call(const Server& server, const std::string& targetID,
                                   const std::vector<std::string>& candidates,
                                   std::function<void(CallResult)> completion) {
  json opening{{"v", 1}, {"role", "viewer"}, {"target", targetID}};
  // The candidate list is sent only when there is one.
  if (!candidates.empty()) opening["cands"] = candidates;
  return open<CallResult>(server, std::move(completion), "kết nối bị đóng",
                          [opening](std::shared_ptr<ConversationImpl<CallResult>> c) {
                            c->connection().sendText(opening.dump());
                            c->connection().receive([c](WebSocketConnection::Message m) {
                              auto reply = parseObject(m);
                              if (reply.is_null()) {
                                c->finish(Failure{Failure::Kind::network, "máy chủ không trả lời"});
                                return;
                              }
                              // One reply ends a call: the parsed ticket or failure is delivered,
                              // and the connection is closed either way.
                              c->deliver(parseCallReply(reply));
                              c->connection().cancel();
                            });
                          });
}

namespace {

void receiveWhileWaiting(std::shared_ptr<ConversationImpl<WaitResult>> c, std::function<void(HostState)> onState) {
  c->connection().receive([c, onState](WebSocketConnection::Message m) {
    auto message = parseObject(m);
    // A closed connection or an unparsable frame ends the wait as a network failure.
    if (message.is_null()) return (void)c->deliver(Failure{Failure::Kind::network, "mất chỗ chờ"});
    const auto type = typeOf(message);
    if (type == "host_online") {
      c->deliver(HostOnline{});
      return c->connection().cancel();
    }
    if (type == "error") return c->finish(failureFromReason(message));
    // Other message types are ignored. The receive is re-armed after every message that did not
    // end the wait, and each pending receive keeps the conversation alive.
    if (type == "waiting" && onState) onState(parseHostState(message));
    receiveWhileWaiting(c, onState);
  });
}

}  // namespace

std::shared_ptr<Conversation> wait(const Server& server, const std::string& targetID,
                                   std::function<void(HostState)> onState, std::function<void(WaitResult)> completion) {
  json opening{{"v", 1}, {"role", "viewer"}, {"target", targetID}, {"wait", true}};
  return open<WaitResult>(server, std::move(completion), "đã bỏ chỗ chờ",
                          [opening, onState](std::shared_ptr<ConversationImpl<WaitResult>> c) {
                            c->connection().sendText(opening.dump());
                            receiveWhileWaiting(c, onState);
                          });
}

std::shared_ptr<Conversation> join(const Server& server, const Ticket& ticket,
                                   std::function<void(JoinResult)> completion) {
  json opening{{"op", "join"}, {"session", ticket.session}, {"role", "viewer"}};
  return open<JoinResult>(server, std::move(completion), "kết nối bị đóng",
                          [opening](std::shared_ptr<ConversationImpl<JoinResult>> c) {
                            c->connection().sendText(opening.dump());
                            c->connection().receive([c](WebSocketConnection::Message m) {
                              auto reply = parseObject(m);
                              if (reply.is_null())
                                return c->finish(Failure{Failure::Kind::network, "ghép ống hỏng"});
                              // Any reply but "ok" ends with its reason's failure. On "ok" the
                              // open connection itself is the result, so it is left open for the
                              // completion to use.
                              if (typeOf(reply) != "ok") return c->finish(failureFromReason(reply));
                              // Taken too late (the caller's limit fired): leave nothing open.
                              if (!c->deliver(c->connectionPtr())) c->connection().cancel();
                            });
                          });
}

}  // namespace lumora::RelayDialer
