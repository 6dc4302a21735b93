/*
 * Tests the settings module along two paths: lenient decoding of a stored file, which clamps,
 * trims or drops bad values, and strict patching, which refuses them with a message. The lenient
 * helper always returns a Settings value, so table checks still run when decoding fails.
 * patchError reduces a patch result to "ok" or its message. The cases cover the default encoding
 * and its key order, repairs in each section, regex compilation, whole-section patch replacement
 * and deep cloning.
 */
#include <gtest/gtest.h>

#include <re2/re2.h>

#include "settings/settings.hpp"

using namespace vt;

namespace {

// On a decode failure the text is reported and the defaults are returned, so the caller's checks
// still run instead of the test stopping.
Settings lenient(const std::string& fileText) {
  auto s = decodeSettingsFile(fileText);
  EXPECT_TRUE(s) << fileText;
  return s ? *s : defaultSettings();
}

// Folds the result into one comparable string: "ok" on success, otherwise the error's message.
std::string patchError(const std::string& body, const Settings& base = defaultSettings()) {
  auto r = applySettingsPatch(base, body);
  return r ? std::string("ok") : r.error().msg;
}

}  // namespace

TEST(Settings, DefaultsAreWrittenInKeyOrder) {
  const std::string text = json::dumpFile(json::encode(defaultSettings()));
  // The compact dump fixes every default value and the order of the fifteen top-level keys;
  // changing either breaks this literal.
  EXPECT_EQ(json::encode(defaultSettings()).dump(),
            R"({"managedGroups":[],"welcome":{"enabled":false,"message":"欢迎 {at} 加入本群！请先阅读群公告。"},)"
            R"("autoReplyCooldown":5,"rules":[],"broadcast":{"intervalSec":15,"dailyCap":30},"whitelist":[],)"
            R"("antiSpam":{"enabled":false,"maxMsgs":6,"windowSec":10,"repeatMax":3,"muteSeconds":600,"recall":false},)"
            R"("adBlock":{"enabled":false,"link":true,"card":true,"forward":false,"allowDomains":[],"recall":true,)"
            R"("muteSeconds":0,"warn":"{at} 请勿发送广告"},"newbie":{"enabled":false,"muteSeconds":0,"noLinkMinutes":60},)"
            R"("cardRule":{"enabled":false,"pattern":"^.+-.+$","remind":"{at} 请把群名片改成“城市-昵称”的格式","cooldownHours":24},)"
            R"("joinReview":{"enabled":false,"keywords":[],"minLevel":0,"noMatch":"ignore","rejectReason":"验证信息不正确"},)"
            R"("schedules":[],"reminders":[],"lives":[],)"
            R"("leads":{"enabled":false,"keywords":[],"notifyQQ":0,"onlyManaged":false,"cooldownMin":10}})");
  // A file that names nothing keeps every default.
  EXPECT_EQ(json::dumpFile(json::encode(lenient("{}"))), text);
}

TEST(Settings, NumbersAndListsAreRepaired) {
  struct Case {
    const char* file;
    std::function<bool(const Settings&)> check;
  };
  // Each case pairs a file with a check on the repaired result. Traced: managedGroups [3,0,-1,3,5]
  // becomes {3,5}, because zero, negative and repeated ids are dropped and the order is kept. The
  // string "99999" is read as a number and clamped to 3600. intervalSec 0 rises to 10 and dailyCap
  // 999 falls to 200.
  const Case cases[] = {
      {R"({"managedGroups":[3,0,-1,3,5],"whitelist":[9,9,8]})",
       [](const Settings& s) { return s.managedGroups == std::vector<int64_t>{3, 5} && s.whitelist.size() == 2; }},
      {R"({"autoReplyCooldown":-4})", [](const Settings& s) { return s.autoReplyCooldown == 0; }},
      {R"({"autoReplyCooldown":"99999"})", [](const Settings& s) { return s.autoReplyCooldown == 3600; }},
      {R"({"broadcast":{"intervalSec":0,"dailyCap":999}})",
       [](const Settings& s) { return s.broadcast.intervalSec == 10 && s.broadcast.dailyCap == 200; }},
      {R"({"antiSpam":{"maxMsgs":1,"windowSec":0,"repeatMax":51,"muteSeconds":-1}})",
       [](const Settings& s) {
         return s.antiSpam.maxMsgs == 2 && s.antiSpam.windowSec == 1 && s.antiSpam.repeatMax == 50 &&
                s.antiSpam.muteSeconds == 0;
       }},
      {R"({"newbie":{"muteSeconds":9999999,"noLinkMinutes":99999}})",
       [](const Settings& s) { return s.newbie.muteSeconds == 2592000 && s.newbie.noLinkMinutes == 10080; }},
      {R"({"cardRule":{"cooldownHours":0}})", [](const Settings& s) { return s.cardRule.cooldownHours == 1; }},
      {R"({"joinReview":{"keywords":["  a ","","B"],"minLevel":65,"noMatch":"Reject"}})",
       [](const Settings& s) {
         // Keywords are trimmed and empty ones dropped, and minLevel 65 clamps to 64. "Reject" is
         // not an accepted spelling, so noMatch falls back to "ignore".
         return s.joinReview.keywords == std::vector<std::string>{"a", "B"} && s.joinReview.minLevel == 64 &&
                s.joinReview.noMatch == "ignore";
       }},
      {R"({"welcome":{"message":"  x  "}})", [](const Settings& s) { return s.welcome.message == "  x  "; }},
      {R"({"leads":{"keywords":[" 买 ","买","","价格"],"cooldownMin":0}})",
       [](const Settings& s) {
         // Trimming comes before repeats are removed, so " 买 " and "买" collapse to one.
         // cooldownMin 0 takes the default 10, while the next cases clamp -3 up to 1 and 5000 down
         // to 1440.
         return s.leads.keywords == std::vector<std::string>{"买", "价格"} && s.leads.cooldownMin == 10;
       }},
      {R"({"leads":{"cooldownMin":-3}})", [](const Settings& s) { return s.leads.cooldownMin == 1; }},
      {R"({"leads":{"cooldownMin":5000}})", [](const Settings& s) { return s.leads.cooldownMin == 1440; }},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.check(lenient(c.file))) << c.file;
}

TEST(Settings, TextLimitsCountCodePoints) {
  const std::string han(1200, 'x');
  std::string chinese;
  for (int i = 0; i < 1001; ++i) chinese += "汉";
  // The message is 1001 three-byte UTF-8 characters and the warning 1200 ASCII bytes; limits of
  // 1000 and 500 code points leave 3000 and 500 bytes.
  auto s = lenient(R"({"welcome":{"message":")" + chinese + R"("},"adBlock":{"warn":")" + han + R"("}})");
  EXPECT_EQ(s.welcome.message.size(), 1000u * 3);
  EXPECT_EQ(s.adBlock.warn.size(), 500u);
}

TEST(Settings, AllowedDomains) {
  auto s = lenient(
      R"({"adBlock":{"allowDomains":["  HTTPS://WWW.Example.COM/ ","http://","　qq.com　","","a.com","a.com"]}})");
  EXPECT_EQ(s.adBlock.allowDomains, (std::vector<std::string>{"example.com", "", "qq.com", "a.com", "a.com"}));
}

TEST(Settings, Rules) {
  auto s = lenient(R"({"rules":[
    {"keyword":"hi","match":"Regex","type":"BAN","muteSeconds":"30.9","groups":[1,1,0]},
    {"keyword":"","reply":"gone"},
    {"id":"keep","keyword":"hello","match":"regex","type":"ban"},
    {"keyword":"([","match":"regex"}]})");
  // Only the empty-keyword rule is dropped; the uncompilable regex rule is kept. In the first
  // rule, "Regex" and "BAN" are not accepted and fall back to "contains" and "reply". "30.9"
  // truncates to 30, groups lose the zero and the repeat, and the missing id is generated.
  ASSERT_EQ(s.rules.size(), 3u);
  EXPECT_EQ(s.rules[0].match, "contains");
  EXPECT_EQ(s.rules[0].type, "reply");
  EXPECT_EQ(s.rules[0].muteSeconds, 30);
  EXPECT_EQ(s.rules[0].groups, std::vector<int64_t>{1});
  EXPECT_EQ(s.rules[0].id.size(), 11u);
  EXPECT_EQ(s.rules[1].id, "keep");
  EXPECT_EQ(s.rules[1].type, "ban");
  ASSERT_TRUE(s.rules[1].pattern);
  // Rule patterns ignore letter case, unlike the card rule pattern tested below.
  EXPECT_TRUE(re2::RE2::PartialMatch("SAY HELLO THERE", *s.rules[1].pattern));
  EXPECT_FALSE(s.rules[2].pattern);  // kept without a pattern when loaded

  std::string many = R"({"rules":[)";
  for (int i = 0; i < 600; ++i) many += std::string(i ? "," : "") + R"({"keyword":"k)" + std::to_string(i) + "\"}";
  EXPECT_EQ(lenient(many + "]}").rules.size(), 500u);
}

TEST(Settings, Schedules) {
  auto s = lenient(R"({"schedules":[
    {"time":"7:30","message":"x"},
    {"time":"07:30","type":"banOn","reference":"r","days":[1,7,1,-1,0]},
    {"time":"23:59","type":"notice","media":"20260101-120000-abcdefgh.png"},
    {"time":"12:00","type":"notice","message":"  hi  ","media":"lib/abcdefgh.png"},
    {"time":"24:00","message":"x"}]})");
  ASSERT_EQ(s.schedules.size(), 2u);  // bad time dropped; empty notice dropped
  EXPECT_EQ(s.schedules[0].reference, "");
  // The banOn schedule loses its reference. Its days keep only 1 and 0: 7 and -1 lie outside the
  // accepted range, and the second 1 is a repeat.
  EXPECT_EQ(s.schedules[0].days, (std::vector<int64_t>{1, 0}));
  EXPECT_EQ(s.schedules[0].id.size(), 11u);
  // The 23:59 notice had only a media name, and that name was not kept, so the notice was empty.
  // This 12:00 one keeps its trimmed message and its lib/ media.
  EXPECT_EQ(s.schedules[1].message, "hi");
  EXPECT_EQ(s.schedules[1].media, "lib/abcdefgh.png");
}

TEST(Settings, CardRule) {
  // The pattern is trimmed, and the rule stays enabled although "([" does not compile; a patch
  // refuses this same state.
  auto s = lenient(R"({"cardRule":{"enabled":true,"pattern":"  ([  "}})");
  EXPECT_EQ(s.cardRule.pattern, "([");
  EXPECT_TRUE(s.cardRule.enabled);
  EXPECT_FALSE(s.cardRule.compiled);
  s = lenient(R"({"cardRule":{"pattern":"^A-"}})");
  ASSERT_TRUE(s.cardRule.compiled);
  EXPECT_FALSE(re2::RE2::PartialMatch("a-b", *s.cardRule.compiled));  // letter case counts
}

TEST(Settings, StrictRefusals) {
  struct Case {
    const char* body;
    const char* error;
  };
  // Where loading repairs or drops, a patch refuses the whole body with a message naming the field
  // or value. Refused are wrong JSON types, bad regexes, a blank pattern on an enabled card rule,
  // a time not in HH:MM and a notice without content. Unknown keys are ignored, and a banOff
  // schedule needs no message.
  const Case cases[] = {
      {R"([1])", "JSON 格式错误"},
      {R"({"rules":)", "JSON 格式错误"},
      {R"({"rules":"x"})", "字段 rules 格式错误"},
      {R"({"welcome":{"enabled":"yes"}})", "字段 welcome 格式错误"},
      {R"({"autoReplyCooldown":"abc"})", "字段 autoReplyCooldown 格式错误"},
      {R"({"rules":[{"keyword":"a(b","match":"regex"}]})", "正则无效：a(b"},
      {R"({"cardRule":{"pattern":"(x","enabled":true}})", "群名片格式（正则）无效：(x"},
      {R"({"cardRule":{"enabled":true,"pattern":"   "}})", "开启群名片规范时必须填写格式"},
      {R"({"schedules":[{"time":"7:30","message":"x"}]})", "定时任务时间格式应为 HH:MM：\"7:30\""},
      {R"({"schedules":[{"time":"08:00","type":"ai"}]})", "08:00 的定时通知没有填写内容"},
      {R"({"nothing":1})", "ok"},
      {R"({"schedules":[{"time":"07:30","type":"banOff"}]})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(patchError(c.body), c.error) << c.body;
}

TEST(Settings, PatchReplacesSectionsWhole) {
  Settings base = defaultSettings();
  base.rules.push_back(Rule{.id = "r1", .enabled = true, .type = "reply", .match = "contains", .keyword = "价格"});
  base.managedGroups = {1, 2};
  // Section keys match without regard to letter case, and null empties managedGroups instead of
  // being a type error.
  auto r = applySettingsPatch(base, R"({"WELCOME":{"enabled":true},"rules":[{"keyword":"新"}],"managedGroups":null})");
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_TRUE(r->welcome.enabled);
  EXPECT_EQ(r->welcome.message, "");  // a section is decoded fresh, not over the current one
  ASSERT_EQ(r->rules.size(), 1u);
  EXPECT_EQ(r->rules[0].keyword, "新");
  EXPECT_EQ(r->rules[0].id.size(), 11u);
  EXPECT_TRUE(r->managedGroups.empty());
  EXPECT_EQ(r->broadcast.intervalSec, 15);  // untouched sections stay
  EXPECT_EQ(base.rules.size(), 1u);          // the input is not changed
  EXPECT_EQ(base.welcome.message, defaultSettings().welcome.message);

  // A stored rule that no longer compiles blocks every later patch until fixed.
  Settings broken = defaultSettings();
  broken.rules.push_back(Rule{.id = "x", .type = "reply", .match = "regex", .keyword = "(("});
  EXPECT_EQ(patchError(R"({"whitelist":[1]})", broken), "正则无效：((");
  // Replacing rules with an empty list drops the broken rule, so this patch goes through.
  EXPECT_EQ(patchError(R"({"rules":[]})", broken), "ok");
}

TEST(Settings, CloneIsDeepAndKeepsSettingsFields) {
  Settings s = defaultSettings();
  s.managedGroups = {10};
  s.rules.push_back(Rule{.id = "a", .type = "reply", .match = "regex", .keyword = "x+"});
  // The copy is deep: the rule's compiled pattern is present in it, and growing its group list
  // leaves the source's list at one entry.
  Settings c = cloneSettings(s);
  ASSERT_TRUE(c.rules[0].pattern);
  c.managedGroups.push_back(11);
  EXPECT_EQ(s.managedGroups.size(), 1u);
  EXPECT_TRUE(c.isManaged(11));
  EXPECT_FALSE(s.isManaged(11));
  auto f = settingsFields(s);
  EXPECT_EQ(f.size(), 15u);
  EXPECT_EQ(f.at("managedGroups").dump(), "[10]");
  EXPECT_EQ(f.at("leads").at("cooldownMin"), 10);
}
