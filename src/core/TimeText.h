#pragma once
#include <chrono>
#include <string>

namespace lumora {

// "HH:mm" in the machine's local time, as status texts show a wake time.
std::string localHourMinute(std::chrono::system_clock::time_point time);

}  // namespace lumora
