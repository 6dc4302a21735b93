#pragma once
// The program's one clock seam. Wall time is for dates and stored timestamps;
// every "so much time has passed" rule reads the monotonic clock, so a step of
// the system clock moves no window, cooldown or offline duration. Tests
// install a ManualClock and drive both.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vt {

using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;

// Monotonic time as the seam tells it; asio timers run on it too (core/timer.hpp).
struct MonoClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<MonoClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};
using MonoTime = MonoClock::time_point;
using Duration = MonoClock::duration;

WallTime now();
MonoTime monoNow();

// The local date "YYYY-MM-DD"; every per-day counter keys on it.
std::string today();
std::string localDate(WallTime t);

// A moment as the local calendar reads it; weekday 0 is Sunday, offset is the
// zone's distance from UTC in seconds at that moment.
struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, weekday = 0;
  int64_t offset = 0;
};
LocalTime localTime(WallTime t);
// The moment of a local date and time (fields out of range roll over, as a
// calendar does: day 32 is the next month's first); nullopt when unrepresentable.
std::optional<WallTime> fromLocal(int year, int month, int day, int hour, int minute, int second = 0);
// Days from 1970-01-01 to a proleptic Gregorian date (negative before it).
int64_t daysFromCivil(int64_t year, int month, int day);
// The date of a day counted as daysFromCivil counts it.
struct CivilDate {
  int64_t year;
  int month, day;
};
CivilDate civilFromDays(int64_t days);
bool isLeapYear(int64_t year);
// "YYYY-MM-DDTHH:MM:SS+HH:MM" in local time.
std::string rfc3339Local(WallTime t);

int64_t unixSeconds(WallTime t);
int64_t unixMillis(WallTime t);

// Blocks the calling thread; only for waits before the io_context runs.
// Under a ManualClock it moves the clock instead.
void sleepFor(Duration d);

// A clock that a test drives, installed for its lifetime (one at a time).
// Both clocks stand still until moved.
struct ManualClock {
  explicit ManualClock(WallTime start = WallTime{} + std::chrono::hours(24 * 20000));
  ~ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  // Time passes: both clocks move on, and pauses that are due end.
  void advance(Duration d);
  // The system clock is set: only wall time moves (either way).
  void stepWall(Duration d);
  // With autoAdvance a pause returns at once after moving the clock by its
  // length, as if the time had passed; without it the pause waits for advance.
  // Time limits (deadline, Timer) always wait for advance.
  void setAutoAdvance(bool on);
  // Every pause asked for, in order.
  std::vector<Duration> pauses() const;
  void clearPauses();
  // Pauses waiting right now.
  std::size_t waiting() const;
  // Time limits (deadline()) running right now.
  std::size_t limitsRunning() const;
  // Called with every pause as it is asked for (to log it beside other events).
  void onPause(std::function<void(Duration)> observer);

  struct State;
  std::shared_ptr<State> state;
};

// What the timers and pauses ask of the seam (core/timer.cpp).
namespace seam {
bool manual();
// Records a pause; true when the clock was moved past it (auto-advance).
bool notePause(Duration d);
void waitingChanged(int delta);
void limitsChanged(int delta);
}  // namespace seam

}  // namespace vt
