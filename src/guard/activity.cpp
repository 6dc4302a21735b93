/*
 * Counts messages, joins and leaves per day and group in memory under mu, and saves them as JSON
 * through flush, which activityFlushLoop calls once per interval. Each add marks the data dirty.
 * flush prunes old days and stale names, encodes the data under mu, and then writes it while
 * holding only saveMu, so the counters never wait for the disk. report reads the counters back,
 * for one group or for all groups when group is 0, as daily rows and top lists.
 */
#include "guard/activity.hpp"

#include <algorithm>
#include <set>

#include "core/save_json.hpp"
#include "core/text.hpp"
#include "core/timer.hpp"

namespace vt::guard {

namespace asio = boost::asio;

// The date text from localDate is split by position, and the step back goes through sys_days, so
// it crosses month and year borders: the first of a month minus one day gives the last day of the
// month before, leap days included.
std::string daysBefore(WallTime t, int n) {
  const std::string day = localDate(t);
  const std::chrono::year_month_day ymd{std::chrono::year{std::stoi(day.substr(0, 4))},
                                        std::chrono::month{static_cast<unsigned>(std::stoi(day.substr(5, 2)))},
                                        std::chrono::day{static_cast<unsigned>(std::stoi(day.substr(8, 2)))}};
  const std::chrono::year_month_day back{std::chrono::sys_days{ymd} - std::chrono::days{n}};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(back.year()), static_cast<unsigned>(back.month()),
                     static_cast<unsigned>(back.day()));
}

void pruneActivity(activityData& d, WallTime t) {
  const std::string cutoff = daysBefore(t, kKeepDays);
  // A plain string comparison is enough, because zero-padded "YYYY-MM-DD" dates sort in calendar
  // order.
  std::erase_if(d.Days, [&](const auto& day) { return day.first < cutoff; });
  std::set<std::string> seen;
  for (const auto& [date, groups] : d.Days)
    for (const auto& [gid, st] : groups)
      for (const auto& [user, n] : st.users) seen.insert(user);
  // A name survives only while its member still counts messages in some kept day.
  std::erase_if(d.Names, [&](const auto& e) { return !seen.contains(e.first); });
}

std::vector<TopRow> topRows(const std::map<int64_t, int64_t>& tally, const std::map<std::string, std::string>& names,
                            std::size_t limit) {
  std::vector<TopRow> rows;
  rows.reserve(tally.size());
  // The tally is keyed by number and the names by decimal text; a member with no known name gets
  // an empty name.
  for (const auto& [qq, count] : tally) {
    auto it = names.find(std::to_string(qq));
    rows.push_back({qq, it == names.end() ? std::string() : it->second, count});
  }
  // Counts 5, 5 and 3 for numbers 20, 10 and 30 give the order 10, 20, 30.
  std::sort(rows.begin(), rows.end(), [](const TopRow& a, const TopRow& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.qq < b.qq;
  });
  if (rows.size() > limit) rows.resize(limit);
  return rows;
}

namespace {
// operator[] creates today's date and group entries on first use, so each count starts from zero.
DayStat& todayOf(activityData& d, int64_t group) { return d.Days[today()][std::to_string(group)]; }

// A key that does not parse as a number counts under 0.
int64_t userNumber(const std::string& key) {
  try {
    return std::stoll(key);
  } catch (...) {
    return 0;
  }
}
}  // namespace

void Activity::addMsg(int64_t group, int64_t user, std::string_view name) {
  std::lock_guard lock(mu);
  auto& st = todayOf(data, group);
  dirty = true;
  st.msgs++;
  const std::string key = std::to_string(user);
  st.users[key]++;
  // The message is already counted; an empty name only skips the name update.
  if (name.empty()) return;
  // Most messages come from a name already known: compare before copying.
  std::string shown = text::cut(name, kMaxNameChars);
  auto [it, fresh] = data.Names.try_emplace(key);
  if (fresh || it->second != shown) it->second = std::move(shown);
}

void Activity::addJoin(int64_t group) {
  std::lock_guard lock(mu);
  dirty = true;
  todayOf(data, group).joins++;
}

void Activity::addLeave(int64_t group) {
  std::lock_guard lock(mu);
  dirty = true;
  todayOf(data, group).leaves++;
}

Result<void> Activity::flush() {
  // saveMu stays held through the write, so two flushes cannot write their snapshots out of order.
  std::lock_guard saveLock(saveMu);
  json::OJson doc;
  {
    std::lock_guard lock(mu);
    if (!dirty) return {};
    pruneActivity(data, now());
    doc = json::encode(data);
    // dirty is cleared before the write, so an add that arrives during the save marks the data
    // again for the next flush.
    dirty = false;
  }
  if (auto r = saveJSON(path, doc); !r) {
    std::lock_guard lock(mu);
    dirty = true;  // the next flush tries again with whatever has come since
    return r;
  }
  return {};
}

ActivityReport Activity::report(int64_t group, int days) const {
  const auto t = now();
  const std::string only = std::to_string(group);
  ActivityReport rep;
  std::map<int64_t, int64_t> todayTally, weekTally;
  std::lock_guard lock(mu);
  // days <= 0 gives no rows and empty top lists; the week tally covers only the first min(days, 7)
  // days.
  for (int i = 0; i < days; ++i) {
    DayRow row{daysBefore(t, i)};
    if (auto day = data.Days.find(row.date); day != data.Days.end()) {
      for (const auto& [gid, st] : day->second) {
        // group 0 sums every group.
        if (group != 0 && gid != only) continue;
        row.msgs += st.msgs;
        row.joins += st.joins;
        row.leaves += st.leaves;
        for (const auto& [user, n] : st.users) {
          const int64_t qq = userNumber(user);
          if (i == 0) todayTally[qq] += n;
          if (i < 7) weekTally[qq] += n;
        }
      }
    }
    rep.days.push_back(std::move(row));
  }
  rep.topToday = topRows(todayTally, data.Names);
  rep.topWeek = topRows(weekTally, data.Names);
  rep.speakers7 = static_cast<int64_t>(weekTally.size());
  return rep;
}

std::shared_ptr<Activity> loadActivity(std::filesystem::path file) {
  auto act = std::make_shared<Activity>();
  act->path = std::move(file);
  if (auto text = readFile(act->path)) {
    activityData d;
    // Decoding goes into a temporary, so a file that fails to decode leaves the store empty.
    if (json::decodeText(*text, d)) act->data = std::move(d);
  }
  return act;
}

asio::awaitable<void> activityFlushLoop(std::shared_ptr<Activity> act, Duration interval) {
  for (;;) {
    // Not in the loop's condition: g++ 12 miscompiles a co_await there.
    auto woke = co_await pause(interval);
    if (!woke) co_return;  // cancelled
    (void)act->flush();    // a failed save stays dirty and is tried again at the next wake
  }
}

}  // namespace vt::guard
