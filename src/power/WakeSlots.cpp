/*
 * Computes the wake times the power manager programs: a bounded, ascending run of minute marks
 * after now, filtered by a daily hour window, plus conversions to and from the text form the slot
 * list is stored in. All local-time arithmetic goes through the injected calendar.
 */
#include "power/WakeSlots.h"

#include <algorithm>
#include <cstdio>

namespace lumora::WakeSlots {

using namespace std::chrono_literals;

int step(int intervalMinutes) { return intervalMinutes >= 6 ? intervalMinutes : 5; }

// Step 5 gives 24 slots and step 10 gives 12, while step 30 gives 4, which is raised to 8.
int count(int intervalMinutes) { return std::clamp(120 / step(intervalMinutes), 8, 24); }

bool wholeDay(int startHour, int endHour) { return (startHour == 0 && endHour == 24) || startHour == endHour; }

bool inWindow(int hour, int startHour, int endHour) {
  if (wholeDay(startHour, endHour)) return true;
  if (endHour < startHour) return hour >= startHour || hour < endHour;
  return hour >= startHour && hour < endHour;
}

std::vector<Clock::Wall> generate(Clock::Wall now, int intervalMinutes, int startHour, int endHour,
                                  const LocalCalendar& calendar) {
  const int minutes = step(intervalMinutes);
  const int wanted = count(intervalMinutes);
  const auto start = now + 60s;
  // In the all-day case this scans only enough hours to fill the count, plus two: step 10 gives 12
  // / 6 + 2 = 4. A narrower window scans 26 hours so that the next opening of the window can be
  // reached.
  const int hours = wholeDay(startHour, endHour)
                        ? std::max(2, wanted / (minutes > 60 ? 1 : 60 / minutes) + 2)
                        : 26;

  std::tm first = calendar.fields(std::chrono::system_clock::to_time_t(start));
  // Counting starts from the top of the hour holding now + 60 s: at 10:07:30 with step 10, 10:00
  // is skipped and 10:10 is the first slot.
  first.tm_min = 0;
  first.tm_sec = 0;
  std::vector<Clock::Wall> slots;
  for (int h = 0; h < hours && int(slots.size()) < wanted; ++h) {
    // Through the calendar, so an hour is a local hour also across a clock change.
    std::tm hour = first;
    hour.tm_hour += h;
    const std::time_t hourStart = calendar.instant(hour);
    const int localHour = calendar.fields(hourStart).tm_hour;
    for (int m = 0; m < 60 && int(slots.size()) < wanted; m += minutes) {
      const auto candidate = std::chrono::system_clock::from_time_t(hourStart) + std::chrono::minutes(m);
      if (candidate < start || !inWindow(localHour, startHour, endHour)) continue;
      // Keeps the list strictly ascending when two local hours map onto overlapping instants.
      if (!slots.empty() && candidate <= slots.back()) continue;
      slots.push_back(candidate);
    }
  }
  return slots;
}

std::string format(Clock::Wall time, const LocalCalendar& calendar) {
  const std::tm tm = calendar.fields(std::chrono::system_clock::to_time_t(time));
  char text[32];
  // tm_year counts from 1900, so % 100 gives the two-digit year that parse() maps back.
  std::snprintf(text, sizeof text, "%02d/%02d/%02d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year % 100,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

std::optional<Clock::Wall> parse(std::string_view text, const LocalCalendar& calendar) {
  // MM/dd/yy HH:mm:ss
  static constexpr std::string_view shape = "00/00/00 00:00:00";
  if (text.size() != shape.size()) return std::nullopt;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == '0' ? !digit : text[i] != shape[i]) return std::nullopt;
  }
  auto field = [&](size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
  std::tm tm{};
  tm.tm_mon = field(0) - 1;
  tm.tm_mday = field(3);
  // Two-digit years as the POSIX locale reads them: 69–99 → 19xx, 00–68 → 20xx.
  const int yy = field(6);
  tm.tm_year = yy < 69 ? yy + 100 : yy;
  tm.tm_hour = field(9);
  tm.tm_min = field(12);
  tm.tm_sec = field(15);
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 59)
    return std::nullopt;
  const std::tm wanted = tm;
  // instant() normalises out-of-range fields; wanted keeps the fields as read, for the check
  // below.
  const std::time_t t = calendar.instant(tm);
  // A day past the month's end (02/30) normalises into the next month: not a date.
  const std::tm back = calendar.fields(t);
  if (back.tm_mday != wanted.tm_mday || back.tm_mon != wanted.tm_mon) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

}  // namespace lumora::WakeSlots
