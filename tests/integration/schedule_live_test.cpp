// The scheduler driving an account connected to the OneBot simulator: a
// timed notice, a whole-group mute, solar and lunar birthday reminders and a
// live-event announcement, each reaching NapCat in its minute.
#include <gtest/gtest.h>

#include <map>

#include "ai/compose.hpp"
#include "ai/memory.hpp"
#include "core/clock.hpp"
#include "core/task.hpp"
#include "messaging/reminders.hpp"
#include "messaging/scheduler.hpp"
#include "onebot/account.hpp"
#include "settings/global.hpp"
#include "sim.hpp"
#include "support.hpp"
#include "ws_test_peers.hpp"

using namespace vt;
using namespace vt::test;
using namespace std::chrono_literals;

namespace {

TEST(ScheduleLive, TimedJobsReachTheSimulatorInTheirMinute) {
  // 2025-01-29 is the first day of the lunar year.
  ManualClock clock(*fromLocal(2025, 1, 29, 7, 59, 50));
  Sim sim;
  TempDir dir;
  globalStore global;
  ai::aiMemory memory;
  messaging::reminderStatus statuses;
  ClientIo client;
  ai::aiComposer composer{&global, client.io.get_executor()};
  auto acc = onebot::newAccount({client.io.get_executor(), dir.path, nullptr}, "a1", "甲", sim.url(0), "");
  acc->timing.keepAlive = 1h;

  auto settings = json::parse(R"({
    "managedGroups": [100001, 100002, 100003],
    "broadcast": {"intervalSec": 10, "dailyCap": 30},
    "schedules": [
      {"enabled": true, "type": "notice", "time": "08:00", "groups": [100001], "message": "早上好"},
      {"enabled": true, "type": "banOn", "time": "08:01", "groups": [100002]}],
    "reminders": [
      {"enabled": true, "qq": 200003, "name": "小王", "kind": "birthday", "date": "1990-01-29", "time": "08:00",
       "message": "{name} {years} 岁生日快乐"},
      {"enabled": true, "qq": "200004", "name": "", "kind": "other", "date": "01-01", "lunar": true, "time": "08:01",
       "message": "{qq} 新年快乐"}],
    "lives": [{"enabled": true, "title": "开年直播", "start": "2025-01-29 08:30", "remind": [30]}]})");
  ASSERT_TRUE(settings);
  auto s = applySettingsPatch(defaultSettings(), settings->dump());
  ASSERT_TRUE(s) << s.error().msg;
  ASSERT_TRUE(acc->setSettings(std::make_shared<const Settings>(std::move(*s))));
  ASSERT_TRUE(onebot::startAccount(acc));
  ASSERT_TRUE(waitUntil([&] { return acc->isConnected(); }));

  TaskGroup jobs;
  jobs.spawn(client.io.get_executor(), "定时任务",
             messaging::scheduleLoop({acc}, {dir.path, &composer, &memory, &statuses}));

  // Time passes in half seconds, never while a call waits for its answer;
  // each action is stamped with the local minute in which it was first seen.
  std::map<uint64_t, std::string> seenAt;
  const bool done = waitUntil(
      [&] {
        for (const auto& a : sim.actions())
          if (a.action != "get_login_info" && !seenAt.contains(a.id)) {
            const auto l = localTime(now());
            seenAt[a.id] = fmt::format("{:02}:{:02} {} {}", l.hour, l.minute, a.action,
                                       a.params.contains("message") ? a.params["message"].get<std::string>()
                                                                    : a.params.dump());
          }
        if (clock.limitsRunning() == 0) clock.advance(500ms);
        return now() >= *fromLocal(2025, 1, 29, 8, 2, 0);
      },
      60s);
  ASSERT_TRUE(done);
  jobs.cancel();
  client.spawn(acc->shutdown()).wait_for(5s);

  std::vector<std::string> lines;
  for (const auto& [id, line] : seenAt) lines.push_back(line);
  const std::string live = "【开播提醒】开年直播\n30 分钟后开播（08:30），欢迎准时来看！";
  // The notice and the announcement share the broadcast slot: whichever comes
  // second waits for the first; both go out in 08:00.
  std::vector<std::string> expected = {
      "08:00 send_private_msg 小王 35 岁生日快乐",
      "08:00 send_group_msg 早上好",
      "08:00 send_group_msg " + live,
      "08:00 send_group_msg " + live,
      "08:00 send_group_msg " + live,
      "08:01 send_private_msg 200004 新年快乐",
      R"(08:01 set_group_whole_ban {"group_id":100002,"enable":true})",
  };
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
  const auto statusOf = statuses.remStatuses("a1", acc->getSettings()->reminders);
  ASSERT_EQ(statusOf.size(), 2u);
  for (const auto& [id, text] : statusOf) EXPECT_TRUE(text.ends_with(" 已发送")) << text;
}

}  // namespace
