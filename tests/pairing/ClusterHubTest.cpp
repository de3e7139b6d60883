// Two hubs that share one real Redis, as two server instances would; the
// connections are recording fakes so every message can be checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>

#include "core/Base64.h"
#include "core/Crypto.h"
#include "FakePeer.h"
#include "pairing/ForwardAuth.h"
#include "pairing/PairingHub.h"
#include "pairing/RedisCluster.h"
#include "support/DataServers.h"
#include "support/ManualMainQueue.h"

namespace lumora::pairing {
namespace {

using nlohmann::json;
using test::FakePeer;
using namespace std::chrono_literals;

// One server instance as the tests see it; cluster is declared first, so it is destroyed after the
// hub that was given its pointer.
struct Instance {
  std::unique_ptr<RedisCluster> cluster;
  std::unique_ptr<PairingHub> hub;
};

// Two instances, a and b, share one Redis server, one SQLite binding store, one fake clock and one
// config, as two servers on a shared database would.
class ClusterHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!::lumora::test::RedisServer::available()) GTEST_SKIP() << ::lumora::test::RedisServer::missing;
    redis = std::make_unique<::lumora::test::RedisServer>();
    ASSERT_TRUE(redis->ok()) << redis->process().output();
    store = openBindingStore((folder / "bindings.sqlite").string());
    // Small limits mean the fifth call or registration from one address within a minute is
    // refused, and a host takes at most three waiters.
    config.callsPerMinute = 4;
    config.registrationsPerMinute = 4;
    config.maxWaitersPerHost = 3;
    config.clusterSecret = secret;
    for (auto [name, slot] : {std::pair{"a", &a}, std::pair{"b", &b}}) {
      std::string error;
      // The hub is made only after its cluster, so the message callback looks it up through
      // &slot->hub at delivery time instead of capturing it.
      slot->cluster = RedisCluster::open(
          io, *RedisAddress::parse(redis->url()), name, std::string("ws://") + name + ".example:5921/ws",
          [hub = &slot->hub](const json& m) { (*hub)->onClusterMessage(m); }, &error);
      ASSERT_TRUE(slot->cluster) << error;
      // Both hubs use the same store, so bindings made through one are seen by the other.
      slot->hub = std::make_unique<PairingHub>(*store, config, clock, slot->cluster.get());
    }
  }

  // Runs the channel readers until `done` holds (bounded).
  bool pumpUntil(const std::function<bool()>& done) {
    // The loop runs at most 250 rounds of 20 ms, about five seconds. restart is needed because
    // run_for leaves the context stopped once it runs out of work, and a stopped context would not
    // run again.
    for (int i = 0; i < 250 && !done(); ++i) {
      io.restart();
      io.run_for(20ms);
    }
    return done();
  }

  void say(Instance& at, const std::shared_ptr<FakePeer>& peer, const json& message) {
    at.hub->onMessage(peer, message.dump());
  }

  // Sends a host hello carrying the key's public half and, only if the hub replies with a
  // challenge, signs its decoded nonce. Otherwise the peer is returned with the refusal as its
  // last message, which the rate-limit test reads.
  std::shared_ptr<FakePeer> registerHost(Instance& at, const crypto::Key32& key, const std::string& id = "",
                                         const std::string& from = "203.0.113.5") {
    auto peer = std::make_shared<FakePeer>(from);
    const auto pub = crypto::ed25519PublicKey(key);
    json hello{{"v", 1},
               {"role", "host"},
               {"pub", base64Encode(pub.data(), pub.size())},
               {"port", 5910},
               {"lan", "192.168.1.20"},
               {"cands", {"203.0.113.5:40000"}}};
    // Without an id the hub gives the host one; passing an earlier id back re-links that host.
    if (!id.empty()) hello["id"] = id;
    say(at, peer, hello);
    if (peer->last().value("type", "") != "challenge") return peer;
    auto nonce = base64Decode(peer->last()["nonce"].get<std::string>());
    auto sig = crypto::ed25519Sign(key, *nonce);
    say(at, peer, json{{"sig", base64Encode(sig.data(), sig.size())}});
    return peer;
  }

  // A forwarded join as the instance carrying it sends it, with `key`.
  std::shared_ptr<FakePeer> forward(Instance& at, const std::string& join, const Bytes& key) {
    auto peer = std::make_shared<FakePeer>("10.0.0.1");
    say(at, peer, json{{"op", "forward"}});
    auto answer = forwardAnswer(key, peer->last().dump(), join);
    if (answer) at.hub->onMessage(peer, *answer);
    return peer;
  }

  std::shared_ptr<FakePeer> viewer(Instance& at, const std::string& target, bool wait = false,
                                   const std::string& from = "198.51.100.7") {
    auto peer = std::make_shared<FakePeer>(from);
    json opening{{"v", 1}, {"role", "viewer"}, {"target", target}};
    if (wait) opening["wait"] = true;
    say(at, peer, opening);
    return peer;
  }

  // Searches every message sent to the peer, not only the last one.
  static bool saw(const FakePeer& peer, const std::string& type) {
    for (const auto& m : peer.sent)
      if (m.value("type", "") == type) return true;
    return false;
  }

  ::lumora::test::TempFolder folder;
  std::unique_ptr<::lumora::test::RedisServer> redis;
  boost::asio::io_context io;
  ::lumora::test::FakeClock clock;
  // The cluster secret that both hubs are configured with; forward() must be given it for a join
  // to be accepted.
  const Bytes secret = Bytes(32, 0x42);
  HubConfig config;
  std::unique_ptr<BindingStore> store;
  Instance a, b;
};

TEST_F(ClusterHubTest, ACallThroughOneInstanceReachesAHostLinkedToTheOtherAndTheJoinsMeet) {
  auto host = registerHost(a, crypto::ed25519NewPrivateKey());
  const std::string id = host->last()["id"];

  // B holds no host with this ID and must find it through Redis; the ticket carries the LAN
  // address, port and candidates from the host's hello on A.
  auto caller = viewer(b, id);
  const auto ticket = caller->last();
  ASSERT_EQ(ticket["type"], "ticket") << ticket.dump();
  EXPECT_EQ(ticket["lan"], "192.168.1.20");
  EXPECT_EQ(ticket["port"], 5910);
  EXPECT_EQ(ticket["peer_cands"], json::array({"203.0.113.5:40000"}));
  // The offer reaches the host through A, so the Redis reader must run before it arrives.
  ASSERT_TRUE(pumpUntil([&] { return host->last().value("type", "") == "offer"; })) << host->last().dump();
  const auto offer = host->last();
  EXPECT_EQ(offer["session"], ticket["session"]);
  EXPECT_EQ(offer["punch_at"], ticket["punch_at"]);
  EXPECT_EQ(offer["from"], "198.51.100.7");

  // The caller's join reaches B first and makes it the meeting place; the
  // host's join reaches A and is carried over to B.
  const json viewerJoin{{"op", "join"}, {"session", ticket["session"]}, {"role", "viewer"}};
  const json hostJoin{{"op", "join"}, {"session", ticket["session"]}, {"role", "host"}};
  auto viewerSide = std::make_shared<FakePeer>();
  say(b, viewerSide, viewerJoin);
  // The first join of a session gets no reply until its other side joins.
  EXPECT_TRUE(viewerSide->sent.empty());
  auto hostSide = std::make_shared<FakePeer>();
  say(a, hostSide, hostJoin);
  // A does not splice this itself; it hands the unchanged host join to the URL that B advertised
  // when its RedisCluster was opened.
  EXPECT_EQ(hostSide->forwardedTo, "ws://b.example:5921/ws");
  ASSERT_EQ(json::parse(hostSide->forwardedOpening), hostJoin);

  // Stands in for A's outgoing link arriving at B and answering B's challenge with the right
  // secret.
  auto forwarded = forward(b, hostSide->forwardedOpening, secret);
  EXPECT_EQ(viewerSide->last(), (json{{"type", "ok"}}));
  EXPECT_EQ(forwarded->last(), (json{{"type", "ok"}}));
  EXPECT_EQ(viewerSide->partner.lock(), forwarded);
  EXPECT_TRUE(forwarded->trusted);  // no longer counted against 10.0.0.1
  EXPECT_EQ(b.hub->stats().sessionsSpliced, 1u);

  // A session no instance made is refused wherever it is joined.
  auto stranger = std::make_shared<FakePeer>();
  say(a, stranger, json{{"op", "join"}, {"session", "00ff"}, {"role", "viewer"}});
  EXPECT_EQ(stranger->last()["reason"], "unknown_session");
}

TEST_F(ClusterHubTest, AForwardedJoinWithoutTheClusterSecretsMacOverAFreshNonceIsRefused) {
  auto host = registerHost(a, crypto::ed25519NewPrivateKey());
  auto ticket = viewer(b, host->last()["id"])->last();
  ASSERT_EQ(ticket["type"], "ticket") << ticket.dump();
  const std::string join = json{{"op", "join"}, {"session", ticket["session"]}, {"role", "host"}}.dump();
  auto viewerSide = std::make_shared<FakePeer>();
  say(b, viewerSide, json{{"op", "join"}, {"session", ticket["session"]}, {"role", "viewer"}});

  // An answer seen on one channel, replayed on another (whose nonce differs).
  auto seen = std::make_shared<FakePeer>("10.0.0.1");
  say(a, seen, json{{"op", "forward"}});
  // Built from A's challenge, so its MAC covers a nonce that B's channels never issue.
  const auto replayed = json::parse(*forwardAnswer(secret, seen->last().dump(), join));
  struct Case {
    const char* what;
    std::function<json(const json& challenge)> answer;
  };
  const Case cases[] = {
      {"another secret", [&](const json& c) { return json::parse(*forwardAnswer(Bytes(32, 0x43), c.dump(), join)); }},
      {"a replayed answer", [&](const json&) { return replayed; }},
      {"no MAC", [&](const json&) { return json{{"op", "forwarded"}, {"join", join}}; }},
      {"a MAC that is not base64",
       [&](const json&) { return json{{"op", "forwarded"}, {"join", join}, {"mac", "%%%%"}}; }},
      {"a join changed after its MAC",
       [&](const json& c) {
         auto answer = json::parse(*forwardAnswer(secret, c.dump(), join));
         answer["join"] = json{{"op", "join"}, {"session", ticket["session"]}, {"role", "viewer"}}.dump();
         return answer;
       }},
  };
  // Each case gets a new channel and so a fresh challenge; every failure must close it without
  // trust and leave the waiting viewer untouched.
  for (const auto& c : cases) {
    auto peer = std::make_shared<FakePeer>("10.0.0.1");
    say(b, peer, json{{"op", "forward"}});
    ASSERT_EQ(peer->last()["type"], "challenge") << c.what;
    say(b, peer, c.answer(peer->last()));
    EXPECT_EQ(peer->last(), (json{{"type", "error"}, {"reason", "auth"}})) << c.what;
    EXPECT_TRUE(peer->closed) << c.what;
    EXPECT_FALSE(peer->trusted) << c.what;
    EXPECT_TRUE(viewerSide->sent.empty()) << c.what;  // nothing joined the waiting side
  }

  // The instances' own listener takes forwarded joins only.
  auto plain = std::make_shared<FakePeer>("10.0.0.1");
  // Marks the peer as arriving on the instances' listener, where a plain join is refused.
  plain->instancesOnly = true;
  say(b, plain, json::parse(join));
  EXPECT_EQ(plain->last()["reason"], "bad_request");
  EXPECT_TRUE(viewerSide->sent.empty());

  // The right answer still joins after all that.
  EXPECT_EQ(forward(b, join, secret)->last(), (json{{"type", "ok"}}));
  // The refused attempts did not use up the session, so the waiting viewer is spliced now.
  EXPECT_EQ(viewerSide->last(), (json{{"type", "ok"}}));
}

TEST_F(ClusterHubTest, CallersWaitingOnOneInstanceAreCountedAndReleasedWhenTheHostLinksToAnother) {
  const auto key = crypto::ed25519NewPrivateKey();
  auto first = registerHost(a, key);
  const std::string id = first->last()["id"];
  // A sleeping host gives its wake time, and waiters on other instances are told it.
  say(a, first, json{{"op", "bye"}, {"why", "sleep"}, {"wake_at", 1700000000}});

  // Asleep on A, as B's waiters are told.
  auto w1 = viewer(b, id, true), w2 = viewer(b, id, true, "198.51.100.8");
  EXPECT_EQ(w1->last()["hint"], "asleep") << w1->last().dump();
  EXPECT_EQ(w1->last()["wake_at"], 1700000000);
  EXPECT_EQ(viewer(b, id)->last()["reason"], "unavailable");  // asleep hosts are not called

  // Once the old link is closed, the same key re-registers under its ID on A; the waiting count of
  // 2 in ready comes from waiters held on B.
  a.hub->onClosed(first.get());
  auto again = registerHost(a, key, id);
  EXPECT_EQ(again->last()["type"], "ready");
  EXPECT_EQ(again->last()["waiting"], 2);
  // Release notices travel from A to B over Redis, so the reader must run.
  ASSERT_TRUE(pumpUntil([&] { return w1->closed && w2->closed; }));
  EXPECT_EQ(w1->last()["type"], "host_online");
  EXPECT_EQ(w2->last()["type"], "host_online");

  // Released waiters are no longer counted anywhere.
  b.hub->onClosed(w1.get());
  b.hub->onClosed(w2.get());
  a.hub->onClosed(again.get());
  EXPECT_EQ(registerHost(b, key, id)->last()["waiting"], 0);
}

TEST_F(ClusterHubTest, CallAndRegistrationLimitsPerAddressHoldAcrossInstances) {
  const std::string id = registerHost(a, crypto::ed25519NewPrivateKey())->last()["id"];
  std::vector<std::string> reasons;
  // Calls alternate b, a, b, a, b, a from the default viewer address. The shared limit of 4 lets
  // the first four through and refuses the fifth (on b) and the sixth (on a), so b records exactly
  // one rate_limit.
  for (int i = 0; i < 6; ++i) {
    auto caller = viewer(i % 2 ? a : b, id);
    reasons.push_back(caller->last().value("type", "") == "ticket" ? "ticket" : caller->last().value("reason", ""));
  }
  EXPECT_EQ(reasons, (std::vector<std::string>{"ticket", "ticket", "ticket", "ticket", "rate_limit", "rate_limit"}));
  EXPECT_EQ(viewer(a, id, false, "198.51.100.99")->last()["type"], "ticket");  // another address
  EXPECT_EQ(b.hub->stats().errors.at("rate_limit"), 1u);

  std::vector<std::string> registrations;
  for (int i = 0; i < 5; ++i) {
    auto host = registerHost(i % 2 ? a : b, crypto::ed25519NewPrivateKey(), "", "203.0.113.77");
    registrations.push_back(host->last().value("type", "") == "ready" ? "ready" : host->last().value("reason", ""));
  }
  EXPECT_EQ(registrations, (std::vector<std::string>{"ready", "ready", "ready", "ready", "rate_limit"}));
}

TEST_F(ClusterHubTest, WaitersForOneHostAreCappedOverAllInstancesInAllAndPerAddress) {
  const auto key = crypto::ed25519NewPrivateKey();
  auto host = registerHost(a, key);
  const std::string id = host->last()["id"];
  say(a, host, json{{"op", "bye"}, {"why", "sleep"}});
  // One address holds at most two, wherever they wait; a gone one frees its place.
  auto first = viewer(a, id, true, "198.51.100.90");
  EXPECT_EQ(first->last()["type"], "waiting");
  EXPECT_EQ(viewer(b, id, true, "198.51.100.90")->last()["type"], "waiting");
  EXPECT_EQ(viewer(a, id, true, "198.51.100.90")->last()["reason"], "unavailable");
  a.hub->onClosed(first.get());
  EXPECT_EQ(viewer(b, id, true, "198.51.100.90")->last()["type"], "waiting");
  b.hub->drain();  // lets its two go

  std::vector<std::string> answers;
  // Sends maxWaitersPerHost + 1 viewers, each from its own address so that only the host-wide cap
  // applies, alternating b and a; three wait and the fourth is refused.
  for (size_t i = 0; i <= config.maxWaitersPerHost; ++i) {
    auto w = viewer(i % 2 ? a : b, id, true, "198.51.100." + std::to_string(100 + i));
    answers.push_back(w->last().value("type", "") == "waiting" ? "waiting" : w->last().value("reason", ""));
  }
  EXPECT_EQ(answers.back(), "unavailable");
  EXPECT_EQ(static_cast<size_t>(std::count(answers.begin(), answers.end(), "waiting")), config.maxWaitersPerHost);
}

TEST_F(ClusterHubTest, OpenConnectionsPerAddressCountOnLiveInstancesOnly) {
  const std::string from = "198.51.100.30";
  // Each call asks for one more open connection from the address under a cluster-wide cap of 3;
  // a's two and b's one fill it, so b's second is refused.
  EXPECT_EQ(a.cluster->openConnection(from, 3), true);
  EXPECT_EQ(a.cluster->openConnection(from, 3), true);
  EXPECT_EQ(b.cluster->openConnection(from, 3), true);
  EXPECT_EQ(b.cluster->openConnection(from, 3), false);
  EXPECT_EQ(a.cluster->openConnection("198.51.100.31", 3), true);  // another address
  // Closing one on a frees a place that b takes, which puts the total back at 3 and refuses a.
  a.cluster->closeConnection(from);
  EXPECT_EQ(b.cluster->openConnection(from, 3), true);
  EXPECT_EQ(a.cluster->openConnection(from, 3), false);

  // Counts Redis lost (here: taken behind b's back while b still holds its
  // two) come back from b's own on its next beat.
  for (int i = 0; i < 2; ++i) b.cluster->closeConnection(from);
  EXPECT_EQ(a.cluster->openConnection(from, 3), true);
  a.cluster->closeConnection(from);
  // Repeated beats from b reporting 2 for the address restore its share; the total returns to a's
  // 1 plus b's 2, so a is refused.
  for (int i = 0; i < 5; ++i) b.cluster->tick({{from, 2}});
  EXPECT_EQ(a.cluster->openConnection(from, 3), false);

  // An instance that is gone no longer holds its places: a's one and two more.
  b.cluster->leave();
  EXPECT_EQ(a.cluster->openConnection(from, 3), true);
  EXPECT_EQ(a.cluster->openConnection(from, 3), true);
  EXPECT_EQ(a.cluster->openConnection(from, 3), false);
}

TEST_F(ClusterHubTest, AHostThatLinksAgainThroughAnotherInstanceIsDroppedWhereItWas) {
  const auto key = crypto::ed25519NewPrivateKey();
  auto onA = registerHost(a, key);
  const std::string id = onA->last()["id"];
  // Re-registering the same key through B keeps its ID, and A's older link is closed by a notice
  // over Redis.
  auto onB = registerHost(b, key, id);
  EXPECT_EQ(onB->last()["id"], id);
  ASSERT_TRUE(pumpUntil([&] { return onA->closed; }));
  a.hub->onClosed(onA.get());  // must not forget the host B now holds

  // A no longer holds the host but finds it on B, and the offer reaches onB through Redis.
  auto caller = viewer(a, id);
  ASSERT_EQ(caller->last()["type"], "ticket");
  EXPECT_TRUE(pumpUntil([&] { return onB->last().value("type", "") == "offer"; }));
  EXPECT_EQ(a.hub->stats().hostsOnline, 0u);
  EXPECT_EQ(b.hub->stats().hostsOnline, 1u);
}

TEST_F(ClusterHubTest, HostsOfAnInstanceThatLeftOrDrainedAreNotCalled) {
  struct Case {
    const char* what;
    void (*end)(Instance&);
    bool hostToldToGo;
  };
  const Case cases[] = {
      {"the instance drains", [](Instance& i) { i.hub->drain(); }, true},
      // Last: an instance that left stays gone.
      {"the instance stopped answering", [](Instance& i) { i.cluster->leave(); }, false},
  };
  // Each case registers a fresh host on a and first shows that b can call it; the address suffix
  // is the case index, so each case's calls come from addresses not used before.
  for (const auto& c : cases) {
    auto host = registerHost(a, crypto::ed25519NewPrivateKey());
    const std::string id = host->last()["id"];
    ASSERT_EQ(viewer(b, id, false, std::string("198.51.100.") + std::to_string(&c - cases))->last()["type"],
              "ticket");
    // After a drains or leaves, b must find the host unavailable; only draining tells the host and
    // closes its link.
    c.end(a);
    EXPECT_EQ(viewer(b, id, false, std::string("198.51.101.") + std::to_string(&c - cases))->last()["reason"],
              "unavailable")
        << c.what;
    EXPECT_EQ(host->last() == (json{{"type", "error"}, {"reason", "draining"}}), c.hostToldToGo) << c.what;
    EXPECT_EQ(host->closed, c.hostToldToGo) << c.what;
  }
}

TEST_F(ClusterHubTest, WithRedisGoneAnInstanceStillServesItsOwnHostsAndLimitsCallsItself) {
  // Redis is stopped before anything registers, so the host is known to A alone.
  redis->process().stop();
  auto host = registerHost(a, crypto::ed25519NewPrivateKey());
  ASSERT_EQ(host->last()["type"], "ready") << host->last().dump();
  const std::string id = host->last()["id"];
  EXPECT_EQ(viewer(b, id)->last()["reason"], "unavailable");  // B cannot know where it is

  auto caller = viewer(a, id, false, "198.51.100.50");
  const auto ticket = caller->last();
  ASSERT_EQ(ticket["type"], "ticket") << ticket.dump();
  // Caller and host are both on A, so the offer is sent at once without the Redis reader.
  EXPECT_EQ(host->last()["type"], "offer");
  auto viewerSide = std::make_shared<FakePeer>(), hostSide = std::make_shared<FakePeer>();
  say(a, viewerSide, json{{"op", "join"}, {"session", ticket["session"]}, {"role", "viewer"}});
  say(a, hostSide, json{{"op", "join"}, {"session", ticket["session"]}, {"role", "host"}});
  EXPECT_EQ(viewerSide->last(), (json{{"type", "ok"}}));
  EXPECT_EQ(hostSide->partner.lock(), viewerSide);

  std::string last;
  // Together with the ticket above, this address makes five calls, and A alone enforces the limit
  // of 4; value("reason", "ticket") yields "ticket" for a call that got through.
  for (int i = 0; i < 4; ++i) last = viewer(a, id, false, "198.51.100.50")->last().value("reason", "ticket");
  EXPECT_EQ(last, "rate_limit");  // the fifth call of the minute from that address
}

}  // namespace
}  // namespace lumora::pairing
