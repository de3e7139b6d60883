/*
 * Formats a wall-clock time as a zero-padded 24-hour "HH:MM" string in the machine's local time
 * zone.
 */
#include "core/TimeText.h"

#include <ctime>

namespace lumora {

std::string localHourMinute(std::chrono::system_clock::time_point time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[8];
  std::strftime(text, sizeof text, "%H:%M", &tm);
  return text;
}

}  // namespace lumora
