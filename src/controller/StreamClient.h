#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "controller/ClientSession.h"
#include "controller/ClientSink.h"
#include "controller/HeldSends.h"
#include "controller/ShortcutSink.h"
#include "core/Clock.h"
#include "core/MainQueue.h"
#include "core/Published.h"
#include "core/Runtime.h"
#include "core/SessionTransport.h"
#include "core/Timers.h"
#include "net/Once.h"
#include "net/P2P.h"
#include "net/PipeTransport.h"
#include "net/RelayDialer.h"
#include "protocol/Frame.h"
#include "protocol/Payload.h"
#include "protocol/StreamSecurity.h"

namespace lumora {

class UserDefaults;

// The controller's end of one remote screen, the facade the window and the
// command line use. Its dialer (here and in StreamClientDial.cpp,
// StreamClientP2P.cpp) finds the host by address, LAN, relay or direct pipe
// and produces a transport; a ClientSession runs the session on it; losses
// are re-dialled here and turned into the status texts. Work runs on the
// strand "lumra.stream.client", sends on "lumra.remote.send"; published
// fields change on the main queue. Every dial continuation carries the
// `generation` it was started in and does nothing once it has moved on.
class StreamClient final : public ShortcutSink, public std::enable_shared_from_this<StreamClient> {
 public:
  enum class State { idle, connecting, connected, failed };
  static constexpr size_t kReadLimit = ClientSession::kReadLimit;
  static constexpr std::chrono::milliseconds kRedial{2000};

  static std::shared_ptr<StreamClient> create(Runtime& runtime, MainQueue& main, UserDefaults& defaults,
                                              std::shared_ptr<ClientSink> sink = nullptr,
                                              const Clock& clock = systemClock(), Timers& timers = realTimers());
  ~StreamClient() override;

  // A session to a known address, with the host's ID and passcode for the
  // handshake (only their digits count).
  void connect(std::string host, uint16_t port, std::string deviceID, std::string passcode);
  // A session by device ID through the pairing server (`setPairingServer`):
  // the host's LAN address first, else relayed; waits while the host is away.
  void connect(std::string deviceID, std::string passcode);
  // The pairing server used by connect(deviceID, passcode); before the first connect.
  void setPairingServer(std::string host, TlsTrust trust = {});
  // The reflector asked for our public UDP address before each call, instead
  // of the pairing server's port 5922 (tests: the reflector's real port);
  // empty: no probe, so no direct path is tried.
  void setReflectorEndpoint(std::string endpoint);
  static constexpr std::chrono::milliseconds kProbeLimit{1500};
  static constexpr std::chrono::milliseconds kPunchLimit{2000};
  // How long the host may take to answer on a fresh pipe before the session
  // stays where it is.
  static constexpr std::chrono::milliseconds kPipeAnswerLimit{3000};
  // A session over a connection another path has already opened (the
  // pairing server's relay, a direct pipe); it is not re-dialled from here.
  void adopt(std::shared_ptr<SessionTransport> connection, std::string deviceID, std::string passcode,
             std::string status);
  // `closed` runs once the session's connection has closed, after what was
  // already sent reached the host (bounded by the transport's linger).
  void disconnect(std::function<void()> closed = {});
  // What the link report asks of the host after each handshake: HEVC instead
  // of H.264, and the pointer left out of the picture. Both off by default.
  struct LinkChoices {
    bool hevc = false;
    bool localCursor = false;
  };
  void setLinkChoices(LinkChoices choices) { hevc_ = choices.hevc, localCursor_ = choices.localCursor; }
  // The user agreed to prove the passcode the plain way to a host never met
  // before that offers no CPace (an impostor could then test codes offline).
  // Off by default; applies from the next session on.
  void setLegacyFirstContact(bool allowed) { legacyFirstContact_ = allowed; }
  // Queues one message; sealed once the handshake has made keys. Any thread.
  void send(StreamMessage type, Bytes payload);
  // The same; `done` runs once the message has gone to the network (true) or
  // could not be sent (false), which lets bulk senders pace themselves.
  void send(StreamMessage type, Bytes payload, SessionTransport::SendHandler done);
  // Keeps the local clipboard in step with the host's from each session
  // start until disconnect(); before connect().
  void setClipboard(std::shared_ptr<HostClipboard> clipboard);

  // The input messages, built and queued like send(); any thread. Positions
  // and scroll distances are fractions of the picture, origin top-left.
  void sendMouseMove(float x, float y);
  void sendMouseButton(bool right, bool pressed);
  void sendScroll(float dx, float dy, std::optional<ScrollPhase> phase = std::nullopt);
  void sendText(std::string_view text);
  // ShortcutSink: `modifiers`, `keyEvent` and `action` as given.
  void sendModifiers(uint8_t bits) override;
  void sendKey(uint16_t keyCode, bool down) override;
  void sendAction(std::string_view name) override;
  // The local keyboard's modifier byte changed: sends it when it differs from
  // the one last sent this way.
  void setLocalModifiers(uint8_t bits);
  uint8_t currentModifiers() const override { return modifiers_; }
  // Counts the host sessions input has gone to: it moves on whenever what is
  // sent next reaches a session the host starts afresh (a new connection, the
  // move onto the direct pipe), whose input state (the wheel's remainder, the
  // held modifiers) starts empty. Any thread.
  uint64_t inputSession() const { return inputSession_.load(); }

  static std::string_view stateName(State state);
  // The status line while the pairing server reports the host away.
  static std::string waitingText(const RelayDialer::HostState& state);

  Published<State> state{State::idle};
  Published<std::string> message;
  Published<std::pair<double, double>> remoteSize{{0.0, 0.0}};
  Published<int> displayCount{1};
  Published<int> currentDisplay{0};
  Published<std::string> focusedApp;
  Published<double> rttMs{0.0};
  Published<bool> needsPasscode{false};
  // Stopped because the host offers no CPace and is not pinned: asking the
  // user, then setLegacyFirstContact(true) and connect() again, goes on.
  Published<bool> needsLegacyConsent{false};
  // keyFingerprint() of the key the host's hello was signed with; empty before.
  Published<std::string> hostFingerprint;
  // The first sealed message from the host opened: the session is genuine.
  Published<bool> authenticated{false};
  // Failed with nothing left to try (wrong code, changed key, kicked, bad
  // hello): only a new connect() starts again.
  Published<bool> finalFailure{false};
  // What the pairing server last said of a host that could not be called.
  Published<std::optional<std::chrono::system_clock::time_point>> wakeAt;
  Published<RelayDialer::HostState::Why> hostState{RelayDialer::HostState::Why::unspecified};
  static constexpr std::chrono::milliseconds kCallLimit{12000};
  static constexpr std::chrono::milliseconds kLanLimit{1500};
  static constexpr std::chrono::milliseconds kRejoinAfterWait{5000};

  // Main queue, after each change of state or message, with both.
  void setOnStatus(std::function<void(State, std::string)> callback);
  void setOnWakeInfo(std::function<void(std::string mac, std::optional<std::string> lan, std::optional<int> wakeEvery)> callback);
  void setOnKicked(std::function<void()> callback);

  StreamClient(Runtime& runtime, MainQueue& main, UserDefaults& defaults, std::shared_ptr<ClientSink> sink,
               const Clock& clock, Timers& timers);

 private:
  using Connection = std::shared_ptr<SessionTransport>;
  struct Target {
    std::string host;
    uint16_t port = 0;
  };

  void connectByAddress();
  // Dial by ID (StreamClientDial.cpp).
  void dial();
  void dialResult(uint64_t generation, RelayDialer::CallResult result);
  void lanFirst(uint64_t generation, RelayDialer::Ticket ticket);
  void relayed(uint64_t generation, RelayDialer::Ticket ticket);
  void waitForHost(uint64_t generation);
  // The direct UDP path (StreamClientP2P.cpp).
  void probeThenCall(uint64_t generation, std::shared_ptr<OnceBox<RelayDialer::CallResult>> box);
  void call(uint64_t generation, std::shared_ptr<OnceBox<RelayDialer::CallResult>> box,
            std::optional<P2P::Probe> probe);
  void p2pUpgrade(uint64_t generation, const RelayDialer::Ticket& ticket);
  void p2pPunched(uint64_t generation, std::shared_ptr<UDPSocket> socket, std::optional<P2P::PunchResult> result);
  void p2pSwitch(uint64_t generation, std::shared_ptr<PipeTransport> pipe);
  struct PipeMove;
  void p2pAdvance(uint64_t generation, const std::shared_ptr<PipeTransport>& pipe, PipeMove& move);
  P2P::Context p2pContext() const;
  void dropDirectPipe();
  void cancelWait();
  RelayDialer::Server pairingServer() const;
  // Ends the current session and dial; what the session's move holds stays
  // held only for the session that `keepHeld` is about to start.
  void reset(bool keepHeld = false);
  // Sends from now on wait (in order, bounded) instead of going out.
  void holdSends();
  // Sends go to `session` from now on, after what was held; `fresh`: the host
  // starts its input state afresh there.
  void sendTo(std::shared_ptr<ClientSession> session, bool fresh);
  // What was held can go nowhere.
  void dropHeld();
  bool current(uint64_t generation) const { return generation == generation_ && wantsConnection_; }
  void redialLater(uint64_t generation);
  // The dialer's product: a session on `connection`, shown as connected with
  // `status` (or, without one, once the host has said hello).
  void startSession(Connection connection, std::optional<std::string> status);
  void showConnected(const std::string& status);
  void sessionEnded(SessionEnd end);
  void leaveLan();
  enum class Ask { nothing, passcode, legacyConsent };
  void setStatus(State state, std::string text, Ask ask = Ask::nothing);

  Runtime& runtime_;
  MainQueue& main_;
  UserDefaults& defaults_;
  std::shared_ptr<ClientSink> sink_;
  const Clock& clock_;
  Timers& timers_;
  Strand queue_;      // "lumra.stream.client"
  Strand sendQueue_;  // "lumra.remote.send"

  std::mutex callbackMutex_;
  std::function<void(State, std::string)> onStatus_;
  std::function<void(std::string, std::optional<std::string>, std::optional<int>)> onWakeInfo_;
  std::function<void()> onKicked_;

  // On `queue_`: the dialer's state.
  std::string deviceID_;
  std::string passcode_;
  bool wantsConnection_ = false;
  std::optional<Target> target_;
  std::optional<std::string> relayTarget_;
  std::string pairingHost_;
  TlsTrust pairingTrust_;
  std::shared_ptr<RelayDialer::Conversation> cancelWait_;
  uint64_t waitSerial_ = 0;
  std::optional<std::string> reflectorEndpoint_;
  std::shared_ptr<P2P::Task> probeTask_, punchTask_;
  std::shared_ptr<PipeTransport> directPipe_;
  std::optional<uint64_t> p2pSwitching_;  // the generation whose session is moving onto the pipe
  bool p2pLostWhileSwitching_ = false;
  // While the host's LAN address has connected but not said hello: the
  // ticket to go on through the relay with when it never does.
  std::optional<RelayDialer::Ticket> lanTicket_;
  bool lanRefused_ = false;  // the LAN address answered but never said hello
  Connection dialing_;       // a connection by address still connecting
  uint64_t generation_ = 0;
  State stateOnQueue_ = State::idle;
  // The current session, on `queue_`.
  std::shared_ptr<ClientSession> session_;
  std::shared_ptr<HostClipboard> clipboard_;

  // The local keyboard's modifier bits last sent (`modifiers`).
  std::atomic<uint8_t> modifiers_{0};
  std::atomic<bool> hevc_{false};
  std::atomic<bool> localCursor_{false};
  std::atomic<bool> legacyFirstContact_{false};

  // Where sends go; changed on `queue_`, used from any thread under the
  // mutex, so that one sender's messages keep their order across a change.
  std::mutex sendMutex_;
  std::shared_ptr<ClientSession> sendSession_;
  std::optional<HeldSends> held_;  // while the session moves onto the direct pipe
  uint8_t modifiersAtHold_ = 0;
  std::atomic<uint64_t> inputSession_{0};
};

}  // namespace lumora
