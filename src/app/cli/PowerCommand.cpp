// `lumora-cli power …`: the host's scheduled wakes for headless machines and
// scripts; the same settings as the desktop application.
#include <CLI/CLI.hpp>
#include <iostream>

#include "app/cli/Commands.h"
#include "app/cli/OnMain.h"
#include "core/Runtime.h"
#include "core/UserDefaults.h"
#include "platform/linux/HelperWakeAlarm.h"
#include "platform/linux/RtcAlarm.h"
#include "platform/linux/SysfsPowerSupply.h"
#include "power/PowerManager.h"
#include "power/ThreadWorker.h"
#include "power/WakeSlots.h"

namespace lumora::cli {
namespace {

// Each field stays empty unless its flag was given, so runPower changes only the settings the user
// named and leaves the others as stored.
struct ScheduleOptions {
  std::optional<bool> enabled;
  std::optional<int> every, window;
  std::optional<std::string> hours;
  std::optional<bool> onBattery;
};

void printStatus(PowerManager& power, bool approved) {
  const auto yesNo = [](bool value) { return value ? "yes" : "no"; };
  std::cout << "wake schedule: " << (power.enabled() ? "on" : "off") << '\n'
            << "every: " << WakeSlots::step(power.intervalMinutes()) << " min\n"
            << "hours: " << power.windowStartHour().get() << "–" << power.windowEndHour().get() << '\n'
            << "awake window: " << power.awakeWindowSeconds().get() << " s\n"
            << "on battery too: " << yesNo(power.evenOnBattery()) << " (AC power now: " << yesNo(power.isOnACPower())
            << ")\n"
            << "approval: " << (approved ? "ok" : "missing (lumora-cli power authorize)") << '\n';
  // The next wake is formatted in the system calendar; the count in brackets is the full list of
  // planned wakes, not just the next one.
  const auto next = power.nextScheduledWake();
  std::cout << "next wake: " << (next ? WakeSlots::format(*next, systemCalendar()) : std::string("none")) << " ("
            << power.scheduledWakes().get().size() << " planned)\n";
  // The hardware clock's alarm is printed only when one can be read.
  if (auto alarm = RtcAlarm().read()) std::cout << "clock alarm: " << *alarm << " (seconds since 1970 UTC)\n";
  if (auto message = power.message().get()) std::cout << "message: " << *message << '\n';
  std::cout << std::flush;
}

// Parses "START-END" (hours 0–24).
std::optional<std::pair<int, int>> parseHours(const std::string& text) {
  int start = -1, end = -1;
  char dash = 0, extra = 0;
  // Exactly three conversions are required: "22-6" fills three and passes, "22-6x" fills a fourth
  // and "22-" fills only two, so both are rejected. A different separator, as in "22+6", fails the
  // dash test.
  if (std::sscanf(text.c_str(), "%d%c%d%c", &start, &dash, &end, &extra) != 3 || dash != '-') return std::nullopt;
  // Only the range is checked, so a start later than the end, such as 22-6, is accepted.
  if (start < 0 || start > 24 || end < 0 || end > 24) return std::nullopt;
  return std::pair{start, end};
}

enum class Action { status, schedule, authorize };

int runPower(Action action, const ScheduleOptions& options) {
  std::optional<std::pair<int, int>> hours;
  // The hours are validated before any runtime or settings file is touched, so bad text changes
  // nothing and exits with 1.
  if (options.hours && !(hours = parseHours(*options.hours))) {
    std::cerr << "giờ không hợp lệ: " << *options.hours << " (cần BẮT ĐẦU-KẾT THÚC, 0–24)" << std::endl;
    return 1;
  }
  // Every PowerManager call goes through onMain, so it runs on this single-thread strand while the
  // calling thread waits.
  Runtime runtime(1);
  StrandMainQueue main(runtime);
  UserDefaults defaults(UserDefaults::standardFile());
  auto alarm = std::make_shared<HelperWakeAlarm>();
  // No sleep service or idle time: nothing here holds the machine or puts it to sleep.
  auto power = PowerManager::create(main, defaults,
                                    {alarm, nullptr, std::make_shared<SysfsPowerSupply>(), nullptr,
                                     std::make_shared<ThreadWorker>()});
  // The setters run before applySchedule or authorize so that these act on the new values. Those
  // two receive `done`, which makes onMain wait until their asynchronous work has finished; status
  // calls `done` itself.
  onMain(main, [&](std::function<void()> done) {
    if (options.enabled) power->setEnabled(*options.enabled);
    if (options.every) power->setIntervalMinutes(*options.every);
    if (options.window) power->setAwakeWindowSeconds(*options.window);
    if (options.onBattery) power->setEvenOnBattery(*options.onBattery);
    if (hours) power->setWindowHours(hours->first, hours->second);
    if (action == Action::schedule) return power->applySchedule(done);
    if (action == Action::authorize) return power->authorize(done);
    done();
  });
  // Read after the first onMain has returned, so it reflects what authorize just did.
  const bool approved = alarm->approved();
  onMain(main, [&](std::function<void()> done) {
    printStatus(*power, approved);
    done();
  });
  // The manager is destroyed on the main queue, and before runtime.stop(), so its teardown still
  // has a running queue.
  onMain(main, [&](std::function<void()> done) {
    power.reset();
    done();
  });
  runtime.stop();
  return 0;
}

}  // namespace

void addPowerCommand(CLI::App& app) {
  auto* power = app.add_subcommand("power", "This host's scheduled wakes");
  power->require_subcommand(1);
  // One options object is shared by every callback. CLI11 fills it while parsing, before the
  // chosen subcommand's callback runs, so status and authorize see it empty.
  auto options = std::make_shared<ScheduleOptions>();

  power->add_subcommand("status", "Print the wake settings, the approval and the next wake")->callback([options] {
    std::exit(runPower(Action::status, *options));
  });

  auto* schedule = power->add_subcommand("schedule", "Change the wake settings, then program the wakes");
  // `!--off` counts negatively, so a count above zero means on and anything else means off.
  schedule->add_flag_function(
      "--on,!--off", [options](int64_t count) { options->enabled = count > 0; }, "scheduled wakes on or off");
  schedule->add_option_function<int>(
      "--every", [options](const int& minutes) { options->every = minutes; }, "minutes between wakes (5 at least)");
  schedule->add_option_function<std::string>(
      "--hours", [options](const std::string& text) { options->hours = text; },
      "wake only between these hours, e.g. 22-6 (0-24: all day)");
  schedule->add_option_function<int>(
      "--window", [options](const int& seconds) { options->window = seconds; }, "seconds to stay awake after a wake");
  schedule->add_option_function<bool>(
      "--on-battery", [options](const bool& yes) { options->onBattery = yes; }, "also wake on battery (true|false)");
  schedule->callback([options] { std::exit(runPower(Action::schedule, *options)); });

  power->add_subcommand("authorize", "Allow the wake alarm without a password (asks for the administrator's once)")
      ->callback([options] { std::exit(runPower(Action::authorize, *options)); });
}

}  // namespace lumora::cli
