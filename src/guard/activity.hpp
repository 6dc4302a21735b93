#pragma once
// Daily activity counters of an account's managed groups: messages, joins and
// leaves per group and day, messages per member. Kept in memory, written to
// activity-<id>.json at most once a minute, pruned to 31 days.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace vt::guard {

struct DayStat {
  int64_t msgs = 0;
  int64_t joins = 0;
  int64_t leaves = 0;
  std::map<std::string, int64_t> users;  // user number -> messages that day
  static constexpr auto jsonFields() {
    using J = DayStat;
    using json::field;
    return std::tuple{field("msgs", &J::msgs), field("joins", &J::joins), field("leaves", &J::leaves),
                      field("users", &J::users)};
  }
};

struct DayRow {
  std::string date;
  int64_t msgs = 0;
  int64_t joins = 0;
  int64_t leaves = 0;
  static constexpr auto jsonFields() {
    using J = DayRow;
    using json::field;
    return std::tuple{field("date", &J::date), field("msgs", &J::msgs), field("joins", &J::joins),
                      field("leaves", &J::leaves)};
  }
};

struct TopRow {
  int64_t qq = 0;
  std::string name;
  int64_t count = 0;
  static constexpr auto jsonFields() {
    using J = TopRow;
    using json::field;
    return std::tuple{field("qq", &J::qq), field("name", &J::name), field("count", &J::count)};
  }
};

struct ActivityReport {
  std::vector<DayRow> days;  // today first
  std::vector<TopRow> topToday;
  std::vector<TopRow> topWeek;
  int64_t speakers7 = 0;
  static constexpr auto jsonFields() {
    using J = ActivityReport;
    using json::field;
    return std::tuple{field("days", &J::days), field("topToday", &J::topToday), field("topWeek", &J::topWeek),
                      field("speakers7", &J::speakers7)};
  }
};

// What the file holds.
struct activityData {
  std::map<std::string, std::map<std::string, DayStat>> Days;  // date -> group -> counters
  std::map<std::string, std::string> Names;                    // user -> last seen name
  static constexpr auto jsonFields() {
    using J = activityData;
    using json::field;
    return std::tuple{field("days", &J::Days), field("names", &J::Names)};
  }
};

inline constexpr int kKeepDays = 30;  // today and the 30 days before it
inline constexpr std::size_t kMaxNameChars = 40;

struct Activity {
  std::filesystem::path path;
  // Keeps flushes in order; taken before mu and never needed by the counters.
  std::mutex saveMu;
  // Guards everything below; never held across a save.
  mutable std::mutex mu;
  bool dirty = false;
  activityData data;

  void addMsg(int64_t group, int64_t user, std::string_view name);
  void addJoin(int64_t group);
  void addLeave(int64_t group);
  // Prunes and saves when something changed; a failed save stays dirty for the next try.
  Result<void> flush();
  ActivityReport report(int64_t group, int days) const;
};

// Reads the file; a missing or damaged file starts empty. Starts no task.
std::shared_ptr<Activity> loadActivity(std::filesystem::path file);

// Flushes every interval until cancelled.
boost::asio::awaitable<void> activityFlushLoop(std::shared_ptr<Activity> act,
                                               Duration interval = std::chrono::seconds(60));

// The local date n calendar days before t, "YYYY-MM-DD".
std::string daysBefore(WallTime t, int n);

// Drops days before the cut-off (kept: the day of t and the kKeepDays before it)
// and names of members who no longer occur in any kept day.
void pruneActivity(activityData& d, WallTime t);

// Top lists: by count, highest first, then by number, lowest first; at most limit rows.
std::vector<TopRow> topRows(const std::map<int64_t, int64_t>& tally, const std::map<std::string, std::string>& names,
                            std::size_t limit = 10);

}  // namespace vt::guard
