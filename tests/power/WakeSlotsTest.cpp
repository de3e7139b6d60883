/*
 * Checks the wake-slot helpers: how an interval maps to a step and a slot count, which hours a
 * start–end window admits, the slot list generate builds from a moment, an interval, a window and
 * a calendar, and the fixed-width text that format writes and parse reads. Every generated slot is
 * checked against the same rules, so generate and inWindow must agree.
 */
#include "power/WakeSlots.h"

#include <gtest/gtest.h>

namespace lumora {
namespace {

using namespace std::chrono;

// Builds a moment in 2026 from calendar fields, counted from the start of that day with no zone
// offset, which matches the utcCalendar used below.
Clock::Wall at(int month, int day, int hour, int minute, int second = 0) {
  return sys_days{year{2026} / month / day} + hours(hour) + minutes(minute) + seconds(second);
}

TEST(WakeSlots, StepAndCountFollowTheInterval) {
  struct Case {
    int interval, step, count;
  } cases[] = {{1, 5, 24}, {5, 5, 24}, {6, 6, 20}, {7, 7, 17}, {10, 10, 12}, {15, 15, 8}, {30, 30, 8}, {90, 90, 8}, {0, 5, 24}};
  // Intervals under 5, including 0, give a step of 5, and larger ones are their own step. In each
  // row the count is 120 divided by the step, rounded down, but never below 8: 7 gives 17, while
  // 30 and 90 give 8.
  for (auto c : cases) {
    EXPECT_EQ(WakeSlots::step(c.interval), c.step) << c.interval;
    EXPECT_EQ(WakeSlots::count(c.interval), c.count) << c.interval;
  }
}

TEST(WakeSlots, WindowHours) {
  // Start is included and end is not; equal ends mean the whole day; a start after the end wraps
  // past midnight, so 22–6 takes 22, 23 and 0 to 5; 24–0 takes no hour.
  struct Case {
    int start, end, hour;
    bool inside;
  } cases[] = {
      {0, 24, 0, true},  {0, 24, 23, true}, {8, 8, 3, true},    // whole day
      {8, 18, 8, true},  {8, 18, 17, true}, {8, 18, 18, false}, {8, 18, 7, false},
      {22, 6, 22, true}, {22, 6, 23, true}, {22, 6, 0, true},   {22, 6, 5, true},
      {22, 6, 6, false}, {22, 6, 21, false}, {24, 0, 0, false}, {24, 0, 23, false},
  };
  for (auto c : cases) EXPECT_EQ(WakeSlots::inWindow(c.hour, c.start, c.end), c.inside) << c.start << "-" << c.end << " " << c.hour;
}

TEST(WakeSlots, GeneratedSlots) {
  // Slots fall on multiples of the step counted from each full hour: a 7-minute step from 8:00
  // gives 8:07 to 8:56 (8 slots) and then 9:00 to 9:56 (9 slots), 17 in all. Hourly with window
  // 22–2 gives 22:00, 23:00, 0:00 and 1:00, and then 22:00 the next day.
  struct Case {
    const char* what;
    Clock::Wall now;
    int interval, start, end;
    size_t count;
    Clock::Wall first, last;
  } cases[] = {
      {"every 5 min all day", at(1, 31, 8, 0), 5, 0, 24, 24, at(1, 31, 8, 5), at(1, 31, 10, 0)},
      {"1 min acts as 5", at(1, 31, 8, 0), 1, 0, 24, 24, at(1, 31, 8, 5), at(1, 31, 10, 0)},
      {"every 10 min", at(1, 31, 8, 3), 10, 0, 24, 12, at(1, 31, 8, 10), at(1, 31, 10, 0)},
      {"every 15 min", at(1, 31, 8, 3), 15, 0, 24, 8, at(1, 31, 8, 15), at(1, 31, 10, 0)},
      {"every 30 min", at(1, 31, 8, 3), 30, 0, 24, 8, at(1, 31, 8, 30), at(1, 31, 12, 0)},
      {"7 min restarts at each hour", at(1, 31, 8, 0), 7, 0, 24, 17, at(1, 31, 8, 7), at(1, 31, 9, 56)},
      // Earlier candidates are before now + 60 s or in hour 21, outside the window.
      {"window across midnight", at(1, 31, 21, 58, 30), 5, 22, 6, 24, at(1, 31, 22, 0), at(1, 31, 23, 55)},
      {"hourly across midnight, 26 hours scanned", at(1, 31, 21, 58, 30), 60, 22, 2, 5, at(1, 31, 22, 0), at(2, 1, 22, 0)},
      {"8–8 is the whole day", at(1, 31, 3, 0), 15, 8, 8, 8, at(1, 31, 3, 15), at(1, 31, 5, 0)},
      {"the next minute is too close", at(1, 31, 8, 4, 30), 5, 0, 24, 24, at(1, 31, 8, 10), at(1, 31, 10, 5)},
      {"no hour inside", at(1, 31, 8, 0), 5, 24, 0, 0, {}, {}},
  };
  for (const auto& c : cases) {
    // Because of utcCalendar, the hours computed in the inner loop are UTC hours.
    auto slots = WakeSlots::generate(c.now, c.interval, c.start, c.end, utcCalendar());
    ASSERT_EQ(slots.size(), c.count) << c.what;
    // The 24–0 row yields no slots, and then front and back are not read.
    if (slots.empty()) continue;
    EXPECT_EQ(slots.front(), c.first) << c.what;
    EXPECT_EQ(slots.back(), c.last) << c.what;
    EXPECT_TRUE(std::is_sorted(slots.begin(), slots.end())) << c.what;
    for (auto slot : slots) {
      // This one-minute margin is why, from 8:04:30, the 8:05 slot is skipped and the list starts
      // at 8:10.
      EXPECT_GE(slot, c.now + 60s) << c.what;
      // The hour of day is the time since the slot's own midnight, in whole hours.
      const auto hour = int(duration_cast<hours>(slot - floor<days>(slot)).count());
      EXPECT_TRUE(WakeSlots::inWindow(hour, c.start, c.end)) << c.what;
    }
  }
}

TEST(WakeSlots, TextsRoundTripAndBadTextsAreRefused) {
  const auto time = at(2, 3, 4, 5, 6);
  // Month, day and two-digit year, then hours, minutes and seconds, each padded to two digits.
  EXPECT_EQ(WakeSlots::format(time, utcCalendar()), "02/03/26 04:05:06");
  EXPECT_EQ(WakeSlots::parse("02/03/26 04:05:06", utcCalendar()), time);
  // 99 reads as 1999 while 26 reads as 2026, so two-digit years map into two centuries.
  EXPECT_EQ(WakeSlots::parse("12/31/99 23:59:59", utcCalendar()),
            sys_days{year{1999} / 12 / 31} + 23h + 59min + 59s);
  // Refused: an unpadded month, a trailing space, month 13 or 0, 30 February, hour 24, minute 60,
  // dashes in the date, a letter among the digits, and a T in place of the space.
  for (const char* bad : {"", "2/03/26 04:05:06", "02/03/26 04:05:06 ", "13/01/26 00:00:00", "00/01/26 00:00:00",
                          "02/30/26 10:00:00", "01/01/26 24:00:00", "01/01/26 00:60:00", "01-01-26 00:00:00",
                          "0a/01/26 00:00:00", "01/01/26T00:00:00"})
    EXPECT_FALSE(WakeSlots::parse(bad, utcCalendar())) << bad;
}

}  // namespace
}  // namespace lumora
