#pragma once
// The one task that starts what happens at a wall-clock minute: every
// account's timed messages, reminders and live-event announcements. It wakes
// every 15 s and starts each due job once per minute, in a task of the job's
// account; a minute in which it did not wake is missed, never caught up.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/clock.hpp"
#include "settings/settings.hpp"

namespace vt::ai {
struct aiComposer;
struct aiMemory;
}  // namespace vt::ai
namespace vt::onebot {
struct Account;
}

namespace vt::messaging {

struct reminderStatus;

inline constexpr std::chrono::seconds kTick{15};
inline constexpr std::chrono::seconds kBanGap{1};

// What the timed jobs need from the process; everything outlives the jobs.
struct scheduleDeps {
  std::filesystem::path dataDir;
  const ai::aiComposer* composer = nullptr;
  ai::aiMemory* aiRecent = nullptr;
  reminderStatus* remStatus = nullptr;
};

// The minute each job last started in ("YYYY-MM-DD HH:MM"), by job key. Only
// the scheduler task touches it.
struct runMemory {
  std::unordered_map<std::string, std::string> last;
  // True (and the minute recorded) when the job has not started in this minute yet.
  bool claim(const std::string& job, const std::string& minuteKey);
};

// One tick at T: starts every job due in T's local minute that has not started in it.
void scheduleTick(const std::vector<std::shared_ptr<onebot::Account>>& accounts, runMemory& mem, WallTime T,
                  const scheduleDeps& deps);

// Ticks every 15 s (the first 15 s after the start) until cancelled.
boost::asio::awaitable<void> scheduleLoop(std::vector<std::shared_ptr<onebot::Account>> accounts, scheduleDeps deps);

// Carries out one due timed message with the settings of its tick.
boost::asio::awaitable<void> runSchedule(std::shared_ptr<onebot::Account> acc, std::shared_ptr<const Settings> snap,
                                         Schedule sc, scheduleDeps deps);

}  // namespace vt::messaging
