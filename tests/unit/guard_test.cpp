// The message guard: link and card detection, the flood history, punishment
// and the order of the guard's steps.
#include <gtest/gtest.h>

#include "dispatch_rig.hpp"
#include "guard/blacklist.hpp"
#include "guard/leads.hpp"
#include "guard/message_guard.hpp"
#include "settings/global.hpp"

using namespace vt;
using namespace vt::test;
using namespace std::chrono_literals;

namespace {

TEST(GuardLinks, LinkHost) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HTTPS://WWW.Example.com:443/a?b#c", "example.com"},
      {"http://x.cn?q=1", "x.cn"},
      {"www.a.top/c", "a.top"},
      {"https://http://x.io", "x.io"},
      {"wwwx.com", "wwwx.com"},
      {"sub.Shop.CN#top", "sub.shop.cn"},
  };
  for (const auto& [link, host] : cases) EXPECT_EQ(guard::linkHost(link), host) << link;
}

TEST(GuardLinks, HasLinkWithAllowedDomains) {
  const std::vector<std::string> allow = {"example.com", "qq.com"};
  struct Case {
    std::string text;
    bool want;
  };
  const std::vector<Case> cases = {
      {"没有链接，只有文字 1.2.3 版本", false},
      {"看 https://example.com/a", false},
      {"example.com:8080/x", false},
      {"www.example.com", false},
      {"sub.example.com/path?q=1", false},
      {"HTTPS://EXAMPLE.COM", false},
      {"邮箱 a@qq.com", false},
      {"badexample.com", true},               // ends in the letters, not at a dot
      {"example.cn", true},                   // another top-level domain
      {"https://example.com.evil.cn", true},  // the allowed name is not the end
      // http and www links run until white space or a full-width mark...
      {"https://example.com是好网站", true},
      {"www.example.com。好", false},
      // ...a bare domain ends at the domain.
      {"example.com是好网站", false},
      {"访问 http://evil.top，再看 example.com", true},
      {"hello.company", false},  // no listed top-level domain at a boundary
      {"下载 abc.app 吧", true},
      {"加我 vx: Shop-88.XYZ/a", true},
      {"[图片]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(guard::hasLink(c.text, allow), c.want);
  }
  // Without allowed domains every link counts.
  EXPECT_TRUE(guard::hasLink("a@qq.com", {}));
  EXPECT_FALSE(guard::hasLink("", {}));
}

TEST(GuardLinks, ManyAllowedLinksAndBrokenText) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "https://example.com/" + std::to_string(i) + " ";
  EXPECT_FALSE(guard::hasLink(text, {"example.com"}));
  EXPECT_TRUE(guard::hasLink(text + "evil.cn", {"example.com"}));
  // A broken byte stays inside the link, so the host is no longer the allowed one.
  EXPECT_TRUE(guard::hasLink("www.example.com\xff", {"example.com"}));
  EXPECT_FALSE(guard::hasLink("\xfe\xff example.com", {"example.com"}));
}

TEST(GuardLinks, AdKindOrder) {
  AdBlockCfg on;
  on.enabled = on.link = on.card = on.forward = true;
  struct Case {
    std::string raw;
    bool card, forward, link;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"[CQ:json,data=x] evil.cn", true, true, true, "分享卡片"},
      {"[CQ:json,data=x] evil.cn", false, true, true, "链接"},
      {"[CQ:forward,id=1] evil.cn", true, true, true, "合并转发"},
      {"[CQ:forward,id=1]", true, false, true, ""},
      {"[CQ:xml,data=x]", true, false, false, "分享卡片"},
      {"[CQ:share,url=x]", true, false, false, "分享卡片"},
      {"[CQ:contact,type=qq]", true, false, false, "分享卡片"},
      {"[cq:json]", true, false, false, ""},  // codes are case-sensitive
      {"[CQ:image,file=evil.cn]", true, true, true, ""},  // links only in the plain text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    AdBlockCfg cfg = on;
    cfg.card = c.card;
    cfg.forward = c.forward;
    cfg.link = c.link;
    const std::string plain = guard::plainText(c.raw);
    EXPECT_EQ(guard::adKind(c.raw, plain, cfg), c.want);
  }
}

AntiSpamCfg spamCfg(int64_t maxMsgs, int64_t windowSec, int64_t repeatMax) {
  AntiSpamCfg c;
  c.enabled = true;
  c.maxMsgs = maxMsgs;
  c.windowSec = windowSec;
  c.repeatMax = repeatMax;
  return c;
}

TEST(GuardFlood, WindowCount) {
  dispatchRig rig;
  auto& clock = rig.clock;
  const auto cfg = spamCfg(6, 10, 0);
  auto send = [&](int i) { return guard::checkSpam(rig.state(), cfg, 100, 7, "m" + std::to_string(i)); };
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(send(i), "") << i;
    clock.advance(1s);
  }
  EXPECT_EQ(send(6), "10 秒内发了 6 条以上");
  // The history is empty now: six more pass, the seventh floods.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(send(10 + i), "") << i;
  EXPECT_EQ(send(20), "10 秒内发了 6 条以上");

  // An entry exactly windowSec old has left the window.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(send(30 + i), "");
  clock.advance(10s);
  EXPECT_EQ(send(40), "");
  // Another member, and the same member in another group, have their own history.
  EXPECT_EQ(guard::checkSpam(rig.state(), cfg, 101, 7, "x"), "");
  EXPECT_EQ(guard::checkSpam(rig.state(), cfg, 100, 8, "x"), "");
}

TEST(GuardFlood, RepeatRuns) {
  dispatchRig rig;
  auto& clock = rig.clock;
  struct Step {
    std::string raw;
    std::string want;
  };
  auto play = [&](const AntiSpamCfg& cfg, int64_t user, const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      clock.advance(20s);  // never a window flood here
      EXPECT_EQ(guard::checkSpam(rig.state(), cfg, 100, user, steps[i].raw), steps[i].want) << "step " << i;
    }
  };
  const std::string flood3 = "连续重复发送 3 次";
  play(spamCfg(6, 10, 3), 1,
       {{"a", ""}, {"a", ""}, {"a", flood3},            // the third in a row
        {"a", ""}, {"a", ""}, {"a", flood3},            // after a flood the run starts from 0
        {"a", ""}, {"b", ""}, {"a", ""}, {"a", ""}, {"a", flood3},  // a different one restarts the run
        {"", ""}, {"", ""}, {"", flood3}});             // empty raw text counts too
  // repeatMax 0: only the window counts.
  play(spamCfg(6, 10, 0), 2, {{"a", ""}, {"a", ""}, {"a", ""}, {"a", ""}});
}

TEST(GuardFlood, WindowFloodLeavesTheRunAlone) {
  dispatchRig rig;
  const auto cfg = spamCfg(2, 10, 3);
  EXPECT_EQ(guard::checkSpam(rig.state(), cfg, 100, 1, "a"), "");
  EXPECT_EQ(guard::checkSpam(rig.state(), cfg, 100, 1, "a"), "");
  EXPECT_EQ(guard::checkSpam(rig.state(), cfg, 100, 1, "a"), "10 秒内发了 2 条以上");
  // The run stood at 2 before the window flood; this one makes it 3.
  EXPECT_EQ(guard::checkSpam(rig.state(), cfg, 100, 1, "a"), "连续重复发送 3 次");
}

TEST(GuardFlood, LongMessagesAreComparedWithoutBeingKept) {
  dispatchRig rig;
  const auto cfg = spamCfg(100, 10, 2);
  const std::string big(1 << 20, 'x');
  std::string other = big;
  other.back() = 'y';
  EXPECT_EQ(guard::checkSpam(rig.state(), cfg, 100, 1, big), "");
  EXPECT_EQ(guard::checkSpam(rig.state(), cfg, 100, 1, other), "");  // differs in the last byte
  EXPECT_EQ(guard::checkSpam(rig.state(), cfg, 100, 1, other), "连续重复发送 2 次");
  std::lock_guard lock(rig.state().mu);
  EXPECT_LE(rig.state().spam.at("100:1").lastRaw.size(), 257u);
}

TEST(GuardFlood, HistoryIsPrunedPastItsBound) {
  dispatchRig rig;
  auto& clock = rig.clock;
  {
    std::lock_guard lock(rig.state().mu);
    for (int i = 0; i < 5001; ++i)
      rig.state().spam["1:" + std::to_string(i)].lastSeen = monoNow() - (i % 2 ? 601s : 600s);
  }
  auto size = [&] {
    std::lock_guard lock(rig.state().mu);
    return rig.state().spam.size();
  };
  EXPECT_EQ(guard::checkSpam(rig.state(), spamCfg(6, 10, 3), 100, 1, "a"), "");
  // The silent half went; those exactly 600 s back and the new member stayed.
  EXPECT_EQ(size(), 2501u + 1u);
  {
    std::lock_guard lock(rig.state().mu);
    for (int i = 0; i < 6000; ++i) rig.state().spam["2:" + std::to_string(i)].lastSeen = monoNow();
  }
  // Above the bound with nobody silent long enough: nothing goes...
  EXPECT_EQ(guard::checkSpam(rig.state(), spamCfg(6, 10, 3), 100, 2, "a"), "");
  EXPECT_EQ(size(), 2502u + 6000u + 1u);
  // ...until the oldest pass 600 s.
  clock.advance(1s);
  EXPECT_EQ(guard::checkSpam(rig.state(), spamCfg(6, 10, 3), 100, 3, "a"), "");
  EXPECT_EQ(size(), 1u + 6000u + 2u);
  clock.advance(600s);
  EXPECT_EQ(guard::checkSpam(rig.state(), spamCfg(6, 10, 3), 100, 4, "a"), "");
  EXPECT_EQ(size(), 2u);  // everyone from 601 s back went; member 3 (600 s back) and member 4 stay
}

TEST(GuardPunish, StepsInOrderEachIndependent) {
  dispatchRig rig;
  Frame f = groupMsg(100, 7, "广告");
  f.message_id = "abc-1";  // passed on as it came
  f.sender.card = "小王";
  rig.peer->failures["delete_msg"] = "消息不存在";
  rig.peer->failures["set_group_ban"] = "权限不足";
  asio::co_spawn(rig.io, guard::punish(*rig.acc, f, true, 600, "{at} 不要发广告，{name}"), asio::detached);
  rig.io.run();
  rig.io.restart();
  EXPECT_EQ(rig.peer->steps(), (std::vector<std::string>{"delete_msg", "set_group_ban", "send_group_msg"}));
  const auto calls = rig.peer->calls;
  EXPECT_EQ(calls[0].params, json::OJson::parse(R"({"message_id":"abc-1"})"));
  EXPECT_EQ(calls[0].limit, 15s);
  EXPECT_EQ(calls[1].params, json::OJson::parse(R"({"group_id":100,"user_id":7,"duration":600})"));
  EXPECT_EQ(calls[1].limit, 15s);
  EXPECT_EQ(calls[2].params, json::OJson::parse(R"({"group_id":100,"message":"[CQ:at,qq=7] 不要发广告，小王"})"));
  EXPECT_EQ(rig.logs.all(), (std::vector<std::string>{"[甲] 撤回失败：消息不存在", "[甲] 禁言失败：权限不足"}));

  // Nothing to recall, no mute, an empty warning: nothing is sent at all.
  rig.peer->forget();
  asio::co_spawn(rig.io, guard::punish(*rig.acc, f, false, 0, ""), asio::detached);
  rig.io.run();
  rig.io.restart();
  EXPECT_TRUE(rig.peer->steps().empty());
}

// Guard steps seen through the dispatch: each case is one message in a fresh account.
TEST(GuardSteps, FirstStepThatActsWins) {
  struct Case {
    std::string name;
    std::function<void(Settings&)> setup;
    Frame msg;
    std::vector<std::string> wantSteps;
    std::vector<std::string> wantLog;
  };
  auto adOn = [](Settings& s) {
    s.adBlock.enabled = true;
    s.adBlock.muteSeconds = 60;
  };
  auto replyRule = [](Settings& s) { s.rules = {rule("r1", "reply", "contains", "看看", "好的")}; };
  const std::vector<Case> cases = {
      {"card beats link",
       [&](Settings& s) { adOn(s); replyRule(s); },
       groupMsg(100, 7, "[CQ:json,data=1] 看看 evil.cn"),
       {"delete_msg", "set_group_ban", "send_group_msg"},
       {"[甲] [100] 7 发送分享卡片，已拦截"}},
      {"allowed link goes on to the rules",
       [&](Settings& s) { adOn(s); replyRule(s); s.adBlock.allowDomains = {"example.com"}; },
       groupMsg(100, 7, "看看 www.example.com/x"),
       {"send_group_msg"},
       {}},
      {"link only in a code is not a link",
       [&](Settings& s) { adOn(s); },
       groupMsg(100, 7, "[CQ:image,file=http://evil.cn/a.jpg]"),
       {},
       {}},
      {"ad check off",
       [&](Settings& s) { adOn(s); s.adBlock.enabled = false; replyRule(s); },
       groupMsg(100, 7, "看看 evil.cn"),
       {"send_group_msg"},
       {}},
      {"no recall, no mute, no warning still ends the guard",
       [&](Settings& s) { adOn(s); replyRule(s); s.adBlock.recall = false; s.adBlock.muteSeconds = 0; s.adBlock.warn = ""; },
       groupMsg(100, 7, "看看 evil.cn"),
       {},
       {"[甲] [100] 7 发送链接，已拦截"}},
      {"card rule reminds and lets the message on",
       [&](Settings& s) { s.cardRule.enabled = true; replyRule(s); },
       groupMsg(100, 7, "看看", "member", "没有横线"),
       {"send_group_msg", "send_group_msg"},
       {}},
      {"an exempt sender meets no step",
       [&](Settings& s) { adOn(s); s.cardRule.enabled = true; },
       groupMsg(100, 7, "evil.cn", "admin"),
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dispatchRig rig;
    Settings s = quietSettings();
    c.setup(s);
    rig.use(s);
    rig.handle(c.msg);
    EXPECT_EQ(rig.peer->steps(), c.wantSteps);
    EXPECT_EQ(rig.logs.all(), c.wantLog);
  }
}

TEST(GuardSteps, FloodIsPunishedWithTheFixedWarning) {
  dispatchRig rig;
  Settings s = quietSettings();
  s.antiSpam = spamCfg(6, 10, 3);
  s.antiSpam.muteSeconds = 120;
  s.antiSpam.recall = true;
  s.rules = {rule("r1", "reply", "contains", "复读", "收到")};
  rig.use(s);
  rig.handle({groupMsg(100, 7, "复读"), groupMsg(100, 7, "复读")});
  rig.peer->forget();
  rig.handle(groupMsg(100, 7, "复读"));
  EXPECT_EQ(rig.peer->steps(), (std::vector<std::string>{"delete_msg", "set_group_ban", "send_group_msg"}));
  EXPECT_EQ(rig.peer->of("send_group_msg").at(0).params["message"], "[CQ:at,qq=7] 请勿刷屏");
  EXPECT_EQ(rig.logs.all().back(), "[甲] [100] 7 刷屏（连续重复发送 3 次）");
}

TEST(GuardSteps, BlacklistedSenderIsKickedAtMostOncePerMinute) {
  dispatchRig rig;
  auto& clock = rig.clock;
  ASSERT_TRUE(guard::addBlacklist(rig.global, {ID(9001)}, "骗子"));
  Settings s = quietSettings();
  s.adBlock.enabled = true;
  s.rules = {rule("r1", "reply", "contains", "你好", "你好呀")};
  rig.use(s);
  auto kicks = [&] {
    int n = 0;
    for (const auto& l : rig.logs.all()) n += l.find("移出黑名单成员 9001") != std::string::npos;
    return n;
  };
  rig.handle({groupMsg(100, 9001, "你好 evil.cn"), groupMsg(100, 9001, "你好")});
  EXPECT_EQ(kicks(), 1);
  clock.advance(60s);
  rig.handle(groupMsg(100, 9001, "你好"));
  EXPECT_EQ(kicks(), 1);  // exactly 60 s is not more than 60 s
  clock.advance(1s);
  rig.handle(groupMsg(100, 9001, "你好"));
  EXPECT_EQ(kicks(), 2);
  rig.handle(groupMsg(101, 9001, "你好"));  // 101 is not managed
  rig.use([&] { Settings t = s; t.managedGroups = {100, 101}; return t; }());
  rig.handle(groupMsg(101, 9001, "你好"));  // another group has its own minute
  EXPECT_EQ(kicks(), 3);
  // Kicked, and never recalled, answered nor punished for the link.
  EXPECT_EQ(rig.peer->steps(), (std::vector<std::string>(3, "set_group_kick")));
  for (const auto& k : rig.peer->of("set_group_kick")) EXPECT_EQ(k.params["reject_add_request"], true);
  // An admin on the blacklist is exempt from the whole guard.
  rig.peer->forget();
  rig.handle(groupMsg(100, 9001, "你好", "admin"));
  EXPECT_EQ(kicks(), 3);
  EXPECT_EQ(rig.peer->steps(), (std::vector<std::string>{"send_group_msg"}));
}

}  // namespace
