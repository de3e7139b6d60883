/*
 * Runs the pairing protocol over JSON text messages. Each connection starts in Role::opening and
 * moves through a role state machine to host, waiting viewer, joined or done. Hosts prove key
 * ownership by signing a nonce and get an ID bound in the BindingStore. A call sends the host an
 * offer and the caller a ticket, and the two joins to that session are then spliced together. An
 * optional Cluster mirrors presence, waiters, rate counts and sessions across instances, and local
 * maps take over when it is absent or fails. tick must run periodically to expire challenges and
 * sessions and to send waiting heartbeats.
 */
#include "pairing/PairingHub.h"

#include <nlohmann/json.hpp>

#include "core/Base64.h"
#include "core/Crypto.h"
#include "identity/DeviceIdentity.h"
#include "pairing/ForwardAuth.h"

namespace lumora::pairing {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Any text field longer than this is treated as absent.
constexpr size_t kMaxTextField = 96;

// Lowercase hex, high nibble first, two characters per byte: {0x0f, 0xa0} gives "0fa0".
std::string hex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::optional<std::string> shortText(const json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  // A string that is too long reads as missing, the same as a field of the wrong type.
  if (text.size() > kMaxTextField) return std::nullopt;
  return text;
}

// A target ID as a caller sends it: exactly nine digits with a valid check digit.
std::optional<std::string> targetID(const json& m) {
  auto target = shortText(m, "target");
  // Comparing the text with DeviceIdentity::digitsOf of itself rejects anything not already in
  // plain digit form, and the size test fixes the length at nine.
  if (!target || target->size() != 9 || DeviceIdentity::digitsOf(*target) != *target ||
      !DeviceIdentity::isValidID(*target))
    return std::nullopt;
  return target;
}

int64_t millisSince1970(Clock::Wall t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

int64_t secondsSince1970(Clock::Wall t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// A null cluster runs the hub on its own; every cluster call below is guarded by a check for it.
PairingHub::PairingHub(BindingStore& store, HubConfig config, const Clock& clock, Cluster* cluster)
    : store_(store), config_(config), clock_(clock), cluster_(cluster) {}

// Draws eight zero-padded random digits, for example 00042137, and appends
// DeviceIdentity::luhnCheckDigit of them. It returns the first such ID the store does not know, or
// nothing after idAttempts draws.
std::optional<std::string> PairingHub::freshID() {
  for (int attempt = 0; attempt < config_.idAttempts; ++attempt) {
    char payload[9];
    // randomBelow(100'000'000) stays under 10^8, so %08u fills exactly the eight characters before
    // the terminator.
    std::snprintf(payload, sizeof payload, "%08u", static_cast<unsigned>(crypto::randomBelow(100'000'000)));
    std::string id = std::string(payload) + std::to_string(DeviceIdentity::luhnCheckDigit(payload));
    // This check only hints that the ID is free. Another server can bind the same ID before our
    // claim, which is why handleSignature retries.
    if (!store_.known(id)) return id;
  }
  return std::nullopt;
}

// Keeps at most maxCandidates entries. Non-string and overlong elements are skipped and do not
// count toward the cap.
std::vector<std::string> PairingHub::textList(const json& m, const char* key) const {
  std::vector<std::string> out;
  auto it = m.find(key);
  if (it == m.end() || !it->is_array()) return out;
  for (const auto& element : *it) {
    if (out.size() >= config_.maxCandidates) break;
    if (element.is_string() && element.get_ref<const std::string&>().size() <= kMaxTextField)
      out.push_back(element.get<std::string>());
  }
  return out;
}

// Counts the refusal under its reason for stats, tells the peer the reason, then closes the
// connection. Callers set Role::done first so that later messages are ignored.
void PairingHub::refuse(PairingPeer& peer, std::string_view reason) {
  ++errors_[std::string(reason)];
  peer.sendJson(json{{"type", "error"}, {"reason", reason}});
  peer.close();
}

void PairingHub::onMessage(const std::shared_ptr<PairingPeer>& peer, std::string_view text) {
  // Invalid JSON parses to a discarded value, which then fails is_object and is refused as
  // bad_request.
  auto message = json::parse(text, nullptr, /*allow_exceptions=*/false);
  // operator[] creates the state on a peer's first message, and the weak pointer is filled once
  // and then reused.
  auto& state = peers_[peer.get()];
  if (state.peer.expired()) state.peer = peer;
  // A finished peer may still send messages; they are dropped silently so no second refusal is
  // sent.
  if (state.role == Role::done) return;
  if (!message.is_object()) {
    state.role = Role::done;
    return refuse(*peer, "bad_request");
  }
  switch (state.role) {
    case Role::opening:
      return handleOpening(peer, state, message);
    case Role::hostChallenged:
      return handleSignature(peer, state, message);
    case Role::forwardChallenged:
      return handleForwarded(peer, state, message);
    case Role::host: {
      // Unknown ops from a registered host are ignored rather than refused.
      const auto op = shortText(message, "op").value_or("");
      if (op == "ping") {
        // A host that pings is awake, whatever it said before.
        if (state.asleep) {
          state.asleep = false;
          asleep_.erase(state.id);
          // The host is added back to hosts_ only if no other connection has taken the ID since
          // its bye.
          if (!hosts_.count(state.id)) hosts_[state.id] = peer.get();
          if (cluster_) cluster_->setAsleep(state.id, std::nullopt);
        }
        if (cluster_) cluster_->refreshHost(state.id, recordOf(state));
        peer->sendJson(json{{"type", "pong"}});
      } else if (op == "lan") {
        // An invalid or missing port keeps the previous one, while cands and lan are replaced on
        // every lan message and become empty when absent.
        if (auto port = message.find("port"); port != message.end() && port->is_number_integer() &&
                                              *port >= 0 && *port <= 65535)
          state.port = port->get<int>();
        state.cands = textList(message, "cands");
        state.lan = shortText(message, "lan").value_or("");
        if (cluster_) cluster_->refreshHost(state.id, recordOf(state));
      } else if (op == "bye") {
        // A host that says bye stays connected in Role::host, marked asleep with an optional wake
        // time, so a later ping can wake it.
        Asleep record{clock_.wallNow(), wakeAtOf(message)};
        asleep_[state.id] = record;
        state.asleep = true;
        // The ID leaves hosts_ only when it still points at this connection, so a newer connection
        // for the same ID is left alone.
        if (auto it = hosts_.find(state.id); it != hosts_.end() && it->second == peer.get()) hosts_.erase(it);
        if (cluster_) {
          // The cluster record stores whole seconds, while the local record keeps the wall-clock
          // time point.
          cluster_->setAsleep(state.id, AsleepRecord{secondsSince1970(record.since), record.wakeAt});
          cluster_->refreshHost(state.id, recordOf(state));
        }
      }
      return;
    }
    case Role::viewerWaiting:
    case Role::joined:
    case Role::done:
      return;
  }
}

void PairingHub::handleOpening(const std::shared_ptr<PairingPeer>& peer, PeerState& state, const json& m) {
  const auto op = shortText(m, "op");
  // The forward op is checked before forInstancesOnly, so that it is the one op the instances'
  // listener accepts.
  if (op == "forward") return handleForward(peer, state);
  // The instances' own listener carries forwarded joins and nothing else.
  if (peer->forInstancesOnly()) {
    state.role = Role::done;
    return refuse(*peer, "bad_request");
  }
  if (op == "join") return handleJoin(peer, state, m);
  const auto role = shortText(m, "role");
  if (role == "host") return handleHost(peer, state, m);
  if (role == "viewer") {
    // Only a literal true for "wait" makes a waiting viewer; any other value places an immediate
    // call.
    if (auto wait = m.find("wait"); wait != m.end() && wait->is_boolean() && wait->get<bool>())
      return handleWait(peer, state, m);
    // A call is answered with a single message and then closed, whatever the outcome.
    state.role = Role::done;
    return handleCall(peer, m);
  }
  state.role = Role::done;
  refuse(*peer, "bad_request");
}

void PairingHub::handleHost(const std::shared_ptr<PairingPeer>& peer, PeerState& state, const json& m) {
  // Registrations are rate-limited per address before any key or signature work is done.
  if (!allowInMinute("registrations", registrations_, peer->address(), config_.registrationsPerMinute)) {
    state.role = Role::done;
    return refuse(*peer, "rate_limit");
  }
  auto pub = shortText(m, "pub");
  auto key = pub ? base64Decode(*pub) : std::nullopt;
  // The key must decode to exactly 32 bytes before it is used for Ed25519 verification.
  if (!key || key->size() != 32) {
    state.role = Role::done;
    return refuse(*peer, "bad_request");
  }
  state.publicKey = *key;
  // This default applies when the message has no port or an invalid one.
  state.port = 5910;
  if (auto port = m.find("port"); port != m.end() && port->is_number_integer() && *port >= 0 && *port <= 65535)
    state.port = port->get<int>();
  // The claimed ID may be empty or malformed; handleSignature uses it only if it validates.
  state.claimedID = shortText(m, "id").value_or("");
  state.lan = shortText(m, "lan").value_or("");
  state.cands = textList(m, "cands");
  // A fresh nonce for each registration means a recorded signature cannot be replayed.
  state.nonce = crypto::randomBytes(32);
  state.role = Role::hostChallenged;
  // Every entry uses the same deadline offset from now, so the deque stays in deadline order. tick
  // relies on that order when it stops at the first entry not yet due.
  challenged_.emplace_back(clock_.now() + config_.challengeDeadline, peer);
  peer->sendJson(json{{"type", "challenge"}, {"nonce", base64Encode(state.nonce)}});
}

void PairingHub::handleSignature(const std::shared_ptr<PairingPeer>& peer, PeerState& state, const json& m) {
  auto sigText = shortText(m, "sig");
  auto sig = sigText ? base64Decode(*sigText) : std::nullopt;
  // The signature must cover exactly the nonce sent; a missing or undecodable signature fails the
  // same way.
  if (!sig || !crypto::ed25519Verify(state.publicKey, state.nonce, *sig)) {
    state.role = Role::done;
    return refuse(*peer, "auth");
  }
  // The role is set to done before the store calls, because every branch below either refuses the
  // peer or reaches registerHost, which sets Role::host.
  state.role = Role::done;
  BindingStore::Claim claim;
  // A valid, plain-digit claimed ID is claimed directly. Otherwise the key's existing ID is used,
  // or a fresh ID is bound when the key has none.
  if (DeviceIdentity::isValidID(state.claimedID) && DeviceIdentity::digitsOf(state.claimedID) == state.claimedID) {
    // The claim keeps the key's own ID when it has one, and fails when the
    // claimed ID is another key's, even if that key won it a moment ago.
    claim = store_.claim(state.claimedID, state.publicKey);
    if (claim.outcome == BindingStore::Outcome::idTaken) return refuse(*peer, "auth");
  } else if (auto keyID = store_.idForKey(state.publicKey)) {
    claim = {BindingStore::Outcome::bound, *keyID};
  } else {
    // A fresh ID another server may take at the same moment: try the next.
    claim.outcome = BindingStore::Outcome::idTaken;
    // Each round claims an ID that freshID found unknown. A claim lost to a concurrent server
    // returns idTaken and the loop draws again, for up to idAttempts claims.
    for (int attempt = 0; attempt < config_.idAttempts && claim.outcome == BindingStore::Outcome::idTaken; ++attempt) {
      auto id = freshID();
      if (!id) break;
      claim = store_.claim(*id, state.publicKey);
    }
  }
  // Failed store calls and exhausted ID attempts both reach the peer as unavailable.
  if (claim.outcome != BindingStore::Outcome::bound) return refuse(*peer, "unavailable");
  registerHost(peer, state, claim.id);
}

void PairingHub::registerHost(const std::shared_ptr<PairingPeer>& peer, PeerState& state, const std::string& id) {
  // A different live connection holding this ID is marked done and closed. Its later onClosed
  // finds hosts_ pointing at the new peer and leaves the entry alone.
  if (auto it = hosts_.find(id); it != hosts_.end() && it->second != peer.get()) {
    // The same host came back on a new connection: the old one is stale.
    if (auto old = peers_.find(it->second); old != peers_.end()) {
      old->second.role = Role::done;
      if (auto p = old->second.peer.lock()) p->close();
    }
  }
  hosts_[id] = peer.get();
  asleep_.erase(id);
  state.role = Role::host;
  state.id = id;
  // This is the local waiter count; with a cluster it is replaced by the count across instances.
  size_t waiting = waitersFor(id);
  if (cluster_) {
    // If the host was previously linked through another instance, that instance is sent a kick so
    // it drops its stale connection.
    if (auto previous = cluster_->linkHost(id, recordOf(state)))
      cluster_->send(*previous, json{{"kind", "kick"}, {"id", id}});
    waiting = cluster_->waiters(id);
    cluster_->announceOnline(id);
  }
  peer->sendJson(json{{"type", "ready"},
                      {"id", id},
                      {"waiting", waiting},
                      {"stun", peer->reachedAs() + ":" + std::to_string(config_.reflectorPort)}});
  // Local waiters are released after ready is sent; waiters on other instances learn of it through
  // announceOnline.
  releaseWaiters(id);
}

void PairingHub::releaseWaiters(const std::string& id) {
  auto waiting = waiting_.find(id);
  if (waiting == waiting_.end()) return;
  // Each waiter is marked done, told host_online and closed.
  for (const PairingPeer* key : waiting->second) {
    auto other = peers_.find(key);
    if (other == peers_.end()) continue;
    other->second.role = Role::done;
    if (auto p = other->second.peer.lock()) {
      p->sendJson(json{{"type", "host_online"}});
      p->close();
    }
  }
  // The cluster counts are lowered in a second pass while the peer states still exist. Because the
  // waiters are now done, their onClosed skips the waiter path and cannot decrement again.
  for (const PairingPeer* key : waiting->second) forgetWaiter(id, key);
  waiting_.erase(waiting);
}

void PairingHub::forgetWaiter(const std::string& id, const PairingPeer* key) {
  // Uses the address stored when the peer began waiting; a peer already gone from peers_ is not
  // decremented.
  if (auto state = peers_.find(key); cluster_ && state != peers_.end())
    cluster_->addWaiters(id, state->second.address, -1);
}

HostRecord PairingHub::recordOf(const PeerState& state) const {
  // The instance field is empty when there is no cluster.
  return HostRecord{cluster_ ? cluster_->instance() : std::string(), state.lan, state.port, state.cands, state.asleep};
}

PairingHub::PeerState* PairingHub::onlineHost(const std::string& id) {
  auto it = hosts_.find(id);
  if (it == hosts_.end()) return nullptr;
  auto state = peers_.find(it->second);
  // A host listed in hosts_ counts as online only while its connection lives and it is not asleep.
  if (state == peers_.end() || state->second.peer.expired() || state->second.asleep) return nullptr;
  return &state->second;
}

size_t PairingHub::waitersFor(const std::string& id) const {
  auto it = waiting_.find(id);
  return it == waiting_.end() ? 0 : it->second.size();
}

// Keeps a sliding 60-second log per address. With limit 3 and events at 0, 10 and 20 s, a fourth
// at 30 s is refused, but one at 61 s is allowed once the 0 s entry ages out. A negative limit
// acts as 0 and refuses everything.
bool PairingHub::withinMinute(PerAddress& perAddress, const std::string& address, int limit) {
  auto& times = perAddress[address];
  const auto now = clock_.now();
  while (!times.empty() && now - times.front() >= 60s) times.pop_front();
  if (times.size() >= static_cast<size_t>(std::max(limit, 0))) return false;
  times.push_back(now);
  return true;
}

bool PairingHub::allowInMinute(std::string_view kind, PerAddress& local, const std::string& address, int limit) {
  // Counted across instances; only this instance's count when Redis cannot answer.
  if (auto shared = cluster_ ? cluster_->allowInMinute(kind, address, limit) : std::nullopt) return *shared;
  return withinMinute(local, address, limit);
}

std::optional<int64_t> PairingHub::wakeAtOf(const json& message) const {
  // Whole seconds since 1970, after now and within a year: anything else is
  // not a wake time, and a huge number must not reach an integer conversion.
  auto wake = message.find("wake_at");
  if (wake == message.end() || !wake->is_number()) return std::nullopt;
  // Reading the value as a double lets any JSON number, even one beyond int64, be range-checked
  // before the cast.
  const double value = wake->get<double>();
  const double now = static_cast<double>(secondsSince1970(clock_.wallNow()));
  // Accepts values in (0, now + 366 days]: with now at 1,700,000,000 the upper end is
  // 1,731,622,400. The cast then drops any fraction.
  if (!(value > 0) || !(value <= now + 366.0 * 24 * 3600)) return std::nullopt;
  return static_cast<int64_t>(value);
}

void PairingHub::handleCall(const std::shared_ptr<PairingPeer>& peer, const json& m) {
  if (!allowInMinute("calls", calls_, peer->address(), config_.callsPerMinute)) {
    // refused_ counts refused calls for stats, separately from the per-reason counts that refuse
    // keeps.
    ++refused_;
    return refuse(*peer, "rate_limit");
  }
  auto target = targetID(m);
  if (!target) return refuse(*peer, "bad_request");
  // A call is counted only after it passes the rate limit and the target check.
  ++calls_total_;
  PeerState* host = onlineHost(*target);
  auto hostPeer = host ? host->peer.lock() : nullptr;
  std::optional<HostRecord> remote;
  if (!hostPeer && cluster_) {
    remote = cluster_->findHost(*target);
    // A remote host that is asleep is treated as unavailable, just like an unknown one.
    if (remote && remote->asleep) remote.reset();
  }
  if (!hostPeer && !remote) {
    ++refused_;
    return refuse(*peer, "unavailable");
  }
  // Where the caller should reach the host: from the local state when it is linked here, otherwise
  // from the remote record.
  const HostRecord where = hostPeer ? recordOf(*host) : *remote;
  // The session ID is 16 random bytes written as 32 hex characters.
  const std::string session = hex(crypto::randomBytes(16));
  // Both sides get the same absolute time, in milliseconds since 1970, set punchDelay from now.
  const int64_t punchAt = millisSince1970(clock_.wallNow() + config_.punchDelay);
  const json offer{{"type", "offer"},
                   {"session", session},
                   {"from", peer->address()},
                   {"peer_cands", config_.introducePeers ? textList(m, "cands") : std::vector<std::string>{}},
                   {"punch_at", punchAt}};
  // With a cluster the joins may reach any instance and find the session in
  // Redis; without it (or when Redis cannot answer) they meet here.
  const bool shared = cluster_ && cluster_->openSession(session, *target, config_.sessionLifetime);
  if (hostPeer) {
    // The session is kept locally only when the cluster does not hold it, with both join slots
    // empty.
    if (!shared) sessions_[session] = PendingSession{*target, clock_.now() + config_.sessionLifetime, {}, {}};
    hostPeer->sendJson(offer);
  } else if (!shared ||
             !cluster_->send(remote->instance, json{{"kind", "offer"}, {"id", *target}, {"offer", offer}})) {
    ++refused_;
    return refuse(*peer, "unavailable");
  }
  json ticket{{"type", "ticket"},
              {"session", session},
              {"port", where.port},
              {"peer_cands", config_.introducePeers ? where.cands : std::vector<std::string>{}},
              {"punch_at", punchAt}};
  // The LAN address is included only when it is known and peers are introduced.
  if (!where.lan.empty() && config_.introducePeers) ticket["lan"] = where.lan;
  peer->sendJson(ticket);
  // The caller's connection always ends here; the session continues through separate join
  // messages.
  peer->close();
}

void PairingHub::handleWait(const std::shared_ptr<PairingPeer>& peer, PeerState& state, const json& m) {
  if (!allowInMinute("calls", calls_, peer->address(), config_.callsPerMinute)) {
    ++refused_;
    state.role = Role::done;
    return refuse(*peer, "rate_limit");
  }
  auto target = targetID(m);
  if (!target) {
    state.role = Role::done;
    return refuse(*peer, "bad_request");
  }
  // If the host is online, here or awake on another instance, the caller is answered at once with
  // host_online.
  if (onlineHost(*target) || (cluster_ && [&] {
        auto remote = cluster_->findHost(*target);
        return remote && !remote->asleep;
      }())) {
    state.role = Role::done;
    peer->sendJson(json{{"type", "host_online"}});
    return peer->close();
  }
  // Counts this address's local waiters for the ID by scanning the waiting peers.
  size_t fromAddress = 0;
  if (auto waiting = waiting_.find(*target); waiting != waiting_.end())
    for (const PairingPeer* key : waiting->second)
      if (auto other = peers_.find(key); other != peers_.end())
        if (other->second.address == peer->address()) ++fromAddress;
  // Waiters on every live instance count; this one's alone when Redis cannot say.
  const size_t waiters = std::max(waitersFor(*target), cluster_ ? cluster_->waiters(*target) : 0);
  // As with the total, the higher of the local and cluster counts decides.
  if (cluster_) fromAddress = std::max(fromAddress, cluster_->waitersFrom(*target, peer->address()));
  // A limit of 8 lets an eighth waiter in when seven already wait, and refuses the ninth.
  if (waiters >= config_.maxWaitersPerHost || fromAddress >= config_.maxWaitersPerAddress) {
    state.role = Role::done;
    return refuse(*peer, "unavailable");
  }
  state.role = Role::viewerWaiting;
  state.id = *target;
  state.address = peer->address();
  // Entries are keyed by raw peer pointer; onClosed removes them, so no entry outlives its peer's
  // state.
  waiting_[*target].insert(peer.get());
  if (cluster_) cluster_->addWaiters(*target, state.address, 1);
  // The first waiting message goes out at once, and tick repeats it every waitHeartbeat.
  sendWaiting(*peer, *target);
}

void PairingHub::sendWaiting(PairingPeer& peer, const std::string& id) {
  json message{{"type", "waiting"}};
  std::optional<AsleepRecord> asleep;
  // The local sleep record is preferred; the cluster is asked only when this instance has none.
  if (auto it = asleep_.find(id); it != asleep_.end())
    asleep = AsleepRecord{secondsSince1970(it->second.since), it->second.wakeAt};
  else if (cluster_)
    asleep = cluster_->asleep(id);
  if (asleep) {
    message["hint"] = "asleep";
    // Clamped at 0, so a since later than now reads as asleep for 0 seconds.
    message["asleep_for"] = std::max<int64_t>(0, secondsSince1970(clock_.wallNow()) - asleep->since);
    if (asleep->wakeAt) message["wake_at"] = *asleep->wakeAt;
  } else {
    // With no sleep record, a host whose ID is bound in the store is offline; any other ID is
    // unknown.
    message["hint"] = store_.known(id) ? "offline" : "unknown";
  }
  peer.sendJson(message);
}

void PairingHub::handleForward(const std::shared_ptr<PairingPeer>& peer, PeerState& state) {
  // Without a shared secret no forwarded join can be verified, so forwarding is refused.
  if (config_.clusterSecret.empty()) {
    state.role = Role::done;
    return refuse(*peer, "auth");
  }
  // This sends the same challenge as host registration, but Role::forwardChallenged routes the
  // reply to handleForwarded.
  state.nonce = crypto::randomBytes(32);
  state.role = Role::forwardChallenged;
  challenged_.emplace_back(clock_.now() + config_.challengeDeadline, peer);
  peer->sendJson(json{{"type", "challenge"}, {"nonce", base64Encode(state.nonce)}});
}

void PairingHub::handleForwarded(const std::shared_ptr<PairingPeer>& peer, PeerState& state, const json& m) {
  // The channel carries exactly one forwarded join, so the peer is done whatever happens next.
  state.role = Role::done;
  auto joinText = checkForwardAnswer(config_.clusterSecret, state.nonce, m);
  // The verified text is parsed again; anything other than an object with op "join" is refused as
  // auth.
  auto join = joinText ? json::parse(*joinText, nullptr, /*allow_exceptions=*/false) : json();
  if (!join.is_object() || shortText(join, "op") != "join") return refuse(*peer, "auth");
  peer->trustAsInstance();
  // Passing forwarded=true makes this instance the meeting place instead of forwarding the join
  // again.
  handleJoin(peer, state, join, /*forwarded=*/true);
}

void PairingHub::handleJoin(const std::shared_ptr<PairingPeer>& peer, PeerState& state, const json& m,
                            bool forwarded) {
  // A join message is final for its connection; Role::joined is set below only once a slot is
  // taken.
  state.role = Role::done;
  auto session = shortText(m, "session");
  auto it = session ? sessions_.find(*session) : sessions_.end();
  // When the session is unknown here, the cluster decides the meeting place, and the first join
  // claims its own instance.
  if (it == sessions_.end() && session && cluster_) {
    auto place = cluster_->placeJoin(*session);
    // A forwarded join is never carried on again: the meeting place is here.
    if (place.kind == JoinPlace::Kind::elsewhere && !forwarded) return peer->forwardTo(place.url, m.dump());
    if (place.kind == JoinPlace::Kind::here)
      it = sessions_.emplace(*session, PendingSession{place.hostID, clock_.now() + config_.sessionLifetime, {}, {}})
               .first;
  }
  if (it == sessions_.end()) return refuse(*peer, "unknown_session");
  const auto role = shortText(m, "role");
  // Any role other than host binds to the viewer slot, but the next check refuses anything that is
  // not "viewer".
  auto& slot = role == "host" ? it->second.host : it->second.viewer;
  // A slot with a live peer refuses a second join for the same side; a slot whose peer is gone can
  // be taken again.
  if ((role != "host" && role != "viewer") || !slot.expired()) return refuse(*peer, "bad_request");
  slot = peer;
  state.role = Role::joined;
  auto host = it->second.host.lock();
  auto viewer = it->second.viewer.lock();
  // The first side waits for the other; tick refuses it as expired once the session's lifetime
  // passes.
  if (!host || !viewer) return;
  // The session is erased before splicing, so tick never expires a spliced pair.
  sessions_.erase(it);
  // Both sides are marked done, so the hub ignores any further message from them.
  for (auto* side : {host.get(), viewer.get()})
    if (auto s = peers_.find(side); s != peers_.end()) s->second.role = Role::done;
  host->sendJson(json{{"type", "ok"}});
  viewer->sendJson(json{{"type", "ok"}});
  // Splicing is done in both directions, one call per side.
  host->spliceWith(viewer);
  viewer->spliceWith(host);
  ++spliced_;
}

void PairingHub::onClosed(const PairingPeer* peer) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  // Only the connection currently holding the ID removes it, here and in the cluster.
  if (auto host = hosts_.find(it->second.id); host != hosts_.end() && host->second == peer) {
    hosts_.erase(host);
    if (cluster_) cluster_->unlinkHost(it->second.id);
  }
  if (it->second.role == Role::viewerWaiting)
    if (auto waiting = waiting_.find(it->second.id); waiting != waiting_.end()) {
      // erase returns 1 only while the peer is still listed, so released or drained waiters are
      // not decremented twice.
      if (waiting->second.erase(peer)) forgetWaiter(it->second.id, peer);
      if (waiting->second.empty()) waiting_.erase(waiting);
    }
  peers_.erase(it);
}

void PairingHub::tick() {
  const auto now = clock_.now();
  // Due entries are popped in order; entries whose peer is gone or no longer challenged are
  // dropped silently.
  while (!challenged_.empty() && challenged_.front().first <= now) {
    auto peer = challenged_.front().second.lock();
    challenged_.pop_front();
    auto state = peer ? peers_.find(peer.get()) : peers_.end();
    if (state == peers_.end() ||
        (state->second.role != Role::hostChallenged && state->second.role != Role::forwardChallenged))
      continue;
    state->second.role = Role::done;
    refuse(*peer, "timeout");
  }
  // Expired events are pruned, and addresses with nothing left in the last minute are erased so
  // the maps do not grow per address.
  for (auto* perAddress : {&calls_, &registrations_})
    for (auto it = perAddress->begin(); it != perAddress->end();) {
      while (!it->second.empty() && now - it->second.front() >= 60s) it->second.pop_front();
      it = it->second.empty() ? perAddress->erase(it) : std::next(it);
    }
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second.expires > now) {
      ++it;
      continue;
    }
    // Each side still connected is marked done and refused as expired.
    for (auto* side : {&it->second.host, &it->second.viewer})
      if (auto p = side->lock()) {
        if (auto s = peers_.find(p.get()); s != peers_.end()) s->second.role = Role::done;
        refuse(*p, "expired");
      }
    it = sessions_.erase(it);
  }
  // Each heartbeat resends waiting messages, so hints such as asleep_for are refreshed.
  if (now - lastHeartbeat_ >= config_.waitHeartbeat) {
    lastHeartbeat_ = now;
    for (const auto& [id, keys] : waiting_)
      for (const PairingPeer* key : keys)
        if (auto s = peers_.find(key); s != peers_.end())
          if (auto p = s->second.peer.lock()) sendWaiting(*p, id);
  }
}

HubStats PairingHub::stats() const {
  HubStats s;
  s.hostsOnline = hosts_.size();
  // The waiter total is summed over every target ID.
  for (const auto& [id, keys] : waiting_) s.waiters += keys.size();
  s.pendingSessions = sessions_.size();
  s.sessionsSpliced = spliced_;
  s.callsRefused = refused_;
  s.calls = calls_total_;
  s.errors = errors_;
  return s;
}

// Handles messages from other instances: an offer goes to a host linked here, online releases
// local waiters, and kick drops a stale host link.
void PairingHub::onClusterMessage(const json& message) {
  if (!message.is_object()) return;
  const auto kind = shortText(message, "kind").value_or("");
  const auto id = shortText(message, "id").value_or("");
  if (kind == "offer") {
    auto offer = message.find("offer");
    PeerState* host = onlineHost(id);
    // The offer is passed on unchanged only when the host is online here and the offer is an
    // object; otherwise it is dropped.
    if (auto p = host ? host->peer.lock() : nullptr; p && offer != message.end() && offer->is_object())
      p->sendJson(*offer);
  } else if (kind == "online") {
    releaseWaiters(id);
  } else if (kind == "kick") {
    // The host linked again through another instance: this link is stale.
    if (auto it = hosts_.find(id); it != hosts_.end()) {
      auto state = peers_.find(it->second);
      // The entry is erased before closing, so onClosed does not unlink the ID in the cluster,
      // where the newer instance now holds it.
      hosts_.erase(it);
      if (state != peers_.end()) {
        state->second.role = Role::done;
        if (auto p = state->second.peer.lock()) p->close();
      }
    }
  }
}

// Drains this instance. Hosts are unlinked here and in the cluster and refused as draining, and
// waiting viewers are closed without a message. Peers in any other role are left alone, so spliced
// sessions carry on.
void PairingHub::drain() {
  for (auto& [key, state] : peers_) {
    if (state.role != Role::host && state.role != Role::viewerWaiting) continue;
    auto p = state.peer.lock();
    if (!p) continue;
    if (state.role == Role::host) {
      if (cluster_) cluster_->unlinkHost(state.id);
      hosts_.erase(state.id);
      refuse(*p, "draining");
    } else {
      p->close();
    }
    state.role = Role::done;
  }
  // The cluster waiter counts drop for every local waiter before the map is cleared; their later
  // onClosed sees Role::done and skips this.
  for (const auto& [id, keys] : waiting_)
    for (const PairingPeer* key : keys) forgetWaiter(id, key);
  waiting_.clear();
}

}  // namespace lumora::pairing
