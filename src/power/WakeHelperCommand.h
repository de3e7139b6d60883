#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/Clock.h"

namespace lumora {

// What the root-owned wake helper may be asked to do: set the machine's wake
// alarm to a time ahead, or clear it. Anything else is refused before the
// helper touches the system.
struct WakeHelperCommand {
  // The furthest ahead a wake may be set: the slot list never reaches a second day.
  static constexpr std::chrono::hours kFurthest{48};

  enum class Action { set, clear };
  Action action = Action::clear;
  int64_t epochSeconds = 0;  // set: seconds since 1970 UTC

  bool operator==(const WakeHelperCommand&) const = default;

  // `args` without the program name: exactly "set SECONDS" or "clear".
  static std::variant<WakeHelperCommand, std::string> parse(const std::vector<std::string_view>& args,
                                                            Clock::Wall now);
  // The arguments that parse() accepts for this command.
  std::vector<std::string> arguments() const;
};

}  // namespace lumora
