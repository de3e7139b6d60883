/*
 * Drives the lumora-cli binary end to end for the power command, with each PowerCli giving the
 * child a temporary home so its XDG config, state and data folders belong to one test. The test
 * reads the default status text, schedules a wake, then reads the stored values back through
 * UserDefaults from the same config path the CLI wrote. Under root, the result depends on the RTC
 * alarm device: a real alarm is read and then cleared, otherwise the helper's message naming the
 * sysfs file is expected. An out-of-range hour must end with exit code 1.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/UserDefaults.h"
#include "platform/linux/RtcAlarm.h"
#include "power/PowerManager.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"

namespace lumora {
namespace {

// lumora-cli power … as a process with a home of its own; stdout and stderr together.
struct PowerCli {
  test::TempFolder home;
  std::string run(const std::vector<std::string>& args, int expectedExit = 0) {
    std::vector<std::string> argv = {test::binaryPath("lumora-cli")};
    argv.insert(argv.end(), args.begin(), args.end());
    test::ChildProcess process(argv, {"HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                                      "XDG_STATE_HOME=" + (home / "state").string(),
                                      "XDG_DATA_HOME=" + (home / "data").string()});
    // Reads lines until none arrives within 30 s; the body is empty because only the accumulated
    // output() is used afterwards.
    while (process.readLine(std::chrono::seconds(30))) {
    }
    // A wrong exit code fails the test and prints the whole output, but the output is still
    // returned to the caller.
    EXPECT_EQ(process.wait(std::chrono::seconds(30)), expectedExit) << process.output();
    return process.output();
  }
};

TEST(PowerCli, ScheduleStoresTheSettingsAndReachesTheClockThroughTheHelper) {
  PowerCli cli;
  auto status = cli.run({"power", "status"});
  EXPECT_NE(status.find("wake schedule: off\nevery: 5 min\nhours: 0–24\nawake window: 120 s\n"), std::string::npos)
      << status;

  auto scheduled = cli.run({"power", "schedule", "--on", "--every", "10", "--hours", "22-6", "--window", "90"});
  EXPECT_NE(scheduled.find("wake schedule: on\nevery: 10 min\nhours: 22–6\nawake window: 90 s\n"), std::string::npos)
      << scheduled;
  // XDG_CONFIG_HOME was home/config, so this opens the defaults file under config/lumora that the
  // CLI itself wrote.
  UserDefaults defaults(cli.home / "config/lumora/defaults.json");
  EXPECT_EQ(defaults.boolean(PowerManager::kEnabledKey), true);
  EXPECT_EQ(defaults.integer(PowerManager::kIntervalKey), 10);
  EXPECT_EQ(defaults.integer(PowerManager::kWindowStartKey), 22);
  EXPECT_EQ(defaults.integer(PowerManager::kWindowEndKey), 6);
  if (::geteuid() != 0) GTEST_SKIP() << "without root the helper needs the sudoers rule";
  if (RtcAlarm().exists()) {
    // A real clock: the alarm now holds the first slot; switching off clears it.
    EXPECT_TRUE(RtcAlarm().read());
    EXPECT_EQ(scheduled.find("message:"), std::string::npos) << scheduled;
    cli.run({"power", "schedule", "--off"});
    EXPECT_FALSE(RtcAlarm().read());
  } else {
    // No clock here: the helper ran and named the file it could not write.
    EXPECT_NE(scheduled.find("message: Không đặt được lịch tự dậy: lumora-wake-helper: /sys/class/rtc/rtc0/wakealarm"),
              std::string::npos)
        << scheduled;
  }
  // Hour 25 lies outside 0–24, so this run overrides the default expectedExit and requires exit
  // code 1.
  cli.run({"power", "schedule", "--hours", "25-3"}, 1);
}

}  // namespace
}  // namespace lumora
