#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "controller/ClientSink.h"
#include "controller/HeldSends.h"
#include "core/Clock.h"
#include "core/Runtime.h"
#include "core/SessionTransport.h"
#include "core/Timers.h"
#include "host/HostDesktop.h"
#include "protocol/Frame.h"
#include "protocol/StreamSecurity.h"

namespace lumora {

class UserDefaults;

// Why a session ended; the owner turns it into words and a next step.
enum class SessionEnd {
  lost,            // the transport ended, or carried a frame that cannot be parsed
  wrongPasscode,   // the host answered the proof with `authFailed`
  kicked,          // the host user ended the session
  badHello,        // the host's challenge does not parse
  hostKeyChanged,  // the host's identity key differs from the pinned one
  noKeyAgreement,  // no session keys could be agreed
  // The host offers no CPace and its key is not pinned: the plain proof
  // would hand an impostor an offline test of the code; needs the user's consent.
  legacyFirstContact,
};

// The host's `hello`, checked.
struct HostHelloInfo {
  int width = 0, height = 0;
  int displays = 1;
  int current = 0;
  std::string app;
  std::optional<std::string> mac, lan;
  std::optional<int> wakeEvery;
};

// One session with a host over one transport, whichever path produced it:
// the controller side of the handshake with host-key pinning, the keep-alive
// with its key-frame rule, the host's messages, the sealed sends, and one
// teardown. Runs on its owner's strand (sends on the owner's send strand) and
// reports there; after stop() it reports nothing more.
class ClientSession final : public std::enable_shared_from_this<ClientSession> {
 public:
  static constexpr size_t kReadLimit = 1'048'576;
  static constexpr std::chrono::milliseconds kKeepAlive{2000};
  static constexpr std::chrono::milliseconds kFrameSilence{3000};

  struct Deps {
    Strand strand;
    Strand sendStrand;
    UserDefaults& defaults;
    std::shared_ptr<ClientSink> sink;
    const Clock& clock;
    Timers& timers;
    // Kept in step with the host's clipboard from the handshake on; may be absent.
    std::shared_ptr<HostClipboard> clipboard;
    // The user agreed to the plain proof with a host never met before that offers no CPace.
    bool legacyFirstContact = false;
  };
  // What the link report tells the host besides the fixed profile.
  struct LinkChoices {
    bool hevc = false;
    bool localCursor = false;
  };
  struct Events {
    std::function<void()> challenged;     // the host said hello: its server took us
    std::function<void(crypto::Key32)> hostKey;  // the identity key its hello is signed with
    std::function<void()> authenticated;  // the host's first sealed message opened
    std::function<void(HostHelloInfo)> hello;
    std::function<void(double milliseconds)> roundTrip;
    std::function<void(SessionEnd)> ended;
  };

  static std::shared_ptr<ClientSession> create(Deps deps, std::shared_ptr<SessionTransport> transport,
                                               std::string deviceID, std::string passcode, LinkChoices choices,
                                               Events events);

  // Starts reading; on the strand.
  void start();
  // The owner shows the session as connected: the 2-second keep-alive and
  // the key-frame rule start now. On the strand.
  void connected();
  // Ends the session without a report; its transport closes once what was
  // already sent has reached the host (bounded), then `closed` runs. On the strand.
  void stop(std::function<void()> closed = {});
  // Queues one message, sealed once the handshake has made keys: until then
  // it is held (within HeldSends' bound), since the host takes nothing
  // unsealed but the proof. Any thread. `done` answers once the message is on
  // the wire (true) or could not be (false).
  void send(StreamMessage type, Bytes payload, SessionTransport::SendHandler done = {});
  // `done` runs on the strand once the host has taken every message sent
  // before this call (its answer to a ping sent now came back), at once when
  // no keys exist yet (nothing went out that the host would take), or when
  // the session stops. On the strand.
  void confirmReceipt(std::function<void()> done);

  const std::shared_ptr<SessionTransport>& transport() const { return transport_; }

  ClientSession(Deps deps, std::shared_ptr<SessionTransport> transport, std::string deviceID, std::string passcode,
                LinkChoices choices, Events events);

 private:
  void readNext();
  void received(SessionTransport::ReadResult result);
  bool readsUnsealed(StreamMessage type) const;
  void handle(StreamMessage type, std::span<const uint8_t> payload);
  void handshake(std::span<const uint8_t> payload);
  void end(SessionEnd reason);
  void keepAlive();
  // A ping stamp later than every earlier one, so that a pong tells which pings it follows.
  uint64_t nextPingStamp();
  void receiptsUpTo(uint64_t stamp);
  void transmit(StreamMessage type, const Bytes& payload, SessionTransport::SendHandler done);
  double monotonicSeconds() const;
  uint64_t uptimeNanos() const;

  Deps deps_;
  const std::shared_ptr<SessionTransport> transport_;
  const std::string deviceID_, passcode_;
  const LinkChoices choices_;
  Events events_;

  // On the strand.
  FrameParser buffer_;
  bool running_ = true;
  std::optional<StreamSecurity::OpeningContext> recvKey_;
  std::optional<crypto::Key32> pendingHostKey_;
  bool sealedSeen_ = false;
  bool connected_ = false;
  bool watchingClipboard_ = false;
  double lastFrameAt_ = 0;
  double connectedAt_ = 0;
  std::shared_ptr<DelayedTask> keepAliveTimer_;
  uint64_t lastPingStamp_ = 0;
  struct Receipt {
    uint64_t stamp;
    std::function<void()> done;
  };
  std::vector<Receipt> receipts_;

  // On the send strand.
  std::optional<StreamSecurity::SealingContext> sendKey_;
  bool sendStopped_ = false;
  HeldSends held_;  // sent before the keys existed
};

}  // namespace lumora
