#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/Clock.h"
#include "core/Published.h"
#include "core/Runtime.h"
#include "net/DirectPipe.h"
#include "net/P2P.h"
#include "net/RelayLinkControl.h"
#include "core/Timers.h"
#include "net/WebSocketConnection.h"

namespace lumora {

class DeviceIdentity;
class MainQueue;

// Keeps this host registered with the pairing server: one control WebSocket,
// the signed challenge, pings, back-off, the sleep notice, and a session
// WebSocket per incoming call handed to `onSession`; a direct pipe punched
// for a call goes to `setOnDirectSession`'s callback. All state lives on the
// strand "tavro.relay".
class RelayLink final : public RelayLinkControl, public std::enable_shared_from_this<RelayLink> {
 public:
  struct Status {
    enum class Kind { off, connecting, online, failed };
    Kind kind = Kind::off;
    std::string reason;  // for failed
    bool operator==(const Status&) const = default;
  };
  using OnSession = std::function<void(std::shared_ptr<SessionTransport> connection, std::string peer)>;

  struct Deps {
    boost::asio::io_context& io;
    MainQueue& main;
    Timers& timers;
    const Clock& clock;
    DeviceIdentity& identity;
    std::function<std::optional<std::string>()> lanAddress;  // this host's LAN IPv4, when known
    uint16_t streamPort = 5910;
    TlsTrust trust;
  };

  static std::shared_ptr<RelayLink> create(Deps deps, std::string host, OnSession onSession);

  void start() override;
  void stop() override;
  void reconnectNow() override;
  void announceSleep(std::optional<std::chrono::system_clock::time_point> wakeAt) override;
  void setOnWaitingCallers(std::function<void(int count)> callback) override;
  void setOnDirectSession(std::function<void(std::shared_ptr<SessionTransport> connection)> callback) override;

  // Used from the next connect.
  void setHost(std::string host);
  std::string host() const { return host_.get(); }
  Published<Status>& status() { return status_; }
  Published<std::optional<Clock::Wall>>& lastContact() { return lastContact_; }
  // For tests and the panel's diagnostics.
  double retryDelaySeconds() const;
  // How many UDP candidates the last registration announced (0: none yet).
  Published<size_t>& announcedCandidates() { return announcedCandidates_; }
  std::string stunEndpointGiven() const;

 private:
  RelayLink(Deps deps, std::string host, OnSession onSession);
  void connect();
  void onControlState(const std::shared_ptr<WebSocketConnection>& connection, WebSocketConnection::State state,
                      const std::string& error);
  void receiveLoop(const std::shared_ptr<WebSocketConnection>& connection);
  void handle(const nlohmann::json& message);
  void handleReady(const nlohmann::json& message);
  void handleOffer(const nlohmann::json& message);
  // A punch toward the caller, started only once the caller has joined the session.
  struct PunchPlan {
    std::vector<std::string> peerCandidates;
    std::optional<std::chrono::system_clock::time_point> punchAt;
  };
  void openSession(const std::string& session, const std::string& from, PunchPlan punch);
  void pingTick();
  void fail(const std::string& reason);
  void send(const nlohmann::json& message);
  void setStatus(Status status);
  void cancelTimers();
  std::shared_ptr<WebSocketConnection> makeConnection();
  // The direct UDP path (RelayLinkP2P.cpp).
  void gatherCandidates(const std::string& stun);
  void gathered(const std::shared_ptr<WebSocketConnection>& control, const std::string& stun,
                std::optional<P2P::Probe> probe);
  void sendCandidateUpdate();
  void answerCall(const std::string& session, std::vector<std::string> peerCandidates,
                  std::optional<std::chrono::system_clock::time_point> punchAt);
  void punched(std::optional<P2P::PunchResult> result, size_t peerCandidates);
  void dropP2PSocket();
  P2P::Context p2pContext() const;

  Deps deps_;
  Strand strand_;
  OnSession onSession_;
  Published<std::string> host_;
  Published<Status> status_;
  Published<std::optional<Clock::Wall>> lastContact_;

  // Strand only.
  std::shared_ptr<WebSocketConnection> control_;
  std::shared_ptr<DelayedTask> retryTimer_, pingTimer_;
  std::atomic<double> retryDelay_{2};
  bool stopped_ = true;
  std::vector<std::string> p2pCandidates_;
  Published<std::string> p2pStun_;
  Published<size_t> announcedCandidates_{0};
  std::shared_ptr<UDPSocket> p2pSocket_;
  std::shared_ptr<P2P::Task> p2pProbe_, p2pPunch_, p2pKeepAlive_;
  std::shared_ptr<DirectPipe> p2pPipe_;
  std::shared_ptr<P2P::PunchBudget> punchBudget_;
  std::function<void(int)> onWaitingCallers_;
  std::function<void(std::shared_ptr<SessionTransport>)> onDirectSession_;
};

}  // namespace lumora
