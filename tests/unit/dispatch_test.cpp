// The event dispatch: the fixed order of the features, keyword rules with
// their cooldown, the welcome, and events that must be left alone.
#include <gtest/gtest.h>

#include "dispatch_rig.hpp"
#include "guard/activity.hpp"
#include "guard/blacklist.hpp"
#include "guard/leads.hpp"
#include "settings/global.hpp"
#include "settings/rule_index.hpp"

using namespace vt;
using namespace vt::test;
using namespace std::chrono_literals;

namespace {

using Steps = std::vector<std::string>;

// Reads today's message count: a one-day report has exactly one entry, today's.
int64_t msgsToday(dispatchRig& rig, int64_t group) { return rig.state().activity->report(group, 1).days.at(0).msgs; }

// Each case gets a new rig with quiet settings plus its own setup, handles one event, and compares
// the ordered list of actions sent to the peer.
TEST(Dispatch, WhoMeetsWhat) {
  struct Case {
    std::string name;
    std::function<void(Settings&)> setup;
    Frame event;
    Steps want;
  };
  // A ban rule and a reply rule share "违禁", so a reply to "违禁" would show that the ban rule did
  // not end the rule search.
  auto rules = [](Settings& s) {
    s.rules = {rule("b1", "ban", "contains", "违禁"), rule("r1", "reply", "contains", "违禁", "别说了"),
               rule("r2", "reply", "contains", "价格", "私聊")};
  };
  // With these on, a member with an empty card who posts a link would meet both ad blocking and
  // the card rule.
  auto guardOn = [](Settings& s) {
    s.adBlock.enabled = true;
    s.cardRule.enabled = true;
  };
  // A private message carrying a keyword, to show that non-group messages meet no rule.
  Frame privateMsg = groupMsg(0, 7, "价格");
  privateMsg.message_type = "private";
  Frame heartbeat;
  heartbeat.post_type = "meta_event";
  // An owner is exempt from the ban rule, and the match still ends the rule search. The member
  // case's ban rule has no recall, mute or reply, so it makes no call, and the missing reply shows
  // it matched. Whitelisting skips the guard but not the keyword reply.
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
         // r1 is disabled and r2 applies only to group 200, so the message to group 100 gets a
         // single send.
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
  // Codes are removed before matching, so a keyword inside a complete code is not seen, while an
  // unterminated code stays text and meets the reply rule. An image-only message leaves no text
  // for the ".*" rule, so only the card reminder goes out.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dispatchRig rig;
    Settings s = quietSettings();
    c.setup(s);
    rig.use(s);
    rig.handle(c.event);
    // Only the names and order of the actions are compared, not their parameters.
    EXPECT_EQ(rig.peer->steps(), c.want);
  }
}

// Compares firstRule using the normalised index with the same rules searched one by one without
// it.
TEST(Dispatch, RuleIndexAgreesWithEachRuleOnItsOwn) {
  Settings s = quietSettings();
  s.managedGroups = {100, 200};
  s.rules = {rule("a", "reply", "regex", "^价格$"),        rule("b", "reply", "contains", "价格"),
             rule("c", "reply", "regex", "(?:多少|几)钱"),  rule("d", "reply", "exact", "在吗"),
             rule("e", "ban", "regex", R"(\bvx\s*[:：])"),   rule("f", "reply", "regex", "(unclosed"),
             rule("g", "reply", "regex", "优惠|折扣"),      rule("h", "reply", "regex", ".*")};
  // Rule a applies only to group 200 and g is disabled; f's pattern does not compile.
  s.rules[0].groups = {200};
  s.rules[6].enabled = false;
  (void)normalizeSettings(s, false);
  // Normalising builds the index into the document, and a move keeps it.
  ASSERT_TRUE(s.ruleIdx);
  const auto idx = s.ruleIdx;
  Settings alone = s;
  // Without an index, firstRule has to try the rules one by one.
  alone.ruleIdx.reset();
  struct Case {
    int64_t group;
    std::string text;
    std::string want;  // the rule's id
  };
  // In group 100, "价格" passes a (group 200 only) and meets b. "加 VX：123" meets e, so "vx" matches
  // regardless of case. "有折扣吗" passes the disabled g and ends at the catch-all h. In group 200,
  // "多少钱价格" meets b before c, since rules are tried in list order.
  const std::vector<Case> cases = {
      {100, "价格", "b"},   {200, "价格", "a"},          {100, "这个几钱", "c"}, {100, "在吗", "d"},
      {100, "加 VX：123", "e"}, {100, "有折扣吗", "h"},  {100, "随便说说", "h"}, {200, "多少钱价格", "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Rule* withIndex = firstRule(s, c.group, c.text);
    const Rule* ruleByRule = firstRule(alone, c.group, c.text);
    ASSERT_TRUE(withIndex && ruleByRule);
    EXPECT_EQ(withIndex->id, c.want);
    EXPECT_EQ(ruleByRule->id, c.want);
  }
  const Settings moved = std::move(s);
  // The move hands over the same index object rather than a rebuilt one.
  EXPECT_EQ(moved.ruleIdx, idx);
  EXPECT_EQ(firstRule(moved, 200, "价格")->id, "a");

  // A copy edited without normalising carries the old index; its slots no
  // longer fit the rules, so it must not be used.
  Settings edited = moved;
  // After the swap the order is c, b, a, so the attached index no longer describes the list.
  std::swap(edited.rules[0], edited.rules[2]);  // c first, a (group 200 only) third
  ASSERT_EQ(edited.ruleIdx, idx);
  // The expected ids follow the new order: in group 200 "价格" now meets b because a moved behind
  // it, and "多少钱" meets c first. firstRule therefore has to notice the index no longer fits and
  // leave it unused.
  const std::vector<Case> after = {{200, "价格", "b"}, {100, "这个几钱", "c"}, {200, "多少钱", "c"}};
  for (const auto& c : after) {
    SCOPED_TRACE("edited: " + c.text);
    const Rule* r = firstRule(edited, c.group, c.text);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, c.want);
  }
}

// A ban rule with recall and mute acts in the order recall, mute, notice.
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
  // {at} becomes the sender's at code, and {name} falls back to the nickname when the card is
  // empty.
  EXPECT_EQ(rig.peer->of("send_group_msg")[0].params["message"], "[CQ:at,qq=7] 违规：小张");
  // The log quotes the rule's keyword as written, pattern syntax included.
  EXPECT_EQ(rig.logs.all(), (Steps{"[甲] [100] 7 触发违规词“代\\s*开”"}));
}

TEST(Dispatch, ExemptSendersMeetNoBanRule) {
  // The same rule punishes a member (the control row) and nobody exempt.
  struct Case {
    std::string name;
    std::string role;
    bool whitelisted;
    Steps want;
  } cases[] = {
      {"member", "member", false, {"delete_msg", "set_group_ban", "send_group_msg"}},
      {"owner", "owner", false, {}},
      {"admin", "admin", false, {}},
      {"whitelisted member", "member", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dispatchRig rig;
    Settings s = quietSettings();
    s.rules = {rule("b1", "ban", "contains", "违禁", "{at} 违规")};
    s.rules[0].recall = true;
    s.rules[0].muteSeconds = 600;
    if (c.whitelisted) s.whitelist = {7};
    rig.use(s);
    rig.handle(groupMsg(100, 7, "违禁 内容", c.role));
    EXPECT_EQ(rig.peer->steps(), c.want);
    // A log line appears exactly when the rule acted.
    EXPECT_EQ(rig.logs.all().empty(), c.want.empty());
  }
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
    // With selfID set, messages and membership notices from that number cause no call, no lead and
    // no count.
    rig.acc->selfID = 10001;
  }
  rig.handle({groupMsg(100, 10001, "价格"), notice("group_increase", 100, 10001), notice("group_decrease", 100, 10001)});
  EXPECT_TRUE(rig.peer->steps().empty());
  EXPECT_TRUE(rig.state().leads->list().empty());
  const auto day = rig.state().activity->report(100, 1).days.at(0);
  EXPECT_EQ(day.msgs + day.joins + day.leaves, 0);
  // Before the account knows its number, nothing is taken for its own.
  {
    std::lock_guard lock(rig.acc->mu);
    rig.acc->selfID = 0;
  }
  // With selfID 0 the same message is handled like anyone's: it gets a reply and becomes a lead,
  // whose group name is then fetched.
  rig.handle(groupMsg(100, 10001, "价格"));
  EXPECT_EQ(rig.peer->steps(), (Steps{"send_group_msg", "get_group_info"}));
  EXPECT_EQ(rig.state().leads->list().size(), 1u);
}

TEST(Dispatch, CountsAndLeadsComeFirst) {
  dispatchRig rig;
  Settings s = quietSettings();
  s.adBlock.enabled = true;
  s.leads.enabled = true;
  s.leads.keywords = {"多少钱"};
  // With onlyManaged off, leads come from any group, while message counts are kept only for
  // managed groups.
  s.leads.onlyManaged = false;
  rig.use(s);
  // A lead in a group that is not managed; no count there.
  rig.handle(groupMsg(300, 7, "这个多少钱"));
  EXPECT_EQ(rig.state().leads->list().size(), 1u);
  EXPECT_EQ(msgsToday(rig, 300), 0);
  // The lead asks for its group's name.
  EXPECT_EQ(rig.peer->steps(), (Steps{"get_group_info"}));  // the lead's group name
  rig.peer->forget();
  // A punished message is still a lead and still counted; an exempt one too.
  // The lead's own calls wait for a task of their own, so the guard is not held up.
  rig.handle({groupMsg(100, 8, "多少钱 evil.cn"), groupMsg(100, 9, "hi", "admin")});
  EXPECT_EQ(rig.state().leads->list().size(), 2u);
  EXPECT_EQ(msgsToday(rig, 100), 2);
  EXPECT_EQ(rig.peer->steps(), (Steps{"delete_msg", "send_group_msg", "get_group_info"}));
  // Leaves are counted in managed groups only, whatever their kind.
  rig.handle({notice("group_decrease", 100, 8), notice("group_decrease", 300, 8)});
  EXPECT_EQ(rig.state().activity->report(100, 1).days.at(0).leaves, 1);
  EXPECT_EQ(rig.state().activity->report(300, 1).days.at(0).leaves, 0);
}

TEST(Dispatch, ReplyCooldownPerGroupAndRule) {
  dispatchRig rig;
  auto& clock = rig.clock;
  Settings s = quietSettings();
  s.managedGroups = {100, 101};
  s.autoReplyCooldown = 5;
  // The reply has two alternatives separated by "---", and each fills {name} from the card.
  s.rules = {rule("r1", "reply", "contains", "价格", "私聊 {name}\n---\n请私聊 {name}"),
             rule("r2", "reply", "contains", "地址", "北京")};
  rig.use(s);
  auto replies = [&] { return rig.peer->of("send_group_msg").size(); };
  rig.handle(groupMsg(100, 7, "价格", "member", "A", "B"));
  ASSERT_EQ(replies(), 1u);
  const auto first = rig.peer->of("send_group_msg")[0].params;
  EXPECT_EQ(first["group_id"], 100);
  // Either alternative may be picked.
  EXPECT_TRUE(first["message"] == "私聊 A" || first["message"] == "请私聊 A") << first;
  // At 4.9 s into a 5 s cooldown, the same rule in the same group stays silent whoever asks.
  clock.advance(4900ms);
  rig.handle(groupMsg(100, 8, "价格"));  // same rule and group: cooling down, whoever asks
  EXPECT_EQ(replies(), 1u);
  rig.handle(groupMsg(100, 8, "地址"));  // another rule: at once
  rig.handle(groupMsg(101, 8, "价格"));  // another group: at once
  EXPECT_EQ(replies(), 3u);
  // At exactly 5 s the cooldown is over.
  clock.advance(100ms);
  rig.handle(groupMsg(100, 8, "价格"));
  EXPECT_EQ(replies(), 4u);

  // A failed reply is logged and starts the cooldown too.
  clock.advance(5s);
  rig.peer->failures["send_group_msg"] = "账号被风控";
  // The first reply fails and is logged once, and the second message falls inside the cooldown
  // that the failure started, so there are five sends in all.
  rig.handle({groupMsg(100, 8, "价格"), groupMsg(100, 8, "价格")});
  EXPECT_EQ(replies(), 5u);
  EXPECT_EQ(rig.logs.all(), (Steps{"[甲] 自动回复失败：账号被风控"}));
}

TEST(Dispatch, EmptyReplySendsNothingButCoolsDown) {
  dispatchRig rig;
  Settings s = quietSettings();
  // Both alternatives are empty text.
  s.rules = {rule("r1", "reply", "contains", "价格", "\n---\n")};
  rig.use(s);
  rig.handle(groupMsg(100, 7, "价格"));
  EXPECT_TRUE(rig.peer->steps().empty());
  std::lock_guard lock(rig.feat->mu);
  // Cooldown stamps are keyed "<group>:<rule id>", and they are set even when nothing was sent.
  EXPECT_TRUE(rig.feat->lastReply.contains("100:r1"));
}

TEST(Dispatch, ReplyStampsArePrunedPastTheirBound) {
  dispatchRig rig;
  Settings s = quietSettings();
  s.rules = {rule("r1", "reply", "contains", "价格", "私聊")};
  rig.use(s);
  {
    std::lock_guard lock(rig.feat->mu);
    // There are 4999 stamps: the 2500 at even i are aged 7200 s and the 2499 at odd i are aged
    // 7201 s.
    for (int i = 0; i < 4999; ++i) rig.feat->lastReply["9:" + std::to_string(i)] = monoNow() - (i % 2 ? 7201s : 7200s);
  }
  rig.handle(groupMsg(100, 7, "价格"));
  std::lock_guard lock(rig.feat->mu);
  // After handling, only stamps older than 7200 s are gone, leaving the 2500 even ones plus the
  // new "100:r1".
  EXPECT_EQ(rig.feat->lastReply.size(), 2500u + 1u);
}

TEST(Dispatch, WelcomeAfterTheNewcomerSteps) {
  dispatchRig rig;
  Settings s = quietSettings();
  s.welcome.enabled = true;
  s.newbie.enabled = true;
  s.newbie.muteSeconds = 60;
  rig.use(s);
  // The newcomer mute fails, yet the welcome still follows its 1500 ms wait.
  rig.peer->failures["set_group_ban"] = "权限不足";  // the welcome still goes out
  rig.handle(notice("group_increase", 100, 8));
  EXPECT_EQ(rig.peer->steps(), (Steps{"set_group_ban", "wait 1500ms", "send_group_msg"}));
  // With no message set, the default welcome text goes out with an at code for the newcomer.
  EXPECT_EQ(rig.peer->of("send_group_msg")[0].params,
            json::OJson::parse(R"({"group_id":100,"message":"欢迎 [CQ:at,qq=8] 加入本群！请先阅读群公告。"})"));
  EXPECT_EQ(rig.state().activity->report(100, 1).days.at(0).joins, 1);

  // A welcome that cannot be sent is logged; one whose text comes out empty is still sent.
  rig.peer->forget();
  rig.logs.clear();
  s.newbie.enabled = false;
  // Both alternatives of the welcome are empty.
  s.welcome.message = "\n---\n";
  rig.use(s);
  rig.peer->failures["send_group_msg"] = "群消息发送失败";
  rig.handle(notice("group_increase", 100, 9));
  // With the newcomer mute off, only the wait and the welcome remain.
  EXPECT_EQ(rig.peer->steps(), (Steps{"wait 1500ms", "send_group_msg"}));
  // An empty welcome is still sent, unlike an empty keyword reply.
  EXPECT_EQ(rig.peer->of("send_group_msg")[0].params["message"], "");
  EXPECT_EQ(rig.logs.all(), (Steps{"[甲] 欢迎消息发送失败：群消息发送失败"}));

  // Not managed: nothing, not even a count. Welcome off: nothing sent.
  rig.peer->forget();
  rig.handle(notice("group_increase", 300, 9));
  s.welcome.enabled = false;
  rig.use(s);
  rig.handle(notice("group_increase", 100, 10));
  EXPECT_TRUE(rig.peer->steps().empty());
  EXPECT_EQ(rig.state().activity->report(300, 1).days.at(0).joins, 0);
  // The joins in group 100 are members 8, 9 and 10; the last is counted although the welcome was
  // off.
  EXPECT_EQ(rig.state().activity->report(100, 1).days.at(0).joins, 3);
}

TEST(Dispatch, BlacklistedNewcomerIsKickedNotWelcomed) {
  dispatchRig rig;
  ASSERT_TRUE(guard::addBlacklist(rig.global, {ID(9002)}, ""));
  Settings s = quietSettings();
  s.welcome.enabled = true;
  s.newbie.enabled = true;
  s.newbie.muteSeconds = 60;
  rig.use(s);
  rig.handle(notice("group_increase", 100, 9002));
  EXPECT_EQ(rig.peer->steps(), (Steps{"set_group_kick"}));  // no mute, no wait, no welcome
  const auto kick = rig.peer->of("set_group_kick").at(0);
  // The kick also refuses the member's later join requests.
  EXPECT_EQ(kick.params, json::OJson::parse(R"({"group_id":100,"user_id":9002,"reject_add_request":true})"));
  // The kick is given a 15 s time limit.
  EXPECT_EQ(kick.limit, 15s);
  EXPECT_EQ(rig.logs.all(), (Steps{"[甲] [100] 已移出黑名单成员 9002"}));
  EXPECT_EQ(rig.state().activity->report(100, 1).days.at(0).joins, 1);
  {
    std::lock_guard lock(rig.state().mu);
    // No join time is kept for the kicked member, so no newcomer window starts.
    EXPECT_FALSE(rig.state().joinTimes.contains("100:9002"));
  }

  // A refused kick is logged with the peer's reason.
  rig.logs.clear();
  rig.peer->failures["set_group_kick"] = "权限不足";
  rig.handle(notice("group_increase", 100, 9002));
  // The peer's error text ends the log line.
  EXPECT_EQ(rig.logs.all(), (Steps{"[甲] [100] 移出黑名单成员 9002 失败：权限不足"}));
}

TEST(Dispatch, HostileTextStaysBounded) {
  dispatchRig rig;
  Settings s = quietSettings();
  s.adBlock.enabled = true;
  s.adBlock.allowDomains = {"example.com"};
  s.antiSpam.enabled = true;
  s.cardRule.enabled = true;
  // r1 and r2 are nested-repeat patterns, and r3 is a plain word that never occurs.
  s.rules = {rule("r1", "reply", "regex", "(a+)+$", "x"), rule("r2", "reply", "regex", "(\\w+\\s?)*;", "y"),
             rule("r3", "reply", "contains", "找不到的词", "z")};
  rig.use(s);
  std::string nested;
  // 20000 unterminated, nested code openings.
  for (int i = 0; i < 20000; ++i) nested += "[CQ:at,[CQ:face,id=[CQ:";
  std::string links;
  // 20000 links, all to the allowed domain.
  for (int i = 0; i < 20000; ++i) links += "https://example.com/" + std::to_string(i) + " ";
  // A 4 MiB run of 'a', the nested codes, the same codes with a closing bracket and a long tail,
  // the links, invalid UTF-8 after 1 MiB, and two short broken codes.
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
  // Each text comes from a new member whose card the rule accepts, so no flood builds up and no
  // reminder is due.
  for (const auto& t : texts) rig.handle(groupMsg(100, 7 + id++, t, "member", "北京-某某"));
  // Nothing in them is a link that is not allowed, nor a flood, nor a keyword.
  EXPECT_TRUE(rig.peer->steps().empty());
}

// Setting the system clock moves no window and no cooldown. Each is started
// for two members (or groups), the wall clock is set forward or back, the
// first must still be inside and the second must come out once the time has
// really passed.
TEST(Dispatch, WallClockStepsMoveNoWindowOrCooldown) {
  using Frames = std::vector<Frame>;
  // Each case gives how slot 0 or 1 is started and probed, what to count, the window length, and
  // how many counted actions a probe adds inside the window and after it.
  struct Case {
    std::string name;
    std::function<void(dispatchRig&, Settings&)> setup;
    std::function<Frames(int64_t)> start, probe;  // for slot 0 or 1
    std::function<std::size_t(dispatchRig&)> count;
    Duration length;
    std::size_t inside, after;  // what a probe adds to count inside the length and once it has passed
  };
  auto sent = [](std::string action) {
    return [action](dispatchRig& rig) { return rig.peer->of(action).size(); };
  };
  auto from = [](std::string text, std::string card = "北京-某某") {
    return [text, card](int64_t k) { return Frames{groupMsg(100, 10 + k, text, "member", card)}; };
  };
  auto inGroup = [](int64_t k) { return Frames{groupMsg(100 + k, 7, "价格")}; };
  // For the flood window, a probe adds two messages to the start's one, so slot 0 floods inside
  // the window and slot 1 does not after it. The cooldown cases go the other way: silent inside,
  // one action once the length has passed.
  const std::vector<Case> cases = {
      {"flood window", [](dispatchRig&, Settings& s) { s.antiSpam = {true, 2, 10, 0, 0, true}; }, from("一"),
       [](int64_t k) { return Frames{groupMsg(100, 10 + k, "二"), groupMsg(100, 10 + k, "三")}; },
       sent("delete_msg"), 10s, 1, 0},
      {"keyword-reply cooldown",
       [](dispatchRig&, Settings& s) { s.rules = {rule("r1", "reply", "contains", "价格", "私聊")}; },
       inGroup, inGroup, sent("send_group_msg"), 5s, 0, 1},
      {"newcomer no-link window", [](dispatchRig&, Settings& s) { s.newbie = {true, 0, 10}; },
       [](int64_t k) { return Frames{notice("group_increase", 100, 10 + k)}; }, from("evil.cn"),
       sent("delete_msg"), 10min, 1, 0},
      {"card-rule cooldown",
       [](dispatchRig&, Settings& s) {
         s.cardRule.enabled = true;
         s.cardRule.cooldownHours = 1;
       },
       from("hi", "无名"), from("hi", "无名"), sent("send_group_msg"), 1h, 0, 1},
      {"lead cooldown",
       [](dispatchRig&, Settings& s) {
         s.leads.enabled = true;
         s.leads.keywords = {"多少钱"};
         s.leads.cooldownMin = 10;
       },
       from("多少钱"), from("多少钱"), [](dispatchRig& rig) { return rig.state().leads->list().size(); }, 10min, 0,
       1},
      {"blacklisted sender's kick retry",
       [](dispatchRig& rig, Settings&) { ASSERT_TRUE(guard::addBlacklist(rig.global, {ID(10), ID(11)}, "")); },
       from("hi"), from("hi"), sent("set_group_kick"), 61s, 0, 1},
  };
  for (const auto& c : cases) {
    // Each case runs once with the wall clock set 2 h forward and once 2 h back.
    for (const Duration step : {Duration(2h), -Duration(2h)}) {
      SCOPED_TRACE(c.name + (step > Duration::zero() ? ", clock set forward" : ", clock set back"));
      dispatchRig rig;
      Settings s = quietSettings();
      s.managedGroups = {100, 101};
      s.autoReplyCooldown = 5;
      c.setup(rig, s);
      rig.use(s);
      rig.handle(c.start(0));
      rig.handle(c.start(1));
      // Only the wall clock jumps; the windows and cooldowns must follow monotonic time.
      rig.clock.stepWall(step);
      auto before = c.count(rig);
      rig.handle(c.probe(0));
      EXPECT_EQ(c.count(rig) - before, c.inside);
      // Moves monotonic time past the window, which ends it for slot 1.
      rig.clock.advance(c.length);
      before = c.count(rig);
      rig.handle(c.probe(1));
      EXPECT_EQ(c.count(rig) - before, c.after);
    }
  }
}

TEST(Dispatch, FailingPeerLeavesOtherEventsAlone) {
  dispatchRig rig;
  Settings s = quietSettings();
  s.adBlock.enabled = true;
  s.adBlock.muteSeconds = 60;
  s.rules = {rule("r1", "reply", "contains", "价格", "私聊")};
  rig.use(s);
  // Every punishing and sending action fails.
  for (const char* a : {"delete_msg", "set_group_ban", "send_group_msg"}) rig.peer->failures[a] = "超时";
  rig.handle({groupMsg(100, 7, "evil.cn"), groupMsg(100, 8, "价格")});
  // The link message still tries recall, mute and notice in turn, and these failures do not stop
  // the next event's reply.
  EXPECT_EQ(rig.peer->steps(), (Steps{"delete_msg", "set_group_ban", "send_group_msg", "send_group_msg"}));
  // Each failure logs one line after the interception line.
  EXPECT_EQ(rig.logs.all(), (Steps{"[甲] [100] 7 发送链接，已拦截", "[甲] 撤回失败：超时", "[甲] 禁言失败：超时",
                                   "[甲] 自动回复失败：超时"}));
}

// Many events of one member at the same moment, on several threads.
TEST(ConcurrencyDispatch, SimultaneousMessagesGiveOneReply) {
  dispatchRig rig;
  Settings s = quietSettings();
  s.rules = {rule("r1", "reply", "contains", "价格", "私聊")};
  rig.use(s);
  // 64 copies of one message are handled on four threads at once.
  rig.handleTogether(std::vector<Frame>(64, groupMsg(100, 7, "价格")));
  EXPECT_EQ(rig.peer->of("send_group_msg").size(), 1u);
  // Every copy is counted, though only one gets a reply.
  EXPECT_EQ(msgsToday(rig, 100), 64);
}

TEST(ConcurrencyDispatch, FloodCountIsConsistent) {
  dispatchRig rig;
  Settings s = quietSettings();
  s.antiSpam.enabled = true;
  s.antiSpam.maxMsgs = 6;
  s.antiSpam.windowSec = 10;
  s.antiSpam.repeatMax = 0;
  s.antiSpam.recall = true;
  rig.use(s);
  std::vector<Frame> burst;
  for (int i = 0; i < 50; ++i) burst.push_back(groupMsg(100, 7, "消息" + std::to_string(i)));
  // 50 different messages, so only the count limit applies.
  rig.handleTogether(burst);
  // Every seventh message floods and empties the history: 50 / 7 = 7 floods.
  EXPECT_EQ(rig.peer->of("delete_msg").size(), 7u);
  {
    std::lock_guard lock(rig.state().mu);
    // After the seventh flood one message remains in the history: 50 − 49 = 1.
    EXPECT_EQ(rig.state().spam.at("100:7").times.size(), 50u % 7u);
  }

  // Identical messages: with repeatMax 3 every third one floods.
  rig.peer->forget();
  s.antiSpam.maxMsgs = 100;
  s.antiSpam.repeatMax = 3;
  rig.use(s);
  rig.handleTogether(std::vector<Frame>(30, groupMsg(100, 8, "一样的话")));
  // With a repeat limit of 3, 30 identical messages give 30 / 3 = 10 floods.
  EXPECT_EQ(rig.peer->of("delete_msg").size(), 10u);
}

TEST(ConcurrencyDispatch, OneKickAndOneCardReminderPerBurst) {
  dispatchRig rig;
  ASSERT_TRUE(guard::addBlacklist(rig.global, {ID(9003)}, ""));
  Settings s = quietSettings();
  s.cardRule.enabled = true;
  rig.use(s);
  std::vector<Frame> burst;
  for (int i = 0; i < 40; ++i) {
    burst.push_back(groupMsg(100, 9003, "我还在"));
    burst.push_back(groupMsg(100, 7, "名片不对", "member", "无名"));
  }
  // 80 events interleaved from a blacklisted member and a member with a wrong card.
  rig.handleTogether(burst);
  int kicks = 0;
  for (const auto& l : rig.logs.all()) kicks += l.find("移出黑名单成员 9003") != std::string::npos;
  EXPECT_EQ(kicks, 1);
  EXPECT_EQ(rig.peer->of("set_group_kick").size(), 1u);
  // One card reminder for the whole burst.
  EXPECT_EQ(rig.peer->of("send_group_msg").size(), 1u);
}

}  // namespace
