#include "core/clock.hpp"

#include <atomic>

#include <fmt/format.h>

#include "platform/platform.hpp"

namespace vt {
namespace {
std::atomic<int64_t> pinned{0};
}

Clock::time_point now() {
  const int64_t p = pinned.load(std::memory_order_relaxed);
  if (p != 0) return Clock::time_point(Clock::duration(p));
  return Clock::now();
}

void setNowForTest(Clock::time_point t) { pinned.store(t.time_since_epoch().count()); }

std::string localDate(Clock::time_point t) {
  const std::tm tm = platform::localTime(Clock::to_time_t(t));
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string today() { return localDate(now()); }

}  // namespace vt
