// Reply templates, alternatives and the keyword test of a rule.
#include <gtest/gtest.h>

#include <set>

#include "onebot/templates.hpp"
#include "settings/rule_index.hpp"
#include "settings/settings.hpp"

using namespace vt;
using namespace vt::onebot;

namespace {

Frame sender(int64_t user, std::string card, std::string nickname) {
  Frame f;
  f.user_id = user;
  f.sender.card = std::move(card);
  f.sender.nickname = std::move(nickname);
  return f;
}

TEST(Templates, FillTemplate) {
  struct Case {
    std::string tpl;
    Frame f;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"欢迎 {at} 加入本群！请先阅读群公告。", sender(42, "", "n"), "欢迎 [CQ:at,qq=42] 加入本群！请先阅读群公告。"},
      {"{qq}/{name}", sender(7, "A", "B"), "7/A"},
      {"{name}", sender(7, "", "B"), "B"},
      {"{name}", sender(7, "", ""), "7"},
      // One pass: a name that looks like a placeholder stays as it is.
      {"{name}{qq}", sender(9, "{qq}{at}", ""), "{qq}{at}9"},
      {"{{at}} {nam} {", sender(3, "", ""), "{[CQ:at,qq=3]} {nam} {"},
      {"{at}{at}", sender(5, "", ""), "[CQ:at,qq=5][CQ:at,qq=5]"},
      {"", sender(5, "", ""), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tpl);
    EXPECT_EQ(fillTemplate(c.tpl, c.f), c.want);
  }
  EXPECT_EQ(shownName(sender(1, "A", "B")), "A");
  EXPECT_EQ(shownName(sender(1, "", "B")), "B");
}

TEST(Templates, Alternatives) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"  只有一句  ", {"只有一句"}},
      {"甲\n---\n乙", {"甲", "乙"}},
      {" 甲 \n  -----  \n 乙 \n---\n丙", {"甲", "乙", "丙"}},
      {"甲\r\n---\r\n乙", {"甲", "乙"}},
      {"甲\n\n---\n\n乙", {"甲", "乙"}},
      {"\n---\n", {}},
      {"---", {"---"}},            // no line ends around it: not a separator
      {"甲\n--\n乙", {"甲\n--\n乙"}},  // two dashes are text
      {"甲\n- - -\n乙", {"甲\n- - -\n乙"}},
      // White space after the dashes takes the blank line, so the next dashes have no line end before them.
      {"甲\n---\n\n---\n乙", {"甲", "---\n乙"}},
      {"甲\n---\n---\n乙", {"甲", "---\n乙"}},
      {"甲\n---\n \n---\n乙", {"甲", "---\n乙"}},
      {"甲\n---\n乙\n---\n丙", {"甲", "乙", "丙"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(replyAlternatives(c.text), c.want);
  }
  EXPECT_EQ(pickReply("\n---\n"), "");
  EXPECT_EQ(pickReply(" 一 "), "一");
}

TEST(Templates, PickReplyChoosesEveryAlternative) {
  std::set<std::string> seen;
  for (int i = 0; i < 400 && seen.size() < 3; ++i) seen.insert(pickReply("一\n---\n二\n---\n三"));
  EXPECT_EQ(seen, (std::set<std::string>{"一", "二", "三"}));
}

TEST(Templates, RuleMatches) {
  Settings s = defaultSettings();
  auto make = [&](std::string match, std::string keyword) {
    Rule r;
    r.id = "r";
    r.enabled = true;
    r.match = std::move(match);
    r.keyword = std::move(keyword);
    s.rules = {r};
    EXPECT_TRUE(normalizeSettings(s, false));
    return s.rules.at(0);
  };
  struct Case {
    std::string match, keyword, text;
    bool want;
  };
  const std::vector<Case> cases = {
      {"contains", "价格", "请问价格多少", true},
      {"contains", "Price", "price?", false},  // letter case counts
      {"", "价格", "价格", true},                // anything else is contains
      {"exact", "你好", "你好", true},
      {"exact", "你好", "你好呀", false},
      {"exact", "Hi", "hi", false},
      {"regex", "^多少钱\\d*$", "多少钱12", true},
      {"regex", "price", "PRICE!", true},  // regex rules ignore case
      {"regex", "\\bvip\\b", "买VIP会员", true},
      {"regex", "a{2,3}b", "xaab", true},
      {"regex", "a{2,3}b", "xab", false},
      {"regex", "(unclosed", "(unclosed", false},  // no compiled pattern: never matches
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.match + " " + c.keyword + " / " + c.text);
    EXPECT_EQ(matches(make(c.match, c.keyword), c.text), c.want);
  }
}

TEST(Templates, PathologicalRegexStaysLinear) {
  Settings s = defaultSettings();
  Rule r;
  r.id = "r";
  r.enabled = true;
  r.match = "regex";
  r.keyword = "(a+)+$|(x*)*y|(.*a){20}";
  s.rules = {r};
  ASSERT_TRUE(normalizeSettings(s, false));
  ASSERT_TRUE(s.rules[0].pattern);
  // A backtracking engine would not come back from this; RE2 reads it once.
  std::string text(200000, 'a');
  text += '!';
  EXPECT_TRUE(matches(s.rules[0], text));
  EXPECT_FALSE(matches(s.rules[0], std::string(200000, 'x')));
}

}  // namespace
