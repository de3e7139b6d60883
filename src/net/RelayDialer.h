#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "net/P2P.h"
#include "net/WebSocketConnection.h"

namespace boost::asio {
class io_context;
}

// The controller's conversations with the pairing server: call a host by ID,
// wait until it is back, join a call's session. Each runs on its own
// WebSocket; every completion is delivered once, on the connection's strand.
namespace lumora::RelayDialer {

struct Ticket {
  std::string session;
  std::optional<std::string> lan;
  uint16_t port = 0;
  std::vector<std::string> peerCands;
  std::optional<std::chrono::system_clock::time_point> punchAt;
  // The caller's own reflector probe, put in by the caller after the call.
  std::optional<P2P::Probe> probe;
};

struct Failure {
  enum class Kind { network, unavailable, rateLimit, badID, expired };
  Kind kind = Kind::unavailable;
  std::string detail;  // for `network`
  std::string text() const;
  bool operator==(const Failure&) const = default;
};

struct HostState {
  enum class Why { asleep, offline, unknown, unspecified };
  Why why = Why::unspecified;
  std::optional<double> asleepFor;
  std::optional<std::chrono::system_clock::time_point> wakeAt;
};

// Exact, case-sensitive: "rate_limit", "bad_request", "expired"; anything else is unavailable.
Failure failureFromReason(const nlohmann::json& message);
HostState parseHostState(const nlohmann::json& message);
// A "ticket" reply, or the failure it amounts to.
std::variant<Ticket, Failure> parseCallReply(const nlohmann::json& message);

struct Server {
  boost::asio::io_context& io;
  std::string host;  // the pairing-server host text of the settings
  TlsTrust trust;
};

// A conversation in flight: the caller's time limit finishes it with a
// failure (a no-op once it has a result) and closes its connection.
class Conversation {
 public:
  virtual ~Conversation() = default;
  virtual void finish(Failure failure) = 0;
  // Ends a wait: it finishes with network("đã bỏ chỗ chờ").
  virtual void cancel() = 0;
};

using CallResult = std::variant<Ticket, Failure>;
using JoinResult = std::variant<std::shared_ptr<WebSocketConnection>, Failure>;
struct HostOnline {};
using WaitResult = std::variant<HostOnline, Failure>;

std::shared_ptr<Conversation> call(const Server& server, const std::string& targetID,
                                   const std::vector<std::string>& candidates,
                                   std::function<void(CallResult)> completion);
std::shared_ptr<Conversation> wait(const Server& server, const std::string& targetID,
                                   std::function<void(HostState)> onState, std::function<void(WaitResult)> completion);
std::shared_ptr<Conversation> join(const Server& server, const Ticket& ticket,
                                   std::function<void(JoinResult)> completion);

}  // namespace lumora::RelayDialer
