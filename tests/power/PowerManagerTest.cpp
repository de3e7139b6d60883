/*
 * Tests PowerManager against the fakes from PowerFakes.h, a manual main queue driven by a fake
 * clock, and a UserDefaults file in a temporary folder. Each test builds a manager with make() or
 * started(), moves time with queue.advance and clock.setWall, and then checks what reached the
 * alarm, the sleep service's holds and the stored settings. The worker runs inline, so the
 * platform work of applySchedule finishes at once, but its result is applied only when the queue
 * runs; the tests on applying() rely on this. Log output is matched by counting lines in the
 * shared log file.
 */
#include "power/PowerManager.h"

#include <gtest/gtest.h>

#include "power/PowerFakes.h"
#include "power/WakeSlots.h"
#include "support/LogProbe.h"
#include "support/ManualMainQueue.h"
#include "support/TempFolder.h"

namespace lumora {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using test::FakeSleep;
using Hold = SleepService::Hold;

// Lines of `text` logged since it was made (the log file is shared by the whole binary).
struct LogMark {
  // Snapshots the current count at construction, so added() reports only lines logged after this
  // point even though earlier tests wrote to the same file.
  explicit LogMark(std::string t) : text(std::move(t)), before(test::logCount(text)) {}
  int added() const { return test::logCount(text) - before; }
  std::string text;
  int before;
};

Clock::Wall at(int hour, int minute, int second = 0) {
  // Builds a UTC wall time on one fixed day; the manager also gets a UTC calendar, so the hours
  // here line up with its window hours.
  return sys_days{year{2026} / 1 / 31} + hours(hour) + minutes(minute) + seconds(second);
}

class PowerManagerTest : public ::testing::Test {
 protected:
  // Every test starts at 08:00 with the schedule enabled; with the default 5-minute interval, the
  // first slot is then 08:05.
  void SetUp() override {
    test::testLogFile();
    clock.setWall(at(8, 0));
    defaults.setBoolean(PowerManager::kEnabledKey, true);
  }

  // The callbacks feed counters on the fixture; sessionRuns is read each time the manager asks, so
  // a test can change it between steps.
  std::shared_ptr<PowerManager> make() {
    auto manager = PowerManager::create(queue, defaults, {alarm, sleep, supply, idle, std::make_shared<test::InlineWorker>()},
                                        clock, utcCalendar());
    manager->setOnWake([this] { ++wakes; });
    manager->setOnWillSleep([this] { ++willSleeps; });
    manager->setHasActiveSession([this] { return sessionRuns; });
    return manager;
  }
  std::shared_ptr<PowerManager> started() {
    auto manager = make();
    // start() only posts work, so runUntilIdle is needed before the first alarm and the slot list
    // can be checked.
    manager->start();
    queue.runUntilIdle();
    return manager;
  }
  // The machine slept for `asleep` of wall time; then the next watch tick comes.
  void sleepFor(seconds asleep) {
    // Moving the wall clock without running the queue stands for suspended time, so the next tick
    // sees a wall gap of the sleep plus the tick: 10 min gives the 620 s logged below.
    clock.setWall(clock.wallNow() + asleep);
    queue.advance(PowerManager::kWatchEvery);
    queue.runUntilIdle();
  }

  test::FakeClock clock;
  test::ManualMainQueue queue{clock};
  test::TempFolder folder;
  UserDefaults defaults{folder / "defaults.json"};
  std::shared_ptr<test::FakeAlarm> alarm = std::make_shared<test::FakeAlarm>();
  std::shared_ptr<FakeSleep> sleep = std::make_shared<FakeSleep>();
  std::shared_ptr<test::FakeSupply> supply = std::make_shared<test::FakeSupply>();
  std::shared_ptr<test::FakeIdle> idle = std::make_shared<test::FakeIdle>();
  int wakes = 0, willSleeps = 0;
  bool sessionRuns = false;
};

TEST_F(PowerManagerTest, StartArmsTheFirstSlotAndStoresTheListAsTexts) {
  LogMark computed("lịch dậy: khung 0–24, tính được 24 mốc");
  auto power = started();
  // With a 5-minute interval from 08:05, the 24 slots run up to 10:00: (10:00 − 08:05) / 5 min + 1
  // = 24.
  ASSERT_EQ(power->scheduledWakes().get().size(), 24u);
  EXPECT_EQ(alarm->current, at(8, 5));
  EXPECT_EQ(power->nextScheduledWake(), at(8, 5));
  auto texts = defaults.stringList(PowerManager::kScheduledSlotsKey).value();
  ASSERT_EQ(texts.size(), 24u);
  // Slots are stored as month/day/two-digit-year texts with seconds, which the next test parses
  // back.
  EXPECT_EQ(texts.front(), "01/31/26 08:05:00");
  EXPECT_EQ(texts.back(), "01/31/26 10:00:00");
  EXPECT_FALSE(power->needsAuthorization().get());
  EXPECT_FALSE(power->message().get());
  EXPECT_FALSE(power->applying());
  EXPECT_EQ(computed.added(), 1);
}

TEST_F(PowerManagerTest, StoredTextsAreReadBackSortedAndBadOnesSkipped) {
  defaults.setStringList(PowerManager::kScheduledSlotsKey,
                         {"01/31/26 09:00:00", "nonsense", "01/31/26 08:30:00", "02/30/26 08:00:00"});
  auto power = make();
  // The unparsable text and the impossible February 30 are dropped and the rest is sorted, so
  // 09:00, stored first, comes back second.
  EXPECT_EQ(power->scheduledWakes().get(), (std::vector<Clock::Wall>{at(8, 30), at(9, 0)}));
  // What was programmed before is cancelled by the next application.
  power->applySchedule();
  queue.runUntilIdle();
  EXPECT_EQ(alarm->clears, 1);
  EXPECT_EQ(alarm->current, at(8, 5));
}

TEST_F(PowerManagerTest, RequestsMadeWhileApplyingAreServedByOneMoreRunWithTheLatestSettings) {
  auto power = make();
  int done = 0;
  // The inline worker answers at once, but applying() stays true until the main queue delivers the
  // result.
  power->applySchedule([&] { ++done; });
  // The worker has answered; the result still waits for the main queue.
  ASSERT_TRUE(power->applying());
  // The two requests below arrive while the first run is pending; they are served together by one
  // further run.
  power->setIntervalMinutes(15);
  power->applySchedule([&] { ++done; });
  power->setIntervalMinutes(30);
  power->applySchedule([&] { ++done; });
  EXPECT_EQ(done, 0);
  queue.runUntilIdle();
  // All three completions fire once the queue has run, the later two after the single extra run.
  EXPECT_EQ(done, 3);
  EXPECT_FALSE(power->applying());
  // The first run and one more, which saw the last interval.
  EXPECT_EQ(alarm->sets, (std::vector<Clock::Wall>{at(8, 5), at(8, 30)}));
  EXPECT_EQ(power->scheduledWakes().get().size(), 8u);
}

TEST_F(PowerManagerTest, BatteryRule) {
  struct Case {
    bool enabled, ac, evenOnBattery, armed;
  } cases[] = {{true, true, false, true}, {true, false, false, false}, {true, false, true, true}, {false, true, true, false}};
  for (auto c : cases) {
    SCOPED_TRACE(testing::Message() << "enabled " << c.enabled << " ac " << c.ac << " even " << c.evenOnBattery);
    defaults.setStringList(PowerManager::kScheduledSlotsKey, {"01/31/26 07:55:00"});
    *alarm = {};
    alarm->current = at(7, 55);
    supply->ac = c.ac;
    auto power = make();
    power->setEnabled(c.enabled);
    power->setEvenOnBattery(c.evenOnBattery);
    EXPECT_EQ(power->batteryRuleAllows(), c.armed);
    power->applySchedule();
    queue.runUntilIdle();
    EXPECT_EQ(alarm->clears, 1);  // the stored slot is cancelled in every case
    EXPECT_EQ(alarm->current.has_value(), c.armed);
    EXPECT_EQ(power->scheduledWakes().get().empty(), !c.armed);
    // No awake window either when the rule fails.
    power->start();
    // Fires the stored resume signal directly (false means the system has woken rather than going
    // to sleep).
    sleep->prepare(false);
    queue.runUntilIdle();
    EXPECT_EQ(power->waitingForClient().get(), c.armed);
    EXPECT_EQ(sleep->active(Hold::sleep), c.armed ? 1 : 0);
    // Destroying the manager must drop any window hold it still owns, which the next check
    // confirms.
    power.reset();
    EXPECT_EQ(sleep->active(Hold::sleep), 0);
  }
}

TEST_F(PowerManagerTest, MissingApprovalIsReportedUntilAuthorized) {
  alarm->approvedNow = false;
  auto power = started();
  EXPECT_TRUE(power->needsAuthorization().get());
  // Without approval, no alarm time is attempted and the message asks for the one-time permission.
  EXPECT_EQ(power->message().get(), "Cần cho phép Lumora đặt lịch nguồn (một lần duy nhất).");
  EXPECT_TRUE(alarm->sets.empty());

  // The padding and trailing newline are trimmed before the text goes into the message, as the
  // expected text shows.
  alarm->authorizeError = "  Request dismissed\n";
  power->authorize();
  queue.runUntilIdle();
  EXPECT_EQ(power->message().get(), "Chưa cấp được quyền đặt lịch: Request dismissed");
  EXPECT_TRUE(power->needsAuthorization().get());

  alarm->authorizeError.reset();
  power->authorize();
  queue.runUntilIdle();
  // Two authorize calls, the dismissed one and the good one; the good one is followed at once by a
  // schedule that arms 08:05.
  EXPECT_EQ(alarm->authorizations, 2);
  EXPECT_FALSE(power->needsAuthorization().get());
  EXPECT_FALSE(power->message().get());
  EXPECT_EQ(alarm->current, at(8, 5));
}

TEST_F(PowerManagerTest, FailuresBecomeTheirTexts) {
  alarm->setError = "rtc0: Invalid argument";
  auto power = started();
  // The alarm's own error text is appended after a fixed prefix.
  EXPECT_EQ(power->message().get(), "Không đặt được lịch tự dậy: rtc0: Invalid argument");

  alarm->setError.reset();
  LogMark none("lịch dậy: KHÔNG có mốc nào trong khung 24–0");
  // Start hour 24 and end hour 0 leave no slot, so the message and log report an empty window
  // rather than an alarm error.
  power->setWindowHours(24, 0);
  power->applySchedule();
  queue.runUntilIdle();
  EXPECT_EQ(power->message().get(), "Khung giờ 24:00–0:00 không có mốc nào — máy sẽ không tự dậy.");
  EXPECT_TRUE(power->scheduledWakes().get().empty());
  EXPECT_EQ(none.added(), 1);
}

TEST_F(PowerManagerTest, WakeIsSeenByATimeGapOnceAndOpensTheWindow) {
  auto power = started();
  const auto setsBefore = alarm->sets.size();
  // Ticks without a gap are no wake.
  queue.advance(60s);
  queue.runUntilIdle();
  EXPECT_EQ(wakes, 0);

  LogMark woke("máy vừa thức dậy (khe thời gian 620s)");
  // 10 min of suspended wall time makes a 620 s gap at the next tick, which counts as exactly one
  // wake.
  sleepFor(10min);
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(woke.added(), 1);
  EXPECT_EQ(power->lastWake().get(), clock.wallNow());
  EXPECT_TRUE(power->waitingForClient().get());
  ASSERT_EQ(sleep->active(Hold::sleep), 1);
  // windowAssertionID is the handle the fake gave out, so the stored reason can be looked up by
  // it.
  EXPECT_EQ(sleep->holds.at(power->windowAssertionID()).why, "Lumora đang chờ máy điều khiển nối vào");
  // The schedule is topped up from the new now.
  EXPECT_EQ(alarm->sets.size(), setsBefore + 1);
  // Re-armed from the new time of about 08:11, the next 5-minute slot is 08:15.
  EXPECT_EQ(alarm->current, at(8, 15));

  // The system's own wake signal 10 seconds later is the same wake.
  clock.advance(10s);
  sleep->prepare(false);
  queue.runUntilIdle();
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(sleep->active(Hold::sleep), 1);

  // A clock set back must not mute the next wake.
  clock.setWall(clock.wallNow() - 1h);
  sleep->prepare(false);
  queue.runUntilIdle();
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(sleep->active(Hold::sleep), 1);  // the old window's hold went before the new one's
}

TEST_F(PowerManagerTest, WindowEnd) {
  struct Case {
    const char* what;
    bool session;
    int callers;
    std::optional<seconds> idle;
    bool sleeps;
    const char* log;
  } cases[] = {
      {"nobody came", false, 0, 3600s, true, "không ai nối vào — cho máy ngủ lại"},
      {"a session runs", true, 0, 3600s, false, "hết cửa sổ chờ nhưng đang có phiên — giữ máy thức"},
      {"a caller waits", false, 2, 3600s, false, "hết cửa sổ chờ nhưng còn 2 máy đang đợi — chờ thêm"},
      {"someone at the keyboard", false, 0, 5s, false, "người dùng đang dùng máy — không ngủ lại"},
      {"idle time unknown", false, 0, std::nullopt, false, "người dùng đang dùng máy — không ngủ lại"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    *sleep = {};
    auto power = started();
    idle->idle = c.idle;
    sleepFor(10min);
    ASSERT_TRUE(power->waitingForClient().get());
    sessionRuns = c.session;
    // Only a nonzero count is set, so the zero cases never call setWaitingCallers.
    if (c.callers) power->setWaitingCallers(c.callers);
    LogMark outcome(c.log);
    // The default awake window is 120 s, so advancing exactly that far reaches the window end; an
    // unknown idle time counts as someone present.
    queue.advance(120s);
    EXPECT_EQ(sleep->sleepNows, c.sleeps ? 1 : 0);
    EXPECT_EQ(outcome.added(), 1);
    // Only a waiting caller keeps the window open.
    EXPECT_EQ(power->waitingForClient().get(), c.callers > 0);
    EXPECT_EQ(sleep->active(Hold::sleep), c.callers > 0 ? 1 : 0);
    sessionRuns = false;
  }
}

TEST_F(PowerManagerTest, NobodyWaitingShortensTheWindowToEightSeconds) {
  auto power = started();
  sleepFor(10min);
  LogMark shortened("không ai đợi — rút cửa sổ chờ xuống 8 giây");
  // The count falls from 1 to 0 while the window is open, and that fall triggers the 8-second
  // shortening once.
  power->setWaitingCallers(1);
  power->setWaitingCallers(0);
  EXPECT_EQ(shortened.added(), 1);
  // 7 s after the shortening nothing has happened; at 8 s the manager asks the system to sleep.
  queue.advance(7s);
  EXPECT_EQ(sleep->sleepNows, 0);
  queue.advance(1s);
  EXPECT_EQ(sleep->sleepNows, 1);
  // Without an open window the count changes nothing.
  power->setWaitingCallers(0);
  EXPECT_EQ(shortened.added(), 1);
}

TEST_F(PowerManagerTest, SessionHoldAndRelease) {
  auto power = started();
  sleepFor(10min);
  ASSERT_EQ(sleep->active(Hold::sleep), 1);

  power->holdAwake("Lumora đang phục vụ phiên điều khiển từ xa");
  EXPECT_TRUE(power->holdingAwake().get());
  ASSERT_EQ(sleep->active(Hold::idle), 1);
  EXPECT_EQ(sleep->holds.at(power->assertionID()).why, "Lumora đang phục vụ phiên điều khiển từ xa");
  // holdAwake also declares user activity once, besides taking the idle hold.
  EXPECT_EQ(idle->declared, 1);
  // The session replaces the awake window: no window end will put it to sleep.
  EXPECT_EQ(sleep->active(Hold::sleep), 0);
  EXPECT_FALSE(power->waitingForClient().get());
  power->holdAwake("again");
  EXPECT_EQ(sleep->holds.size(), 2u);  // still one session hold
  // Ten minutes is far past the 120 s window, yet nothing sleeps because the session replaced the
  // window.
  queue.advance(10min);
  EXPECT_EQ(sleep->sleepNows, 0);

  power->releaseHold();
  EXPECT_FALSE(power->holdingAwake().get());
  EXPECT_EQ(sleep->active(Hold::idle), 0);
  // Releasing resets the id to 0, the value the fake reserves for no hold.
  EXPECT_EQ(power->assertionID(), 0u);

  // A refused hold stores nothing and reports nothing held.
  sleep->refuse = true;
  power->holdAwake("refused");
  EXPECT_EQ(power->assertionID(), 0u);
  EXPECT_FALSE(power->holdingAwake().get());
}

TEST_F(PowerManagerTest, GoingToSleepReArmsTheNextSlotThenLetsTheSystemSleep) {
  auto power = started();
  ASSERT_EQ(alarm->current, at(8, 5));
  // Awake past the first slot: the alarm still holds a time gone by.
  queue.advance(7min);
  LogMark told("máy sắp ngủ — lịch dậy kế tiếp: 01/31/26 08:10:00");
  sleep->prepare(true);
  queue.runUntilIdle();
  EXPECT_EQ(willSleeps, 1);
  EXPECT_EQ(told.added(), 1);
  // Before sleep is allowed, the alarm is moved to the next future slot, 08:10.
  EXPECT_EQ(alarm->current, at(8, 10));
  EXPECT_EQ(sleep->ready, 1);

  // Already armed for the next slot: nothing to do but let it sleep.
  const auto sets = alarm->sets.size();
  sleep->prepare(true);
  queue.runUntilIdle();
  // No new set happens when the alarm already holds the next slot, but readyToSleep is still
  // called.
  EXPECT_EQ(alarm->sets.size(), sets);
  EXPECT_EQ(sleep->ready, 2);
}

TEST_F(PowerManagerTest, TheScheduleIsRenewedEveryHalfHour) {
  auto power = started();
  // At 29 min only the start's set exists; at 30 min the renewal plans from 08:30, so its first
  // slot is 08:35.
  queue.advance(29min);
  queue.runUntilIdle();
  EXPECT_EQ(alarm->sets.size(), 1u);
  queue.advance(1min);
  queue.runUntilIdle();
  ASSERT_EQ(alarm->sets.size(), 2u);
  EXPECT_EQ(alarm->current, at(8, 35));
  EXPECT_EQ(power->scheduledWakes().get().front(), at(8, 35));
}

TEST_F(PowerManagerTest, SettingsPersistAndAreClamped) {
  auto power = make();
  // 0 minutes is raised to 1, −3 to 0 and 30 to 24, while 300 s is stored as given.
  power->setIntervalMinutes(0);
  power->setAwakeWindowSeconds(300);
  power->setWindowHours(-3, 30);
  power->setEvenOnBattery(true);
  power->setEnabled(false);
  EXPECT_EQ(defaults.integer(PowerManager::kIntervalKey), 1);
  EXPECT_EQ(defaults.integer(PowerManager::kAwakeWindowKey), 300);
  EXPECT_EQ(defaults.integer(PowerManager::kWindowStartKey), 0);
  EXPECT_EQ(defaults.integer(PowerManager::kWindowEndKey), 24);
  EXPECT_EQ(defaults.boolean(PowerManager::kEvenOnBatteryKey), true);
  EXPECT_EQ(defaults.boolean(PowerManager::kEnabledKey), false);
  // A second manager on the same defaults file reads the clamped values back.
  auto again = make();
  EXPECT_EQ(again->intervalMinutes(), 1);
  EXPECT_EQ(again->awakeWindowSeconds().get(), 300);
  EXPECT_TRUE(again->evenOnBattery());
  EXPECT_FALSE(again->enabled());
}

}  // namespace
}  // namespace lumora
