// lumora-wake-helper: installed root-owned and run through sudo by the desktop
// user. It only sets the wake alarm to a validated time ahead or clears it;
// no other argument, option or environment variable changes what it does.
#include <cstdio>
#include <string_view>
#include <vector>

#include "platform/linux/RtcAlarm.h"
#include "power/WakeHelperCommand.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = lumora::WakeHelperCommand::parse(args, std::chrono::system_clock::now());
  if (auto* refusal = std::get_if<std::string>(&parsed)) {
    std::fprintf(stderr, "lumora-wake-helper: %s\n", refusal->c_str());
    return 2;
  }
  const auto& command = std::get<lumora::WakeHelperCommand>(parsed);
  const lumora::RtcAlarm alarm;
  auto error = command.action == lumora::WakeHelperCommand::Action::set ? alarm.set(command.epochSeconds)
                                                                         : alarm.clear();
  if (error) {
    std::fprintf(stderr, "lumora-wake-helper: %s\n", error->c_str());
    return 1;
  }
  return 0;
}
