/*
 * Drives the wake helper as a child process, allowing each call at most 20 seconds. set turns the
 * wall time into whole seconds since the epoch, and clear sends the default command. Both go
 * through run, which prefixes sudo -n unless the process is root and returns nullopt on success or
 * the process's failure text otherwise. approved checks that the helper can be run, and authorize
 * installs the sudoers rule for the current user.
 */
#include "platform/linux/HelperWakeAlarm.h"

#include <unistd.h>

#include "platform/linux/Subprocess.h"
#include "platform/linux/SudoersDropIn.h"
#include "power/WakeHelperCommand.h"

namespace lumora {

namespace {
constexpr std::chrono::seconds kHelperLimit{20};
}

std::filesystem::path HelperWakeAlarm::standardHelper() {
  std::error_code ec;
  // If /proc/self/exe cannot be read, bin is empty and the first candidate becomes the relative
  // path libexec/lumora/lumora-wake-helper.
  const auto bin = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  // An installed tree keeps it in libexec; a build tree beside the binaries.
  for (const auto& folder : {bin.parent_path() / "libexec", std::filesystem::path("/usr/local/libexec"),
                             std::filesystem::path("/usr/libexec")})
    if (auto helper = folder / "lumora" / "lumora-wake-helper"; std::filesystem::exists(helper, ec)) return helper;
  return bin / "lumora-wake-helper";
}

HelperWakeAlarm::HelperWakeAlarm(std::filesystem::path helper, std::filesystem::path sudoersDir)
    : helper_(std::move(helper)), sudoersDir_(std::move(sudoersDir)) {}

bool HelperWakeAlarm::approved() {
  // Root needs no sudo rule, only an executable helper.
  if (::geteuid() == 0) return ::access(helper_.c_str(), X_OK) == 0;
  // Lists the rule for this one command without ever prompting.
  return runProcess({"sudo", "-n", "-l", helper_.string()}, kHelperLimit).ok();
}

std::optional<std::string> HelperWakeAlarm::run(const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  // -n makes sudo fail at once instead of asking for a password, so a missing rule shows up as a
  // failure text.
  if (::geteuid() != 0) argv = {"sudo", "-n"};
  argv.push_back(helper_.string());
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = runProcess(argv, kHelperLimit);
  if (result.ok()) return std::nullopt;
  return result.failureText();
}

std::optional<std::string> HelperWakeAlarm::set(Clock::Wall at) {
  // Truncated to whole seconds, so 12.9 s past the epoch becomes 12.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  return run(WakeHelperCommand{WakeHelperCommand::Action::set, seconds}.arguments());
}

std::optional<std::string> HelperWakeAlarm::clear() { return run(WakeHelperCommand{}.arguments()); }

std::optional<std::string> HelperWakeAlarm::authorize() {
  return SudoersDropIn::install(SudoersDropIn::currentUser(), helper_, sudoersDir_);
}

}  // namespace lumora
