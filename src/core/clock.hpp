#pragma once
#include <chrono>
#include <string>

namespace vt {

using Clock = std::chrono::system_clock;

// Wall-clock time; tests can pin it.
Clock::time_point now();
void setNowForTest(Clock::time_point t);  // time_point{} returns to the real clock

// The local date "YYYY-MM-DD"; every per-day counter keys on it.
std::string today();
std::string localDate(Clock::time_point t);

}  // namespace vt
