/*
 * Checks the wake helper's arguments against a fixed grammar and a time range, and turns a command
 * back into that grammar, so the output of arguments() parses to an equal command.
 */
#include "power/WakeHelperCommand.h"

namespace lumora {

std::variant<WakeHelperCommand, std::string> WakeHelperCommand::parse(const std::vector<std::string_view>& args,
                                                                      Clock::Wall now) {
  if (args.size() == 1 && args[0] == "clear") return WakeHelperCommand{Action::clear, 0};
  if (args.size() != 2 || args[0] != "set") return std::string("usage: set SECONDS | clear");
  const std::string_view digits = args[1];
  // Plain decimal only: no sign, no spaces, no more digits than a date needs.
  if (digits.empty() || digits.size() > 12) return std::string("not a time: ") + std::string(digits.substr(0, 16));
  int64_t seconds = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::string("not a time: ") + std::string(digits.substr(0, 16));
    seconds = seconds * 10 + (c - '0');
  }
  const int64_t nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The lower bound excludes now and the upper bound includes now plus kFurthest: with now at 1000
  // s, 1000 is refused and 1001 through 1000 + 172800 pass.
  if (seconds <= nowSeconds) return std::string("not in the future: ") + std::string(digits);
  if (seconds > nowSeconds + std::chrono::duration_cast<std::chrono::seconds>(kFurthest).count())
    return std::string("too far ahead: ") + std::string(digits);
  return WakeHelperCommand{Action::set, seconds};
}

std::vector<std::string> WakeHelperCommand::arguments() const {
  if (action == Action::clear) return {"clear"};
  return {"set", std::to_string(epochSeconds)};
}

}  // namespace lumora
