#pragma once
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/Clock.h"
#include "pairing/BindingStore.h"
#include "pairing/Cluster.h"

namespace lumora::pairing {

// One WebSocket connection as the hub sees it. Implemented by the server's
// connection class and by fakes in tests.
class PairingPeer {
 public:
  virtual ~PairingPeer() = default;
  virtual void sendJson(const nlohmann::json& message) = 0;
  // Closes once queued messages have gone out.
  virtual void close() = 0;
  // Source IP address text (IPv4-mapped IPv6 shown as IPv4).
  virtual const std::string& address() const = 0;
  // The host name the client used to reach us (its Host header, without port).
  virtual const std::string& reachedAs() const = 0;
  // From now on every message of this connection goes to `other` and back.
  virtual void spliceWith(const std::shared_ptr<PairingPeer>& other) = 0;
  // Carries this connection to another instance: opens `url`, sends
  // `opening` there and from then on relays every message both ways.
  virtual void forwardTo(const std::string& url, const std::string& opening) = 0;
  // Reached through the listener that serves other instances only.
  virtual bool forInstancesOnly() const = 0;
  // Proved to be another instance: no longer counted against its source
  // address (its client was counted where it connected).
  virtual void trustAsInstance() = 0;
};

struct HubConfig {
  uint16_t reflectorPort = 5922;
  int callsPerMinute = 20;  // calls and waits per source address
  std::chrono::seconds sessionLifetime{30};
  std::chrono::milliseconds punchDelay{1500};
  std::chrono::seconds waitHeartbeat{20};
  size_t maxWaitersPerHost = 64;
  // Of those, what one source address may hold: strangers alone cannot fill them.
  size_t maxWaitersPerAddress = 2;
  size_t maxCandidates = 16;
  int registrationsPerMinute = 20;  // host hellos per source address
  // A host must sign the challenge within this, or its connection is closed.
  std::chrono::seconds challengeDeadline{10};
  // Fresh random IDs tried before a registration is refused as unavailable.
  int idAttempts = 32;
  // False: neither LAN addresses nor UDP candidates are passed on, so every
  // session is relayed.
  bool introducePeers = true;
  // Shared by the instances of one service: a forwarded join must prove it.
  // Empty: forwarded joins are refused.
  Bytes clusterSecret;
};

struct HubStats {
  size_t hostsOnline = 0;
  size_t waiters = 0;
  size_t pendingSessions = 0;
  uint64_t sessionsSpliced = 0;
  uint64_t callsRefused = 0;
  uint64_t calls = 0;
  std::map<std::string, uint64_t> errors;  // refusals by reason
};

// The pairing server's logic: registration, calls, waits and session
// introductions. Single-threaded: every entry runs on the server's one thread.
class PairingHub {
 public:
  // Without a cluster the hub serves alone; with one, hosts, waits, call
  // counts and sessions are shared with the other instances.
  PairingHub(BindingStore& store, HubConfig config, const Clock& clock, Cluster* cluster = nullptr);

  // A complete text message received on a connection that is not spliced.
  void onMessage(const std::shared_ptr<PairingPeer>& peer, std::string_view text);
  void onClosed(const PairingPeer* peer);
  // Expires sessions and refreshes waiting callers; call about once a second.
  void tick();
  HubStats stats() const;
  // A message another instance sent to this one's channel.
  void onClusterMessage(const nlohmann::json& message);
  // Going away: linked hosts are told to come back (to another instance) and
  // waiting callers are let go; spliced sessions are left alone.
  void drain();
  // The reflector's port as bound (the configured one may have been 0).
  void setReflectorPort(uint16_t port) { config_.reflectorPort = port; }

  // A new random ID: 8 random digits and their check digit, never bound
  // before; nothing when `idAttempts` draws all hit bound IDs.
  std::optional<std::string> freshID();

 private:
  enum class Role { opening, hostChallenged, forwardChallenged, host, viewerWaiting, joined, done };
  struct PeerState {
    std::weak_ptr<PairingPeer> peer;
    Role role = Role::opening;
    Bytes publicKey;
    Bytes nonce;
    std::string claimedID;
    std::string id;  // host: its ID; waiter: the awaited ID
    std::string address;  // waiter: where it waits from
    std::string lan;
    int port = 0;
    std::vector<std::string> cands;
    bool asleep = false;
  };
  struct Asleep {
    Clock::Wall since;
    std::optional<int64_t> wakeAt;
  };
  struct PendingSession {
    std::string hostID;
    Clock::Steady expires;
    std::weak_ptr<PairingPeer> host, viewer;
  };

  void handleOpening(const std::shared_ptr<PairingPeer>& peer, PeerState& state, const nlohmann::json& m);
  void handleHost(const std::shared_ptr<PairingPeer>& peer, PeerState& state, const nlohmann::json& m);
  void handleSignature(const std::shared_ptr<PairingPeer>& peer, PeerState& state, const nlohmann::json& m);
  void handleCall(const std::shared_ptr<PairingPeer>& peer, const nlohmann::json& m);
  void handleWait(const std::shared_ptr<PairingPeer>& peer, PeerState& state, const nlohmann::json& m);
  void handleJoin(const std::shared_ptr<PairingPeer>& peer, PeerState& state, const nlohmann::json& m,
                  bool forwarded = false);
  void handleForward(const std::shared_ptr<PairingPeer>& peer, PeerState& state);
  void handleForwarded(const std::shared_ptr<PairingPeer>& peer, PeerState& state, const nlohmann::json& m);
  void registerHost(const std::shared_ptr<PairingPeer>& peer, PeerState& state, const std::string& id);
  void sendWaiting(PairingPeer& peer, const std::string& id);
  using PerAddress = std::unordered_map<std::string, std::deque<Clock::Steady>>;
  // Counts one more event of `kind` from `address`: across instances when
  // the cluster answers, otherwise in `local`.
  bool allowInMinute(std::string_view kind, PerAddress& local, const std::string& address, int limit);
  // Counts one more event from `address` in the last minute unless `limit` are there.
  bool withinMinute(PerAddress& times, const std::string& address, int limit);
  std::optional<int64_t> wakeAtOf(const nlohmann::json& message) const;
  PeerState* onlineHost(const std::string& id);
  size_t waitersFor(const std::string& id) const;
  void refuse(PairingPeer& peer, std::string_view reason);
  void releaseWaiters(const std::string& id);
  // A waiter for `id` waits no more: the cluster's counts go down.
  void forgetWaiter(const std::string& id, const PairingPeer* key);
  HostRecord recordOf(const PeerState& state) const;
  std::vector<std::string> textList(const nlohmann::json& m, const char* key) const;

  BindingStore& store_;
  HubConfig config_;
  const Clock& clock_;
  Cluster* cluster_;
  std::unordered_map<const PairingPeer*, PeerState> peers_;
  std::unordered_map<std::string, const PairingPeer*> hosts_;  // ID → control connection
  std::map<std::string, Asleep> asleep_;
  std::unordered_map<std::string, std::unordered_set<const PairingPeer*>> waiting_;  // awaited ID → callers
  std::unordered_map<std::string, PendingSession> sessions_;
  PerAddress calls_;          // calls and waits, per source address
  PerAddress registrations_;  // host hellos, per source address
  // Hosts owing a signature and instances owing a MAC, by deadline (the order they were challenged in).
  std::deque<std::pair<Clock::Steady, std::weak_ptr<PairingPeer>>> challenged_;
  Clock::Steady lastHeartbeat_{};
  uint64_t spliced_ = 0;
  uint64_t refused_ = 0;
  uint64_t calls_total_ = 0;
  std::map<std::string, uint64_t> errors_;
};

}  // namespace lumora::pairing
