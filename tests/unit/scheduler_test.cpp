// The scheduler's ticks and the timed messages they start, against an
// account whose NapCat is a call hook and an AI that answers from a list.
#include <gtest/gtest.h>

#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "ai/compose.hpp"
#include "ai/memory.hpp"
#include "core/clock.hpp"
#include "dispatch_rig.hpp"
#include "messaging/broadcast.hpp"
#include "messaging/library.hpp"
#include "messaging/media.hpp"
#include "messaging/reminders.hpp"
#include "messaging/scheduler.hpp"
#include "onebot/account.hpp"
#include "settings/global.hpp"
#include "support.hpp"

using namespace vt;
using namespace vt::messaging;
using namespace std::chrono_literals;

namespace {

// 2026-03-09 is a Monday.
WallTime marchAt(int day, int h, int m, int s = 0) { return *fromLocal(2026, 3, day, h, m, s); }

Schedule schedule(std::string id, std::string type, std::string time, std::vector<int64_t> groups = {}) {
  Schedule s;
  s.id = std::move(id);
  s.enabled = true;
  s.type = std::move(type);
  s.time = std::move(time);
  s.groups = std::move(groups);
  s.message = "今晚八点开课";
  return s;
}

struct schedRig {
  test::TempDir dir;
  ManualClock clock;
  boost::asio::io_context io;
  test::logCapture logs;
  globalStore global;
  ai::aiMemory memory;
  reminderStatus statuses;
  std::vector<std::string> aiAnswers;  // given out in order; an empty list fails
  std::vector<std::string> aiPrompts;
  ai::aiComposer composer{&global, io.get_executor(), [this](const ai::chatRequest& r) -> Result<ai::chatReply> {
                            aiPrompts.push_back(r.body);
                            if (aiAnswers.empty()) return fail(ErrKind::timedOut, "超时");
                            auto text = aiAnswers.front();
                            aiAnswers.erase(aiAnswers.begin());
                            json::OJson body = {{"choices", {{{"message", {{"content", text}}}}}}};
                            return ai::chatReply{200, body.dump()};
                          }};
  std::shared_ptr<onebot::Account> acc;
  std::vector<std::string> calls;  // "<action> <group or user> <message or enable>"
  std::set<int64_t> failing;       // groups whose calls fail
  runMemory mem;

  explicit schedRig(WallTime start = marchAt(9, 7, 59, 50)) : clock(start) {
    Global g = defaultGlobal();
    g.ai = {"http://127.0.0.1:9/v1", "sk-test", "m", "", 0};
    ai::normalizeAI(g.ai);
    global.doc = std::make_shared<const Global>(g);
    acc = onebot::newAccount({io.get_executor(), dir.path, nullptr}, "a1", "甲", "ws://127.0.0.1:9", "");
    acc->callHook = [this](onebot::Account&, std::string action, json::OJson p,
                           Duration) -> boost::asio::awaitable<Result<json::OJson>> {
      const int64_t target = p.contains("group_id") ? p["group_id"].get<int64_t>() : p["user_id"].get<int64_t>();
      const std::string what = p.contains("message") ? p["message"].get<std::string>() : p["enable"].dump();
      calls.push_back(fmt::format("{} {} {}", action, target, what));
      if (failing.contains(target)) co_return fail(ErrKind::refused, "权限不足");
      co_return json::OJson();
    };
  }
  void configure(std::vector<Schedule> list) {
    Settings s = defaultSettings();
    s.managedGroups = {100, 200, 300};
    s.schedules = std::move(list);
    ASSERT_TRUE(normalizeSettings(s, true));
    acc->settings = std::make_shared<const Settings>(std::move(s));
  }
  scheduleDeps deps() { return {dir.path, &composer, &memory, &statuses}; }
  // One tick at t, and whatever it started run to its end with time passing by itself.
  void tick(WallTime t) {
    clock.setAutoAdvance(true);
    scheduleTick({acc}, mem, t, deps());
    io.restart();
    io.run();
  }
  bool logged(std::string_view line) {
    for (const auto& l : logs.all())
      if (l == line) return true;
    return false;
  }
};

TEST(Scheduler, AWeekdayMuteStartsOnceInItsMinuteOnlyOnItsDays) {
  schedRig rig;
  auto ban = schedule("s1", "banOn", "08:00", {100, 999, 300});
  ban.days = {1, 2, 3, 4, 5};
  rig.configure({ban, schedule("s2", "banOff", "08:01")});
  struct step {
    WallTime t;
    std::size_t calls;  // calls so far
  };
  const std::vector<step> steps = {
      {marchAt(9, 7, 59, 45), 0},                      // the minute before
      {marchAt(9, 8, 0, 0), 2},  {marchAt(9, 8, 0, 15), 2},  // four ticks in the minute: one run,
      {marchAt(9, 8, 0, 30), 2}, {marchAt(9, 8, 0, 45), 2},  // to the two managed groups it names
      {marchAt(9, 8, 1, 0), 5},                         // the daily mute-off: every managed group
      {marchAt(10, 8, 0, 5), 7},                        // Tuesday
      {marchAt(14, 8, 0, 5), 7},                        // Saturday: not one of its days
  };
  for (const auto& s : steps) {
    rig.tick(s.t);
    EXPECT_EQ(rig.calls.size(), s.calls) << localDate(s.t);
  }
  EXPECT_EQ(rig.calls[0], "set_group_whole_ban 100 true");
  EXPECT_EQ(rig.calls[1], "set_group_whole_ban 300 true");
  EXPECT_EQ(rig.calls[4], "set_group_whole_ban 300 false");
  EXPECT_TRUE(rig.logged("[甲] 定时开启全员禁言（08:00）：2 个群，失败 0"));
  EXPECT_TRUE(rig.logged("[甲] 定时解除全员禁言（08:01）：3 个群，失败 0"));
}

TEST(Scheduler, MuteCountsFailuresAndWaitsASecondBetweenGroups) {
  schedRig rig;
  rig.configure({schedule("s1", "banOn", "08:00")});
  rig.failing = {200};
  rig.tick(marchAt(9, 8, 0, 0));
  EXPECT_EQ(rig.calls.size(), 3u);
  EXPECT_EQ(rig.clock.pauses(), (std::vector<Duration>{1s, 1s}));
  EXPECT_TRUE(rig.logged("[甲] 定时开启全员禁言（08:00）：3 个群，失败 1"));
}

TEST(Scheduler, GroupsThatAreNotManagedGetNothingAndNothingIsLogged) {
  schedRig rig;
  rig.configure({schedule("s1", "notice", "08:00", {999}), schedule("s2", "banOn", "08:00", {998})});
  rig.tick(marchAt(9, 8, 0, 0));
  EXPECT_TRUE(rig.calls.empty());
  EXPECT_TRUE(rig.logs.all().empty());
}

// The loop wakes every 15 s on the clock seam; a minute the machine slept
// through is not made up for afterwards.
TEST(Scheduler, TheLoopTicksEveryFifteenSecondsAndNeverCatchesUp) {
  schedRig rig(marchAt(9, 7, 59, 50));
  rig.configure({schedule("s1", "banOn", "08:00", {100}), schedule("s2", "banOff", "08:02", {100})});
  boost::asio::co_spawn(rig.io, scheduleLoop({rig.acc}, rig.deps()), boost::asio::detached);
  // Runs what is ready; after a tick, until the loop waits for the next one.
  auto settle = [&](bool ticked) {
    const std::size_t before = rig.clock.pauses().size();
    for (int i = 0; ticked && rig.clock.pauses().size() == before && i < 5000; ++i) rig.io.run_for(1ms);
    while (rig.io.poll() > 0) {
    }
  };
  settle(false);
  ASSERT_EQ(rig.clock.waiting(), 1u);
  rig.clock.advance(10s);  // 08:00:00, not a tick yet
  settle(false);
  EXPECT_TRUE(rig.calls.empty());
  rig.clock.advance(5s);  // the first tick, 15 s after the start: 08:00:05
  settle(true);
  EXPECT_EQ(rig.calls, std::vector<std::string>{"set_group_whole_ban 100 true"});
  // Asleep from 08:01:50 to 08:02:50: the wall clock jumps, the monotonic one stands.
  for (int i = 0; i < 7; ++i) {
    rig.clock.advance(15s);
    settle(true);
  }
  rig.clock.stepWall(60s);
  rig.clock.advance(15s);  // 08:03:05
  settle(true);
  EXPECT_EQ(rig.calls.size(), 1u);
  EXPECT_EQ(rig.clock.waiting(), 1u) << "still ticking";
}

TEST(Scheduler, ANoticeWaitsForTheRunningBroadcastAndGivesUpAfterHalfAnHour) {
  schedRig rig;
  rig.configure({schedule("s1", "notice", "08:00", {100}), schedule("s2", "notice", "08:00", {200})});
  rig.tick(marchAt(9, 8, 0, 0));
  // The second start found the first broadcast running, waited in 10 s steps and went.
  EXPECT_EQ(rig.calls,
            (std::vector<std::string>{"send_group_msg 100 今晚八点开课", "send_group_msg 200 今晚八点开课"}));
  const auto pauses = rig.clock.pauses();
  EXPECT_GE(std::count(pauses.begin(), pauses.end(), Duration(kQueueRetry)), 1);
  const auto lines = rig.logs.all();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[甲] 定时通知（08:00）开始发送"), 2);

  // A broadcast that never ends: the notice gives up after 30 minutes.
  rig.calls.clear();
  rig.clock.clearPauses();
  {
    std::lock_guard lock(rig.acc->mu);
    rig.acc->task->status = "running";
  }
  const MonoTime t0 = monoNow();
  rig.tick(marchAt(10, 8, 0, 0));
  EXPECT_TRUE(rig.calls.empty());
  EXPECT_GT(monoNow() - t0, Duration(kQueueWait));
  EXPECT_TRUE(rig.logged("[甲] 定时通知（08:00）未执行：该账号已有群通知任务在运行"));
}

TEST(Scheduler, ANoticeWithALibraryPictureAndOneWhoseFileWasDeleted) {
  schedRig rig;
  libraryStore lib;
  lib.loadLibrary(rig.dir.path);
  auto ref = saveMedia(rig.dir.path, "image/png", std::string(64, 'p'));
  ASSERT_TRUE(ref);
  auto item = lib.addLibrary("海报", "", *ref);
  ASSERT_TRUE(item) << item.error().msg;
  auto notice = schedule("s1", "notice", "08:00", {100});
  notice.media = item->media;
  rig.configure({notice});

  rig.tick(marchAt(9, 8, 0, 0));
  ASSERT_EQ(rig.calls.size(), 1u);
  EXPECT_NE(rig.calls[0].find("今晚八点开课\n[CQ:image,file=file://"), std::string::npos) << rig.calls[0];

  std::filesystem::remove(rig.dir.path / "library" / item->media.substr(4));
  rig.tick(marchAt(10, 8, 0, 0));
  EXPECT_EQ(rig.calls.size(), 1u);
  EXPECT_TRUE(rig.logged("[甲] 定时通知（08:00）未执行：附件不存在或已过期，请重新截屏 / 录屏"));
}

TEST(Scheduler, AnAIBroadcastIsWrittenRememberedAndNotRepeated) {
  schedRig rig;
  auto ai = schedule("s1", "ai", "08:00", {100});
  ai.message = "写一条早安问候";
  ai.reference = "本店周一休息";
  rig.configure({ai});
  for (int day = 1; day <= 6; ++day) rig.aiAnswers.push_back("早安第" + std::to_string(day) + "天");
  for (int day = 9; day <= 14; ++day) rig.tick(marchAt(day, 8, 0, 0));

  ASSERT_EQ(rig.calls.size(), 6u);
  EXPECT_EQ(rig.calls[5], "send_group_msg 100 早安第6天");
  EXPECT_EQ(rig.memory.aiRecent("a1:s1"),
            (std::vector<std::string>{"早安第2天", "早安第3天", "早安第4天", "早安第5天", "早安第6天"}));
  // The sixth writing was told the five texts before it.
  for (int day = 1; day <= 5; ++day)
    EXPECT_NE(rig.aiPrompts[5].find("早安第" + std::to_string(day) + "天"), std::string::npos);
  EXPECT_TRUE(rig.logged("[甲] AI 定时群发（08:00）开始发送"));

  // The AI fails: nothing is sent.
  rig.tick(marchAt(15, 8, 0, 0));
  EXPECT_EQ(rig.calls.size(), 6u);
  bool failed = false;
  for (const auto& l : rig.logs.all()) failed = failed || l.starts_with("[甲] AI 定时群发（08:00）写作失败：");
  EXPECT_TRUE(failed);
}

TEST(Scheduler, RemindersAndLiveAnnouncementsStartFromTheTick) {
  schedRig rig;
  Settings s = defaultSettings();
  s.managedGroups = {100};
  Reminder r;
  r.enabled = true;
  r.qq = 555;
  r.name = "小王";
  r.kind = "birthday";
  r.date = "03-09";
  r.time = "08:00";
  r.message = "{name}生日快乐";
  s.reminders = {r};
  LiveEvent ev;
  ev.enabled = true;
  ev.title = "新品发布";
  ev.start = "2026-03-09 08:30";
  ev.remind = {30};
  s.lives = {ev};
  ASSERT_TRUE(normalizeSettings(s, true));
  rig.acc->settings = std::make_shared<const Settings>(std::move(s));

  rig.tick(marchAt(9, 8, 0, 0));
  rig.tick(marchAt(9, 8, 0, 30));
  EXPECT_EQ(rig.calls, (std::vector<std::string>{"send_private_msg 555 小王生日快乐",
                                                 "send_group_msg 100 【开播提醒】新品发布\n30 分钟后开播（08:30），欢迎准时来看！"}));
  EXPECT_TRUE(rig.logged("[甲] 已给 小王 发送生日私信"));
}

}  // namespace
