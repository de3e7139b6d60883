/*
 * Drives PairingHub through FakePeer connections by handing onMessage JSON text and reading what
 * each fake recorded. Underneath are an in-memory binding store and a FakeClock that only moves
 * when a test advances it, with tick() running the hub's timed work. A host sends a hello with its
 * public key, signs the returned nonce and gets "ready" with an ID bound to that key. A viewer
 * calling that ID gets a ticket while the host gets an offer with the same session, and both sides
 * then join the session to be spliced. Other tests cover waiting for absent hosts, per-address
 * limits, malformed input and ID allocation running out.
 */
#include "pairing/PairingHub.h"

#include <gtest/gtest.h>

#include "core/Base64.h"
#include "core/Crypto.h"
#include "identity/DeviceIdentity.h"
#include "FakePeer.h"
#include "support/ManualMainQueue.h"

namespace lumora::pairing {
namespace {

using nlohmann::json;
using test::FakePeer;
using namespace std::chrono_literals;

class PairingHubTest : public ::testing::Test {
 protected:
  PairingHubTest() : store(openBindingStore(":memory:")), hub(*store, HubConfig{}, clock) {}

  // Messages go in as dumped text, the way they would arrive from a connection, so the hub's
  // parsing runs too.
  void say(const std::shared_ptr<FakePeer>& peer, const json& message) { hub.onMessage(peer, message.dump()); }

  // Registers a host with `key`; returns its connection (last message "ready" or "error").
  std::shared_ptr<FakePeer> registerHost(const crypto::Key32& key, const std::string& id = "",
                                         json extra = json::object()) {
    auto peer = std::make_shared<FakePeer>("203.0.113.5");
    const auto pub = crypto::ed25519PublicKey(key);
    json hello{{"v", 1}, {"role", "host"}, {"pub", base64Encode(pub.data(), pub.size())}, {"port", 5910}};
    if (!id.empty()) hello["id"] = id;
    // update lets a test add fields such as lan and cands, or override any field already set.
    hello.update(extra);
    say(peer, hello);
    // A refused hello gets no challenge. The connection is returned as it stands so the caller can
    // check the error.
    if (peer->last().value("type", "") != "challenge") return peer;
    auto nonce = base64Decode(peer->last()["nonce"].get<std::string>());
    // The nonce is decoded without a check; registerHost assumes the hub sent valid base64.
    auto sig = crypto::ed25519Sign(key, *nonce);
    say(peer, json{{"sig", base64Encode(sig.data(), sig.size())}});
    return peer;
  }

  std::shared_ptr<FakePeer> call(const std::string& target, const std::string& from = "198.51.100.7",
                                 json extra = json::object()) {
    auto peer = std::make_shared<FakePeer>(from);
    json opening{{"v", 1}, {"role", "viewer"}, {"target", target}};
    opening.update(extra);
    say(peer, opening);
    return peer;
  }

  ::lumora::test::FakeClock clock;
  // Members initialize in declaration order, so clock and store exist before hub's constructor
  // takes clock and *store. Moving this below hub would hand it an unset pointer.
  std::unique_ptr<BindingStore> store;
  PairingHub hub;
};

TEST_F(PairingHubTest, RegistrationAssignsAValidIDAndKeepsItForTheKey) {
  const auto key = crypto::ed25519NewPrivateKey();
  auto host = registerHost(key);
  auto ready = host->last();
  ASSERT_EQ(ready["type"], "ready") << ready.dump();
  const std::string id = ready["id"];
  EXPECT_TRUE(DeviceIdentity::isValidID(id));
  EXPECT_EQ(id.size(), 9u);
  EXPECT_EQ(ready["waiting"], 0);
  // The fake's default reachedAs name, with port 5922.
  EXPECT_EQ(ready["stun"], "pair.example.org:5922");
  EXPECT_EQ(host->sent.front()["type"], "challenge");
  EXPECT_EQ(base64Decode(host->sent.front()["nonce"].get<std::string>())->size(), 32u);

  // Only the connection is dropped. The store still binds the ID to the key, so both later
  // registrations get it back.
  hub.onClosed(host.get());
  EXPECT_EQ(registerHost(key)->last()["id"], id);      // without "id": the key's own
  EXPECT_EQ(registerHost(key, id)->last()["id"], id);  // naming it: the same
}

TEST_F(PairingHubTest, AnIDBoundToAnotherKeyOrABadSignatureIsRefused) {
  const auto owner = crypto::ed25519NewPrivateKey();
  const std::string id = registerHost(owner)->last()["id"];

  auto forger = registerHost(crypto::ed25519NewPrivateKey(), id);
  // The ID is already bound to the owner's key, so a different key naming it is refused with
  // "auth" and closed, even though its signature is its own.
  EXPECT_EQ(forger->last(), (json{{"type", "error"}, {"reason", "auth"}}));
  EXPECT_TRUE(forger->closed);

  auto peer = std::make_shared<FakePeer>();
  const auto pub = crypto::ed25519PublicKey(owner);
  say(peer, json{{"v", 1}, {"role", "host"}, {"pub", base64Encode(pub.data(), pub.size())}});
  // This signature is valid for the owner's key but covers other bytes than the nonce, so it is
  // refused just the same.
  auto wrong = crypto::ed25519Sign(owner, Bytes{1, 2, 3});  // signs something else than the nonce
  say(peer, json{{"sig", base64Encode(wrong.data(), wrong.size())}});
  EXPECT_EQ(peer->last()["reason"], "auth");
  EXPECT_TRUE(peer->closed);
}

TEST_F(PairingHubTest, ANewKeyNamingAFreeValidIDGetsItButNeverATakenOne) {
  const auto key = crypto::ed25519NewPrivateKey();
  // A new key may claim a valid ID that no key holds yet.
  EXPECT_EQ(registerHost(key, "123456782")->last()["id"], "123456782");
  // Invalid IDs are not honoured: a fresh one is given.
  auto other = registerHost(crypto::ed25519NewPrivateKey(), "123456789");
  EXPECT_NE(other->last()["id"], "123456789");
  EXPECT_TRUE(DeviceIdentity::isValidID(other->last()["id"].get<std::string>()));
}

TEST_F(PairingHubTest, CallsReachOnlineHostsWithOfferAndTicket) {
  auto host = registerHost(crypto::ed25519NewPrivateKey(), "",
                           json{{"lan", "192.168.1.20"}, {"cands", {"192.168.1.20:50000", "203.0.113.5:41000"}}});
  const std::string id = host->last()["id"];

  // The caller's source address reaches the host as "from", and its cands reach the host as
  // peer_cands. The host's lan, port and cands come back in the ticket.
  auto caller = call(id, "198.51.100.7", json{{"cands", {"10.0.0.2:40000"}}});
  auto ticket = caller->last();
  ASSERT_EQ(ticket["type"], "ticket") << ticket.dump();
  auto offer = host->last();
  ASSERT_EQ(offer["type"], "offer");
  EXPECT_EQ(offer["session"], ticket["session"]);
  EXPECT_EQ(ticket["session"].get<std::string>().size(), 32u);
  EXPECT_EQ(offer["from"], "198.51.100.7");
  EXPECT_EQ(offer["peer_cands"], json({"10.0.0.2:40000"}));
  const int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.wallNow().time_since_epoch()).count();
  // Both sides get the same punch instant: the fake clock's wall time in milliseconds plus 1500.
  EXPECT_EQ(offer["punch_at"], nowMs + 1500);
  EXPECT_EQ(ticket["punch_at"], nowMs + 1500);
  EXPECT_EQ(ticket["lan"], "192.168.1.20");
  EXPECT_EQ(ticket["port"], 5910);
  EXPECT_EQ(ticket["peer_cands"], json({"192.168.1.20:50000", "203.0.113.5:41000"}));
  // The ticket is the caller's whole answer; its connection is closed after it.
  EXPECT_TRUE(caller->closed);

  // Two calls never share a session.
  EXPECT_NE(call(id)->last()["session"], ticket["session"]);

  // A relay-only server passes no LAN address and no candidates, so the
  // caller neither dials directly nor punches.
  HubConfig relayOnly;
  relayOnly.introducePeers = false;
  // Shares the fixture's store, and the host below uses a fresh key, so no ID clashes with hub's.
  PairingHub relayHub(*store, relayOnly, clock);
  auto relayedHost = std::make_shared<FakePeer>("203.0.113.6");
  const auto key = crypto::ed25519NewPrivateKey();
  const auto pub = crypto::ed25519PublicKey(key);
  relayHub.onMessage(relayedHost, json{{"v", 1}, {"role", "host"}, {"pub", base64Encode(pub.data(), pub.size())},
                                       {"lan", "192.168.1.21"}, {"cands", {"192.168.1.21:50000"}}}.dump());
  auto sig = crypto::ed25519Sign(key, *base64Decode(relayedHost->last()["nonce"].get<std::string>()));
  relayHub.onMessage(relayedHost, json{{"sig", base64Encode(sig.data(), sig.size())}}.dump());
  auto relayedCaller = std::make_shared<FakePeer>();
  relayHub.onMessage(relayedCaller, json{{"v", 1}, {"role", "viewer"}, {"target", relayedHost->last()["id"]},
                                         {"cands", {"10.0.0.2:40000"}}}.dump());
  // With introducePeers off, the host's lan is dropped and both sides get empty candidate lists,
  // even though both supplied them.
  EXPECT_EQ(relayedCaller->last()["peer_cands"], json::array());
  EXPECT_FALSE(relayedCaller->last().contains("lan"));
  EXPECT_EQ(relayedHost->last()["peer_cands"], json::array());
}

TEST_F(PairingHubTest, CallRefusals) {
  const std::string online = registerHost(crypto::ed25519NewPrivateKey())->last()["id"];
  (void)online;
  struct Case {
    std::string target;
    const char* reason;
  } cases[] = {{"12345", "bad_request"},       {"123456789", "bad_request"}, {"123 456 782", "bad_request"},
               {"12345678a", "bad_request"},   {"123456782", "unavailable"}};
  for (const auto& c : cases) {
    // Each case comes from its own address (index 0 to 4), so the per-address call limit cannot
    // decide any of them.
    auto caller = call(c.target, "198.51.100." + std::to_string(&c - cases));
    EXPECT_EQ(caller->last(), (json{{"type", "error"}, {"reason", c.reason}})) << c.target;
    EXPECT_TRUE(caller->closed);
  }
}

TEST_F(PairingHubTest, CallsAreRateLimitedPerSourceAddress) {
  // Twenty calls from one address pass. The 21st gets "rate_limit" even though its target would
  // have given "unavailable", so the limit is checked before the target. After 60 s and a tick the
  // address is admitted again.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(call("123456782", "192.0.2.1")->last()["reason"], "unavailable");
  EXPECT_EQ(call("123456782", "192.0.2.1")->last()["reason"], "rate_limit");
  EXPECT_EQ(call("123456782", "192.0.2.2")->last()["reason"], "unavailable");  // another address is not held
  clock.advance(60s);
  hub.tick();
  EXPECT_EQ(call("123456782", "192.0.2.1")->last()["reason"], "unavailable");
}

TEST_F(PairingHubTest, WaitersLearnWhyAndHearWhenTheHostIsBack) {
  const auto key = crypto::ed25519NewPrivateKey();
  auto host = registerHost(key);
  const std::string id = host->last()["id"];

  // Never seen.
  auto stranger = call("123456782", "192.0.2.9", json{{"wait", true}});
  // With "wait" the connection stays open, even for an ID no key was ever bound to.
  EXPECT_EQ(stranger->last(), (json{{"type", "waiting"}, {"hint", "unknown"}}));
  EXPECT_FALSE(stranger->closed);

  // Online: told at once.
  auto early = call(id, "192.0.2.9", json{{"wait", true}});
  EXPECT_EQ(early->last()["type"], "host_online");

  // Asleep with a wake time, then gone.
  say(host, json{{"op", "bye"}, {"why", "sleep"}, {"wake_at", 1700000000}});
  clock.advance(42s);
  auto waiter = call(id, "192.0.2.10", json{{"wait", true}});
  EXPECT_EQ(waiter->last(), (json{{"type", "waiting"}, {"hint", "asleep"}, {"asleep_for", 42}, {"wake_at", 1700000000}}));
  // Without "wait", a call to an asleep host gets "unavailable" like an absent one.
  EXPECT_EQ(call(id, "192.0.2.11")->last()["reason"], "unavailable");  // asleep hosts take no calls
  hub.onClosed(host.get());

  // Back: "ready" counts the waiter, who then hears "host_online".
  auto back = registerHost(key);
  // "waiting" counts only the waiter for this ID. The early caller was answered and closed, and
  // the stranger waits on another ID.
  EXPECT_EQ(back->last()["waiting"], 1);
  EXPECT_EQ(waiter->last()["type"], "host_online");
  EXPECT_TRUE(waiter->closed);
  EXPECT_EQ(hub.stats().waiters, 1u);  // the stranger still waits

  hub.onClosed(back.get());
  auto later = call(id, "192.0.2.12", json{{"wait", true}});
  // A known ID whose host left without a "bye" is "offline", not "asleep".
  EXPECT_EQ(later->last()["hint"], "offline");
}

TEST_F(PairingHubTest, BothSidesJoinAndAreSplicedOrTheSessionExpires) {
  auto host = registerHost(crypto::ed25519NewPrivateKey());
  const std::string id = host->last()["id"];
  const std::string session = call(id)->last()["session"];

  auto hostSide = std::make_shared<FakePeer>();
  auto viewerSide = std::make_shared<FakePeer>();
  say(hostSide, json{{"op", "join"}, {"session", session}, {"role", "host"}});
  // The first side to join hears nothing until the other role joins.
  EXPECT_TRUE(hostSide->sent.empty());
  auto intruder = std::make_shared<FakePeer>();
  // A second join for a role already taken is refused, and the first joiner keeps its slot.
  say(intruder, json{{"op", "join"}, {"session", session}, {"role", "host"}});  // slot taken
  EXPECT_EQ(intruder->last()["type"], "error");
  say(viewerSide, json{{"op", "join"}, {"session", session}, {"role", "viewer"}});
  EXPECT_EQ(hostSide->last(), json({{"type", "ok"}}));
  EXPECT_EQ(viewerSide->last(), json({{"type", "ok"}}));
  EXPECT_EQ(hostSide->partner.lock(), viewerSide);
  EXPECT_EQ(viewerSide->partner.lock(), hostSide);
  EXPECT_EQ(hub.stats().sessionsSpliced, 1u);

  // A used session is gone; an unknown one is an error.
  auto late = std::make_shared<FakePeer>();
  // Splicing uses up the session, so a later join is refused.
  say(late, json{{"op", "join"}, {"session", session}, {"role", "viewer"}});
  EXPECT_EQ(late->last()["type"], "error");

  // Only one side joins: after 30 s it hears "expired".
  const std::string second = call(id)->last()["session"];
  auto lonely = std::make_shared<FakePeer>();
  say(lonely, json{{"op", "join"}, {"session", second}, {"role", "host"}});
  // The lone join is still pending at 29 s and expires by 31 s, so the limit lies in between.
  // Expiry also removes the pending session.
  clock.advance(29s);
  hub.tick();
  EXPECT_TRUE(lonely->sent.empty());
  clock.advance(2s);
  hub.tick();
  EXPECT_EQ(lonely->last(), (json{{"type", "error"}, {"reason", "expired"}}));
  EXPECT_TRUE(lonely->closed);
  EXPECT_EQ(hub.stats().pendingSessions, 0u);
}

TEST_F(PairingHubTest, BadInputClosesThatConnectionOnly) {
  auto host = registerHost(crypto::ed25519NewPrivateKey());
  const std::string id = host->last()["id"];
  // Not JSON, non-object JSON, a role of the wrong type, missing fields, a "pub" too short to be a
  // key, a join with no session, a numeric target, and 100000 nested "{".
  const std::string inputs[] = {"not json", "[1,2]", "\"text\"", "{\"role\":7}", "{}", "{\"role\":\"host\"}",
                                "{\"role\":\"host\",\"pub\":\"AAAA\"}", "{\"op\":\"join\"}",
                                "{\"role\":\"viewer\",\"target\":123456782}", std::string(100000, '{')};
  for (const auto& input : inputs) {
    auto peer = std::make_shared<FakePeer>("192.0.2.77");
    hub.onMessage(peer, input);
    EXPECT_EQ(peer->last()["type"], "error") << input.substr(0, 40);
    EXPECT_TRUE(peer->closed);
    // Reports each close as the transport would, so nothing of this connection is left behind for
    // the next input.
    hub.onClosed(peer.get());
  }
  // The registered host's connection still answers, and calls to it still get a ticket.
  say(host, json{{"op", "ping"}});
  EXPECT_EQ(host->last(), json({{"type", "pong"}}));
  EXPECT_EQ(call(id, "192.0.2.78")->last()["type"], "ticket");
}

TEST_F(PairingHubTest, RegistrationsAreRateLimitedPerSourceAddress) {
  auto hello = [&](const std::string& from) {
    auto peer = std::make_shared<FakePeer>(from);
    const auto pub = crypto::ed25519PublicKey(crypto::ed25519NewPrivateKey());
    say(peer, json{{"v", 1}, {"role", "host"}, {"pub", base64Encode(pub.data(), pub.size())}});
    return peer->last().value("type", "") == "challenge" ? std::string("challenge") : peer->last().value("reason", "");
  };
  // Twenty hellos from one address are challenged even though none is signed. The 21st is refused,
  // another address is not, and 60 s later the first is admitted again.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(hello("192.0.2.30"), "challenge") << i;
  EXPECT_EQ(hello("192.0.2.30"), "rate_limit");
  EXPECT_EQ(hello("192.0.2.31"), "challenge");
  clock.advance(60s);
  hub.tick();
  EXPECT_EQ(hello("192.0.2.30"), "challenge");
}

TEST_F(PairingHubTest, AChallengeNotSignedInTimeClosesTheConnection) {
  auto slow = std::make_shared<FakePeer>("192.0.2.40");
  auto late = std::make_shared<FakePeer>("192.0.2.41");
  const auto key = crypto::ed25519NewPrivateKey();
  const auto pub = crypto::ed25519PublicKey(key);
  const json hello{{"v", 1}, {"role", "host"}, {"pub", base64Encode(pub.data(), pub.size())}};
  say(slow, hello);
  // slow says hello at 0 s and late at 5 s. slow is still open at 9 s and closed with "timeout" at
  // 10 s. At that point late has been waiting only 5 s.
  clock.advance(5s);
  say(late, hello);
  clock.advance(4s);
  hub.tick();
  EXPECT_FALSE(slow->closed);
  clock.advance(1s);
  hub.tick();
  EXPECT_EQ(slow->last(), (json{{"type", "error"}, {"reason", "timeout"}}));
  EXPECT_TRUE(slow->closed);
  // The other still has its own five seconds, and a signature in time registers.
  EXPECT_FALSE(late->closed);
  auto nonce = base64Decode(late->last()["nonce"].get<std::string>());
  auto sig = crypto::ed25519Sign(key, *nonce);
  say(late, json{{"sig", base64Encode(sig.data(), sig.size())}});
  EXPECT_EQ(late->last()["type"], "ready");
  // At 20 s late is past the time slow was allowed, yet stays open: completing registration ends
  // its challenge deadline.
  clock.advance(10s);
  hub.tick();
  EXPECT_FALSE(late->closed);
}

// Every ID the store is asked about is taken (a full ID space or a store that
// answers wrongly): registration ends with an error, never a spin.
TEST(PairingHubStore, IDAllocationGivesUpAfterItsAttempts) {
  // Every ID is reported bound, and every claim fails with idTaken. keyForID counts its lookups,
  // so the test can check how many attempts were made.
  struct EveryIDTaken final : BindingStore {
    int lookups = 0;
    std::optional<std::string> idForKey(const Bytes&) override { return std::nullopt; }
    std::optional<Bytes> keyForID(const std::string&) override {
      ++lookups;
      return Bytes{1};
    }
    Claim claim(const std::string&, const Bytes&) override { return {Outcome::idTaken, {}}; }
    long long count() override { return 0; }
  } store;
  ::lumora::test::FakeClock clock;
  PairingHub hub(store, HubConfig{}, clock);
  // freshID gives up after exactly idAttempts lookups instead of looping.
  EXPECT_FALSE(hub.freshID());
  EXPECT_EQ(store.lookups, HubConfig{}.idAttempts);

  auto peer = std::make_shared<FakePeer>();
  const auto key = crypto::ed25519NewPrivateKey();
  const auto pub = crypto::ed25519PublicKey(key);
  // This hello has no "v" field and still gets a challenge, since the nonce is read from the
  // reply.
  hub.onMessage(peer, json{{"role", "host"}, {"pub", base64Encode(pub.data(), pub.size())}}.dump());
  auto nonce = base64Decode(peer->last()["nonce"].get<std::string>());
  auto sig = crypto::ed25519Sign(key, *nonce);
  hub.onMessage(peer, json{{"sig", base64Encode(sig.data(), sig.size())}}.dump());
  // The signature is valid, but no ID can be allocated, so registration ends with "unavailable"
  // and the connection is closed.
  EXPECT_EQ(peer->last(), (json{{"type", "error"}, {"reason", "unavailable"}}));
  EXPECT_TRUE(peer->closed);
}

TEST_F(PairingHubTest, OnlyWakeTimesWithinAYearAreRepeated) {
  auto host = registerHost(crypto::ed25519NewPrivateKey());
  const std::string id = host->last()["id"];
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.wallNow().time_since_epoch()).count();
  struct Case {
    json wakeAt;
    std::optional<int64_t> repeated;
  };
  // Offsets up to 365 days from the fake clock's wall time are repeated, and 400 days is not.
  // Zero, a negative number, a huge float, the largest int64, a string and an array are all
  // dropped. A fraction is truncated to whole seconds.
  const Case cases[] = {
      {1700000000, 1700000000},  {now + 3600, now + 3600}, {now + 365 * 86400, now + 365 * 86400},
      {now + 400 * 86400, {}},   {1e300, {}},              {-5, {}},
      {0, {}},                   {"1700000000", {}},       {json::array({1}), {}},
      {9223372036854775807LL, {}}, {1700000000.75, 1700000000},
  };
  for (const auto& c : cases) {
    // Each case sends a new "bye" on the same connection, so its wake_at replaces the previous
    // case's.
    say(host, json{{"op", "bye"}, {"why", "sleep"}, {"wake_at", c.wakeAt}});
    // Each case calls from its own address so the per-address limits never interfere; closing the
    // waiter afterwards frees its slot.
    auto waiter = call(id, "192.0.2." + std::to_string(100 + (&c - cases)), json{{"wait", true}});
    const auto said = waiter->last();
    EXPECT_EQ(said["hint"], "asleep") << c.wakeAt.dump();
    if (c.repeated)
      EXPECT_EQ(said.value("wake_at", int64_t(0)), *c.repeated) << c.wakeAt.dump();
    else
      EXPECT_FALSE(said.contains("wake_at")) << c.wakeAt.dump();
    hub.onClosed(waiter.get());
  }
}

TEST_F(PairingHubTest, OneAddressCannotFillAHostsWaitingSlots) {
  // Kept in a vector so every connection stays open and its wait keeps counting.
  std::vector<std::shared_ptr<FakePeer>> waiting;  // the connections stay open
  auto waitFrom = [&](const std::string& from) {
    waiting.push_back(call("123456782", from, json{{"wait", true}}));
    return waiting.back()->last().value("type", "") == "waiting";
  };
  // Two waits from one address on one ID are accepted, and the third is refused. Another address
  // is still accepted, and the refused one is not counted among the three waiters.
  const bool firstTwo = waitFrom("192.0.2.50") && waitFrom("192.0.2.50");
  EXPECT_TRUE(firstTwo);
  EXPECT_FALSE(waitFrom("192.0.2.50"));
  EXPECT_TRUE(waitFrom("192.0.2.51"));
  EXPECT_EQ(hub.stats().waiters, 3u);
}

}  // namespace
}  // namespace lumora::pairing
