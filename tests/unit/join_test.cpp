// Join review, the newcomer rule and the group-card rule.
#include <gtest/gtest.h>

#include "dispatch_rig.hpp"
#include "guard/blacklist.hpp"
#include "guard/join_review.hpp"
#include "settings/global.hpp"

using namespace vt;
using namespace vt::test;
using namespace std::chrono_literals;

namespace {

// levelOf takes the first of the keys qqLevel, level and qq_level, in that order, whose value
// reads as a whole number. Plain integers count, and so do strings of digits with an optional plus
// sign. Fractions, padded strings, booleans, wrong-case keys and non-objects give nullopt. For
// example, {"qqLevel":"abc","level":9} gives 9: qqLevel fails and level is tried next.
TEST(JoinLevel, LookupKeysAndForms) {
  struct Case {
    std::string data;
    std::optional<int64_t> want;
  };
  const std::vector<Case> cases = {
      {R"({"qqLevel":12})", 12},
      {R"({"qqLevel":"12"})", 12},
      {R"({"level":"+7"})", 7},
      {R"({"qq_level":3})", 3},
      {R"({"qqLevel":5,"level":9,"qq_level":1})", 5},
      {R"({"qqLevel":"abc","level":9})", 9},  // the first key that reads as a number
      {R"({"qqLevel":null,"level":"","qq_level":"4"})", 4},
      {R"({"qqLevel":12.5})", std::nullopt},
      {R"({"qqLevel":" 12"})", std::nullopt},
      {R"({"qqLevel":true})", std::nullopt},
      {R"({"QQLevel":12})", std::nullopt},  // key names are exact
      {R"({})", std::nullopt},
      {R"(null)", std::nullopt},
      {R"([12])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(guard::levelOf(json::OJson::parse(c.data)), c.want);
  }
}

TEST(JoinReview, Decisions) {
  // Every config built here has the same rejectReason, so each rejecting case expects exactly that
  // reason string.
  auto cfg = [](std::vector<std::string> keywords, int64_t minLevel, std::string noMatch) {
    JoinReviewCfg c;
    c.enabled = true;
    c.keywords = std::move(keywords);
    c.minLevel = minLevel;
    c.noMatch = std::move(noMatch);
    c.rejectReason = "验证信息不正确";
    return c;
  };
  struct Case {
    std::string name;
    JoinReviewCfg cfg;
    std::string comment;
    std::optional<int64_t> level;
    std::optional<guard::joinDecision> want;
  };
  using D = guard::joinDecision;
  // reviewJoin returns nullopt only when no rule decides. Rejections carry cfg.rejectReason and
  // approvals an empty reason. The level test is strict: with minLevel 10, level 9 is refused and
  // level 10 passes. An unknown level skips the level test. The first keyword in list order that
  // appears in the comment is named in the note, whatever its position in the comment. Keyword
  // matching keeps case.
  const std::vector<Case> cases = {
      {"no keywords", cfg({}, 0, "ignore"), "随便", std::nullopt, D{true, "", "无需验证"}},
      {"low level", cfg({}, 10, "ignore"), "x", 9, D{false, "验证信息不正确", "等级 9 低于 10"}},
      {"level equal passes", cfg({}, 10, "ignore"), "x", 10, D{true, "", "无需验证"}},
      {"unknown level skips the test", cfg({"朋友"}, 10, "reject"), "朋友介绍", std::nullopt,
       D{true, "", "验证信息匹配“朋友”"}},
      {"first keyword in list order", cfg({"广告", "朋友", "介绍"}, 0, "ignore"), "朋友介绍", std::nullopt,
       D{true, "", "验证信息匹配“朋友”"}},
      {"keywords are case-sensitive", cfg({"VIP"}, 0, "reject"), "我是vip", std::nullopt,
       D{false, "验证信息不正确", "验证信息不匹配"}},
      {"no match left to a human", cfg({"VIP"}, 0, "ignore"), "我是vip", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = guard::reviewJoin(c.cfg, c.comment, c.level);
    // Presence is compared first so that c.want is dereferenced below only when both sides hold a
    // decision.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->approve, c.want->approve);
      EXPECT_EQ(got->reason, c.want->reason);
      EXPECT_EQ(got->note, c.want->note);
    }
  }
}

// The fixture enables review with one keyword, a minimum level of 16 and rejection on no match.
// Tests may change s further, but only the values passed to rig.use take effect.
struct JoinFlow : ::testing::Test {
  dispatchRig rig;
  Settings s = quietSettings();
  void SetUp() override {
    s.joinReview.enabled = true;
    s.joinReview.keywords = {"朋友"};
    s.joinReview.minLevel = 16;
    s.joinReview.noMatch = "reject";
  }
};

// The lookup comes before the answer. Here qqLevel "3" is read ahead of level 40, and 3 < 16
// refuses the request even though the comment holds the keyword, so the level test outranks the
// keyword match.
TEST_F(JoinFlow, LevelLookupThenAnswer) {
  rig.use(s);
  rig.peer->answers["get_stranger_info"] = json::OJson::parse(R"({"qqLevel":"3","level":40})");
  rig.handle(joinRequest(100, 640003, "朋友介绍", "f-1"));
  const auto calls = rig.peer->calls;
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].action, "get_stranger_info");
  // no_cache is sent so the level is asked fresh. The lookup is bounded at 10s and the answer at
  // 15s.
  EXPECT_EQ(calls[0].params, json::OJson::parse(R"({"user_id":640003,"no_cache":true})"));
  EXPECT_EQ(calls[0].limit, 10s);
  EXPECT_EQ(calls[1].action, "set_group_add_request");
  EXPECT_EQ(calls[1].params,
            json::OJson::parse(R"({"flag":"f-1","sub_type":"add","approve":false,"reason":"验证信息不正确"})"));
  EXPECT_EQ(calls[1].limit, 15s);
  EXPECT_EQ(rig.logs.all(), (std::vector<std::string>{"[甲] [100] 已拒绝 640003 的加群申请（等级 3 低于 16）"}));
}

TEST_F(JoinFlow, FailedLookupStillApprovesOnKeyword) {
  rig.use(s);
  // A failed lookup is treated as an unknown level. It is logged and the level test is skipped, so
  // the keyword alone approves.
  rig.peer->failures["get_stranger_info"] = "超时";
  rig.handle(joinRequest(100, 5, "老朋友了"));
  ASSERT_EQ(rig.peer->of("set_group_add_request").size(), 1u);
  EXPECT_EQ(rig.peer->of("set_group_add_request")[0].params,
            json::OJson::parse(R"({"flag":"flag-1","sub_type":"add","approve":true})"));
  EXPECT_EQ(rig.logs.all(), (std::vector<std::string>{"[甲] [100] 无法获取 5 的 QQ 等级，跳过等级检查",
                                                      "[甲] [100] 已同意 5 的加群申请（验证信息匹配“朋友”）"}));
}

TEST_F(JoinFlow, IgnoredRequestsAndFailedAnswers) {
  s.joinReview.minLevel = 0;
  s.joinReview.noMatch = "ignore";
  s.joinReview.rejectReason = "";
  rig.use(s);
  // With minLevel 0 no lookup is made at all, and ignore on no match sends nothing and only logs.
  rig.handle(joinRequest(100, 5, "路过"));
  EXPECT_TRUE(rig.peer->steps().empty());
  EXPECT_EQ(rig.logs.all(), (std::vector<std::string>{"[甲] [100] 5 的加群申请验证信息不匹配，留给人工处理"}));

  // Not managed: no answer and no log line.
  rig.logs.clear();
  // The test expects group 200 to be outside the managed groups, so it is neither answered nor
  // logged.
  rig.handle(joinRequest(200, 5, "朋友"));
  // Other requests (invitations) are not reviewed.
  Frame invite = joinRequest(100, 5, "朋友");
  // Only sub_type add is reviewed. Changing the frame to invite makes the handler skip it.
  invite.sub_type = "invite";
  rig.handle(invite);
  EXPECT_TRUE(rig.peer->steps().empty());
  EXPECT_TRUE(rig.logs.all().empty());

  // Refusal without a reason sends none; a failed answer is logged.
  s.joinReview.noMatch = "reject";
  rig.use(s);
  rig.peer->failures["set_group_add_request"] = "请求已处理";
  // Because rejectReason was emptied above, the refusal omits the reason key. The peer's failure
  // text is logged in place of the usual refusal line.
  rig.handle(joinRequest(100, 6, "路过", "f-6"));
  EXPECT_EQ(rig.peer->of("set_group_add_request").at(0).params,
            json::OJson::parse(R"({"flag":"f-6","sub_type":"add","approve":false})"));
  EXPECT_EQ(rig.logs.all(), (std::vector<std::string>{"[甲] [100] 处理 6 的加群申请失败：请求已处理"}));
}

TEST_F(JoinFlow, BlacklistRefusesEvenWithReviewOff) {
  // The blacklist check runs before, and apart from, join review. A blacklisted applicant in a
  // managed group is refused with no level lookup and no reason field, even though a reason is
  // configured.
  ASSERT_TRUE(guard::addBlacklist(rig.global, {ID(7007)}, ""));
  s.joinReview.enabled = false;
  rig.use(s);
  rig.handle(joinRequest(100, 7007, "朋友", "f-b"));
  rig.handle(joinRequest(300, 7007, "朋友", "f-c"));  // not managed: nothing, not even for the blacklist
  // Only the group-100 request produced a call. The blacklist does not reach unmanaged groups.
  ASSERT_EQ(rig.peer->calls.size(), 1u);
  EXPECT_EQ(rig.peer->calls[0].params, json::OJson::parse(R"({"flag":"f-b","sub_type":"add","approve":false})"));
  EXPECT_EQ(rig.logs.all(), (std::vector<std::string>{"[甲] [100] 已拒绝 7007 的加群申请（黑名单）"}));
}

// A join mutes the newcomer for muteSeconds and records the join time even when the mute fails.
// Messages from a recorded newcomer within noLinkMinutes of joining are recalled and warned if
// they hold a link outside allowDomains or a share card. Forward cards are exempt. The reply rule
// on 看 supplies the send_group_msg seen for messages that are not recalled.
TEST(Newcomer, MuteRecordAndWindow) {
  dispatchRig rig;
  auto& clock = rig.clock;
  Settings s = quietSettings();
  s.newbie.enabled = true;
  s.newbie.muteSeconds = 300;
  s.newbie.noLinkMinutes = 10;
  s.adBlock.allowDomains = {"example.com"};
  s.rules = {rule("r1", "reply", "contains", "看", "好")};
  s.autoReplyCooldown = 0;
  rig.use(s);
  rig.peer->failures["set_group_ban"] = "权限不足";
  // The mute failure is logged, but the join record is still kept, as the steps below show.
  rig.handle(notice("group_increase", 100, 8));
  ASSERT_EQ(rig.peer->of("set_group_ban").size(), 1u);
  EXPECT_EQ(rig.peer->of("set_group_ban")[0].params, json::OJson::parse(R"({"group_id":100,"user_id":8,"duration":300})"));
  EXPECT_EQ(rig.logs.all(), (std::vector<std::string>{"[甲] 新人禁言失败：权限不足"}));
  rig.peer->forget();
  rig.logs.clear();

  struct Step {
    Duration after;
    Frame msg;
    std::vector<std::string> want;
  };
  // Times add up: 1min, then 9min-1s, gives 10min-1s after the join, still inside. One more second
  // reaches exactly 10min, and the window is strict, so the message passes. User 9 never joined,
  // so links from them are left alone.
  const std::vector<Step> steps = {
      {1min, groupMsg(100, 8, "看 www.example.com/a"), {"send_group_msg"}},           // allowed link
      {0s, groupMsg(100, 8, "[CQ:forward,id=1]看"), {"send_group_msg"}},             // forwards are not this check's
      {0s, groupMsg(100, 8, "看 evil.cn"), {"delete_msg", "send_group_msg"}},         // recalled and warned, no mute
      {0s, groupMsg(100, 8, "[CQ:share,url=x]"), {"delete_msg", "send_group_msg"}},   // a share card
      {0s, groupMsg(100, 9, "看 evil.cn"), {"send_group_msg"}},                       // never joined: no record
      {9min - 1s, groupMsg(100, 8, "看 evil.cn"), {"delete_msg", "send_group_msg"}},  // still inside
      {1s, groupMsg(100, 8, "看 evil.cn"), {"send_group_msg"}},                       // 10 minutes: outside
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    // peer->forget clears earlier calls so that steps() holds only what this message caused.
    clock.advance(steps[i].after);
    rig.peer->forget();
    rig.handle(steps[i].msg);
    EXPECT_EQ(rig.peer->steps(), steps[i].want);
  }
  // A fresh newcomer in a message without 看 shows the warning text and the log line on their own,
  // without the rule's reply.
  rig.handle(notice("group_increase", 100, 10));
  rig.peer->forget();
  rig.handle(groupMsg(100, 10, "evil.cn"));
  const auto warn = rig.peer->of("send_group_msg");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].params["message"], "[CQ:at,qq=10] 新成员入群 10 分钟内不能发链接或卡片");
  EXPECT_EQ(rig.logs.all().back(), "[甲] [100] 新人 10 发送链接/卡片，已撤回");
}

// Join records are pruned when a join is handled. Half the 5000 seeded entries are exactly 604800s
// old and stay. The other half are one second older and go, so 2500 remain plus the new record.
TEST(Newcomer, JoinRecordsArePrunedPastTheirBound) {
  dispatchRig rig;
  Settings s = quietSettings();
  s.newbie.enabled = true;
  rig.use(s);
  {
    // The state is guarded by mu, so the test takes it before touching joinTimes directly.
    std::lock_guard lock(rig.state().mu);
    for (int i = 0; i < 5000; ++i)
      rig.state().joinTimes["1:" + std::to_string(i)] = monoNow() - (i % 2 ? 604801s : 604800s);
  }
  rig.handle(notice("group_increase", 100, 8));
  std::lock_guard lock(rig.state().mu);
  EXPECT_EQ(rig.state().joinTimes.size(), 2500u + 1u);
  EXPECT_TRUE(rig.state().joinTimes.contains("100:8"));
}

// Card reminders are keyed by group and member. The text after the first reminder is not checked
// again, and a fitting card triggers nothing. With a 2-hour cooldown, 2h-1s after the first
// reminder nothing is sent, and at exactly 2h a new reminder goes out.
TEST(CardRule, ReminderCooldownPerGroup) {
  dispatchRig rig;
  auto& clock = rig.clock;
  Settings s = quietSettings();
  s.managedGroups = {100, 101};
  s.cardRule.enabled = true;
  s.cardRule.cooldownHours = 2;
  // "\n---\n" splits the text into alternatives. One is picked, and {at} becomes a CQ at code.
  s.cardRule.remind = "{at} 请改名片\n---\n{at} 名片格式：城市-昵称";
  rig.use(s);
  auto reminders = [&] { return rig.peer->of("send_group_msg").size(); };
  rig.handle(groupMsg(100, 7, "hi", "member", ""));  // no card at all
  ASSERT_EQ(reminders(), 1u);
  const auto text = rig.peer->of("send_group_msg")[0].params["message"].get<std::string>();
  EXPECT_TRUE(text == "[CQ:at,qq=7] 请改名片" || text == "[CQ:at,qq=7] 名片格式：城市-昵称") << text;
  rig.handle(groupMsg(100, 7, "hi", "member", "还是不对"));
  EXPECT_EQ(reminders(), 1u);
  rig.handle(groupMsg(101, 7, "hi", "member", "还是不对"));  // another group: its own reminder
  EXPECT_EQ(reminders(), 2u);
  rig.handle(groupMsg(100, 8, "hi", "member", "北京-小李"));  // fits
  EXPECT_EQ(reminders(), 2u);
  clock.advance(2h - 1s);
  rig.handle(groupMsg(100, 7, "hi", "member", "x"));
  EXPECT_EQ(reminders(), 2u);
  clock.advance(1s);
  rig.handle(groupMsg(100, 7, "hi", "member", "x"));
  EXPECT_EQ(reminders(), 3u);

  // An empty reminder text stamps the cooldown and sends nothing.
  s.cardRule.remind = "";
  rig.use(s);
  // An empty reminder text still stamps cardReminded under the group:user key, so the cooldown
  // applies without a message.
  rig.handle(groupMsg(100, 9, "hi", "member", ""));
  EXPECT_EQ(reminders(), 3u);
  std::lock_guard lock(rig.state().mu);
  EXPECT_TRUE(rig.state().cardReminded.contains("100:9"));
}

}  // namespace
