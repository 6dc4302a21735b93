// The event dispatch: the fixed order of the features, keyword rules with
// their cooldown, the welcome, and events that must be left alone.
#include <gtest/gtest.h>

#include "dispatch_rig.hpp"
#include "guard/activity.hpp"
#include "guard/blacklist.hpp"
#include "guard/global.hpp"
#include "guard/leads.hpp"

using namespace vt;
using namespace vt::test;
using namespace std::chrono_literals;

namespace {

using Steps = std::vector<std::string>;

int64_t msgsToday(dispatchRig& rig, int64_t group) { return rig.acc->act->report(group, 1).days.at(0).msgs; }

TEST(Dispatch, WhoMeetsWhat) {
  struct Case {
    std::string name;
    std::function<void(Settings&)> setup;
    Frame event;
    Steps want;
  };
  auto rules = [](Settings& s) {
    s.rules = {rule("b1", "ban", "contains", "违禁"), rule("r1", "reply", "contains", "违禁", "别说了"),
               rule("r2", "reply", "contains", "价格", "私聊")};
  };
  auto guardOn = [](Settings& s) {
    s.adBlock.enabled = true;
    s.cardRule.enabled = true;
  };
  Frame privateMsg = groupMsg(0, 7, "价格");
  privateMsg.message_type = "private";
  Frame heartbeat;
  heartbeat.post_type = "meta_event";
  const std::vector<Case> cases = {
      {"an owner's banned word: no punishment and no later reply rule", rules, groupMsg(100, 7, "违禁", "owner"), {}},
      {"a member's banned word is punished", rules, groupMsg(100, 7, "违禁 内容"), {}},  // recall off, mute 0, no reply
      {"whitelisted: keyword reply, never the guard",
       [&](Settings& s) { rules(s); guardOn(s); s.whitelist = {7}; },
       groupMsg(100, 7, "价格 evil.cn", "member", ""),
       {"send_group_msg"}},
      {"only the first matching rule acts",
       [](Settings& s) { s.rules = {rule("r1", "reply", "contains", "价", "一"), rule("r2", "reply", "contains", "价格", "二")}; },
       groupMsg(100, 7, "价格"),
       {"send_group_msg"}},
      {"disabled rules and rules of other groups are passed over",
       [](Settings& s) {
         s.rules = {rule("r1", "reply", "contains", "价", "一"), rule("r2", "reply", "contains", "价", "二"),
                    rule("r3", "reply", "contains", "价", "三")};
         s.rules[0].enabled = false;
         s.rules[1].groups = {200};
       },
       groupMsg(100, 7, "价格"),
       {"send_group_msg"}},
      {"an image-only message meets the guard but no rule",
       [&](Settings& s) { guardOn(s); s.rules = {rule("r1", "reply", "regex", ".*", "任何")}; },
       groupMsg(100, 7, "[CQ:image,file=a.jpg]", "member", ""),
       {"send_group_msg"}},  // the card reminder only
      {"codes are not text", rules, groupMsg(100, 7, "[CQ:at,qq=价格] [CQ:face,id=1]"), {}},
      {"an unterminated code is text", rules, groupMsg(100, 7, "[CQ:at,qq=价格"), {"send_group_msg"}},
      {"not a managed group", rules, groupMsg(300, 7, "价格"), {}},
      {"a private message", rules, privateMsg, {}},
      {"a meta event", rules, heartbeat, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dispatchRig rig;
    Settings s = quietSettings();
    c.setup(s);
    rig.use(s);
    rig.handle(c.event);
    EXPECT_EQ(rig.peer->steps(), c.want);
  }
}

TEST(Dispatch, RuleIndexAgreesWithEachRuleOnItsOwn) {
  Settings s = quietSettings();
  s.managedGroups = {100, 200};
  s.rules = {rule("a", "reply", "regex", "^价格$"),        rule("b", "reply", "contains", "价格"),
             rule("c", "reply", "regex", "(?:多少|几)钱"),  rule("d", "reply", "exact", "在吗"),
             rule("e", "ban", "regex", R"(\bvx\s*[:：])"),   rule("f", "reply", "regex", "(unclosed"),
             rule("g", "reply", "regex", "优惠|折扣"),      rule("h", "reply", "regex", ".*")};
  s.rules[0].groups = {200};
  s.rules[6].enabled = false;
  (void)normalizeSettings(s, false);
  const auto idx = onebot::indexRules(s);
  struct Case {
    int64_t group;
    std::string text;
    std::string want;  // the rule's id
  };
  const std::vector<Case> cases = {
      {100, "价格", "b"},   {200, "价格", "a"},          {100, "这个几钱", "c"}, {100, "在吗", "d"},
      {100, "加 VX：123", "e"}, {100, "有折扣吗", "h"},  {100, "随便说说", "h"}, {200, "多少钱价格", "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Rule* withIndex = onebot::firstRule(s, idx.get(), c.group, c.text);
    const Rule* alone = onebot::firstRule(s, nullptr, c.group, c.text);
    ASSERT_TRUE(withIndex && alone);
    EXPECT_EQ(withIndex->id, c.want);
    EXPECT_EQ(alone->id, c.want);
  }
  // The index of a document is built once and shared while the document lives.
  auto doc = std::make_shared<const Settings>(s);
  EXPECT_EQ(onebot::rulesOf(doc), onebot::rulesOf(doc));
  EXPECT_NE(onebot::rulesOf(doc), onebot::rulesOf(std::make_shared<const Settings>(s)));
}

TEST(Dispatch, BanRulePunishesWithItsSettings) {
  dispatchRig rig;
  Settings s = quietSettings();
  s.rules = {rule("b1", "ban", "regex", "代\\s*开", "{at} 违规：{name}")};
  s.rules[0].recall = true;
  s.rules[0].muteSeconds = 3600;
  rig.use(s);
  rig.handle(groupMsg(100, 7, "专业代 开发票", "member", "", "小张"));
  EXPECT_EQ(rig.peer->steps(), (Steps{"delete_msg", "set_group_ban", "send_group_msg"}));
  EXPECT_EQ(rig.peer->of("set_group_ban")[0].params["duration"], 3600);
  EXPECT_EQ(rig.peer->of("send_group_msg")[0].params["message"], "[CQ:at,qq=7] 违规：小张");
  EXPECT_EQ(rig.logs.all(), (Steps{"[甲] [100] 7 触发违规词“代\\s*开”"}));
}

TEST(Dispatch, OwnEventsAreIgnoredEntirely) {
  dispatchRig rig;
  Settings s = quietSettings();
  s.rules = {rule("r1", "reply", "contains", "价格", "私聊")};
  s.welcome.enabled = true;
  s.leads.enabled = true;
  s.leads.keywords = {"价格"};
  rig.use(s);
  {
    std::lock_guard lock(rig.acc->mu);
    rig.acc->selfID = 10001;
  }
  rig.handle({groupMsg(100, 10001, "价格"), notice("group_increase", 100, 10001), notice("group_decrease", 100, 10001)});
  EXPECT_TRUE(rig.peer->steps().empty());
  EXPECT_TRUE(guard::leadsOf(*rig.acc)->list().empty());
  const auto day = rig.acc->act->report(100, 1).days.at(0);
  EXPECT_EQ(day.msgs + day.joins + day.leaves, 0);
  // Before the account knows its number, nothing is taken for its own.
  {
    std::lock_guard lock(rig.acc->mu);
    rig.acc->selfID = 0;
  }
  rig.handle(groupMsg(100, 10001, "价格"));
  EXPECT_EQ(rig.peer->steps(), (Steps{"send_group_msg"}));
}

TEST(Dispatch, CountsAndLeadsComeFirst) {
  dispatchRig rig;
  pinnedClock clock;
  Settings s = quietSettings();
  s.adBlock.enabled = true;
  s.leads.enabled = true;
  s.leads.keywords = {"多少钱"};
  s.leads.onlyManaged = false;
  rig.use(s);
  // A lead in a group that is not managed; no count there.
  rig.handle(groupMsg(300, 7, "这个多少钱"));
  EXPECT_EQ(guard::leadsOf(*rig.acc)->list().size(), 1u);
  EXPECT_EQ(msgsToday(rig, 300), 0);
  // A punished message is still a lead and still counted; an exempt one too.
  rig.handle({groupMsg(100, 8, "多少钱 evil.cn"), groupMsg(100, 9, "hi", "admin")});
  EXPECT_EQ(guard::leadsOf(*rig.acc)->list().size(), 2u);
  EXPECT_EQ(msgsToday(rig, 100), 2);
  EXPECT_EQ(rig.peer->steps(), (Steps{"delete_msg", "send_group_msg"}));
  // Leaves are counted in managed groups only, whatever their kind.
  rig.handle({notice("group_decrease", 100, 8), notice("group_decrease", 300, 8)});
  EXPECT_EQ(rig.acc->act->report(100, 1).days.at(0).leaves, 1);
  EXPECT_EQ(rig.acc->act->report(300, 1).days.at(0).leaves, 0);
}

TEST(Dispatch, ReplyCooldownPerGroupAndRule) {
  dispatchRig rig;
  pinnedClock clock;
  Settings s = quietSettings();
  s.managedGroups = {100, 101};
  s.autoReplyCooldown = 5;
  s.rules = {rule("r1", "reply", "contains", "价格", "私聊 {name}\n---\n请私聊 {name}"),
             rule("r2", "reply", "contains", "地址", "北京")};
  rig.use(s);
  auto replies = [&] { return rig.peer->of("send_group_msg").size(); };
  rig.handle(groupMsg(100, 7, "价格", "member", "A", "B"));
  ASSERT_EQ(replies(), 1u);
  const auto first = rig.peer->of("send_group_msg")[0].params;
  EXPECT_EQ(first["group_id"], 100);
  EXPECT_TRUE(first["message"] == "私聊 A" || first["message"] == "请私聊 A") << first;
  clock.advance(4900ms);
  rig.handle(groupMsg(100, 8, "价格"));  // same rule and group: cooling down, whoever asks
  EXPECT_EQ(replies(), 1u);
  rig.handle(groupMsg(100, 8, "地址"));  // another rule: at once
  rig.handle(groupMsg(101, 8, "价格"));  // another group: at once
  EXPECT_EQ(replies(), 3u);
  clock.advance(100ms);
  rig.handle(groupMsg(100, 8, "价格"));
  EXPECT_EQ(replies(), 4u);

  // A failed reply is logged and starts the cooldown too.
  clock.advance(5s);
  rig.peer->failures["send_group_msg"] = "账号被风控";
  rig.handle({groupMsg(100, 8, "价格"), groupMsg(100, 8, "价格")});
  EXPECT_EQ(replies(), 5u);
  EXPECT_EQ(rig.logs.all(), (Steps{"[甲] 自动回复失败：账号被风控"}));
}

TEST(Dispatch, EmptyReplySendsNothingButCoolsDown) {
  dispatchRig rig;
  pinnedClock clock;
  Settings s = quietSettings();
  s.rules = {rule("r1", "reply", "contains", "价格", "\n---\n")};
  rig.use(s);
  rig.handle(groupMsg(100, 7, "价格"));
  EXPECT_TRUE(rig.peer->steps().empty());
  std::lock_guard lock(rig.acc->mu);
  EXPECT_TRUE(rig.acc->lastReply.contains("100:r1"));
}

TEST(Dispatch, ReplyStampsArePrunedPastTheirBound) {
  dispatchRig rig;
  pinnedClock clock;
  Settings s = quietSettings();
  s.rules = {rule("r1", "reply", "contains", "价格", "私聊")};
  rig.use(s);
  {
    std::lock_guard lock(rig.acc->mu);
    for (int i = 0; i < 4999; ++i) rig.acc->lastReply["9:" + std::to_string(i)] = now() - (i % 2 ? 7201s : 7200s);
  }
  rig.handle(groupMsg(100, 7, "价格"));
  std::lock_guard lock(rig.acc->mu);
  EXPECT_EQ(rig.acc->lastReply.size(), 2500u + 1u);
}

TEST(Dispatch, WelcomeAfterTheNewcomerSteps) {
  dispatchRig rig;
  Settings s = quietSettings();
  s.welcome.enabled = true;
  s.newbie.enabled = true;
  s.newbie.muteSeconds = 60;
  rig.use(s);
  rig.peer->failures["set_group_ban"] = "权限不足";  // the welcome still goes out
  rig.handle(notice("group_increase", 100, 8));
  EXPECT_EQ(rig.peer->steps(), (Steps{"set_group_ban", "wait 1500ms", "send_group_msg"}));
  EXPECT_EQ(rig.peer->of("send_group_msg")[0].params,
            json::OJson::parse(R"({"group_id":100,"message":"欢迎 [CQ:at,qq=8] 加入本群！请先阅读群公告。"})"));
  EXPECT_EQ(rig.acc->act->report(100, 1).days.at(0).joins, 1);

  // A welcome that cannot be sent is logged; one whose text comes out empty is still sent.
  rig.peer->forget();
  rig.logs.clear();
  s.newbie.enabled = false;
  s.welcome.message = "\n---\n";
  rig.use(s);
  rig.peer->failures["send_group_msg"] = "群消息发送失败";
  rig.handle(notice("group_increase", 100, 9));
  EXPECT_EQ(rig.peer->steps(), (Steps{"wait 1500ms", "send_group_msg"}));
  EXPECT_EQ(rig.peer->of("send_group_msg")[0].params["message"], "");
  EXPECT_EQ(rig.logs.all(), (Steps{"[甲] 欢迎消息发送失败：群消息发送失败"}));

  // Not managed: nothing, not even a count. Welcome off: nothing sent.
  rig.peer->forget();
  rig.handle(notice("group_increase", 300, 9));
  s.welcome.enabled = false;
  rig.use(s);
  rig.handle(notice("group_increase", 100, 10));
  EXPECT_TRUE(rig.peer->steps().empty());
  EXPECT_EQ(rig.acc->act->report(300, 1).days.at(0).joins, 0);
  EXPECT_EQ(rig.acc->act->report(100, 1).days.at(0).joins, 3);
}

TEST(Dispatch, BlacklistedNewcomerIsKickedNotWelcomed) {
  dispatchRig rig;
  guard::loadGlobal(rig.dir.path);
  ASSERT_TRUE(guard::addBlacklist({ID(9002)}, ""));
  Settings s = quietSettings();
  s.welcome.enabled = true;
  s.newbie.enabled = true;
  s.newbie.muteSeconds = 60;
  rig.use(s);
  rig.handle(notice("group_increase", 100, 9002));
  EXPECT_TRUE(rig.peer->steps().empty());  // no mute, no wait, no welcome
  const auto logs = rig.logs.all();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("[100] 移出黑名单成员 9002"), std::string::npos) << logs[0];
  EXPECT_EQ(rig.acc->act->report(100, 1).days.at(0).joins, 1);
  std::lock_guard lock(rig.acc->mu);
  EXPECT_FALSE(rig.acc->joinTimes.contains("100:9002"));
  ASSERT_TRUE(guard::removeBlacklist(9002));
}

TEST(Dispatch, HostileTextStaysBounded) {
  dispatchRig rig;
  pinnedClock clock;
  Settings s = quietSettings();
  s.adBlock.enabled = true;
  s.adBlock.allowDomains = {"example.com"};
  s.antiSpam.enabled = true;
  s.cardRule.enabled = true;
  s.rules = {rule("r1", "reply", "regex", "(a+)+$", "x"), rule("r2", "reply", "regex", "(\\w+\\s?)*;", "y"),
             rule("r3", "reply", "contains", "找不到的词", "z")};
  rig.use(s);
  std::string nested;
  for (int i = 0; i < 20000; ++i) nested += "[CQ:at,[CQ:face,id=[CQ:";
  std::string links;
  for (int i = 0; i < 20000; ++i) links += "https://example.com/" + std::to_string(i) + " ";
  const std::vector<std::string> texts = {
      std::string(4 << 20, 'a') + "!",
      nested,
      nested + "]" + std::string(100000, 'b'),
      links,
      std::string(1 << 20, 'x') + "\xff\xfe\xc3",
      "[CQ:",
      "]]]][[[[CQ:]",
  };
  int64_t id = 1;
  for (const auto& t : texts) rig.handle(groupMsg(100, 7 + id++, t, "member", "北京-某某"));
  // Nothing in them is a link that is not allowed, nor a flood, nor a keyword.
  EXPECT_TRUE(rig.peer->steps().empty());
}

TEST(Dispatch, FailingPeerLeavesOtherEventsAlone) {
  dispatchRig rig;
  Settings s = quietSettings();
  s.adBlock.enabled = true;
  s.adBlock.muteSeconds = 60;
  s.rules = {rule("r1", "reply", "contains", "价格", "私聊")};
  rig.use(s);
  for (const char* a : {"delete_msg", "set_group_ban", "send_group_msg"}) rig.peer->failures[a] = "超时";
  rig.handle({groupMsg(100, 7, "evil.cn"), groupMsg(100, 8, "价格")});
  EXPECT_EQ(rig.peer->steps(), (Steps{"delete_msg", "set_group_ban", "send_group_msg", "send_group_msg"}));
  EXPECT_EQ(rig.logs.all(), (Steps{"[甲] [100] 7 发送链接，已拦截", "[甲] 撤回失败：超时", "[甲] 禁言失败：超时",
                                   "[甲] 自动回复失败：超时"}));
}

// Many events of one member at the same moment, on several threads.
TEST(ConcurrencyDispatch, SimultaneousMessagesGiveOneReply) {
  dispatchRig rig;
  pinnedClock clock;
  Settings s = quietSettings();
  s.rules = {rule("r1", "reply", "contains", "价格", "私聊")};
  rig.use(s);
  rig.handleTogether(std::vector<Frame>(64, groupMsg(100, 7, "价格")));
  EXPECT_EQ(rig.peer->of("send_group_msg").size(), 1u);
  EXPECT_EQ(msgsToday(rig, 100), 64);
}

TEST(ConcurrencyDispatch, FloodCountIsConsistent) {
  dispatchRig rig;
  pinnedClock clock;
  Settings s = quietSettings();
  s.antiSpam.enabled = true;
  s.antiSpam.maxMsgs = 6;
  s.antiSpam.windowSec = 10;
  s.antiSpam.repeatMax = 0;
  s.antiSpam.recall = true;
  rig.use(s);
  std::vector<Frame> burst;
  for (int i = 0; i < 50; ++i) burst.push_back(groupMsg(100, 7, "消息" + std::to_string(i)));
  rig.handleTogether(burst);
  // Every seventh message floods and empties the history: 50 / 7 = 7 floods.
  EXPECT_EQ(rig.peer->of("delete_msg").size(), 7u);
  {
    std::lock_guard lock(rig.acc->mu);
    EXPECT_EQ(rig.acc->spam.at("100:7").times.size(), 50u % 7u);
  }

  // Identical messages: with repeatMax 3 every third one floods.
  rig.peer->forget();
  s.antiSpam.maxMsgs = 100;
  s.antiSpam.repeatMax = 3;
  rig.use(s);
  rig.handleTogether(std::vector<Frame>(30, groupMsg(100, 8, "一样的话")));
  EXPECT_EQ(rig.peer->of("delete_msg").size(), 10u);
}

TEST(ConcurrencyDispatch, OneKickAndOneCardReminderPerBurst) {
  dispatchRig rig;
  pinnedClock clock;
  guard::loadGlobal(rig.dir.path);
  ASSERT_TRUE(guard::addBlacklist({ID(9003)}, ""));
  Settings s = quietSettings();
  s.cardRule.enabled = true;
  rig.use(s);
  std::vector<Frame> burst;
  for (int i = 0; i < 40; ++i) {
    burst.push_back(groupMsg(100, 9003, "我还在"));
    burst.push_back(groupMsg(100, 7, "名片不对", "member", "无名"));
  }
  rig.handleTogether(burst);
  int kicks = 0;
  for (const auto& l : rig.logs.all()) kicks += l.find("移出黑名单成员 9003") != std::string::npos;
  EXPECT_EQ(kicks, 1);
  EXPECT_EQ(rig.peer->of("send_group_msg").size(), 1u);
  ASSERT_TRUE(guard::removeBlacklist(9003));
}

}  // namespace
