#pragma once
// The Chinese lunar calendar for the lunar years 1900 to 2100: a solar date's
// lunar year, month and day. Days are counted from 1900-01-31 (day 0), the
// first day of lunar 1900.
#include <cstdint>

#include "core/clock.hpp"

namespace vt::messaging {

inline constexpr int kLunarFirstYear = 1900;
inline constexpr int kLunarLastYear = 2100;
// The first day after lunar 2100 (2101-01-29): days from here on are not converted.
inline constexpr int64_t kLunarEndDay = 73412;

struct lunarDate {
  int year = 0;
  int month = 0;  // 1..12; with leap set, the leap month that follows month
  int day = 0;    // 1..30
  bool leap = false;
  bool ok = false;  // false: outside the table, the other fields are 0
};

// Days from 1900-01-31 to t's calendar date in t's own zone.
int64_t daysSinceEpoch(WallTime t);
// The same for a calendar date.
int64_t daysSinceEpoch(int64_t year, int month, int day);
lunarDate solarToLunar(WallTime t);
// The same for a day number as daysSinceEpoch counts it.
lunarDate lunarFromDay(int64_t n);
// Days (29 or 30) of the regular month (1..12) of a lunar year; 0 outside the table.
int lunarMonthDays(int year, int month);

}  // namespace vt::messaging
