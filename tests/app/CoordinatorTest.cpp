/*
 * Drives Coordinator with recording fakes for the stream server, relay, power manager and
 * screen-sharing service, all writing to one journal. A manual main queue on a fake clock runs the
 * delayed start-up steps only when a test advances it. make() wires the fakes into
 * CoordinatorServices and captures the relay factory's session callback and the relay it builds.
 * bootstrap() runs start-up and then advances one second. Tests compare the journal with expected
 * word sequences, so both which calls ran and their order are checked.
 */
#include "app/Coordinator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/AtomicFile.h"
#include "core/UserDefaults.h"
#include "host/StreamServerControl.h"
#include "identity/DeviceIdentity.h"
#include "power/PowerControl.h"
#include "support/ManualMainQueue.h"
#include "support/TempFolder.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;

// Recording fakes: each call appends a word to one shared journal so tests can
// check both what ran and in which order.
using Journal = std::vector<std::string>;

class FakeStream final : public StreamServerControl {
 public:
  // The identity is shared with the fixture so tests can check that the coordinator hands this
  // same one to the relay factory.
  FakeStream(Journal& j, std::shared_ptr<DeviceIdentity> id) : journal(j), id_(std::move(id)) {}
  DeviceIdentity& identity() override { return *id_; }
  void start() override { journal.push_back("stream.start"); }
  void stop() override { journal.push_back("stream.stop"); }
  void adoptRelayConnection(std::shared_ptr<SessionTransport>, std::string peer) override {
    journal.push_back("stream.adopt " + peer);
  }
  void adoptDirectPipe(std::shared_ptr<SessionTransport>) override { journal.push_back("stream.adopt pipe"); }
  // wake both records the last value set and answers reads; one test presets it to -1 to tell
  // whether anything was written.
  int wakeIntervalMinutes() const override { return wake; }
  void setWakeIntervalMinutes(int m) override {
    wake = m;
    journal.push_back("stream.wake " + std::to_string(m));
  }
  // Tests set client directly to drive what the coordinator reports as an active session.
  bool hasClient() const override { return client; }
  // Callbacks are stored so tests can fire them the way the real server would.
  void setOnSessionChange(std::function<void(bool)> cb) override { onSessionChange = std::move(cb); }
  void setOnClientArrived(std::function<void(std::string, bool)> cb) override { onClientArrived = std::move(cb); }

  Journal& journal;
  std::shared_ptr<DeviceIdentity> id_;
  int wake = 0;
  bool client = false;
  std::function<void(bool)> onSessionChange;
  std::function<void(std::string, bool)> onClientArrived;
};

class FakeRelay final : public RelayLinkControl {
 public:
  explicit FakeRelay(Journal& j) : journal(j) {}
  void start() override { journal.push_back("relay.start"); }
  void stop() override { journal.push_back("relay.stop"); }
  void reconnectNow() override { journal.push_back("relay.reconnect"); }
  void announceSleep(std::optional<std::chrono::system_clock::time_point> at) override {
    // Records only whether a wake time was given, not the time itself.
    journal.push_back(at ? "relay.sleep at" : "relay.sleep");
  }
  void setOnWaitingCallers(std::function<void(int)> cb) override { onWaitingCallers = std::move(cb); }
  void setOnDirectSession(std::function<void(std::shared_ptr<SessionTransport>)> cb) override {
    onDirectSession = std::move(cb);
  }
  Journal& journal;
  std::function<void(int)> onWaitingCallers;
  std::function<void(std::shared_ptr<SessionTransport>)> onDirectSession;
};

class FakePower final : public PowerControl {
 public:
  explicit FakePower(Journal& j) : journal(j) {}
  void start() override { journal.push_back("power.start"); }
  bool enabled() const override { return enabledValue; }
  int intervalMinutes() const override { return interval; }
  bool evenOnBattery() const override { return onBatteryToo; }
  bool isOnACPower() const override { return ac; }
  void holdAwake(const std::string& reason) override { journal.push_back("power.hold " + reason); }
  void releaseHold() override { journal.push_back("power.release"); }
  void setWaitingCallers(int n) override { journal.push_back("power.waiting " + std::to_string(n)); }
  std::optional<std::chrono::system_clock::time_point> nextScheduledWake() const override { return next; }
  void setHasActiveSession(std::function<bool()> cb) override { hasActiveSession = std::move(cb); }
  void setOnWake(std::function<void()> cb) override { onWake = std::move(cb); }
  void setOnWillSleep(std::function<void()> cb) override { onWillSleep = std::move(cb); }

  Journal& journal;
  // Defaults: wake-ups enabled, not even on battery, on AC, with a 15-minute interval.
  bool enabledValue = true, onBatteryToo = false, ac = true;
  int interval = 15;
  std::optional<std::chrono::system_clock::time_point> next;
  std::function<bool()> hasActiveSession;
  std::function<void()> onWake, onWillSleep;
};

class FakeSharing final : public ScreenSharingControl {
 public:
  explicit FakeSharing(Journal& j) : journal(j) {}
  void refresh() override { journal.push_back("sharing.refresh"); }
  bool screenSharingOn() const override { return on; }
  void setScreenSharing(bool value, std::function<void()> done) override {
    journal.push_back(value ? "sharing.on" : "sharing.off");
    // done is kept instead of called, so a test decides when the switch-on attempt ends.
    pendingDone = std::move(done);
  }
  Journal& journal;
  bool on = false;
  std::function<void()> pendingDone;
};

class CoordinatorTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order: queue needs clock, and defaults needs dir, so dir,
  // clock, queue and defaults must stay declared in that order.
  CoordinatorTest() : queue(clock), defaults(dir / "defaults.json") {
    identity = std::make_shared<DeviceIdentity>(SecretFile(dir / "tavro"));
    stream = std::make_shared<FakeStream>(journal, identity);
    power = std::make_shared<FakePower>(journal);
    sharing = std::make_shared<FakeSharing>(journal);
  }

  std::shared_ptr<Coordinator> make() {
    CoordinatorServices s;
    s.services = sharing;
    s.identity = identity;
    s.stream = stream;
    s.power = power;
    // Called whenever the coordinator needs a relay. relaysMade counts the calls, and each new
    // relay replaces the previous one in the fixture.
    s.makeRelay = [this](DeviceIdentity& id, auto onSession) {
      EXPECT_EQ(&id, identity.get());
      ++relaysMade;
      relayOnSession = onSession;
      relay = std::make_shared<FakeRelay>(journal);
      return relay;
    };
    // Records the toast instead of showing it, noting whether the peer came through the relay.
    s.showArrivalToast = [this](std::string peer, bool viaRelay) {
      journal.push_back("toast " + peer + (viaRelay ? " relay" : " direct"));
    };
    // The preset role file read at start-up; preset() writes it.
    s.metadataFile = dir / "app.json";
    return Coordinator::create(queue, defaults, std::move(s));
  }

  void preset(const std::string& json) { ASSERT_TRUE(writeFileAtomically(dir / "app.json", json, 0644)); }
  size_t count(const std::string& word) const { return std::count(journal.begin(), journal.end(), word); }
  // Runs the start-up with all its delayed steps.
  void bootstrap(Coordinator& c, bool force) {
    c.bootstrap(force);
    // One second covers every delay the coordinator schedules during start-up in these tests.
    queue.advance(1s);
  }

  test::TempFolder dir;
  test::FakeClock clock;
  test::ManualMainQueue queue;
  UserDefaults defaults;
  Journal journal;
  std::shared_ptr<DeviceIdentity> identity;
  std::shared_ptr<FakeStream> stream;
  std::shared_ptr<FakePower> power;
  std::shared_ptr<FakeSharing> sharing;
  std::shared_ptr<FakeRelay> relay;
  std::function<void(std::shared_ptr<SessionTransport>, std::string)> relayOnSession;
  int relaysMade = 0;
};

TEST_F(CoordinatorTest, FirstLaunchWithoutRoleOrPresetStartsNothing) {
  auto c = make();
  bootstrap(*c, false);
  EXPECT_EQ(c->modeStore().mode(), AppMode::unset);
  EXPECT_EQ(identity->passcode().size(), 6u);  // identity loaded
  // Only the services refresh runs: with no role, nothing is started or stopped.
  EXPECT_EQ(journal, (Journal{"sharing.refresh"}));
  EXPECT_EQ(relaysMade, 0);
  EXPECT_FALSE(c->powerStarted());
}

TEST_F(CoordinatorTest, PresetClientWithStoredUnsetStartsTheHostInTheSameBootstrap) {
  defaults.setString("tavro.mode", "unset");
  preset(R"({"TavroMode":"client"})");
  auto c = make();
  bootstrap(*c, false);
  EXPECT_EQ(c->modeStore().mode(), AppMode::client);
  EXPECT_EQ(UserDefaults(dir / "defaults.json").string("tavro.mode"), "client");
  // The preset replaces the stored unset and is saved, and the host side then starts in this
  // order. stream.wake 15 takes the fake power interval, and sharing.on is the one-time automatic
  // switch-on.
  EXPECT_EQ(journal, (Journal{"sharing.refresh", "stream.start", "relay.start", "stream.wake 15",
                              "power.start", "sharing.refresh", "sharing.on"}));
}

TEST_F(CoordinatorTest, StoredRoleBeatsThePreset) {
  defaults.setString("tavro.mode", "remote");
  preset(R"({"TavroMode":"client"})");
  auto c = make();
  bootstrap(*c, false);
  EXPECT_EQ(c->modeStore().mode(), AppMode::remote);
  // The stored controller role wins over the preset, and starting it stops the relay and the
  // stream.
  EXPECT_EQ(journal, (Journal{"sharing.refresh", "relay.stop", "stream.stop"}));
}

TEST_F(CoordinatorTest, SecondBootstrapWithoutForceReturnsAtOnce) {
  defaults.setString("tavro.mode", "client");
  auto c = make();
  bootstrap(*c, false);
  const auto afterFirst = journal;
  bool done = false;
  c->bootstrap(false, [&] { done = true; });
  queue.advance(1s);
  EXPECT_TRUE(done);
  // The second call still ends with its callback but adds nothing to the journal.
  EXPECT_EQ(journal, afterFirst);
}

TEST_F(CoordinatorTest, RoleChangesRestartServicesButWirePowerOnce) {
  auto c = make();
  bootstrap(*c, false);
  for (AppMode m : {AppMode::client, AppMode::remote, AppMode::client}) {
    c->changeRole(m);
    queue.advance(1s);
  }
  // The two client switches start the stream and relay twice each, yet power is started and the
  // relay built only once.
  EXPECT_EQ(count("power.start"), 1u);
  EXPECT_EQ(relaysMade, 1);
  EXPECT_EQ(count("stream.start"), 2u);
  EXPECT_EQ(count("relay.start"), 2u);
  // After the last switch the host runs again: its last start comes after the stop.
  auto lastStop = std::find(journal.rbegin(), journal.rend(), "stream.stop");
  auto lastStart = std::find(journal.rbegin(), journal.rend(), "stream.start");
  // With reverse iterators, smaller means nearer the end, so this shows the last start comes after
  // the last stop.
  EXPECT_LT(lastStart, lastStop);
  EXPECT_EQ(UserDefaults(dir / "defaults.json").string("tavro.mode"), "client");
}

TEST_F(CoordinatorTest, ARoleForThisRunStartsItWithoutStoringIt) {
  // Runs once with nothing stored and once with remote stored; each run builds a new coordinator
  // on the same defaults.
  for (const char* stored : {"", "remote"}) {
    if (*stored) defaults.setString("tavro.mode", stored);
    auto c = make();
    // Cleared after make() so that only the runRole steps are counted.
    journal.clear();
    c->runRole(AppMode::client);
    queue.advance(1s);
    EXPECT_EQ(count("stream.start"), 1u) << stored;
    EXPECT_EQ(c->modeStore().mode(), AppMode::client);
    const auto kept = UserDefaults(dir / "defaults.json").string("tavro.mode");
    EXPECT_EQ(kept.value_or(""), stored);
  }
}

TEST_F(CoordinatorTest, ScreenSharingIsSwitchedOnAtMostOncePerAccount) {
  defaults.setString("tavro.mode", "client");
  auto c = make();
  bootstrap(*c, false);
  EXPECT_EQ(count("sharing.on"), 1u);
  EXPECT_FALSE(defaults.boolean(Coordinator::kAutoEnabledOnceKey).value_or(false));  // still switching
  // The once-per-account flag is written only when the switch-on callback runs, whatever the
  // outcome.
  sharing->pendingDone();  // the attempt ends (its outcome is not checked)
  EXPECT_EQ(defaults.boolean(Coordinator::kAutoEnabledOnceKey), true);

  c->changeRole(AppMode::client);
  queue.advance(1s);
  // A later role change sees the flag and does not switch sharing on again.
  EXPECT_EQ(count("sharing.on"), 1u);
}

TEST_F(CoordinatorTest, ScreenSharingAlreadyOnIsLeftAloneAndTheFlagIsSet) {
  defaults.setString("tavro.mode", "client");
  sharing->on = true;
  auto c = make();
  bootstrap(*c, false);
  EXPECT_EQ(count("sharing.on"), 0u);
  // Sharing is already on, so there is no switch-on call, but the flag is still written and later
  // runs skip the step.
  EXPECT_EQ(defaults.boolean(Coordinator::kAutoEnabledOnceKey), true);
}

TEST_F(CoordinatorTest, ARoleChangeDuringTheShortWaitCancelsTheScreenSharingStep) {
  defaults.setString("tavro.mode", "client");
  auto c = make();
  bool firstEnded = false;
  c->bootstrap(false, [&] { firstEnded = true; });
  // 200 ms falls inside the start-up delay, so the sharing step has not run yet. The role change
  // drops it, and its flag is never written.
  queue.advance(200ms);
  c->changeRole(AppMode::remote);
  queue.advance(1s);
  EXPECT_TRUE(firstEnded);
  EXPECT_EQ(count("sharing.on"), 0u);
  EXPECT_FALSE(defaults.contains(Coordinator::kAutoEnabledOnceKey));
}

TEST_F(CoordinatorTest, WakeIntervalFollowsPowerSource) {
  struct Case {
    bool enabled, ac, evenOnBattery;
    int expected;
  } cases[] = {{true, true, false, 15}, {true, false, false, 0}, {true, false, true, 15}, {false, true, true, 0}};
  for (const auto& k : cases) {
    journal.clear();
    // -1 marks the interval as untouched, so a case expecting 0 proves that 0 was actually
    // written.
    stream->wake = -1;
    power->enabledValue = k.enabled;
    power->ac = k.ac;
    power->onBatteryToo = k.evenOnBattery;
    defaults.setString("tavro.mode", "client");
    auto c = make();
    bootstrap(*c, false);
    EXPECT_EQ(stream->wake, k.expected);
  }
}

TEST_F(CoordinatorTest, PowerWiringConnectsSessionsWakesAndSleep) {
  defaults.setString("tavro.mode", "client");
  auto c = make();
  bootstrap(*c, false);
  journal.clear();

  stream->onSessionChange(true);
  stream->onSessionChange(false);
  // A session start holds the machine awake with a fixed reason text, and the session's end
  // releases the hold.
  EXPECT_EQ(journal, (Journal{"power.hold Lumora đang phục vụ phiên điều khiển từ xa", "power.release"}));

  EXPECT_FALSE(power->hasActiveSession());
  stream->client = true;
  // hasActiveSession reads the stream's client flag on each call rather than a copy.
  EXPECT_TRUE(power->hasActiveSession());

  journal.clear();
  relay->onWaitingCallers(2);
  power->next = std::chrono::system_clock::now();
  power->onWillSleep();
  // The relay's count of waiting callers is passed to power. Before sleep the relay is told,
  // including a wake time because power has one.
  EXPECT_EQ(journal, (Journal{"power.waiting 2", "relay.sleep at"}));

  journal.clear();
  stream->onClientArrived("192.168.1.7", false);
  EXPECT_TRUE(journal.empty());  // shown on the main queue, not on the caller's
  queue.runUntilIdle();
  EXPECT_EQ(journal, (Journal{"toast 192.168.1.7 direct"}));

  journal.clear();
  power->interval = 30;
  power->onWake();
  // A wake in the host role restarts the stream, reconnects the relay, resets the wake interval
  // from the new 30 minutes and refreshes sharing, in this order.
  EXPECT_EQ(journal, (Journal{"stream.stop", "stream.start", "relay.reconnect", "stream.wake 30", "sharing.refresh"}));
}

TEST_F(CoordinatorTest, WakeInControllerRoleKeepsTheListenerAndRelayDown) {
  defaults.setString("tavro.mode", "client");
  auto c = make();
  bootstrap(*c, false);
  c->changeRole(AppMode::remote);
  queue.advance(1s);
  journal.clear();
  power->onWake();
  power->onWillSleep();
  // In the controller role a wake only stops the stream and refreshes sharing, and going to sleep
  // announces nothing to a relay.
  EXPECT_EQ(journal, (Journal{"stream.stop", "sharing.refresh"}));
}

TEST_F(CoordinatorTest, RelayedSessionsReachTheServerOnlyWhileTheCoordinatorLives) {
  defaults.setString("tavro.mode", "client");
  auto c = make();
  bootstrap(*c, false);
  // The relay factory's callback passes a relayed session and its peer name on to the stream
  // server; a null transport is enough here.
  relayOnSession(nullptr, "relay:203.0.113.9");
  EXPECT_EQ(count("stream.adopt relay:203.0.113.9"), 1u);
  auto direct = relay->onDirectSession;
  ASSERT_TRUE(direct);
  direct(nullptr);
  EXPECT_EQ(count("stream.adopt pipe"), 1u);

  auto wiring = stream->onSessionChange;
  auto onWake = power->onWake;
  auto hasActive = power->hasActiveSession;
  stream->client = true;
  // Once the coordinator is destroyed, every kept callback must do nothing and report no active
  // session, even with a client present.
  c.reset();
  journal.clear();
  relayOnSession(nullptr, "relay:late");
  direct(nullptr);
  wiring(true);
  onWake();
  EXPECT_FALSE(hasActive());
  EXPECT_TRUE(journal.empty());
}

TEST_F(CoordinatorTest, AbsentServicesAreSkipped) {
  defaults.setString("tavro.mode", "client");
  CoordinatorServices s;
  s.identity = identity;
  // Only an identity is given: no stream, relay, power or sharing service.
  auto c = Coordinator::create(queue, defaults, std::move(s));
  bool done = false;
  c->bootstrap(false, [&] { done = true; });
  queue.advance(1s);
  EXPECT_TRUE(done);
  EXPECT_TRUE(c->powerStarted());
  EXPECT_EQ(c->relay(), nullptr);
  // With no sharing service, start-up still completes, power counts as started, and the once flag
  // is still set.
  EXPECT_EQ(defaults.boolean(Coordinator::kAutoEnabledOnceKey), true);
}

}  // namespace
}  // namespace lumora
