#pragma once
// Personal reminders: one private message on a yearly solar or lunar date at a
// set time, written from a template or by the AI. The scheduler asks which are
// due and hands them to runReminders; the panel reads the next dates, the last
// outcomes and a preview.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "settings/settings.hpp"

namespace vt::ai {
struct aiComposer;
struct aiMemory;
}  // namespace vt::ai

namespace vt::onebot {
struct Account;
}

namespace vt::messaging {

using namespace std::chrono_literals;

// Between two reminders of one run.
inline constexpr auto kReminderGap = 5s;

// "生日", "纪念日", or "节日/提醒" for every other kind.
std::string_view kindLabel(std::string_view kind);

// Whether the reminder falls on t's local date (its time of day is not looked at).
bool dueOn(const Reminder& r, WallTime t);
// Noon of the first due day from t's date on, within 800 days.
std::optional<WallTime> nextDate(const Reminder& r, WallTime t);
// Years since the start year (by the lunar year for a lunar reminder); -1
// without a start year, for a start year still to come, or outside the calendar.
int years(const Reminder& r, WallTime t);
// tpl with "{name}", "{years}" and "{qq}" replaced in one pass.
std::string fill(const Reminder& r, std::string_view tpl, WallTime t);
// The text to send at t. r is read before this returns; composer and memory
// must outlive the awaitable.
boost::asio::awaitable<Result<std::string>> compose(const Reminder& r, WallTime t, const ai::aiComposer& composer,
                                                    const ai::aiMemory& memory);

// The outcome of each reminder's last send, for every account; memory only.
struct reminderStatus {
  mutable std::mutex mu;
  // (account id, reminder id) -> "MM-DD HH:MM " and the outcome
  std::map<std::pair<std::string, std::string>, std::string> byReminder;

  void setRemStatus(const std::string& accountId, const std::string& reminderId, std::string_view text);
  // The statuses of the listed reminders by id; the account's other entries are dropped.
  std::map<std::string, std::string> remStatuses(const std::string& accountId, const std::vector<Reminder>& reminders);
};

// Sends the reminders of one account that are due in one minute, in order,
// kReminderGap apart; each outcome goes to the log and to statuses. An orderly
// stop ends the run. composer, memory and statuses must outlive it.
boost::asio::awaitable<void> runReminders(std::shared_ptr<onebot::Account> acc, std::vector<Reminder> due,
                                          const ai::aiComposer& composer, ai::aiMemory& memory,
                                          reminderStatus& statuses);

// A reminder's next date as the panel shows it.
struct reminderNext {
  int64_t days = -1;  // from today; -1 when none is found
  std::string solar;  // "YYYY-MM-DD"; empty when none
  std::string text;   // a lunar reminder's date in Chinese, e.g. 农历八月十五
  static constexpr auto jsonFields() {
    using J = reminderNext;
    return std::tuple{json::field("days", &J::days), json::field("solar", &J::solar), json::field("text", &J::text)};
  }
};
// One record for each of the first kMaxReminders reminders, in order; the
// reminders may be unsaved (their dates are cleaned here).
std::vector<reminderNext> nextSummary(const std::vector<Reminder>& reminders, WallTime now);

// The text one reminder would get at t, after the strict checks of a save.
// Records nothing: memory is only read, for the texts to steer away from.
boost::asio::awaitable<Result<std::string>> previewReminder(Reminder r, WallTime t, const ai::aiComposer& composer,
                                                            const ai::aiMemory& memory);

}  // namespace vt::messaging
