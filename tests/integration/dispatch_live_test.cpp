// Event dispatch against the real program and the OneBot simulator: keyword
// replies, the welcome and their log lines, and many events of one member at once.
#include <gtest/gtest.h>

#include <map>

#include "dispatch_live.hpp"

using namespace vt;
using namespace vt::test;
using namespace std::chrono_literals;

namespace {

// The three phases share one program run; only the actions recorded by the simulator are cleared
// between some of them, so each index into params() counts every matching call since the last
// clearActions.
TEST(DispatchLive, KeywordRulesAndWelcome) {
  liveAccount live(R"({
    "managedGroups": [100001],
    "autoReplyCooldown": 0,
    "welcome": {"enabled": true, "message": "欢迎 {at}（{qq}）"},
    "rules": [
      {"id": "ban1", "enabled": true, "type": "ban", "match": "contains", "keyword": "代开发票",
       "recall": true, "muteSeconds": 300, "reply": "{at} 请勿发违规内容"},
      {"id": "r1", "enabled": true, "type": "reply", "match": "regex", "keyword": "多少钱|价格",
       "reply": "{name} 您好，价格请私聊"}
    ]})");
  // ready holds only when the simulator saw one connection and the program printed the account's
  // login line; the program's output is printed to show why startup stopped.
  ASSERT_TRUE(live.ready) << live.run.out();

  // "价格" matches rule r1's regex "多少钱|价格", and the expected reply shows {name} filled from the
  // card "小李".
  live.sim.pushGroupMessage({.group = 100001, .user = 200003, .message = "这个价格[CQ:face,id=14]", .card = "小李"});
  ASSERT_TRUE(live.sim.waitAction("send_group_msg"));
  EXPECT_EQ(live.params("send_group_msg").at(0), json::OJson::parse(R"({"group_id":100001,"message":"小李 您好，价格请私聊"})"));

  // The text holds both the ban keyword and "价格"; the expected steps below show one send for this
  // message, the ban rule's warning, and no reply from r1. pushGroupMessage returns the message id
  // that delete_msg must name.
  const int64_t bad = live.sim.pushGroupMessage({.group = 100001, .user = 200004, .message = "代开发票 价格优惠"});
  // Actions were not cleared after the first reply, so two sends in total means this message's
  // warning has arrived.
  ASSERT_TRUE(live.sim.waitAction("send_group_msg", 2));
  // steps() drops get_login_info, so the list is the first reply followed by recall, mute and
  // warning, in that order.
  EXPECT_EQ(live.steps(), (std::vector<std::string>{"send_group_msg", "delete_msg", "set_group_ban", "send_group_msg"}));
  EXPECT_EQ(live.params("delete_msg").at(0), json::OJson::parse(R"({"message_id":)" + std::to_string(bad) + "}"));
  EXPECT_EQ(live.params("set_group_ban").at(0), json::OJson::parse(R"({"group_id":100001,"user_id":200004,"duration":300})"));
  // {at} becomes a CQ at code for the sender, 200004.
  EXPECT_EQ(live.params("send_group_msg").at(1)["message"], "[CQ:at,qq=200004] 请勿发违规内容");
  EXPECT_TRUE(live.run.waitForOutput("[甲] [100001] 200004 触发违规词“代开发票”"));

  // Clearing here makes the welcome the first recorded send, index 0.
  live.sim.clearActions();
  live.sim.pushGroupIncrease(100001, 200099);
  ASSERT_TRUE(live.sim.waitAction("send_group_msg"));
  const auto sent = live.sim.actions("send_group_msg");
  // Both {at} and {qq} are filled from the joining member, 200099.
  EXPECT_EQ(sent.at(0).params, json::OJson::parse(R"({"group_id":100001,"message":"欢迎 [CQ:at,qq=200099]（200099）"})"));

  // A group that is not managed gets nothing; a failed reply is logged.
  live.sim.clearActions();
  // Group 100002 is not in managedGroups, so this message must cause no send.
  live.sim.pushGroupMessage({.group = 100002, .user = 200010, .message = "价格"});
  // The injected failure applies to the next send_group_msg; the simulator still records the
  // failed call.
  live.sim.setAnswer({.action = "send_group_msg", .fail = true, .wording = "发送失败，账号被风控"});
  live.sim.pushGroupMessage({.group = 100001, .user = 200005, .message = "多少钱"});
  EXPECT_TRUE(live.run.waitForOutput("[甲] 自动回复失败：发送失败，账号被风控"));
  const auto tried = live.params("send_group_msg");
  // One recorded attempt means the unmanaged group's message gave no send; the one attempt is the
  // failed reply in 100001.
  ASSERT_EQ(tried.size(), 1u);
  EXPECT_EQ(tried[0]["group_id"], 100001);
  // The program is interrupted and must exit with status 0; its output and errors are printed on
  // failure.
  live.run.proc.interrupt();
  EXPECT_EQ(live.run.waitExit(), 0) << live.run.out() << live.run.err();
}

}  // namespace

namespace {

// One member's identical messages pushed as fast as the connection takes them.
TEST(ConcurrencyDispatchLive, BurstOfOneMemberGivesOneReplyAndExactFloods) {
  // With a cooldown of 600 seconds the reply rule answers this member once for the whole burst;
  // recall is on and the mute is 0, so each flood is a recall and a warning.
  liveAccount live(R"({
    "managedGroups": [100001],
    "autoReplyCooldown": 600,
    "antiSpam": {"enabled": true, "maxMsgs": 6, "windowSec": 600, "repeatMax": 0, "muteSeconds": 0, "recall": true},
    "rules": [{"id": "r1", "enabled": true, "type": "reply", "match": "contains", "keyword": "价格", "reply": "私聊"},
              {"id": "r2", "enabled": true, "type": "reply", "match": "exact", "keyword": "标记", "reply": "收到"}]})");
  ASSERT_TRUE(live.ready) << live.run.out();
  auto event = json::OJson::parse(R"({"post_type":"message","message_type":"group","sub_type":"normal",
    "group_id":100001,"user_id":200003,"message_id":1,"raw_message":"价格","message":"价格",
    "sender":{"user_id":200003,"nickname":"n","card":"","role":"member"}})");
  // The simulator's /flood endpoint pushes the same event 210 times; its JSON answer must carry
  // "ok": true.
  auto r = live.sim.post("/flood", {{"count", 210}, {"event", event}});
  ASSERT_TRUE(r.value("ok", false)) << r;
  // Every seventh message floods and empties the window: 210 / 7 = 30 floods.
  ASSERT_TRUE(live.sim.waitAction("delete_msg", 30, 30s));
  // A marker from another member shows the program has worked through the burst.
  live.sim.pushGroupMessage({.group = 100001, .user = 200004, .message = "标记"});
  // 32 sends: 30 flood warnings, one "私聊" reply to the burst and one "收到" reply to the marker.
  ASSERT_TRUE(live.sim.waitAction("send_group_msg", 32, 30s));
  std::map<std::string, int> sent;
  for (const auto& p : live.params("send_group_msg")) sent[p["message"].get<std::string>()]++;
  // Counting by text shows the burst gave exactly one keyword reply, so neither flooding nor
  // concurrency repeated it.
  EXPECT_EQ(sent, (std::map<std::string, int>{{"私聊", 1}, {"收到", 1}, {"[CQ:at,qq=200003] 请勿刷屏", 30}}));
  // Recall is on in antiSpam, so each of the 30 floods is one delete_msg.
  EXPECT_EQ(live.sim.actions("delete_msg").size(), 30u);
  live.run.proc.interrupt();
  EXPECT_EQ(live.run.waitExit(), 0) << live.run.out() << live.run.err();
}

}  // namespace
