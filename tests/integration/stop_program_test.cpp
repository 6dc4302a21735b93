// The orderly stop of the running program with work under way: replies waiting
// on calls NapCat never answers, a welcome waiting out its delay. The process
// ends with 0 within the stop's deadline, what was counted is on disk long
// before the minute flush, and each connection ended with a close frame.
#include <gtest/gtest.h>

#include "alert_live.hpp"
#include "app/app.hpp"

using namespace vt;
using namespace vt::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kStopSettings = R"({"managedGroups":[100001],"welcome":{"enabled":true,"message":"欢迎"},
  "rules":[{"id":"r1","enabled":true,"type":"reply","match":"contains","keyword":"收工","reply":"辛苦"}]})";

// Accounts whose keyword reply NapCat has received.
std::set<int64_t> repliedAccounts(Sim& sim) {
  std::set<int64_t> out;
  for (const auto& a : sim.actions("send_group_msg"))
    if (a.params["message"] == "辛苦") out.insert(a.account);
  return out;
}

}  // namespace

TEST(StopProgram, TerminateWithWorkInFlight) {
  Sim sim({.accounts = {{10001, "甲号"}, {10002, "乙号"}}});
  // Nothing sent to a group is answered: every reply stays in flight until the stop.
  sim.setAnswer({.action = "send_group_msg", .silent = true});
  ProgramRun run;
  configureProgram(run, sim, {"甲", "乙"});
  writeData(run, "settings-a.json", kStopSettings);
  writeData(run, "settings-b.json", kStopSettings);
  const auto started = std::chrono::steady_clock::now();
  run.start();
  ASSERT_TRUE(sim.waitConnections(2)) << run.out();

  // Every account is in the group, so each counts every message.
  for (int i = 0; i < 4; ++i) sim.pushGroupMessage({.group = 100001, .user = 200003 + i % 2, .message = "聊天"});
  sim.pushGroupIncrease(100001, 200040);
  sim.pushGroupMessage({.group = 100001, .user = 200005, .message = "收工了"});
  // An account's reply to the last message means it has handled the ones before.
  ASSERT_TRUE(waitUntil([&] { return repliedAccounts(sim).size() == 2; })) << run.out();

  const auto data = run.root.path / "data";
  if (std::chrono::steady_clock::now() - started < 50s) {
    EXPECT_FALSE(std::filesystem::exists(data / "activity-a.json")) << "written only by the minute flush or at the stop";
  }
  // The terminate request; a process still running after the deadline is killed (exit code 137).
  run.proc.stop(std::chrono::duration_cast<std::chrono::milliseconds>(kStopDeadline));
  EXPECT_EQ(run.proc.exitCode, 0) << run.out() << run.err();
  // An orderly stop is no loss and no fault: no reconnect notice, no error line.
  const std::string out = run.out();
  EXPECT_EQ(out.find("正在重连"), std::string::npos) << out;
  EXPECT_EQ(out.find("出错"), std::string::npos) << out;
  EXPECT_EQ(out.find("失败"), std::string::npos) << out;

  for (const std::string id : {"a", "b"}) {
    SCOPED_TRACE(id);
    const auto text = readText(data / ("activity-" + id + ".json"));
    auto saved = json::parse(text);
    ASSERT_TRUE(saved) << text;
    ASSERT_EQ((*saved)["days"].size(), 1u) << text;
    EXPECT_EQ((*saved)["days"].begin().value().dump(),
              R"({"100001":{"msgs":5,"joins":1,"leaves":0,"users":{"200003":2,"200004":2,"200005":1}}})");
  }

  ASSERT_TRUE(sim.waitConnections(0)) << sim.output();
  for (const auto& a : sim.accounts()) {
    SCOPED_TRACE(a["self_id"].dump());
    EXPECT_EQ(a["accepted"], 1);
    EXPECT_EQ(a["close_frames"], 1);
    EXPECT_EQ(a["close_codes"].dump(), R"({"1000":1})");
  }
  const std::string log = sim.output();
  std::size_t closeLines = 0;
  for (auto at = log.find("已断开（关闭帧 1000）"); at != std::string::npos; at = log.find("已断开（关闭帧 1000）", at + 1))
    ++closeLines;
  EXPECT_EQ(closeLines, 2u) << log;
}
