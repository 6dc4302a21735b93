/*
 * Parses and stores live event start times and repairs a settings document's live events. Starts
 * are read field by field into a local date and time, turned into a moment by fromLocal, and
 * written back as the local clock reads that moment. normalizeLives caps the list, trims texts,
 * drops stale one-time events and cleans reminder lead times; in strict mode it returns the first
 * violation instead of dropping.
 */
#include "settings/live_events.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/token.hpp"
#include "settings/settings.hpp"

namespace vt {
namespace {

constexpr auto kStalePast = std::chrono::seconds(604800);  // one-time events are dropped a week after their start
constexpr std::size_t kMaxReminds = 5;
constexpr int64_t kMaxLead = 1440;

int daysInMonth(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

// Exactly four digits for the year and two for everything else: the calendar
// must not roll "2025-06-31" over into July.
std::optional<LocalTime> readFields(std::string_view s) {
  if (s.size() != 16 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':') return std::nullopt;
  auto num = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  const auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2);
  if (!y || !mo || !d || !h || !mi) return std::nullopt;
  // The month is checked before daysInMonth is reached, so its table index stays in 0..11;
  // "2024-02-29" passes, "2025-02-29" and "2025-06-31" do not.
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > daysInMonth(*y, *mo) || *h > 23 || *mi > 59) return std::nullopt;
  LocalTime t;
  t.year = *y;
  t.month = *mo;
  t.day = *d;
  t.hour = *h;
  t.minute = *mi;
  return t;
}

// Keeps the first five distinct values within 0..kMaxLead minutes, largest first: {30, -5, 30, 0,
// 2000, 10} gives {30, 10, 0}.
std::vector<int64_t> cleanReminds(const std::vector<int64_t>& in) {
  std::vector<int64_t> out;
  for (int64_t v : in) {
    if (out.size() >= kMaxReminds) break;
    if (v < 0 || v > kMaxLead || std::find(out.begin(), out.end(), v) != out.end()) continue;
    out.push_back(v);
  }
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

}  // namespace

std::optional<liveStart> parseLiveStart(std::string_view start) {
  const auto f = readFields(start);
  if (!f) return std::nullopt;
  const auto at = fromLocal(f->year, f->month, f->day, f->hour, f->minute);
  if (!at) return std::nullopt;
  return liveStart{*at, localTime(*at)};
}

std::string formatLiveStart(const LocalTime& t) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute);
}

Result<void> normalizeLives(Settings& s, bool strict) {
  // Events past the first fifty are dropped before any check, strict or not.
  if (s.lives.size() > kMaxLives) s.lives.resize(kMaxLives);
  const WallTime stale = now() - kStalePast;
  std::vector<LiveEvent> kept;
  kept.reserve(s.lives.size());
  for (auto& ev : s.lives) {
    if (ev.id.empty()) ev.id = randToken(8);
    ev.title = text::cut(text::trim(ev.title), 60);
    ev.message = text::cut(text::trim(ev.message), 1000);
    positiveDistinct(ev.groups);

    std::string start = ev.start;
    // Only the first "T" becomes a space, so "2025-06-01T20:00" reads like "2025-06-01 20:00".
    if (auto t = start.find('T'); t != std::string::npos) start[t] = ' ';
    start = text::trim(start);
    const auto parsed = parseLiveStart(start);
    if (!parsed) {
      if (strict) return failf("开播时间格式应为 YYYY-MM-DD HH:MM：{}", text::quote(start));
      continue;
    }
    // Stored as the clock will read it, so the announcement can match it.
    ev.start = formatLiveStart(parsed->local);
    // One-time events that started more than a week ago are dropped in both modes, with no error.
    if (!ev.weekly && parsed->at < stale) continue;

    ev.remind = cleanReminds(ev.remind);
    if (ev.remind.empty()) {
      if (strict) return failf("开播提醒“{}”至少要选一个提醒时间", ev.title);
      // Lenient mode falls back to a single reminder with a lead of 0 minutes.
      ev.remind = {0};
    }
    if (ev.title.empty() && strict) return fail("开播提醒没有填写直播主题");
    kept.push_back(std::move(ev));
  }
  s.lives = std::move(kept);
  return {};
}

}  // namespace vt
