#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/Clock.h"
#include "core/MainQueue.h"
#include "core/Published.h"
#include "core/Runtime.h"
#include "host/HostDesktop.h"
#include "host/PasscodeLockout.h"
#include "host/StreamServerControl.h"
#include "core/SessionTransport.h"
#include "core/Timers.h"
#include "protocol/Frame.h"
#include "protocol/StreamSecurity.h"

namespace lumora {

class DeviceIdentity;
class TcpListener;

// The host's end of a session: the direct listener, the handshake, the
// passcode-guessing lockout, one controller at a time, and the routing of its
// messages to the host services. Connection work runs on the strand
// "tavro.stream.server", sealing and sending on "lumra.stream.send";
// published fields change on the main queue.
class StreamServer final : public StreamServerControl, public std::enable_shared_from_this<StreamServer> {
 public:
  static constexpr uint16_t kDefaultPort = 5910;
  static constexpr int64_t kPendingLimit = 300'000;
  static constexpr int64_t kSkipCountLimit = 128;
  static constexpr std::chrono::milliseconds kTick{2000};
  static constexpr std::chrono::seconds kIdleLimit{15};
  static constexpr std::chrono::milliseconds kCloseAfterAuthFailed{300};
  static constexpr std::chrono::milliseconds kCloseAfterKick{350};

  static std::shared_ptr<StreamServer> create(Runtime& runtime, MainQueue& main,
                                              std::shared_ptr<DeviceIdentity> identity, HostDesktop desktop = {},
                                              const Clock& clock = systemClock(), Timers& timers = realTimers());
  ~StreamServer() override;

  // StreamServerControl
  DeviceIdentity& identity() override { return *identity_; }
  void start() override;
  void stop() override;
  void adoptRelayConnection(std::shared_ptr<SessionTransport> connection, std::string peer) override;
  void adoptDirectPipe(std::shared_ptr<SessionTransport> connection) override;
  int wakeIntervalMinutes() const override { return wakeIntervalMinutes_; }
  void setWakeIntervalMinutes(int minutes) override { wakeIntervalMinutes_ = minutes; }
  bool hasClient() const override { return clientDescription.get().has_value(); }
  void setOnSessionChange(std::function<void(bool active)> callback) override;
  void setOnClientArrived(std::function<void(std::string peer, bool viaRelay)> callback) override;

  void kickClient();
  // stop(), then `done` on the main queue once the session has ended.
  void stop(std::function<void()> done);
  bool allowsDirectLAN() const { return allowsDirectLAN_; }
  void setAllowsDirectLAN(bool allowed) { allowsDirectLAN_ = allowed; }
  // Takes effect at the next start(). 0 picks a free port (tests).
  void setPort(uint16_t port) { port_ = port; }
  uint16_t port() const { return port_; }
  // The port the listener is bound to; 0 while it is down.
  uint16_t boundPort() const { return boundPort_; }

  // Flow control asked by the encoder before each frame; any thread.
  bool shouldSkipFrame();
  // Captured frames the flow control has skipped in this process; any thread.
  int64_t framesSkipped() const { return skippedTotal_.load(); }
  // What is still on the way out: messages handed to the transport and not
  // yet written, plus what the transport holds unacknowledged. Any thread.
  std::pair<int64_t, int64_t> backlog();
  // Queues one message for `connection`, sealed once keys exist; any thread.
  void send(StreamMessage type, Bytes payload, const std::shared_ptr<SessionTransport>& connection,
            SessionTransport::Delivery delivery = SessionTransport::Delivery::reliable);

  Published<bool> isRunning{false};
  Published<std::optional<std::string>> clientDescription;
  Published<std::optional<Clock::Wall>> clientSince;
  Published<bool> clientViaRelay{false};
  Published<std::optional<std::string>> message;
  Published<int64_t> framesSent{0};
  Published<int64_t> bytesSent{0};
  Published<int64_t> rejectedCount{0};
  Published<std::string> qualityNote;
  Published<std::optional<std::string>> lastReceivedFile;

  StreamServer(Runtime& runtime, MainQueue& main, std::shared_ptr<DeviceIdentity> identity, HostDesktop desktop,
               const Clock& clock, Timers& timers);

 private:
  using Connection = std::shared_ptr<SessionTransport>;

  void startOnQueue();
  void stopOnQueue();
  void accepted(Connection connection);
  void takeOn(Connection connection, bool relayed);
  void readNext(Connection connection, std::shared_ptr<FrameParser> parser);
  void received(Connection connection, std::shared_ptr<FrameParser> parser, SessionTransport::ReadResult result);
  void dispatch(const Connection& connection, StreamMessage type, std::span<const uint8_t> payload);
  void authorise(const Connection& connection, StreamMessage type, std::span<const uint8_t> payload);
  // Host-wide guess limits reached by a wrong code: said in the log and the panel; a new passcode drawn.
  void noteHostWideLimits(const PasscodeLockout::Outcome& failure);
  void sessionStart(const Connection& connection);
  void endSession();
  // Ends the served session: its connection (closed when `close`), keys
  // and the end of session.
  void dropServed(bool close);
  // A connection closed or was found broken.
  void connectionEnded(const Connection& connection);
  void tick();
  void kickOnQueue();
  void sendHello(const Connection& connection);
  void sendAppList(const Connection& connection);
  void appCommand(const Connection& connection, std::span<const uint8_t> payload);
  void windowCommand(std::span<const uint8_t> payload);
  // Hand-over to the transport with the in-flight accounting.
  void transmit(Bytes frame, const Connection& connection,
                SessionTransport::Delivery delivery = SessionTransport::Delivery::reliable);
  void addPending(int64_t bytes, int64_t count);
  std::string peerDescription(const Connection& connection) const;
  void onMain(std::function<void()> task);
  template <typename Fn>
  void onQueue(Fn&& fn);

  Runtime& runtime_;
  MainQueue& main_;
  std::shared_ptr<DeviceIdentity> identity_;
  HostDesktop desktop_;
  const Clock& clock_;
  Timers& timers_;
  Strand queue_;      // "tavro.stream.server"
  Strand sendQueue_;  // "lumra.stream.send"

  std::atomic<int> wakeIntervalMinutes_{0};
  std::atomic<bool> allowsDirectLAN_{true};
  std::atomic<uint16_t> port_{kDefaultPort};
  std::atomic<uint16_t> boundPort_{0};

  std::mutex callbackMutex_;
  std::function<void(bool)> onSessionChange_;
  std::function<void(std::string, bool)> onClientArrived_;

  // On `queue_`.
  std::shared_ptr<TcpListener> listener_;
  Connection connection_;
  Connection relayConnection_;
  std::string relayPeer_;
  // The served controller. `connection_` is the newest connection: the same
  // one, or a newcomer still in its handshake while this one is served.
  Connection authorizedConnection_;
  std::optional<std::string> servedRelayPeer_;  // the served controller's relay peer name
  std::optional<StreamSecurity::PendingHandshake> pendingHello_;
  std::optional<crypto::Key32> pendingEphKey_;
  std::optional<StreamSecurity::OpeningContext> recvKey_;
  // Opened messages, one at a time: reused so that a file's 256 KiB pieces
  // are not each a fresh allocation.
  Bytes opened_;
  std::shared_ptr<DelayedTask> adaptTimer_;
  Clock::Steady lastClientMessage_{};
  PasscodeLockout lockout_;

  // On `sendQueue_`.
  std::optional<StreamSecurity::SealingContext> sendKey_;
  std::weak_ptr<SessionTransport> sendKeyOwner_;

  std::atomic<int> skippedFrames_{0};  // since the last tick
  std::atomic<int64_t> skippedTotal_{0};
  std::mutex pendingLock_;
  Connection pendingConnection_;  // whose transport backlog counts
  int64_t pendingBytes_ = 0;
  int64_t pendingCount_ = 0;
};

}  // namespace lumora
