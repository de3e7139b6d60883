#include <gtest/gtest.h>

#include <future>

#include "core/Runtime.h"
#include "platform/linux/LogindSleepService.h"
#include "power/FakeLogind.h"
#include "power/PowerFakes.h"
#include "power/PowerManager.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;
using Hold = SleepService::Hold;

// A private bus of our own with the stand-in logind on it.
class LogindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto line = bus.readLine(10s);
    ASSERT_TRUE(line && line->starts_with("unix:")) << bus.output();
    address = *line;
    logind = std::make_unique<test::FakeLogind>(address);
    ASSERT_TRUE(logind->ready());
  }

  // The service's callbacks arrive on this queue; each is handed to the test.
  std::shared_ptr<LogindSleepService> connect() {
    auto service = LogindSleepService::create(main, address);
    service->setOnPrepareForSleep([this](bool sleeping) {
      std::lock_guard lock(mutex);
      signals.push_back(sleeping);
      arrived.notify_all();
    });
    return service;
  }
  bool signalArrived(size_t count) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, 10s, [&] { return signals.size() >= count; });
  }

  test::ChildProcess bus{{"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}};
  std::string address;
  std::unique_ptr<test::FakeLogind> logind;
  Runtime runtime{1};
  StrandMainQueue main{runtime};
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<bool> signals;
};

TEST_F(LogindTest, HoldsAreInhibitorLocksReleasedByClosingThem) {
  auto service = connect();
  ASSERT_TRUE(service->connected());
  // First a delay lock, so the service can act before the system sleeps.
  auto delay = logind->inhibitor(0);
  ASSERT_TRUE(delay);
  EXPECT_EQ(delay->what, "sleep");
  EXPECT_EQ(delay->mode, "delay");
  EXPECT_EQ(delay->who, "Lumora");

  const auto window = service->hold(Hold::sleep, "Lumora đang chờ máy điều khiển nối vào");
  const auto session = service->hold(Hold::idle, "Lumora đang phục vụ phiên điều khiển từ xa");
  ASSERT_NE(window, 0u);
  ASSERT_NE(session, window);
  auto first = logind->inhibitor(1), second = logind->inhibitor(2);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(std::tie(first->what, first->who, first->why, first->mode),
            std::make_tuple("sleep:idle", "Lumora", "Lumora đang chờ máy điều khiển nối vào", "block"));
  EXPECT_EQ(std::tie(second->what, second->why, second->mode),
            std::make_tuple("idle", "Lumora đang phục vụ phiên điều khiển từ xa", "block"));
  EXPECT_TRUE(logind->held(1));
  EXPECT_TRUE(logind->held(2));

  service->release(window);
  EXPECT_TRUE(logind->released(1));
  EXPECT_TRUE(logind->held(2));

  // Released before logind even answered: closed as soon as the answer comes.
  service->release(service->hold(Hold::idle, "short"));
  EXPECT_TRUE(logind->released(3));

  service->sleepNow();
  EXPECT_TRUE(logind->suspended(1));

  // Going away lets go of everything still held.
  service.reset();
  EXPECT_TRUE(logind->released(2));
  EXPECT_TRUE(logind->released(0));
}

TEST_F(LogindTest, PrepareForSleepWaitsForReadinessAndTakesANewDelayAfterWaking) {
  auto service = connect();
  ASSERT_TRUE(logind->inhibitor(0));
  logind->emitPrepareForSleep(true);
  ASSERT_TRUE(signalArrived(1));
  EXPECT_TRUE(signals[0]);
  EXPECT_TRUE(logind->held(0));  // the system still waits for us
  service->readyToSleep();
  EXPECT_TRUE(logind->released(0));

  logind->emitPrepareForSleep(false);
  ASSERT_TRUE(signalArrived(2));
  EXPECT_FALSE(signals[1]);
  auto renewed = logind->inhibitor(1);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->mode, "delay");
}

TEST_F(LogindTest, NoBusMeansNoHolds) {
  auto service = LogindSleepService::create(main, "unix:path=/nonexistent/bus");
  EXPECT_FALSE(service->connected());
  EXPECT_EQ(service->hold(Hold::sleep, "x"), 0u);
  service->sleepNow();
  service->readyToSleep();
}

// The manager on the real service: a wake signal from logind opens the awake
// window as a block lock, and the window's end asks logind to suspend.
TEST_F(LogindTest, ManagerOverLogindOpensTheWindowAndSleepsWhenNobodyCame) {
  test::TempFolder folder;
  UserDefaults defaults(folder / "defaults.json");
  defaults.setBoolean(PowerManager::kEnabledKey, true);
  defaults.setInteger(PowerManager::kAwakeWindowKey, 1);
  auto service = connect();
  auto idle = std::make_shared<test::FakeIdle>();
  auto alarm = std::make_shared<test::FakeAlarm>();
  std::shared_ptr<PowerManager> power;
  std::promise<void> made;
  main.post([&] {
    power = PowerManager::create(main, defaults,
                                 {alarm, service, std::make_shared<test::FakeSupply>(), idle,
                                  std::make_shared<test::InlineWorker>()});
    power->start();
    made.set_value();
  });
  made.get_future().wait();
  ASSERT_TRUE(logind->inhibitor(0));  // the delay lock
  logind->emitPrepareForSleep(false);
  auto window = logind->inhibitor(1);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->why, "Lumora đang chờ máy điều khiển nối vào");
  EXPECT_EQ(window->mode, "block");
  EXPECT_TRUE(logind->suspended(1));
  EXPECT_TRUE(logind->released(1));
  std::promise<void> gone;
  main.post([&] {
    power.reset();
    gone.set_value();
  });
  gone.get_future().wait();
}

}  // namespace
}  // namespace lumora
