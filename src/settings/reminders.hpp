#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vt {
struct Settings;

inline constexpr std::size_t kMaxReminders = 300;

// Repairs the "reminders" section (strict: the first violation is returned).
Result<void> normalizeReminders(Settings& s, bool strict);

// A reminder's "MM-DD" or "YYYY-MM-DD" (already normalised: "-" only, trimmed).
struct reminderDate {
  std::optional<int> startYear;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
};
std::optional<reminderDate> parseReminderDate(std::string_view date);
// "/" turned into "-", then trimmed: the form every check reads.
std::string cleanReminderDate(std::string_view date);

}  // namespace vt
