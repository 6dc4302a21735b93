/*
 * Runs an account's broadcast. startShared checks the request and records a running Task in
 * acc->task under acc->mu, then spawns runBroadcast on the account's executor. runBroadcast sends
 * each part to one group after another and writes progress, results and the daily count back into
 * that Task and acc->stats under the same lock. cancelBroadcast only raises the task's cancel
 * flag, which the runner reads before each group and between pause steps. startWhenFree and
 * queueBroadcast sit in front of startShared for automatic senders and retry while a running task
 * makes the start busy.
 */
#include "messaging/broadcast.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/save_json.hpp"
#include "core/text.hpp"
#include "core/timer.hpp"
#include "onebot/account.hpp"
#include "onebot/actions.hpp"

namespace vt::messaging {

namespace asio = boost::asio;
using onebot::Account;
using onebot::Task;
using onebot::TaskResult;

namespace {

// The busy check, the managed-group check and the new task all happen under one hold of acc->mu,
// so two starts cannot both pass. An empty groups list passes and gives a task with total 0 that
// the runner ends at once as done; a group named twice is sent twice.
Result<Task> startShared(const std::shared_ptr<Account>& acc, std::vector<int64_t> groups,
                         std::shared_ptr<const bcParts> parts) {
  if (parts->empty()) return fail(ErrKind::badInput, "消息不能为空");
  Task copy;
  int64_t intervalSec = 0, dailyCap = 0;
  {
    std::lock_guard lock(acc->mu);
    if (acc->task && acc->task->status == "running") return fail(ErrKind::busy, std::string(kBroadcastBusy));
    const auto& managed = acc->settings->managedGroups;
    const std::unordered_set<int64_t> ok(managed.begin(), managed.end());
    std::string outside;
    // Every unmanaged group is named: groups {1, 2, 3} with only 2 managed are refused with "1,
    // 3".
    for (int64_t g : groups) {
      if (ok.contains(g)) continue;
      if (!outside.empty()) outside += ", ";
      outside += std::to_string(g);
    }
    if (!outside.empty()) return failf(ErrKind::badInput, "只能发送到已托管的群：{}", outside);

    Task t;
    // The start time in milliseconds doubles as the id that the failed-spawn branch matches on;
    // the new task replaces any finished one.
    t.id = t.startedAt = unixMillis(now());
    t.status = "running";
    t.total = static_cast<int64_t>(groups.size());
    acc->task = t;
    copy = t;
    // Read now: a later change of the settings leaves this broadcast as it started.
    intervalSec = acc->settings->broadcast.intervalSec;
    dailyCap = acc->settings->broadcast.dailyCap;
  }
  const bool started =
      acc->tasks.spawn(acc->ex, "群通知", runBroadcast(acc, std::move(groups), std::move(parts), intervalSec, dailyCap));
  if (!started) {
    // The account is stopping: the task never runs, so it must not block or look alive.
    std::lock_guard lock(acc->mu);
    if (acc->task && acc->task->id == copy.id) {
      acc->task->status = "cancelled";
      acc->task->finishedAt = unixMillis(now());
    }
    return fail(ErrKind::cancelled, "程序正在退出");
  }
  return copy;
}

}  // namespace

bool isBroadcastBusy(const Error& e) { return e.is(ErrKind::busy); }

// A non-empty list with no managed group gives an empty result, not all managed groups; duplicates
// in list stay.
std::vector<int64_t> managedTargets(const std::vector<int64_t>& list, const Settings& s) {
  if (list.empty()) return s.managedGroups;
  const std::unordered_set<int64_t> managed(s.managedGroups.begin(), s.managedGroups.end());
  std::vector<int64_t> out;
  for (int64_t g : list)
    if (managed.contains(g)) out.push_back(g);
  return out;
}

Result<Task> startBroadcastParts(const std::shared_ptr<Account>& acc, std::vector<int64_t> groups, bcParts parts) {
  return startShared(acc, std::move(groups), std::make_shared<const bcParts>(std::move(parts)));
}

void cancelBroadcast(Account& acc) {
  std::lock_guard lock(acc.mu);
  if (acc.task && acc.task->status == "running") acc.task->cancel = true;
}

asio::awaitable<Result<void>> sendPart(Account& acc, int64_t group, const bcPart& part) {
  // Written from the part itself: an inline attachment of 30 MiB is not copied for every group.
  if (part.File.empty()) co_return co_await onebot::act::sendGroupMsgShared(acc, group, part.Msg);
  co_return co_await onebot::act::uploadGroupFile(acc, group, part.File, part.Name);
}

asio::awaitable<void> runBroadcast(std::shared_ptr<Account> acc, std::vector<int64_t> groups,
                                   std::shared_ptr<const bcParts> parts, int64_t intervalSec, int64_t dailyCap) {
  // intervalSec 3 gives a 10 s gap and dailyCap 500 gives a cap of 200; a cap of 0 or less stops
  // at the first group whenever sentOn reports zero or more.
  const auto gap = std::chrono::seconds(std::max<int64_t>(intervalSec, 10));
  const int64_t cap = std::min<int64_t>(dailyCap, 200);
  const auto n = static_cast<int64_t>(groups.size());
  say(acc->name, "群通知开始：{} 个群，间隔 {}", n, text::duration(gap));
  acc->emitStatus();

  auto cancelled = [&] {
    std::lock_guard lock(acc->mu);
    return acc->task->cancel;
  };

  for (int64_t i = 0; i < n; ++i) {
    const int64_t g = groups[static_cast<std::size_t>(i)];
    bool capReached = false;
    {
      std::lock_guard lock(acc->mu);
      Task& t = *acc->task;
      if (t.cancel) break;
      t.current = g;
      // The cap counts groups reached today across all broadcasts of the account; once it is
      // reached, every group from i on is recorded as skipped, so n 8 and i 5 add 3.
      if (acc->stats.sentOn(today()) >= cap) {
        capReached = true;
        t.skipped += n - i;
        for (int64_t k = i; k < n; ++k) t.results.push_back({groups[static_cast<std::size_t>(k)], false, "已达今日上限"});
      }
    }
    if (capReached) {
      say(acc->name, "已达今日群通知上限（{}），剩余 {} 个群未发送", cap, n - i);
      break;
    }

    // Starts as success, and the first failing part ends the loop, so a group counts as sent only
    // when all its parts went through.
    Result<void> sent;
    for (std::size_t k = 0; k < parts->size() && sent; ++k) {
      if (k > 0) {
        auto waited = co_await pause(kPartGap);
        if (!waited) co_return;  // the orderly stop
      }
      sent = co_await sendPart(*acc, g, (*parts)[k]);
    }
    if (!sent && sent.error().is(ErrKind::cancelled)) co_return;

    std::optional<onebot::Stats> counted;
    {
      std::lock_guard lock(acc->mu);
      Task& t = *acc->task;
      if (sent) {
        ++t.sent;
        const std::string day = today();
        // The count is per day: a stored date other than today resets it before this send is
        // added.
        if (acc->stats.date != day) {
          acc->stats.date = day;
          acc->stats.broadcastSent = 0;
        }
        ++acc->stats.broadcastSent;
        // Copied under the lock so that the disk write below runs without holding acc->mu.
        counted = acc->stats;
        t.results.push_back({g, true, {}});
      } else {
        ++t.failed;
        t.results.push_back({g, false, sent.error().msg});
      }
    }
    // A failed save is not reported: the count in memory stays right for this run.
    if (counted) (void)saveJSON(acc->statsPath, *counted);
    if (!sent) say(acc->name, "群通知发送到 {} 失败：{}", g, sent.error());
    acc->emitStatus();

    if (i + 1 == n) break;
    // The gap is slept in slices, 10 s as 20 steps of 500 ms, with the cancel flag checked before
    // each; the next pass of the outer loop then stops on the flag.
    for (auto left = Duration(gap); left > Duration::zero(); left -= kPauseStep) {
      if (cancelled()) break;
      auto waited = co_await pause(std::min<Duration>(left, kPauseStep));
      if (!waited) co_return;
    }
  }

  Task end;
  {
    std::lock_guard lock(acc->mu);
    Task& t = *acc->task;
    // A run stopped by the daily cap ends as done, with the rest counted as skipped.
    t.status = t.cancel ? "cancelled" : "done";
    t.current = 0;
    t.finishedAt = unixMillis(now());
    end = t;
  }
  say(acc->name, "群通知结束：成功 {}，失败 {}，跳过 {}", end.sent, end.failed, end.skipped);
  acc->emitStatus();
}

asio::awaitable<Result<Task>> startWhenFree(std::shared_ptr<Account> acc, std::vector<int64_t> groups,
                                            partsMaker make) {
  const MonoTime until = monoNow() + kQueueWait;
  for (;;) {
    // Parts are made again at each try; an error from make ends the wait at once.
    auto parts = make();
    if (!parts) co_return std::unexpected(parts.error());
    auto r = startShared(acc, groups, std::move(*parts));
    // Only the busy refusal is retried. Success, any other error, or busy after the deadline goes
    // back to the caller.
    if (r || !isBroadcastBusy(r.error()) || monoNow() > until) co_return r;
    auto waited = co_await pause(kQueueRetry);
    if (!waited) co_return std::unexpected(waited.error());
  }
}

asio::awaitable<void> queueBroadcast(std::shared_ptr<Account> acc, std::vector<int64_t> groups, bcParts parts,
                                     std::string label) {
  auto shared = std::make_shared<const bcParts>(std::move(parts));
  // The maker returns the same shared list at each try, so fixed parts are built once however long
  // the wait lasts.
  partsMaker make = [shared]() -> Result<std::shared_ptr<const bcParts>> { return shared; };
  auto r = co_await startWhenFree(acc, std::move(groups), std::move(make));
  if (r)
    say(acc->name, "{} 开始发送", label);
  else if (reportable(r))
    say(acc->name, "{} 未执行：{}", label, r.error());
}

}  // namespace vt::messaging
