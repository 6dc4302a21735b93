/*
 * Serves wall and monotonic time from one switch: while a ManualClock lives, its State is
 * published in a process-wide pointer, and now(), MonoClock::now() and sleepFor read or move its
 * tick counters instead of the system clocks. The seam functions let timer code record pauses,
 * move time under auto-advance and keep counts of waiting pauses and running limits in that same
 * State. Pause records and the observer sit behind the mutex, while the counters are atomics read
 * without it. The calendar helpers convert between wall time, local calendar fields and day
 * counts.
 */
#include "core/clock.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/platform.hpp"

namespace vt {

struct ManualClock::State {
  std::atomic<int64_t> wall{0};  // WallClock ticks
  std::atomic<int64_t> mono{0};  // Duration ticks
  std::atomic<bool> autoAdvance{false};
  // Changed only through seam::waitingChanged and seam::limitsChanged, by signed deltas.
  std::atomic<std::size_t> waiting{0};
  std::atomic<std::size_t> limits{0};
  mutable std::mutex mu;
  std::vector<Duration> pauses;
  std::function<void(Duration)> observer;

  // Records a pause and passes it to the observer; the observer is copied under the lock and
  // called after it is released, so an observer that calls pauses() or onPause does not block on
  // the same non-recursive mutex.
  void note(Duration d) {
    std::function<void(Duration)> obs;
    {
      std::lock_guard lock(mu);
      pauses.push_back(d);
      obs = observer;
    }
    if (obs) obs(d);
  }
};

namespace {
// Points at the live ManualClock's State, or null when time comes from the system; the release
// store in the constructor pairs with each acquire load here.
std::atomic<ManualClock::State*> installed{nullptr};
}

namespace seam {
bool manual() { return installed.load(std::memory_order_acquire) != nullptr; }

bool notePause(Duration d) {
  auto* m = installed.load(std::memory_order_acquire);
  if (!m) return false;
  m->note(d);
  // Without auto-advance the pause is only recorded and the caller must wait for advance().
  if (!m->autoAdvance.load()) return false;
  m->wall.fetch_add(std::chrono::duration_cast<WallClock::duration>(d).count());
  m->mono.fetch_add(d.count());
  return true;
}

void waitingChanged(int delta) {
  // A negative delta cast to size_t wraps, so adding it subtracts: -1 lowers the count by one.
  if (auto* m = installed.load(std::memory_order_acquire)) m->waiting.fetch_add(static_cast<std::size_t>(delta));
}
void limitsChanged(int delta) {
  if (auto* m = installed.load(std::memory_order_acquire)) m->limits.fetch_add(static_cast<std::size_t>(delta));
}
}  // namespace seam

MonoClock::time_point MonoClock::now() noexcept {
  if (auto* m = installed.load(std::memory_order_acquire))
    return time_point(duration(m->mono.load(std::memory_order_acquire)));
  // Without a ManualClock, the steady clock's reading is reused tick for tick, since both share
  // one duration type.
  return time_point(std::chrono::steady_clock::now().time_since_epoch());
}

WallTime now() {
  if (auto* m = installed.load(std::memory_order_acquire))
    return WallTime(WallClock::duration(m->wall.load(std::memory_order_acquire)));
  return WallClock::now();
}

MonoTime monoNow() { return MonoClock::now(); }

std::string localDate(WallTime t) {
  const std::tm tm = platform::localTime(WallClock::to_time_t(t));
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string today() { return localDate(now()); }

int64_t daysFromCivil(int64_t y, int m, int d) {
  // Howard Hinnant's days_from_civil.
  y -= m <= 2;
  // era counts 400-year cycles, floored so that years before 0 land in the cycle below; months are
  // shifted so March is month 0 and a leap day falls at the end of the year.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Worked example: 1970-01-01 gives y=1969, era=4, yoe=369, doy=306, doe=135080, and
  // 4*146097+135080-719468 = 0.
  return era * 146097 + doe - 719468;
}

CivilDate civilFromDays(int64_t z) {
  // Howard Hinnant's civil_from_days.
  z += 719468;
  // The same floored division as in daysFromCivil, so negative day counts give dates before 1970.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2), month, day};
}

// 2024 and 2000 are leap years; 1900 is not, since it divides by 100 but not by 400.
bool isLeapYear(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

LocalTime localTime(WallTime t) {
  const std::time_t secs = WallClock::to_time_t(t);
  const std::tm tm = platform::localTime(secs);
  LocalTime out{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_wday, 0};
  // Reads the local fields as if they were UTC; the gap to the real seconds is the zone offset: in
  // UTC+8, secs=0 reads 08:00, so asUTC=28800 and offset=+28800.
  const int64_t asUTC = daysFromCivil(out.year, out.month, out.day) * 86400 + out.hour * 3600 + out.minute * 60 +
                        out.second;
  out.offset = asUTC - static_cast<int64_t>(secs);
  return out;
}

std::optional<WallTime> fromLocal(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  auto t = platform::fromLocalTime(tm);
  if (!t) return std::nullopt;
  return WallClock::from_time_t(*t);
}

std::string rfc3339Local(WallTime t) {
  const LocalTime l = localTime(t);
  const int64_t off = l.offset < 0 ? -l.offset : l.offset;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", l.year, l.month, l.day, l.hour, l.minute,
                     l.second, l.offset < 0 ? '-' : '+', off / 3600, off % 3600 / 60);
}

int64_t unixSeconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
int64_t unixMillis(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Under a ManualClock, both clocks move by the full length whether or not auto-advance is on, and
// nothing blocks.
void sleepFor(Duration d) {
  if (auto* m = installed.load(std::memory_order_acquire)) {
    m->note(d);
    m->wall.fetch_add(std::chrono::duration_cast<WallClock::duration>(d).count());
    m->mono.fetch_add(d.count());
    return;
  }
  std::this_thread::sleep_for(d);
}

ManualClock::ManualClock(WallTime start) : state(std::make_shared<State>()) {
  // The state is filled in before the pointer is published, so a reader never sees an unset clock.
  state->wall = std::chrono::duration_cast<WallClock::duration>(start.time_since_epoch()).count();
  // Far from zero, so that "long ago" defaults stay long ago.
  state->mono = std::chrono::duration_cast<Duration>(std::chrono::hours(1000)).count();
  installed.store(state.get(), std::memory_order_release);
}

ManualClock::~ManualClock() {
  // The State is freed together with this object once the pointer is cleared.
  installed.store(nullptr, std::memory_order_release);
}

void ManualClock::advance(Duration d) {
  state->wall.fetch_add(std::chrono::duration_cast<WallClock::duration>(d).count());
  state->mono.fetch_add(d.count());
}

void ManualClock::stepWall(Duration d) {
  // Monotonic time stays put, so durations measured across a wall step do not change; a negative d
  // moves the wall clock back.
  state->wall.fetch_add(std::chrono::duration_cast<WallClock::duration>(d).count());
}

void ManualClock::setAutoAdvance(bool on) { state->autoAdvance.store(on); }

std::vector<Duration> ManualClock::pauses() const {
  std::lock_guard lock(state->mu);
  // Returns a copy taken under the lock, so the caller may keep it while pauses go on being
  // recorded.
  return state->pauses;
}

void ManualClock::clearPauses() {
  std::lock_guard lock(state->mu);
  state->pauses.clear();
}

std::size_t ManualClock::waiting() const { return state->waiting.load(); }
std::size_t ManualClock::limitsRunning() const { return state->limits.load(); }

void ManualClock::onPause(std::function<void(Duration)> observer) {
  std::lock_guard lock(state->mu);
  state->observer = std::move(observer);
}

}  // namespace vt
