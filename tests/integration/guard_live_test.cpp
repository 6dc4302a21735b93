// The message guard, join review and the newcomer rule against the real
// program and the OneBot simulator: the actions NapCat receives, in order and
// with their parameters, and the log lines.
#include <gtest/gtest.h>

#include "dispatch_live.hpp"

using namespace vt;
using namespace vt::test;
using namespace std::chrono_literals;

namespace {

using Steps = std::vector<std::string>;

TEST(GuardLive, AdvertisementFloodAndBlacklist) {
  liveAccount live(R"({
    "managedGroups": [100001],
    "autoReplyCooldown": 0,
    "adBlock": {"enabled": true, "link": true, "card": true, "forward": true, "allowDomains": ["https://www.Example.com/"],
                "recall": true, "muteSeconds": 600, "warn": "{at} 请勿发送广告"},
    "antiSpam": {"enabled": true, "maxMsgs": 6, "windowSec": 60, "repeatMax": 2, "muteSeconds": 60, "recall": false},
    "rules": [{"id": "r1", "enabled": true, "type": "reply", "match": "contains", "keyword": "看看", "reply": "好的"}]})",
                   R"({"blacklist": [{"qq": 200007, "reason": "骗子", "addedAt": 1}]})");
  ASSERT_TRUE(live.ready) << live.run.out();

  // An allowed link passes on to the keyword rules.
  live.sim.pushGroupMessage({.group = 100001, .user = 200005, .message = "看看 sub.example.com/a"});
  ASSERT_TRUE(live.sim.waitAction("send_group_msg"));
  live.sim.clearActions();

  const int64_t ad = live.sim.pushGroupMessage({.group = 100001, .user = 200005, .message = "看看 http://evil.top/x"});
  ASSERT_TRUE(live.sim.waitAction("send_group_msg"));
  EXPECT_EQ(live.steps(), (Steps{"delete_msg", "set_group_ban", "send_group_msg"}));
  EXPECT_EQ(live.params("delete_msg").at(0), json::OJson({{"message_id", ad}}));
  EXPECT_EQ(live.params("set_group_ban").at(0), json::OJson::parse(R"({"group_id":100001,"user_id":200005,"duration":600})"));
  EXPECT_EQ(live.params("send_group_msg").at(0), json::OJson::parse(R"({"group_id":100001,"message":"[CQ:at,qq=200005] 请勿发送广告"})"));
  EXPECT_TRUE(live.run.waitForOutput("[甲] [100001] 200005 发送链接，已拦截"));

  // The second identical message in a row is a flood: no recall here, mute and the fixed warning.
  live.sim.clearActions();
  live.sim.pushGroupMessage({.group = 100001, .user = 200006, .message = "[CQ:image,file=a.jpg]"});
  live.sim.pushGroupMessage({.group = 100001, .user = 200006, .message = "[CQ:image,file=a.jpg]"});
  ASSERT_TRUE(live.sim.waitAction("send_group_msg"));
  EXPECT_EQ(live.steps(), (Steps{"set_group_ban", "send_group_msg"}));
  EXPECT_EQ(live.params("send_group_msg").at(0)["message"], "[CQ:at,qq=200006] 请勿刷屏");
  EXPECT_TRUE(live.run.waitForOutput("[甲] [100001] 200006 刷屏（连续重复发送 2 次）"));

  // A blacklisted member who keeps talking is kicked once; nothing else happens to the messages.
  live.sim.clearActions();
  for (int i = 0; i < 3; ++i) live.sim.pushGroupMessage({.group = 100001, .user = 200007, .message = "看看 evil.top"});
  ASSERT_TRUE(live.sim.waitAction("set_group_kick"));
  EXPECT_TRUE(live.run.waitForOutput("[甲] [100001] 已移出黑名单成员 200007"));
  // A marker from another member, answered by the keyword rule, comes after them.
  live.sim.pushGroupMessage({.group = 100001, .user = 200008, .message = "看看"});
  ASSERT_TRUE(live.sim.waitAction("send_group_msg"));
  EXPECT_EQ(live.params("set_group_kick"),
            (std::vector<json::OJson>{json::OJson::parse(R"({"group_id":100001,"user_id":200007,"reject_add_request":true})")}));
  EXPECT_TRUE(live.sim.actions("delete_msg").empty());
  live.run.proc.interrupt();
  EXPECT_EQ(live.run.waitExit(), 0) << live.run.out() << live.run.err();
}

TEST(GuardLive, SilentPeerHoldsOnlyItsOwnEvent) {
  liveAccount live(R"({
    "managedGroups": [100001],
    "adBlock": {"enabled": true, "link": true, "recall": true, "muteSeconds": 600, "warn": "{at} 请勿发送广告"},
    "rules": [{"id": "r1", "enabled": true, "type": "reply", "match": "contains", "keyword": "你好", "reply": "你好呀"}]})");
  ASSERT_TRUE(live.ready) << live.run.out();
  live.sim.setAnswer({.action = "delete_msg", .silent = true});
  live.sim.pushGroupMessage({.group = 100001, .user = 200005, .message = "evil.top"});
  ASSERT_TRUE(live.sim.waitAction("delete_msg"));
  live.sim.pushGroupMessage({.group = 100001, .user = 200006, .message = "你好"});
  ASSERT_TRUE(live.sim.waitAction("send_group_msg"));
  // The reply went out while the recall still waits for its answer: the mute has not been asked yet.
  EXPECT_EQ(live.steps(), (Steps{"delete_msg", "send_group_msg"}));
  EXPECT_EQ(live.params("send_group_msg").at(0)["message"], "你好呀");
  // After the 15-second limit the recall fails, and the mute and warning follow.
  ASSERT_TRUE(live.sim.waitAction("set_group_ban", 1, 30s));
  EXPECT_TRUE(live.run.waitForOutput("[甲] 撤回失败：delete_msg 超时", 10s));
  ASSERT_TRUE(live.sim.waitAction("send_group_msg", 2));
  EXPECT_EQ(live.steps(), (Steps{"delete_msg", "send_group_msg", "set_group_ban", "send_group_msg"}));
  live.run.proc.interrupt();
  EXPECT_EQ(live.run.waitExit(), 0) << live.run.out() << live.run.err();
}

TEST(GuardLive, JoinReviewNewcomerAndCardRule) {
  liveAccount live(R"({
    "managedGroups": [100001],
    "welcome": {"enabled": true, "message": "欢迎 {at}"},
    "newbie": {"enabled": true, "muteSeconds": 120, "noLinkMinutes": 30},
    "cardRule": {"enabled": true, "pattern": "^.+-.+$", "remind": "{at} 请改名片", "cooldownHours": 24},
    "joinReview": {"enabled": true, "keywords": ["朋友"], "minLevel": 16, "noMatch": "reject", "rejectReason": "等级或验证不符"}})");
  ASSERT_TRUE(live.ready) << live.run.out();

  // Level 3: refused with the reason.
  const std::string low = live.sim.pushJoinRequest(100001, 640003, "朋友介绍");
  ASSERT_TRUE(live.sim.waitAction("set_group_add_request"));
  EXPECT_EQ(live.params("get_stranger_info").at(0), json::OJson::parse(R"({"user_id":640003,"no_cache":true})"));
  EXPECT_EQ(live.params("set_group_add_request").at(0),
            json::OJson({{"flag", low}, {"sub_type", "add"}, {"approve", false}, {"reason", "等级或验证不符"}}));
  EXPECT_TRUE(live.run.waitForOutput("[甲] [100001] 已拒绝 640003 的加群申请（等级 3 低于 16）"));

  // Level 20 with the keyword: approved; the simulator then reports the join,
  // which brings the newcomer mute and the welcome.
  live.sim.clearActions();
  const std::string ok = live.sim.pushJoinRequest(100001, 640020, "老朋友");
  ASSERT_TRUE(live.sim.waitAction("send_group_msg"));
  EXPECT_EQ(live.steps(), (Steps{"get_stranger_info", "set_group_add_request", "set_group_ban", "send_group_msg"}));
  EXPECT_EQ(live.params("set_group_add_request").at(0),
            json::OJson({{"flag", ok}, {"sub_type", "add"}, {"approve", true}}));
  EXPECT_EQ(live.params("set_group_ban").at(0), json::OJson::parse(R"({"group_id":100001,"user_id":640020,"duration":120})"));
  EXPECT_EQ(live.params("send_group_msg").at(0)["message"], "欢迎 [CQ:at,qq=640020]");
  EXPECT_TRUE(live.run.waitForOutput("[甲] [100001] 已同意 640020 的加群申请（验证信息匹配“朋友”）"));

  // Inside the window the newcomer's share card is recalled and warned, without a mute.
  live.sim.clearActions();
  live.sim.pushGroupMessage({.group = 100001, .user = 640020, .message = "[CQ:json,data={}]", .card = "北京-新人"});
  ASSERT_TRUE(live.sim.waitAction("send_group_msg"));
  EXPECT_EQ(live.steps(), (Steps{"delete_msg", "send_group_msg"}));
  EXPECT_EQ(live.params("send_group_msg").at(0)["message"], "[CQ:at,qq=640020] 新成员入群 30 分钟内不能发链接或卡片");
  EXPECT_TRUE(live.run.waitForOutput("[甲] [100001] 新人 640020 发送链接/卡片，已撤回"));

  // A card that does not fit is reminded once.
  live.sim.clearActions();
  live.sim.pushGroupMessage({.group = 100001, .user = 200009, .message = "大家好", .card = "无横线"});
  live.sim.pushGroupMessage({.group = 100001, .user = 200009, .message = "再说一句", .card = "无横线"});
  live.sim.pushGroupMessage({.group = 100001, .user = 200010, .message = "我也是", .card = "也没有"});
  ASSERT_TRUE(live.sim.waitAction("send_group_msg", 2));
  std::vector<std::string> reminded;
  for (const auto& p : live.params("send_group_msg")) reminded.push_back(p["message"]);
  std::sort(reminded.begin(), reminded.end());
  EXPECT_EQ(reminded, (std::vector<std::string>{"[CQ:at,qq=200009] 请改名片", "[CQ:at,qq=200010] 请改名片"}));
  live.run.proc.interrupt();
  EXPECT_EQ(live.run.waitExit(), 0) << live.run.out() << live.run.err();
}

}  // namespace
