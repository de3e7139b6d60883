// Texts the power code reads from outside: stored wake slots (the preferences
// file), the wake helper's arguments (run as root for a user) and typed or
// stored hardware addresses. Anything must parse or be refused; what parses
// must come out again unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "power/MagicPacket.h"
#include "power/WakeHelperCommand.h"
#include "power/WakeSlots.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace lumora;

  if (auto slot = WakeSlots::parse(text, utcCalendar()))
    if (WakeSlots::format(*slot, utcCalendar()) != text) std::abort();

  // The helper's argument list: the text split at NUL bytes.
  std::vector<std::string_view> args;
  for (size_t start = 0; start <= text.size();) {
    const size_t end = std::min(text.find('\0', start), text.size());
    args.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  const Clock::Wall now{std::chrono::seconds(1'800'000'000)};
  auto command = WakeHelperCommand::parse(args, now);
  if (auto* accepted = std::get_if<WakeHelperCommand>(&command)) {
    if (accepted->action == WakeHelperCommand::Action::set &&
        (accepted->epochSeconds <= 1'800'000'000 || accepted->epochSeconds > 1'800'000'000 + 48 * 3600))
      std::abort();
  }

  if (auto address = WakeOnLAN::parseHardwareAddress(text))
    if (WakeOnLAN::magicPacket(*address).size() != 102) std::abort();
  return 0;
}
