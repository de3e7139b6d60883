#pragma once
#include <ctime>

namespace lumora {

// Converts between instants and the fields of a calendar. Wake slots follow
// the machine's local calendar; tests inject a fixed one so that hours and
// midnights fall where the test expects them.
class LocalCalendar {
 public:
  virtual ~LocalCalendar() = default;
  virtual std::tm fields(std::time_t t) const = 0;
  // Normalises out-of-range fields, as mktime does.
  virtual std::time_t instant(std::tm fields) const = 0;
};

// The machine's time zone (localtime_r / mktime).
const LocalCalendar& systemCalendar();
// Coordinated universal time (gmtime_r / timegm).
const LocalCalendar& utcCalendar();

}  // namespace lumora
