#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace vt {
struct Settings;

inline constexpr std::size_t kMaxLives = 50;

// Repairs the "lives" section (strict: the first violation is returned).
Result<void> normalizeLives(Settings& s, bool strict);

// A live event's start, "YYYY-MM-DD HH:MM" in local time, as the moment it
// names and that moment as the local calendar reads it (a time that a
// daylight-saving jump skips reads as the clock shows it after the jump).
struct liveStart {
  WallTime at;
  LocalTime local;
};
std::optional<liveStart> parseLiveStart(std::string_view start);
// "YYYY-MM-DD HH:MM", the stored form of a start.
std::string formatLiveStart(const LocalTime& t);

}  // namespace vt
