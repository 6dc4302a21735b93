/*
 * Converts between day counts and the lunar calendar with a table built at compile time. Each year
 * row gives its leap month and a bit per month choosing 29 or 30 days. The start day of each year
 * is the running sum of the earlier years' lengths, beginning at 0. lunarFromDay finds the year by
 * binary search on those starts and walks its months, and lunarMonthDays reads one month's length
 * from the same bits. Day 0 is the date that daysSinceEpoch subtracts.
 */
#include "messaging/lunar.hpp"

#include <algorithm>
#include <array>

namespace vt::messaging {
namespace {

struct lunarYear {
  int32_t start;  // day of the lunar New Year
  uint8_t leap;   // the month a leap month follows; 0 for none
  uint16_t mask;  // bit k: the k-th month in calendar order (leap month included) has 30 days
};

constexpr int kYears = kLunarLastYear - kLunarFirstYear + 1;

// A leap year has 13 months, because the leap month is an extra entry in mask and does not replace
// a regular one.
constexpr int monthCount(const lunarYear& y) { return y.leap ? 13 : 12; }

constexpr int yearDays(const lunarYear& y) {
  int days = 0;
  // Each month adds 29 plus its bit, so 12 months with 6 bits set give 354 days.
  for (int k = 0; k < monthCount(y); ++k) days += 29 + ((y.mask >> k) & 1);
  return days;
}

// Leap month and month mask of every year; the start days follow from them.
constexpr std::array<lunarYear, kYears> kTable = [] {
  struct row {
    uint8_t leap;
    uint16_t mask;
  };
  constexpr row rows[kYears] = {
    {8, 0x16D2}, {0, 0x0752}, {0, 0x0EA5}, {5, 0x164A}, {0, 0x064B},  // 1900
    {0, 0x0A9B}, {4, 0x1556}, {0, 0x056A}, {0, 0x0B59}, {2, 0x1752},  // 1905
    {0, 0x0752}, {6, 0x1B25}, {0, 0x0B25}, {0, 0x0A4B}, {5, 0x14AB},  // 1910
    {0, 0x02AD}, {0, 0x056B}, {3, 0x0B69}, {0, 0x0DA9}, {7, 0x1D92},  // 1915
    {0, 0x0E92}, {0, 0x0D25}, {6, 0x1A4D}, {0, 0x0A56}, {0, 0x02B6},  // 1920
    {4, 0x15B5}, {0, 0x06D4}, {0, 0x0EA9}, {2, 0x1E92}, {0, 0x0E92},  // 1925
    {6, 0x0D26}, {0, 0x052B}, {0, 0x0A57}, {5, 0x12B6}, {0, 0x0B5A},  // 1930
    {0, 0x06D4}, {3, 0x0EC9}, {0, 0x0749}, {7, 0x1693}, {0, 0x0A93},  // 1935
    {0, 0x052B}, {6, 0x0A5B}, {0, 0x0AAD}, {0, 0x056A}, {4, 0x1B55},  // 1940
    {0, 0x0BA4}, {0, 0x0B49}, {2, 0x1A93}, {0, 0x0A95}, {7, 0x152D},  // 1945
    {0, 0x0536}, {0, 0x0AAD}, {5, 0x15AA}, {0, 0x0DB2}, {0, 0x0DA4},  // 1950
    {3, 0x1D49}, {0, 0x0D4A}, {8, 0x0A95}, {0, 0x0A97}, {0, 0x0556},  // 1955
    {6, 0x0AB5}, {0, 0x0AD5}, {0, 0x06D2}, {4, 0x0EA5}, {0, 0x0EA5},  // 1960
    {0, 0x064A}, {3, 0x0C97}, {0, 0x0A9B}, {7, 0x155A}, {0, 0x056A},  // 1965
    {0, 0x0B69}, {5, 0x1752}, {0, 0x0B52}, {0, 0x0B25}, {4, 0x164B},  // 1970
    {0, 0x0A4B}, {8, 0x14AB}, {0, 0x02AD}, {0, 0x056D}, {6, 0x0B69},  // 1975
    {0, 0x0DA9}, {0, 0x0D92}, {4, 0x1D25}, {0, 0x0D25}, {10, 0x1A4D},  // 1980
    {0, 0x0A56}, {0, 0x02B6}, {7, 0x05B5}, {0, 0x06D5}, {0, 0x0EA9},  // 1985
    {5, 0x1E92}, {0, 0x0E92}, {0, 0x0D26}, {3, 0x0A56}, {0, 0x0A57},  // 1990
    {8, 0x14D6}, {0, 0x035A}, {0, 0x06D5}, {5, 0x0EC9}, {0, 0x0749},  // 1995
    {0, 0x0693}, {4, 0x152B}, {0, 0x052B}, {0, 0x0A5B}, {2, 0x155A},  // 2000
    {0, 0x056A}, {7, 0x1B55}, {0, 0x0BA4}, {0, 0x0B49}, {5, 0x1A93},  // 2005
    {0, 0x0A95}, {0, 0x052D}, {4, 0x0A6D}, {0, 0x0AB5}, {9, 0x15AA},  // 2010
    {0, 0x05D2}, {0, 0x0DA5}, {6, 0x1D4A}, {0, 0x0E4A}, {0, 0x0C95},  // 2015
    {4, 0x152E}, {0, 0x0556}, {0, 0x0AB5}, {2, 0x15B2}, {0, 0x06D2},  // 2020
    {6, 0x0EA5}, {0, 0x0F25}, {0, 0x064A}, {5, 0x0C97}, {0, 0x04AB},  // 2025
    {0, 0x055B}, {3, 0x0AD6}, {0, 0x0B69}, {11, 0x1752}, {0, 0x0B52},  // 2030
    {0, 0x0B25}, {6, 0x1A4B}, {0, 0x0A4B}, {0, 0x04AB}, {5, 0x055B},  // 2035
    {0, 0x05AD}, {0, 0x0B6A}, {2, 0x1B52}, {0, 0x0D92}, {7, 0x1D25},  // 2040
    {0, 0x0D25}, {0, 0x0A55}, {5, 0x14AD}, {0, 0x04B6}, {0, 0x05B5},  // 2045
    {3, 0x0DAA}, {0, 0x0EC9}, {8, 0x1E92}, {0, 0x0E92}, {0, 0x0D26},  // 2050
    {6, 0x0A56}, {0, 0x0A57}, {0, 0x04D6}, {4, 0x06D5}, {0, 0x0755},  // 2055
    {0, 0x0749}, {3, 0x0E93}, {0, 0x0693}, {7, 0x152B}, {0, 0x052B},  // 2060
    {0, 0x0A5B}, {5, 0x155A}, {0, 0x056A}, {0, 0x0B65}, {4, 0x174A},  // 2065
    {0, 0x0B49}, {8, 0x1A95}, {0, 0x0A95}, {0, 0x052D}, {6, 0x0AAD},  // 2070
    {0, 0x0AB5}, {0, 0x05AA}, {4, 0x0BA5}, {0, 0x0DA5}, {0, 0x0D4A},  // 2075
    {3, 0x1C95}, {0, 0x0C96}, {7, 0x194E}, {0, 0x0556}, {0, 0x0AB5},  // 2080
    {5, 0x15B2}, {0, 0x06D2}, {0, 0x0EA5}, {4, 0x0E4A}, {0, 0x068B},  // 2085
    {8, 0x0C97}, {0, 0x04AB}, {0, 0x055B}, {6, 0x0AD6}, {0, 0x0B6A},  // 2090
    {0, 0x0752}, {4, 0x1725}, {0, 0x0B45}, {0, 0x0A8B}, {2, 0x149B},  // 2095
    {0, 0x04AB},  // 2100
  };
  std::array<lunarYear, kYears> out{};
  int32_t start = 0;
  // The starts are summed in order, so each row's length moves the start of every later year.
  for (int i = 0; i < kYears; ++i) {
    out[i] = {start, rows[i].leap, rows[i].mask};
    start += yearDays(out[i]);
  }
  return out;
}();

constexpr int32_t startOf(int year) { return kTable[year - kLunarFirstYear].start; }

static_assert(startOf(2000) == 36529);  // 2000-02-05
static_assert(startOf(2023) == 44916);  // 2023-01-22
static_assert(startOf(2025) == 45654);  // 2025-01-29
static_assert(startOf(2100) == 73058);
static_assert(startOf(2100) + yearDays(kTable.back()) == kLunarEndDay);

}  // namespace

int64_t daysSinceEpoch(int64_t year, int month, int day) {
  // Computed once on first call; a local date minus this day gives the count that kTable's starts
  // use.
  static const int64_t epoch = daysFromCivil(1900, 1, 31);
  return daysFromCivil(year, month, day) - epoch;
}

int64_t daysSinceEpoch(WallTime t) {
  // Uses the local calendar date of t, so the day changes at local midnight.
  const LocalTime l = localTime(t);
  return daysSinceEpoch(l.year, l.month, l.day);
}

lunarDate lunarFromDay(int64_t n) {
  // Out of range gives a default lunarDate; only the found case below sets ok.
  if (n < 0 || n >= kLunarEndDay) return {};
  // upper_bound finds the first year starting after n. The one before it holds n, and it exists
  // because the first start is 0 and n is not negative.
  const auto after = std::upper_bound(kTable.begin(), kTable.end(), n,
                                      [](int64_t day, const lunarYear& y) { return day < y.start; });
  const lunarYear& y = *(after - 1);
  n -= y.start;
  for (int k = 0; k < monthCount(y); ++k) {
    const int len = 29 + ((y.mask >> k) & 1);
    if (n < len) {
      lunarDate d;
      d.year = kLunarFirstYear + static_cast<int>(after - 1 - kTable.begin());
      d.day = static_cast<int>(n) + 1;
      d.ok = true;
      // With a leap after month 4, k 3 is month 4, k 4 is the leap month 4 and k 5 is month 5;
      // with no leap, k is month - 1.
      if (y.leap != 0 && k == y.leap) {
        d.month = y.leap;
        d.leap = true;
      } else {
        d.month = y.leap != 0 && k > y.leap ? k : k + 1;
      }
      return d;
    }
    n -= len;
  }
  return {};  // not reached: the next start bounds the year
}

lunarDate solarToLunar(WallTime t) { return lunarFromDay(daysSinceEpoch(t)); }

int lunarMonthDays(int year, int month) {
  // Only months 1 to 12 are accepted, so the leap month's own length cannot be read here; bad
  // input gives 0.
  if (year < kLunarFirstYear || year > kLunarLastYear || month < 1 || month > 12) return 0;
  const lunarYear& y = kTable[year - kLunarFirstYear];
  // Past the leap month every regular month sits one place further on.
  const int k = y.leap != 0 && y.leap < month ? month : month - 1;
  return 29 + ((y.mask >> k) & 1);
}

}  // namespace vt::messaging
