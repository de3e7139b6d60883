#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Clock.h"
#include "power/LocalCalendar.h"

namespace lumora::WakeSlots {

// Minutes between slots: the interval, but never below 5 (6 or more is kept).
int step(int intervalMinutes);
// About two hours of slots, at least 8 and at most 24.
int count(int intervalMinutes);

// The daily window: all day for 0–24 or equal hours; an end below the start
// runs across midnight. The end hour is excluded.
bool wholeDay(int startHour, int endHour);
bool inWindow(int hour, int startHour, int endHour);

// The next slots after now + 60 s, on whole multiples of the step within each
// local hour, inside the window, ascending.
std::vector<Clock::Wall> generate(Clock::Wall now, int intervalMinutes, int startHour, int endHour,
                                  const LocalCalendar& calendar);

// "MM/dd/yy HH:mm:ss" in the calendar's time, as the stored slot list keeps them.
std::string format(Clock::Wall time, const LocalCalendar& calendar);
// Nothing unless the text is exactly that form with valid field values.
std::optional<Clock::Wall> parse(std::string_view text, const LocalCalendar& calendar);

}  // namespace lumora::WakeSlots
