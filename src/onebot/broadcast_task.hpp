#pragma once
// The records of an account's broadcasts that the account itself holds and
// shows in its status: the current or last task and today's counter.
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace vt::onebot {

struct TaskResult {
  int64_t gid = 0;
  bool ok = false;
  std::string err;
  static constexpr auto jsonFields() {
    using J = TaskResult;
    return std::tuple{json::field("gid", &J::gid), json::field("ok", &J::ok),
                      json::field("err", &J::err, json::kOmitEmpty)};
  }
};

struct Task {
  int64_t id = 0;  // start time in Unix milliseconds
  std::string status;  // "running", "done" or "cancelled"
  int64_t total = 0;
  int64_t sent = 0;
  int64_t failed = 0;
  int64_t skipped = 0;
  int64_t startedAt = 0;
  int64_t finishedAt = 0;
  std::vector<TaskResult> results;
  int64_t current = 0;
  bool cancel = false;  // asked to stop; not shown
  static constexpr auto jsonFields() {
    using J = Task;
    using json::field;
    return std::tuple{field("id", &J::id),
                      field("status", &J::status),
                      field("total", &J::total),
                      field("sent", &J::sent),
                      field("failed", &J::failed),
                      field("skipped", &J::skipped),
                      field("startedAt", &J::startedAt),
                      field("finishedAt", &J::finishedAt, json::kOmitEmpty),
                      field("results", &J::results),
                      field("current", &J::current)};
  }
};

// Today's broadcast counter, kept in stats-<id>.json.
struct Stats {
  std::string date;  // "YYYY-MM-DD" of the last counted group
  int64_t broadcastSent = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("date", &Stats::date), json::field("broadcastSent", &Stats::broadcastSent)};
  }
  // The count for today's date, 0 on another day.
  int64_t sentOn(const std::string& day) const { return date == day ? broadcastSent : 0; }
};

}  // namespace vt::onebot
