// Lead capture as NapCat sees it: the group-name lookup with its cache, the
// private notice, and many messages of one member arriving together.
#include <gtest/gtest.h>

#include "alert_live.hpp"
#include "guard/leads.hpp"

using namespace vt;
using namespace vt::guard;
using namespace vt::test;
using namespace std::chrono_literals;

namespace {

// Builds a group-message frame with only the group, sender number, raw text, card and nickname
// set; every other field keeps its default.
onebot::Frame message(int64_t group, int64_t user, std::string raw, std::string card, std::string nickname) {
  onebot::Frame f;
  f.post_type = "message";
  f.message_type = "group";
  f.group_id = group;
  f.user_id = user;
  f.raw_message = std::move(raw);
  f.sender.card = std::move(card);
  f.sender.nickname = std::move(nickname);
  return f;
}

// updateSettings takes a function from the current settings to a Result; the copy is changed, not
// the settings passed in. The ASSERT inside this void helper ends only the helper, not the calling
// test.
void enableLeads(LiveAccounts& live, int64_t notifyQQ) {
  auto r = live.accounts[0]->updateSettings([&](const Settings& s) -> Result<Settings> {
    Settings n = cloneSettings(s);
    n.leads.enabled = true;
    n.leads.keywords = {"多少钱", "VIP"};
    n.leads.notifyQQ = notifyQQ;
    return n;
  });
  ASSERT_TRUE(r);
}

}  // namespace

// Each lead is recorded directly through recordLead, with the notify number given per call rather
// than from settings.
TEST(LeadsLive, RecordNoticeAndNameCache) {
  LiveAccounts live({}, {"甲"});
  ASSERT_TRUE(live.connect(0));
  auto& acc = live.accounts[0];
  // The store is loaded from the file the test later reads back to check that it matches the list.
  auto store = loadLeads(live.dir.path / "leads-a.json");

  live.run(recordLead(acc, store, message(100001, 200003, "这个多少钱[CQ:face,id=1]", "小王", "王"), "多少钱",
                      "这个多少钱", 9000));
  live.run(recordLead(acc, store, message(100001, 200004, "vip", "", "老李"), "VIP", "vip", 9000));

  const auto list = store->list();
  ASSERT_EQ(list.size(), 2u);
  // The lead recorded last is at index 0, so the list is newest first.
  EXPECT_EQ(list[0].userId, 200004);
  EXPECT_EQ(list[0].name, "老李") << "the nickname when the card is empty";
  EXPECT_EQ(list[1].groupName, "测试一群");
  EXPECT_EQ(list[1].name, "小王");
  EXPECT_EQ(list[1].text, "这个多少钱");
  // Two leads in group 100001 cost one get_group_info call.
  EXPECT_EQ(live.sim.actions("get_group_info").size(), 1u) << "the second lead uses the cached name";

  // Notices may arrive after recordLead returns, so the test waits for both.
  ASSERT_TRUE(live.sim.waitAction("send_private_msg", 2));
  const auto sent = live.sim.actions("send_private_msg");
  EXPECT_EQ(sent[0].params["user_id"], 9000);
  EXPECT_EQ(sent[0].params["message"], leadNotice("多少钱", "测试一群", 100001, "小王", 200003, "这个多少钱"));
  EXPECT_TRUE(live.logged(" [甲] [100001] 商机：小王（200003）提到“多少钱”"));
  // The file holds the same list.
  auto saved = json::parse(readText(live.dir.path / "leads-a.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->size(), 2u);
}

TEST(LeadsLive, UnknownGroupAndFailedNotice) {
  LiveAccounts live({}, {"甲"});
  ASSERT_TRUE(live.connect(0));
  auto& acc = live.accounts[0];
  auto store = loadLeads(live.dir.path / "leads-a.json");
  // The group lookup fails, so the stored group name stays empty; the private notice fails with
  // the given wording, which must reach the log.
  live.sim.setAnswer({.action = "get_group_info", .fail = true});
  live.sim.setAnswer({.action = "send_private_msg", .fail = true, .wording = "对方不是好友"});

  live.run(recordLead(acc, store, message(555, 200003, "多少钱", "", ""), "多少钱", "多少钱", 9000));
  ASSERT_EQ(store->list().size(), 1u);
  EXPECT_EQ(store->list()[0].groupName, "");
  const auto sent = live.sim.actions("send_private_msg");
  ASSERT_EQ(sent.size(), 1u);
  // With no group name, card or nickname, the notice shows the group as its bare number and the
  // member as "（200003）".
  EXPECT_EQ(sent[0].params["message"], "【商机提醒】关键词“多少钱”\n群：555\n成员：（200003）\n内容：多少钱");
  EXPECT_TRUE(live.logged(" [甲] 发送商机提醒失败：对方不是好友"));

  // Without a notify number nothing is sent.
  live.run(recordLead(acc, store, message(555, 200004, "多少钱", "", ""), "多少钱", "多少钱", 0));
  EXPECT_EQ(store->list().size(), 2u);
  EXPECT_EQ(live.sim.actions("send_private_msg").size(), 1u);
}

// Eight threads each offer the same frame 25 times, 200 calls in all, and exactly one lead must
// come of them.
TEST(ConcurrencyLeadsLive, ManyMessagesOfOneMemberAtOnceGiveOneLead) {
  LiveAccounts live({}, {"甲"});
  ASSERT_TRUE(live.connect(0));
  enableLeads(live, 9000);
  auto& acc = live.accounts[0];
  auto store = loadLeads(live.dir.path / "leads-a.json");
  // One settings snapshot is shared by all threads.
  const auto settings = acc->getSettings();
  const auto f = message(100002, 200011, "请问VIP多少钱", "阿强", "");
  {
    std::vector<std::jthread> senders;
    for (int i = 0; i < 8; ++i)
      senders.emplace_back([&] {
        for (int k = 0; k < 25; ++k) checkLead(*acc, store, f, *settings);
      });
  }
  // Another member's lead, offered last, is recorded after any duplicate would have been.
  checkLead(*acc, store, message(100002, 200012, "VIP", "阿明", ""), *settings);
  // Leads are listed newest first, so once "阿明" is at index 0 every earlier recording has
  // finished.
  ASSERT_TRUE(waitUntil([&] {
    const auto l = store->list();
    return !l.empty() && l[0].name == "阿明";
  }));
  const auto list = store->list();
  ASSERT_EQ(list.size(), 2u);
  // The text holds "VIP" before "多少钱", yet "多少钱" is chosen because it comes first in the keywords
  // set by enableLeads.
  EXPECT_EQ(list[1].keyword, "多少钱") << "the first keyword in configured order";
  EXPECT_EQ(list[1].name, "阿强");
  // The record is stored before the notice goes out.
  ASSERT_TRUE(live.sim.waitAction("send_private_msg", 2));
  // Two notices exactly: one for the burst's single lead and one for the marker.
  EXPECT_EQ(live.sim.actions("send_private_msg").size(), 2u);
}
