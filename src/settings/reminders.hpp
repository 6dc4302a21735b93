#pragma once
#include "core/error.hpp"

namespace vt {
struct Settings;

// Repairs the "reminders" section (strict: the first violation is returned).
Result<void> normalizeReminders(Settings& s, bool strict);

}  // namespace vt
