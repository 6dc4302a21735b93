// Lead capture in the running program: a keyword in a group message becomes a
// stored lead and a private notice; many messages of one member, one lead.
#include <gtest/gtest.h>

#include "alert_live.hpp"
#include "guard/leads.hpp"

using namespace vt;
using namespace vt::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kLeadSettings =
    R"({"managedGroups":[100001],"leads":{"enabled":true,"keywords":["多少钱","VIP"],"notifyQQ":9000,"cooldownMin":10}})";

}  // namespace

TEST(LeadsProgram, NoticeAndStoredLead) {
  Sim sim;
  ProgramRun run;
  configureProgram(run, sim, {"甲"});
  writeData(run, "settings-a.json", kLeadSettings);
  run.start();
  ASSERT_TRUE(sim.waitConnections(1)) << run.out();

  // Group 100002 is not managed; leads come from every group all the same.
  sim.pushGroupMessage({.group = 100002, .user = 200011, .message = "请问 vip 怎么开[CQ:face,id=14]", .card = "阿强"});
  ASSERT_TRUE(sim.waitAction("send_private_msg")) << run.out();
  const auto sent = sim.actions("send_private_msg");
  EXPECT_EQ(sent[0].params["user_id"], 9000);
  EXPECT_EQ(sent[0].params["message"],
            "【商机提醒】关键词“VIP”\n群：测试二群（100002）\n成员：阿强（200011）\n内容：请问 vip 怎么开");
  EXPECT_TRUE(run.waitForOutput(" [甲] [100002] 商机：阿强（200011）提到“VIP”")) << run.out();

  auto saved = json::parse(readText(run.root.path / "data" / "leads-a.json"));
  ASSERT_TRUE(saved && saved->is_array() && saved->size() == 1) << readText(run.root.path / "data" / "leads-a.json");
  const auto& rec = (*saved)[0];
  EXPECT_EQ(rec["groupId"], 100002);
  EXPECT_EQ(rec["groupName"], "测试二群");
  EXPECT_EQ(rec["userId"], 200011);
  EXPECT_EQ(rec["name"], "阿强");
  EXPECT_EQ(rec["keyword"], "VIP");
  EXPECT_EQ(rec["text"], "请问 vip 怎么开");

  // Messages of the notify number and picture-only messages are never leads.
  sim.pushGroupMessage({.group = 100001, .user = 9000, .message = "多少钱"});
  sim.pushGroupMessage({.group = 100001, .user = 200004, .message = "[CQ:image,file=a.jpg]"});
  sim.pushGroupMessage({.group = 100001, .user = 200005, .message = "这个多少钱"});
  // The last message's lead comes after any the two before it caused.
  ASSERT_TRUE(sim.waitAction("send_private_msg", 2));
  const auto both = sim.actions("send_private_msg");
  ASSERT_EQ(both.size(), 2u);
  const std::string second = both[1].params["message"].get<std::string>();
  EXPECT_TRUE(second.starts_with("【商机提醒】关键词“多少钱”\n群：测试一群（100001）\n成员：")) << second;
  EXPECT_TRUE(second.ends_with("（200005）\n内容：这个多少钱")) << second;
  run.proc.stop();
}

TEST(ConcurrencyLeadsProgram, BurstOfOneMemberGivesOneLead) {
  Sim sim;
  ProgramRun run;
  configureProgram(run, sim, {"甲"});
  writeData(run, "settings-a.json", kLeadSettings);
  run.start();
  ASSERT_TRUE(sim.waitConnections(1)) << run.out();

  json::OJson event = {{"post_type", "message"},  {"message_type", "group"}, {"sub_type", "normal"},
                       {"group_id", 100001},      {"user_id", 200006},       {"raw_message", "多少钱？多少钱？"},
                       {"message", "多少钱？多少钱？"}, {"sender", {{"user_id", 200006}, {"card", "小六"}, {"role", "member"}}}};
  auto r = sim.post("/flood", {{"count", 40}, {"event", event}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  ASSERT_TRUE(sim.waitAction("send_private_msg")) << run.out();
  // Another member's lead, pushed after the burst, comes after any the burst caused.
  sim.pushGroupMessage({.group = 100001, .user = 200007, .message = "VIP", .card = "小七"});
  ASSERT_TRUE(sim.waitAction("send_private_msg", 2)) << run.out();
  const auto sent = sim.actions("send_private_msg");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[1].params["message"].get<std::string>().ends_with("小七（200007）\n内容：VIP")) << sent[1].params.dump();
  EXPECT_EQ(sim.actions("get_group_info").size(), 1u);
  auto saved = json::parse(readText(run.root.path / "data" / "leads-a.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->size(), 2u);
  EXPECT_EQ((*saved)[1]["userId"], 200006);
  run.proc.stop();
}
