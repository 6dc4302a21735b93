/*
 * Tests lead capture. plainText strips CQ codes and trims the message, and matchLeadKeyword finds
 * the configured keyword. takeLead applies the config filters and claims a per-group, per-member
 * cooldown in leadStore. leadNotice formats the alert sent for a lead. leadStore also keeps the
 * captured records newest first, capped and saved to its path. loadLeads reads them back, and
 * clear empties the records while keeping the cooldowns.
 */
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>

#include "guard/leads.hpp"
#include "guard/state.hpp"
#include "onebot/account.hpp"
#include "settings/global.hpp"
#include "support.hpp"

using namespace vt;
using namespace vt::guard;
using namespace std::chrono_literals;

namespace {

// raw_message defaults to empty, because takeLead receives the plain text as a separate argument.
onebot::Frame message(int64_t group, int64_t user, std::string raw = {}) {
  onebot::Frame f;
  f.post_type = "message";
  f.message_type = "group";
  f.group_id = group;
  f.user_id = user;
  f.raw_message = std::move(raw);
  return f;
}

LeadCfg leadCfg(std::vector<std::string> keywords) {
  LeadCfg c = defaultLeadCfg();
  c.enabled = true;
  c.keywords = std::move(keywords);
  // notifyQQ is set so that messages sent by that number can be shown to be skipped.
  c.notifyQQ = 9000;
  return c;
}

// t0 sits far from the clock's zero, so t0 - 25h is still a valid time.
const MonoTime t0 = MonoTime(std::chrono::hours(1000));

}  // namespace

// Complete CQ codes are removed, and an unclosed one stays as text. In "[CQ:a[CQ:b]]尾" the code
// runs to the first ], leaving "]尾". Trimming also removes U+3000.
TEST(LeadText, PlainText) {
  struct Case {
    const char* raw;
    const char* want;
  };
  const Case cases[] = {
      {"  多少钱？[CQ:face,id=14] ", "多少钱？"},
      {"[CQ:image,file=a.jpg]", ""},
      {"a[CQ:at,qq=1]b[CQ:face,id=2]c", "abc"},
      {"价格[CQ:image,file=x", "价格[CQ:image,file=x"},
      {"[CQ:a[CQ:b]]尾", "]尾"},
      {"\xE3\x80\x80全角空格\xE3\x80\x80", "全角空格"},
  };
  for (const auto& c : cases) EXPECT_EQ(plainText(c.raw), c.want) << c.raw;
}

// Matching ignores case, including Ä against ä, and returns the keyword as configured. List order
// decides: in the third case 报名 is named even though 多少钱 comes first in the text.
TEST(LeadText, KeywordMatching) {
  struct Case {
    std::vector<std::string> keywords;
    const char* text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{"VIP"}, "我想开通vip会员", "VIP"},
      {{"Price"}, "what's the PRICE?", "Price"},
      {{"报名", "多少钱"}, "多少钱，怎么报名", "报名"},
      {{"多少钱", "报名"}, "多少钱，怎么报名", "多少钱"},
      {{"购买"}, "随便聊聊", std::nullopt},
      {{"ÄPFEL"}, "äpfel kaufen", "ÄPFEL"},
  };
  for (const auto& c : cases) EXPECT_EQ(matchLeadKeyword(c.keywords, c.text), c.want) << c.text;
}

// An empty group name leaves only the id, and an empty member name leaves "（6）". The content is
// cut to 200 characters: 250 three-byte 字 keep 600 bytes.
TEST(LeadText, Notice) {
  EXPECT_EQ(leadNotice("多少钱", "测试一群", 100001, "小王", 200003, "这个多少钱"),
            "【商机提醒】关键词“多少钱”\n群：测试一群（100001）\n成员：小王（200003）\n内容：这个多少钱");
  std::string longText;
  for (int i = 0; i < 250; ++i) longText += "字";
  const auto n = leadNotice("k", "", 5, "", 6, longText);
  EXPECT_TRUE(n.starts_with("【商机提醒】关键词“k”\n群：5\n成员：（6）\n内容：")) << n;
  EXPECT_EQ(n.substr(n.find("内容：") + std::string("内容：").size()), longText.substr(0, 200 * 3));
}

TEST(LeadCapture, Filters) {
  struct Case {
    const char* what;
    std::function<void(LeadCfg&)> cfg;
    bool managed;
    onebot::Frame f;
    std::string plain;
    bool want;
  };
  const auto none = [](LeadCfg&) {};
  const Case cases[] = {
      {"a hit", none, false, message(1, 2), "多少钱", true},
      {"off", [](LeadCfg& c) { c.enabled = false; }, false, message(1, 2), "多少钱", false},
      {"no keywords", [](LeadCfg& c) { c.keywords.clear(); }, false, message(1, 2), "多少钱", false},
      {"empty text", none, false, message(1, 2), "", false},
      {"only managed, unmanaged group", [](LeadCfg& c) { c.onlyManaged = true; }, false, message(1, 2), "多少钱", false},
      {"only managed, managed group", [](LeadCfg& c) { c.onlyManaged = true; }, true, message(1, 2), "多少钱", true},
      {"from the notify number", none, true, message(1, 9000), "多少钱", false},
      {"no keyword", none, true, message(1, 2), "你好", false},
  };
  // Each case gets a fresh store so that a claim in one case cannot cool down the next. The
  // managed flag matters only with onlyManaged.
  for (const auto& c : cases) {
    leadStore store;
    LeadCfg cfg = leadCfg({"多少钱"});
    c.cfg(cfg);
    EXPECT_EQ(takeLead(store, cfg, c.managed, c.f, c.plain, t0).has_value(), c.want) << c.what;
  }
}

// The cooldown is blocked at 9min59s and open again at exactly 10min. The lead at 10min stamps a
// new claim, so 15min is blocked again. Other groups and members have their own keys.
TEST(LeadCapture, CooldownPerMemberAndGroup) {
  leadStore store;
  LeadCfg cfg = leadCfg({"多少钱"});
  cfg.cooldownMin = 10;
  EXPECT_TRUE(takeLead(store, cfg, true, message(1, 2), "多少钱", t0));
  EXPECT_FALSE(takeLead(store, cfg, true, message(1, 2), "多少钱", t0 + 9min + 59s));
  EXPECT_TRUE(takeLead(store, cfg, true, message(3, 2), "多少钱", t0 + 1min)) << "another group";
  EXPECT_TRUE(takeLead(store, cfg, true, message(1, 4), "多少钱", t0 + 1min)) << "another member";
  EXPECT_TRUE(takeLead(store, cfg, true, message(1, 2), "多少钱", t0 + 10min));
  EXPECT_FALSE(takeLead(store, cfg, true, message(1, 2), "多少钱", t0 + 15min)) << "a new lead restarts it";
}

// Pruning runs when a claim finds the map at its 5000-entry bound. Only entries older than a day
// are dropped, so adding "new" removes "old" and keeps the 4999 recent ones.
TEST(LeadCapture, CooldownMapIsPrunedAtItsBound) {
  leadStore store;
  for (int i = 0; i < 4999; ++i) store.claim("1:" + std::to_string(i), t0, 1min);
  store.claim("old", t0 - 25h, 1min);  // 5000 entries now, but this claim comes first
  EXPECT_EQ(store.last.size(), 5000u);
  store.claim("new", t0 + 1s, 1min);
  EXPECT_EQ(store.last.size(), 5000u) << "only the entry older than a day goes";
  EXPECT_FALSE(store.last.contains("old"));
}

// add puts the new record at the front and drops the oldest once there are more than 300: record 1
// goes and record 2 is last. Each add saves the list to path with keys in a fixed order.
TEST(LeadStore, NewestFirstAtMost300) {
  vt::test::TempDir dir;
  leadStore store;
  store.path = dir.path / "leads-a.json";
  for (int i = 299; i >= 1; --i) store.records.push_back({i, 1, "", 2, "", "k", "t"});
  store.add({300, 1, "", 2, "", "k", "t"});
  store.add({301, 1, "", 2, "", "k", "t"});  // the 301st pushes out the oldest
  const auto list = store.list();
  ASSERT_EQ(list.size(), 300u);
  EXPECT_EQ(list.front().time, 301);
  EXPECT_EQ(list.back().time, 2);
  auto saved = json::parse(vt::test::readText(store.path));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 300u);
  EXPECT_EQ((*saved)[0].dump(),
            R"({"time":301,"groupId":1,"groupName":"","userId":2,"name":"","keyword":"k","text":"t"})");
}

// A file that is not an array, or is missing, loads as an empty store. Missing fields in a record
// are allowed. newAccountState loads the leads file named after the account id from the given
// folder.
TEST(LeadStore, LoadingAndClearing) {
  vt::test::TempDir dir;
  vt::test::writeText(dir.path / "leads-x.json", R"([{"time":5,"groupId":1,"userId":2,"keyword":"k"}])");
  vt::test::writeText(dir.path / "leads-bad.json", R"({"time":5})");
  const auto x = loadLeads(dir.path / "leads-x.json");
  ASSERT_EQ(x->list().size(), 1u);
  EXPECT_EQ(x->list()[0].keyword, "k");
  EXPECT_TRUE(loadLeads(dir.path / "leads-bad.json")->list().empty());
  EXPECT_TRUE(loadLeads(dir.path / "leads-missing.json")->list().empty());
  // An account's state holds the store of its own id.
  boost::asio::io_context io;
  globalStore global;
  auto acc = onebot::newAccount({io.get_executor(), dir.path, nullptr}, "x", "", "ws://127.0.0.1:9", "");
  EXPECT_EQ(newAccountState(acc, global, dir.path)->leads->list().size(), 1u);

  // Clearing keeps the cooldowns.
  x->claim("1:2", t0, 10min);
  // clear saves "[]" but keeps the cooldown map, so the claim at +1min is still refused.
  ASSERT_TRUE(x->clear());
  EXPECT_TRUE(x->list().empty());
  EXPECT_EQ(vt::test::readText(dir.path / "leads-x.json"), "[]");
  EXPECT_FALSE(x->claim("1:2", t0 + 1min, 10min));

  // A clear whose save fails reports it.
  const auto bad = loadLeads(dir.path / "leads-bad.json");
  // Replacing the file with a directory makes the save fail, and clear reports false.
  std::filesystem::remove(dir.path / "leads-bad.json");
  std::filesystem::create_directories(dir.path / "leads-bad.json");
  EXPECT_FALSE(bad->clear());
}

// Eight threads each make 200 identical calls. Exactly one lead must come out, so the check and
// the claim happen together. threads.clear() joins the jthreads before the count is read.
TEST(ConcurrencyLeads, OneMemberManyMessagesOneLead) {
  leadStore store;
  const LeadCfg cfg = leadCfg({"多少钱"});
  std::atomic<int> leads{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k)
        if (takeLead(store, cfg, true, message(1, 2), "多少钱", t0)) leads++;
    });
  threads.clear();
  EXPECT_EQ(leads.load(), 1);
}
