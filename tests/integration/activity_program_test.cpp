// Activity statistics in the running program: counted from managed groups
// only, and written to activity-<id>.json when the program is told to stop.
#include <gtest/gtest.h>

#include "alert_live.hpp"
#include "core/clock.hpp"

using namespace vt;
using namespace vt::test;
using namespace std::chrono_literals;

// Pushes traffic into managed group 100001 and unmanaged group 100002, waits for the lead alert on
// the last message as proof everything before it was handled, then stops the program and reads
// what it saved.
TEST(ActivityProgram, CountsAreSavedOnTerminate) {
  Sim sim;
  ProgramRun run;
  configureProgram(run, sim, {"甲"});
  // A lead on the last message tells the test that the events before it were handled.
  writeData(run, "settings-a.json",
            R"({"managedGroups":[100001],"leads":{"enabled":true,"keywords":["收工"],"notifyQQ":9000}})");
  const auto started = std::chrono::steady_clock::now();
  run.start();
  ASSERT_TRUE(sim.waitConnections(1)) << run.out();

  // These three messages give 200003 a count of 3, and their card "小三" is the name expected in
  // "names" at the end.
  for (int i = 0; i < 3; ++i) sim.pushGroupMessage({.group = 100001, .user = 200003, .message = "早", .card = "小三"});
  // An image-only message with an empty nickname and card still counts toward msgs and gives
  // 200004 a count of 1.
  sim.pushGroupMessage({.group = 100001, .user = 200004, .message = "[CQ:image,file=a.jpg]", .nickname = "", .card = ""});
  // Group 100002 is not managed, so neither this message nor user 200011 may appear in the saved
  // file.
  sim.pushGroupMessage({.group = 100002, .user = 200011, .message = "不算"});
  sim.pushGroupIncrease(100001, 200040);
  sim.pushGroupDecrease(100001, 200012);
  // This leave is in the unmanaged group, so "leaves" stays at 1.
  sim.pushGroupDecrease(100002, 200013);
  // Makes msgs 5 (3 + 1 + 1), and its keyword "收工" fires the private lead message awaited below.
  sim.pushGroupMessage({.group = 100001, .user = 200005, .message = "收工", .card = "老五"});
  ASSERT_TRUE(sim.waitAction("send_private_msg")) << run.out();

  const auto file = run.root.path / "data" / "activity-a.json";
  // Absence is only checked within 50 seconds of start, because a periodic flush after that could
  // already have written the file.
  if (std::chrono::steady_clock::now() - started < 50s) {
    EXPECT_FALSE(std::filesystem::exists(file)) << "written only by the minute flush or at the stop";
  }
  run.proc.stop();
  EXPECT_EQ(run.proc.exitCode, 0) << run.out();

  auto saved = json::parse(readText(file));
  ASSERT_TRUE(saved) << readText(file);
  ASSERT_EQ((*saved)["days"].size(), 1u) << saved->dump();
  const auto first = (*saved)["days"].begin();
  const std::string day = first.key();
  const auto& groups = first.value();
  // Accepting the date one minute back covers a run that crosses midnight between counting and
  // saving.
  EXPECT_TRUE(day == today() || day == localDate(now() - 1min)) << day;
  EXPECT_EQ(groups.dump(),
            R"({"100001":{"msgs":5,"joins":1,"leaves":1,"users":{"200003":3,"200004":1,"200005":1}}})");
  EXPECT_EQ((*saved)["names"]["200003"], "小三");
  EXPECT_EQ((*saved)["names"]["200005"], "老五");
  EXPECT_FALSE((*saved)["names"].contains("200011"));
}
