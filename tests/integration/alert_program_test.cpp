// The offline alert in the running program: an account that never connects is
// reported through the other one once the set minute has passed. This waits on
// the program's real 20-second wakes, about 80 seconds in all.
#include <gtest/gtest.h>

#include "alert_live.hpp"

using namespace vt;
using namespace vt::test;
using namespace std::chrono_literals;

TEST(AlertProgram, NeverConnectedAccountIsReported) {
  Sim sim({.accounts = {{10001, "甲号"}, {10002, "乙号"}}});
  sim.refuse(10002, "status", 503);
  ProgramRun run;
  configureProgram(run, sim, {"甲", "乙"});
  writeData(run, "global.json", R"({"alert":{"enabled":true,"notifyQQ":"9000","delayMin":1}})");
  run.start();
  ASSERT_TRUE(sim.waitConnections(1, 10s, 10001)) << run.out();

  ASSERT_TRUE(sim.waitAction("send_private_msg", 1, 110s)) << run.out();
  const auto sent = sim.actions("send_private_msg");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].account, 10001);
  EXPECT_EQ(sent[0].params["user_id"], 9000);
  EXPECT_EQ(sent[0].params["message"], "【掉线提醒】乙 已断开 1 分钟，请检查 NapCat。");
  run.proc.stop();
}
