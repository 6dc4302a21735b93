// Prints the lunar date of every convertible solar day, one line each:
// "YYYY-MM-DD year month day leap" (leap 1 for a day of a leap month). The
// browser-test folder compares it with an independent calendar library.
#include <cstdio>

#include "core/clock.hpp"
#include "messaging/lunar.hpp"

int main() {
  using namespace vt;
  const int64_t first = daysFromCivil(1900, 1, 31);
  for (int64_t n = 0; n < messaging::kLunarEndDay; ++n) {
    // Local noon of the day, through the same conversion the reminders use.
    const auto t = fromLocal(1900, 1, static_cast<int>(31 + n), 12, 0, 0);
    if (!t) {
      std::fprintf(stderr, "day %lld has no local noon\n", static_cast<long long>(n));
      return 1;
    }
    const LocalTime l = localTime(*t);
    if (daysFromCivil(l.year, l.month, l.day) != first + n) {
      std::fprintf(stderr, "day %lld: local noon fell on another date\n", static_cast<long long>(n));
      return 1;
    }
    const messaging::lunarDate d = messaging::solarToLunar(*t);
    if (!d.ok) {
      std::fprintf(stderr, "%04d-%02d-%02d not converted\n", l.year, l.month, l.day);
      return 1;
    }
    std::printf("%04d-%02d-%02d %d %d %d %d\n", l.year, l.month, l.day, d.year, d.month, d.day, d.leap ? 1 : 0);
  }
  return 0;
}
