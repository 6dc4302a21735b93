#pragma once
#include <string_view>

namespace vt {

// "HH:MM" on the 24-hour clock (00:00 to 23:59), the form of every time of day in the settings.
bool validClock(std::string_view t);

}  // namespace vt
