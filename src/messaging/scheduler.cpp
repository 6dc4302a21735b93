/*
 * On every tick, scheduleLoop hands the clock to scheduleTick, which reads each account's settings
 * snapshot and picks the reminders, live-start reminders and schedules due in this local minute.
 * Each job is claimed in runMemory under a key holding the date and minute, so a second tick
 * within one minute does not start a job twice. Picked jobs run as tasks on the account.
 * runSchedule sends a schedule by its type to a whole-group ban, a notice built from text and
 * attachment, or an AI-written notice.
 */
#include "messaging/scheduler.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ai/compose.hpp"
#include "ai/memory.hpp"
#include "core/log.hpp"
#include "core/timer.hpp"
#include "messaging/broadcast.hpp"
#include "messaging/live.hpp"
#include "messaging/media.hpp"
#include "messaging/reminders.hpp"
#include "onebot/account.hpp"
#include "onebot/actions.hpp"

namespace vt::messaging {

namespace asio = boost::asio;
using onebot::Account;

// A job seen for the first time, or seen again under a new key, is claimed and its key recorded;
// the same key again is refused.
bool runMemory::claim(const std::string& job, const std::string& minuteKey) {
  auto [it, fresh] = last.try_emplace(job, minuteKey);
  if (fresh) return true;
  if (it->second == minuteKey) return false;
  it->second = minuteKey;
  return true;
}

namespace {

asio::awaitable<void> wholeBan(std::shared_ptr<Account> acc, std::vector<int64_t> targets, const Schedule& sc) {
  // Any type other than banOn here turns the ban off.
  const bool on = sc.type == "banOn";
  int64_t failed = 0;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (i > 0) {
      auto waited = co_await pause(kBanGap);
      if (!waited) co_return;
    }
    auto r = co_await onebot::act::setGroupWholeBan(*acc, targets[i], on);
    if (!r) {
      // A cancelled call ends the run without the summary; other failures are only counted.
      if (r.error().is(ErrKind::cancelled)) co_return;
      ++failed;
    }
  }
  say(acc->name, "定时{}全员禁言（{}）：{} 个群，失败 {}", on ? "开启" : "解除", sc.time, targets.size(), failed);
}

asio::awaitable<void> notice(std::shared_ptr<Account> acc, std::vector<int64_t> targets, const Schedule& sc,
                             const scheduleDeps& deps) {
  const bool local = napcatLocal(acc->url);
  // Building the parts is left to the maker given to startWhenFree; with asFile false, an
  // attachment goes out as a CQ code.
  partsMaker make = [&]() -> Result<std::shared_ptr<const bcParts>> {
    auto parts = broadcastParts(deps.dataDir, local, sc.message, sc.media, false, "");
    if (!parts) return std::unexpected(parts.error());
    return std::make_shared<const bcParts>(std::move(*parts));
  };
  auto r = co_await startWhenFree(acc, std::move(targets), std::move(make));
  if (r)
    say(acc->name, "定时通知（{}）开始发送", sc.time);
  else if (reportable(r))
    say(acc->name, "定时通知（{}）未执行：{}", sc.time, r.error());
}

asio::awaitable<void> aiNotice(std::shared_ptr<Account> acc, std::vector<int64_t> targets, const Schedule& sc,
                               const scheduleDeps& deps) {
  const std::string key = acc->id + ":" + sc.id;
  auto text = co_await ai::aiCompose(*deps.composer, true, sc.message, sc.reference, deps.aiRecent->aiRecent(key));
  if (!text) {
    if (reportable(text)) say(acc->name, "AI 定时群发（{}）写作失败：{}", sc.time, text.error());
    co_return;
  }
  // Remembered at once: a send that waits or fails still counts as said.
  deps.aiRecent->aiRemember(key, *text);
  auto parts = std::make_shared<const bcParts>(bcParts{bcPart{.Msg = std::move(*text)}});
  // Every call of the maker returns the same composed text.
  partsMaker make = [parts]() -> Result<std::shared_ptr<const bcParts>> { return parts; };
  auto r = co_await startWhenFree(acc, std::move(targets), std::move(make));
  if (r)
    say(acc->name, "AI 定时群发（{}）开始发送", sc.time);
  else if (reportable(r))
    say(acc->name, "AI 定时群发（{}）未执行：{}", sc.time, r.error());
}

}  // namespace

asio::awaitable<void> runSchedule(std::shared_ptr<Account> acc, std::shared_ptr<const Settings> snap, Schedule sc,
                                  scheduleDeps deps) {
  // Without a managed target nothing is done; a type not matched below is ignored as well.
  auto targets = managedTargets(sc.groups, *snap);
  if (targets.empty()) co_return;
  if (sc.type == "banOn" || sc.type == "banOff")
    co_await wholeBan(acc, std::move(targets), sc);
  else if (sc.type == "notice")
    co_await notice(acc, std::move(targets), sc, deps);
  else if (sc.type == "ai")
    co_await aiNotice(acc, std::move(targets), sc, deps);
}

void scheduleTick(const std::vector<std::shared_ptr<Account>>& accounts, runMemory& mem, WallTime T,
                  const scheduleDeps& deps) {
  const LocalTime l = localTime(T);
  // minute is compared with the HH:MM of reminders and schedules; minuteKey adds the date, so the
  // same minute on the next day is a new claim.
  const std::string minute = fmt::format("{:02}:{:02}", l.hour, l.minute);
  const std::string minuteKey = fmt::format("{:04}-{:02}-{:02} {}", l.year, l.month, l.day, minute);
  for (const auto& acc : accounts) {
    const auto snap = acc->getSettings();
    std::vector<Reminder> due;
    // claim is tested last because it records the run, so a reminder that fails an earlier test
    // leaves no mark.
    for (const auto& r : snap->reminders)
      if (r.enabled && r.time == minute && dueOn(r, T) && mem.claim(acc->id + ":r:" + r.id, minuteKey))
        due.push_back(r);
    // All of an account's reminders due in this minute share one task and are sent in order.
    if (!due.empty())
      acc->tasks.spawn(acc->ex, "定时私信",
                       runReminders(acc, std::move(due), *deps.composer, *deps.aiRecent, *deps.remStatus));
    for (const auto& ev : snap->lives) {
      if (!ev.enabled) continue;
      // Each lead time is claimed on its own, so each lead of one event fires once.
      for (int64_t lead : dueReminds(ev, T))
        if (mem.claim(fmt::format("{}:live:{}:{}", acc->id, ev.id, lead), minuteKey))
          acc->tasks.spawn(acc->ex, "开播提醒", runLive(acc, lead, snap, ev));
    }
    for (const auto& sc : snap->schedules) {
      if (!sc.enabled || sc.time != minute) continue;
      // An empty weekday list means every day.
      if (!sc.days.empty() && std::find(sc.days.begin(), sc.days.end(), l.weekday) == sc.days.end()) continue;
      if (mem.claim(acc->id + ":" + sc.id, minuteKey)) acc->tasks.spawn(acc->ex, "定时任务", runSchedule(acc, snap, sc, deps));
    }
  }
}

asio::awaitable<void> scheduleLoop(std::vector<std::shared_ptr<Account>> accounts, scheduleDeps deps) {
  runMemory mem;
  for (;;) {
    // The pause comes first, so the first tick falls one kTick after the start; a cancelled pause
    // ends the loop.
    auto waited = co_await pause(kTick);
    if (!waited) co_return;
    scheduleTick(accounts, mem, now(), deps);
  }
}

}  // namespace vt::messaging
