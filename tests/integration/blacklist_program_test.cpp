// The global document in the running program: a listed number that joins a
// managed group is kicked and barred; a damaged global.json is reported once.
#include <gtest/gtest.h>

#include "alert_live.hpp"

using namespace vt;
using namespace vt::test;
using namespace std::chrono_literals;

// Of four joins, only the two listed numbers joining managed group 100001 may lead to kicks, each
// barring a new request.
TEST(BlacklistProgram, ListedNewcomerIsKicked) {
  Sim sim;
  ProgramRun run;
  configureProgram(run, sim, {"甲"});
  writeData(run, "settings-a.json", R"({"managedGroups":[100001]})");
  writeData(run, "global.json",
            R"({"blacklist":[{"qq":200041,"reason":"广告","addedAt":1},{"qq":200043,"reason":"广告","addedAt":1}]})");
  run.start();
  ASSERT_TRUE(sim.waitConnections(1)) << run.out();

  sim.pushGroupIncrease(100002, 200041);  // not managed: left alone
  sim.pushGroupIncrease(100001, 200042);  // not listed
  sim.pushGroupIncrease(100001, 200041);
  sim.pushGroupIncrease(100001, 200043);  // last: its kick follows any the others caused
  // The kicks may arrive in any order, so they are sorted before comparing.
  ASSERT_TRUE(sim.waitAction("set_group_kick", 2)) << run.out();
  std::vector<std::string> kicks;
  for (const auto& k : sim.actions("set_group_kick")) {
    EXPECT_EQ(k.params["reject_add_request"], true);
    kicks.push_back(k.params["group_id"].dump() + " " + k.params["user_id"].dump());
  }
  std::sort(kicks.begin(), kicks.end());
  EXPECT_EQ(kicks, (std::vector<std::string>{"100001 200041", "100001 200043"}));
  EXPECT_TRUE(run.waitForOutput(" [甲] [100001] 已移出黑名单成员 200041")) << run.out();
  // A valid global.json is read without any line naming the file.
  EXPECT_EQ(run.out().find("global.json"), std::string::npos) << run.out();
  run.proc.stop();
}

// The config has a panel but no accounts, so the panel address line marks that startup, including
// reading global.json, is done.
TEST(BlacklistProgram, DamagedGlobalFileIsReportedAndKept) {
  ProgramRun run;
  run.writeConfig(R"({"panel":{"port":)" + std::to_string(freePort()) + R"(,"password":"pw"}})");
  // "blacklist" holds an object where an array is expected, so the document is rejected as
  // damaged.
  writeData(run, "global.json", R"({"blacklist":{"qq":1}})");
  run.start();
  ASSERT_TRUE(run.waitForOutput("面板地址：")) << run.out() << run.err();
  const std::string out = run.out();
  const auto at = out.find("global.json 损坏，已忽略：");
  ASSERT_NE(at, std::string::npos) << out;
  // Searching again past the first report checks the damage is reported on exactly one line.
  EXPECT_EQ(out.find("global.json 损坏", at + 1), std::string::npos) << "one line";
  EXPECT_LT(at, out.find("面板地址：")) << "read before the panel opens";
  // The damaged file is left on disk byte for byte, not replaced or rewritten.
  EXPECT_EQ(readText(run.root.path / "data" / "global.json"), R"({"blacklist":{"qq":1}})");
  run.proc.stop();
}
