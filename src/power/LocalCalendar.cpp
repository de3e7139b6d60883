/*
 * Two LocalCalendar implementations, each a function-local static returned by reference: one uses
 * the process's time zone, the other UTC.
 */
#include "power/LocalCalendar.h"

namespace lumora {
namespace {

class SystemCalendar final : public LocalCalendar {
 public:
  std::tm fields(std::time_t t) const override {
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
  }
  std::time_t instant(std::tm fields) const override {
    // -1 lets mktime decide whether daylight saving applies to the given fields.
    fields.tm_isdst = -1;
    return mktime(&fields);
  }
};

class UtcCalendar final : public LocalCalendar {
 public:
  std::tm fields(std::time_t t) const override {
    std::tm tm{};
    gmtime_r(&t, &tm);
    return tm;
  }
  std::time_t instant(std::tm fields) const override { return timegm(&fields); }
};

}  // namespace

const LocalCalendar& systemCalendar() {
  static const SystemCalendar calendar;
  return calendar;
}

const LocalCalendar& utcCalendar() {
  static const UtcCalendar calendar;
  return calendar;
}

}  // namespace lumora
