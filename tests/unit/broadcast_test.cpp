/*
 * Runs the account's group broadcast end to end against a bcRig. The rig's call hook records every
 * outgoing send, and its ManualClock reports every pause into the same ordered trail. bcRig builds
 * an account with ten managed groups and a chosen interval and daily cap. runAll starts a
 * broadcast, lets the clock move by itself and runs the io_context until the broadcast has
 * finished, so each test checks a completed run through the trail, the Task snapshot, captured log
 * lines and the saved per-account stats file. Tests that must act mid-run set onStep, which fires
 * as each pause starts.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/clock.hpp"
#include "core/save_json.hpp"
#include "dispatch_rig.hpp"
#include "messaging/broadcast.hpp"
#include "onebot/account.hpp"
#include "settings/settings.hpp"
#include "support.hpp"

using namespace vt;
using namespace vt::messaging;
using namespace std::chrono_literals;
using vt::onebot::Task;

namespace {

// Builds a wall time from local calendar fields; every caller here passes a time that exists, and
// the result is dereferenced as is.
WallTime localAt(int year, int mon, int day, int h, int m, int s) { return *fromLocal(year, mon, day, h, m, s); }

// Default start for a rig, early enough in the day that a run with the default interval stays on
// one local date.
const WallTime kMorning = localAt(2026, 3, 10, 9, 0, 0);

// An account whose NapCat is a recording hook: every send and every pause
// lands in one trail, consecutive pause steps summed into one "wait".
struct bcRig {
  test::TempDir dir;
  ManualClock clock;
  boost::asio::io_context io;
  std::shared_ptr<onebot::Account> acc;
  test::logCapture logs;
  std::mutex mu;
  // Sends appear as "msg <group> <text>" or "file <group> <name> <path>", and runs of back-to-back
  // pauses appear merged as one "wait <ms>".
  std::vector<std::string> trail;
  // Only the pauses that slice a group interval are measured here; kPartGap pauses between parts
  // are left out.
  Duration longestStep{};
  // The time limit passed with each call, in call order.
  std::vector<Duration> limits;
  std::set<std::string> failing;  // "<action> <group>"
  std::function<void(Duration)> onStep;  // called with every pause as it starts

  // Managed groups are 100 to 1000 in steps of 100, so any other id is refused as unmanaged;
  // interval and cap go into the broadcast settings before they are normalised.
  explicit bcRig(WallTime start = kMorning, int64_t intervalSec = 15, int64_t cap = 30) : clock(start) {
    acc = onebot::newAccount({io.get_executor(), dir.path, nullptr}, "a1", "甲", "ws://127.0.0.1:9", "");
    Settings s = defaultSettings();
    s.managedGroups = {100, 200, 300, 400, 500, 600, 700, 800, 900, 1000};
    s.broadcast.intervalSec = intervalSec;
    s.broadcast.dailyCap = cap;
    (void)normalizeSettings(s, false);
    acc->settings = std::make_shared<const Settings>(std::move(s));
    // The hook records the call under mu and fails only when "<action> <group>" is in failing, so
    // a single kind of part to a single group can be made to fail.
    acc->callHook = [this](onebot::Account&, std::string action, json::OJson params,
                           Duration limit) -> boost::asio::awaitable<Result<json::OJson>> {
      const int64_t g = params["group_id"].get<int64_t>();
      std::lock_guard lock(mu);
      limits.push_back(limit);
      if (action == "send_group_msg")
        trail.push_back(fmt::format("msg {} {}", g, params["message"].get<std::string>()));
      else
        trail.push_back(fmt::format("file {} {} {}", g, params["name"].get<std::string>(),
                                    params["file"].get<std::string>()));
      // This refusal text is what the task's results and the failure log line show later.
      if (failing.contains(action + " " + std::to_string(g))) co_return fail(ErrKind::refused, "账号被风控");
      co_return json::OJson();
    };
    clock.onPause([this](Duration d) {
      {
        std::lock_guard lock(mu);
        // A kPartGap pause is left out so that longestStep reflects only how the interval between
        // groups is cut into steps.
        if (d != Duration(kPartGap)) longestStep = std::max(longestStep, d);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
        // Consecutive pauses add up: a 600 ms step after a trail ending in "wait 400" turns that
        // entry into "wait 1000"; substr(5) skips the "wait " prefix.
        if (!trail.empty() && trail.back().starts_with("wait ")) ms += std::stoll(trail.back().substr(5));
        else trail.push_back("");
        trail.back() = "wait " + std::to_string(ms);
      }
      // onStep runs after mu is released, so the callback can cancel the broadcast or change the
      // account's task without the trail lock held.
      if (onStep) onStep(d);
    });
  }
  // Clears the pause hook, which captures this, before the rig's members are destroyed.
  ~bcRig() { clock.onPause(nullptr); }

  // Copies the task under the account lock; the optional is dereferenced, so this needs a
  // broadcast to have been started.
  Task task() {
    std::lock_guard lock(acc->mu);
    return *acc->task;
  }
  // Starts a broadcast and runs it to its end with time moving by itself.
  Task runAll(std::vector<int64_t> groups, bcParts parts) {
    // With auto advance each pause ends at once, so io.run() finishes without real waiting.
    clock.setAutoAdvance(true);
    // An earlier run may have left the io_context stopped; restart lets run() process the new
    // work.
    io.restart();
    auto started = startBroadcastParts(acc, std::move(groups), std::move(parts));
    EXPECT_TRUE(started) << started.error().msg;
    // run() returns once the broadcast coroutine and all the work it posted have ended.
    io.run();
    // Restarted again so a later runAll or a direct io.run() in the same test works.
    io.restart();
    return task();
  }
  std::vector<std::string> steps() {
    std::lock_guard lock(mu);
    return trail;
  }
  bool logged(std::string_view text) {
    for (const auto& l : logs.all())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

// A broadcast made of one text-only part.
bcParts text(std::string t) { return {bcPart{std::move(t), {}, {}}}; }

// Compares the results array as encoded JSON, so fields that are left out, such as err on a
// success, are checked too.
std::string resultsOf(const Task& t) { return json::encode(t)["results"].dump(); }

TEST(BroadcastRun, PartsInOrderWithGapsPausesAndAFailingPart) {
  bcRig rig;
  rig.failing.insert("upload_group_file 100");
  // Group 100 gets part one; after a part gap its upload fails, which ends that group. After the
  // 15 s interval, group 200 gets all three parts with a gap between each, and no pause follows
  // the last group.
  const Task t = rig.runAll({100, 200}, {bcPart{"一", {}, {}}, bcPart{{}, "/m/a.png", "图.png"}, bcPart{"三", {}, {}}});

  // The failing part ends its group: the third part never goes to 100.
  EXPECT_EQ(rig.steps(), (std::vector<std::string>{"msg 100 一", "wait 1000", "file 100 图.png /m/a.png",
                                                   "wait 15000", "msg 200 一", "wait 1000",
                                                   "file 200 图.png /m/a.png", "wait 1000", "msg 200 三"}));
  // Even the 15 s interval is taken in steps no longer than kPauseStep, which is what lets a
  // cancel cut into it.
  EXPECT_LE(rig.longestStep, Duration(kPauseStep));
  // Of the five calls, exactly two were given a 600 s time limit, as many as there are file sends
  // in the trail.
  EXPECT_EQ(std::count(rig.limits.begin(), rig.limits.end(), Duration(600s)), 2);
  EXPECT_EQ(t.status, "done");
  EXPECT_EQ(t.sent, 1);
  EXPECT_EQ(t.failed, 1);
  EXPECT_EQ(t.current, 0);
  EXPECT_GT(t.finishedAt, 0);
  // A failed group's result carries the refusal text; a successful one has no err field.
  EXPECT_EQ(resultsOf(t), R"([{"gid":100,"ok":false,"err":"账号被风控"},{"gid":200,"ok":true}])");
  EXPECT_TRUE(rig.logged("[甲] 群通知开始：2 个群，间隔 15s"));
  EXPECT_TRUE(rig.logged("[甲] 群通知发送到 100 失败：账号被风控"));
  EXPECT_TRUE(rig.logged("[甲] 群通知结束：成功 1，失败 1，跳过 0"));
  // Only the reached group is counted, and saved.
  EXPECT_EQ(json::parse(test::readText(rig.dir.path / "stats-a1.json"))->dump(),
            R"({"date":"2026-03-10","broadcastSent":1})");
}

TEST(BroadcastRun, DailyCap) {
  struct Case {
    const char* name;
    int64_t cap;
    const char* statsDate;
    int64_t countBefore;
    int groups;
    bool firstFails;
    int64_t sent, failed, skipped, countAfter;
    const char* capLine;  // empty: no cap line
  };
  // With 25 of 30 already sent, groups 100 to 500 bring the count to 30 and the other five are
  // skipped. A count stamped with the previous day is ignored, so both groups go out. With cap 2
  // and group 100 failing, groups 200 and 300 use up the cap and 400 is skipped.
  const Case cases[] = {
      {"cap 0", 0, "2026-03-10", 0, 3, false, 0, 0, 3, 0, "已达今日群通知上限（0），剩余 3 个群未发送"},
      {"25 of 30 reached", 30, "2026-03-10", 25, 10, false, 5, 0, 5, 30, "已达今日群通知上限（30），剩余 5 个群未发送"},
      {"yesterday's 30 count for nothing", 30, "2026-03-09", 30, 2, false, 2, 0, 0, 2, ""},
      {"a failed group does not count", 2, "2026-03-10", 0, 4, true, 2, 1, 1, 2, "已达今日群通知上限（2），剩余 1 个群未发送"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bcRig rig(kMorning, 10, c.cap);
    {
      std::lock_guard lock(rig.acc->mu);
      // Seeds the day's count as if earlier broadcasts had already been sent on statsDate.
      rig.acc->stats = {c.statsDate, c.countBefore};
    }
    if (c.firstFails) rig.failing.insert("send_group_msg 100");
    std::vector<int64_t> groups;
    for (int i = 1; i <= c.groups; ++i) groups.push_back(100 * i);
    const Task t = rig.runAll(groups, text("通知"));
    EXPECT_EQ(t.status, "done");
    EXPECT_EQ(t.sent, c.sent);
    EXPECT_EQ(t.failed, c.failed);
    EXPECT_EQ(t.skipped, c.skipped);
    EXPECT_EQ(t.sent + t.failed + t.skipped, t.total);
    // Capped groups still get one result each, unlike groups a cancel never reaches.
    ASSERT_EQ(t.results.size(), groups.size());
    // Skipped groups always come last, each named and marked with the cap text.
    for (std::size_t i = groups.size() - static_cast<std::size_t>(c.skipped); i < groups.size(); ++i) {
      EXPECT_EQ(t.results[i].gid, groups[i]);
      EXPECT_EQ(t.results[i].err, "已达今日上限");
    }
    EXPECT_EQ(rig.acc->status().broadcastSentToday, c.countAfter);
    if (*c.capLine) {
      EXPECT_TRUE(rig.logged(c.capLine));
    } else {
      EXPECT_FALSE(rig.logged("已达今日群通知上限"));
    }
    if (c.cap == 0) {
      // A cap of 0 sends nothing and does not pause at all.
      EXPECT_TRUE(rig.steps().empty());
    }
  }
}

TEST(BroadcastRun, CrossingMidnightStartsAFreshCount) {
  // Starts five seconds before midnight with a 10 s interval and cap 1. Group 100 uses the old
  // day's single slot, the pause crosses midnight, group 200 uses the new day's slot, and group
  // 300 is skipped.
  bcRig rig(localAt(2026, 3, 10, 23, 59, 55), 10, 1);
  const Task t = rig.runAll({100, 200, 300}, text("晚安"));
  EXPECT_EQ(t.sent, 2);  // one before midnight, one after
  EXPECT_EQ(t.skipped, 1);
  // The saved stats hold only the new day and its count.
  EXPECT_EQ(json::parse(test::readText(rig.dir.path / "stats-a1.json"))->dump(),
            R"({"date":"2026-03-11","broadcastSent":1})");
}

TEST(BroadcastRun, CancelDuringThePauseEndsWithinHalfASecond) {
  // A 60 s interval leaves a long pause after group 100 for the cancel to land in.
  bcRig rig(kMorning, 60);
  // The cancel comes 20 s into the pause after the first group.
  int steps = 0;
  MonoTime asked{};
  rig.onStep = [&](Duration d) {
    // Counts only kPauseStep pauses and cancels at the 40th, during the pause that follows group
    // 100.
    if (d == Duration(kPauseStep) && ++steps == 40) {
      asked = monoNow();
      cancelBroadcast(*rig.acc);
    }
  };
  rig.runAll({100, 200, 300}, text("通知"));
  EXPECT_EQ(steps, 40);
  // The run must end no later than one pause step after the cancel was asked for.
  EXPECT_LE(monoNow() - asked, Duration(kPauseStep));
  const Task t = rig.task();
  EXPECT_EQ(t.status, "cancelled");
  EXPECT_EQ(resultsOf(t), R"([{"gid":100,"ok":true}])");  // the groups never reached have no result
  EXPECT_EQ(t.sent + t.failed + t.skipped, 1);

  // With nothing running a cancel changes nothing, and the next start replaces the task.
  cancelBroadcast(*rig.acc);
  // The idle cancel leaves the stored task identical in its encoded form.
  EXPECT_EQ(json::encode(rig.task()).dump(), json::encode(t).dump());
  const Task next = rig.runAll({200}, text("再来"));
  EXPECT_NE(next.id, 0);
  EXPECT_EQ(next.status, "done");
}

TEST(BroadcastStart, RefusalsAndTheCopyReturned) {
  bcRig rig;
  // Unmanaged ids are reported in the order given, and no task is created while any is present.
  auto outside = startBroadcastParts(rig.acc, {100, 300000, 200, 400000}, text("x"));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().msg, "只能发送到已托管的群：300000, 400000");
  EXPECT_FALSE(rig.acc->task);  // no task was made

  auto first = startBroadcastParts(rig.acc, {100}, text("x"));
  ASSERT_TRUE(first);
  // A running task shows no finishedAt, and its results are [] from the start.
  EXPECT_EQ(json::encode(*first).dump(),
            fmt::format(R"({{"id":{0},"status":"running","total":1,"sent":0,"failed":0,"skipped":0,"startedAt":{0},"results":[],"current":0}})",
                        first->id));
  auto busy = startBroadcastParts(rig.acc, {200}, text("y"));
  ASSERT_FALSE(busy);
  // The busy refusal can be recognised by isBroadcastBusy, not only by its text.
  EXPECT_TRUE(isBroadcastBusy(busy.error()));
  EXPECT_EQ(busy.error().msg, "该账号已有群通知任务在运行");

  // Up to here the first task was only started; it runs now.
  rig.clock.setAutoAdvance(true);
  rig.io.restart();
  rig.io.run();
  // One target group: no pause after it.
  EXPECT_EQ(rig.steps(), (std::vector<std::string>{"msg 100 x"}));
  EXPECT_EQ(rig.task().status, "done");
}

TEST(BroadcastQueue, WaitsWhileAnotherRunsThenStartsOrGivesUp) {
  struct Case {
    Duration busyFor;  // how long the other broadcast keeps running
    bool starts;
  };
  // At 720 s the other broadcast ends during the 72nd retry wait; 2 h outlasts the 1800 s the
  // queue keeps trying.
  for (const Case c : {Case{720s, true}, Case{2h, false}}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(c.busyFor).count());
    bcRig rig;
    const MonoTime t0 = monoNow();
    {
      std::lock_guard lock(rig.acc->mu);
      // Planting a running task makes the account busy without any broadcast coroutine behind it.
      rig.acc->task = Task{.id = 1, .status = "running", .total = 5};
    }
    // The other broadcast ends once its time has passed; the next try starts this one.
    int retries = 0;
    rig.onStep = [&](Duration d) {
      EXPECT_EQ(d, Duration(kQueueRetry));
      ++retries;
      // The status changes as the wait that reaches busyFor begins, so the next try after that
      // wait finds the account free.
      if (monoNow() - t0 + d >= c.busyFor) {  // it ends during this wait
        std::lock_guard lock(rig.acc->mu);
        rig.acc->task->status = "done";
      }
    };
    rig.clock.setAutoAdvance(true);
    // The label passed here prefixes the queue's log lines.
    boost::asio::co_spawn(rig.io, queueBroadcast(rig.acc, {300}, text("第二"), "定时通知 09:00"),
                          boost::asio::detached);
    rig.io.run();
    if (c.starts) {
      EXPECT_TRUE(rig.logged("[甲] 定时通知 09:00 开始发送"));
      EXPECT_EQ(retries, 72);
      // The 72 retry waits of 10 s merge into one "wait 720000" before the send.
      EXPECT_EQ(rig.steps(), (std::vector<std::string>{"wait 720000", "msg 300 第二"}));
    } else {
      // Tried at 0, 10, ..., 1800 s; the try after the deadline gives up.
      EXPECT_EQ(retries, 181);
      EXPECT_TRUE(rig.logged("[甲] 定时通知 09:00 未执行：该账号已有群通知任务在运行"));
      EXPECT_FALSE(rig.logged("开始发送"));
    }
  }
}

}  // namespace
