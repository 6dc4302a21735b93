// The offline alert's messages as NapCat sees them, one wake at a time with
// the clock given: offline through another account, recovery afterwards.
#include <gtest/gtest.h>

#include "alert_live.hpp"
#include "guard/offline_alert.hpp"

using namespace vt;
using namespace vt::guard;
using namespace vt::test;
using namespace std::chrono_literals;

namespace {

// Alerts are enabled, go to QQ 9000, and fire after 3 minutes down, matching the "3 分钟" in the
// expected text.
const AlertCfg kCfg{true, 9000, 3};

// The simulator keeps every action, so each call returns the whole history as "<account QQ>
// <text>" lines. It also checks that each message went to 9000.
std::vector<std::string> privateMessages(Sim& sim) {
  std::vector<std::string> out;
  for (const auto& a : sim.actions("send_private_msg")) {
    EXPECT_EQ(a.params["user_id"], 9000);
    out.push_back(std::to_string(a.account) + " " + a.params["message"].get<std::string>());
  }
  return out;
}

}  // namespace

// Only account 0 connects, so account 1 counts as down from t0. Each pass is given an explicit
// time instead of waiting on real time.
TEST(AlertLive, OfflineThenRecoveryThroughAnotherAccount) {
  LiveAccounts live({.accounts = {{10001, "甲号"}, {10002, "乙号"}}}, {"甲", "乙"});
  ASSERT_TRUE(live.connect(0));
  auto& down = live.accounts[1];
  const auto t0 = down->connection().downSince;
  alertedSet alerted;

  // One second short of the 3-minute delay, so no message may go out.
  live.run(alertPass(live.accounts, alerted, kCfg, t0 + 3min - 1s));
  EXPECT_TRUE(privateMessages(live.sim).empty());
  live.run(alertPass(live.accounts, alerted, kCfg, t0 + 3min + 59s));
  EXPECT_EQ(privateMessages(live.sim), (std::vector<std::string>{"10001 【掉线提醒】乙 已断开 3 分钟，请检查 NapCat。"}));
  EXPECT_TRUE(alerted[down.get()]);
  // The alerted flag keeps a later pass in the same outage from sending again.
  live.run(alertPass(live.accounts, alerted, kCfg, t0 + 10min));
  EXPECT_EQ(privateMessages(live.sim).size(), 1u) << "one offline message per outage";

  ASSERT_TRUE(live.connect(1));
  // After reconnecting, the next pass sends a recovery message naming the account's QQ number and
  // clears its flag.
  live.run(alertPass(live.accounts, alerted, kCfg, t0 + 11min));
  EXPECT_EQ(privateMessages(live.sim),
            (std::vector<std::string>{"10001 【掉线提醒】乙 已断开 3 分钟，请检查 NapCat。",
                                      "10001 【恢复提醒】乙（10002） 已重新连接。"}));
  EXPECT_FALSE(alerted[down.get()]);
  live.run(alertPass(live.accounts, alerted, kCfg, t0 + 12min));
  EXPECT_EQ(privateMessages(live.sim).size(), 2u);
}

TEST(AlertLive, RecoveryThroughItselfWhenAlone) {
  LiveAccounts live({.accounts = {{10001, "甲号"}, {10002, "乙号"}}}, {"甲", "乙"});
  ASSERT_TRUE(live.connect(0));
  auto& acc = live.accounts[0];
  // Account 1 never connects, so the recovery for account 0 must go out through account 0 itself.
  alertedSet alerted{{acc.get(), true}};  // its offline message went out before it came back
  live.run(alertPass(live.accounts, alerted, kCfg, monoNow()));
  EXPECT_EQ(privateMessages(live.sim), (std::vector<std::string>{"10001 【恢复提醒】甲（10001） 已重新连接。"}));
  EXPECT_FALSE(alerted[acc.get()]);
}

TEST(AlertLive, FailedSendRepeatsAtEveryWake) {
  LiveAccounts live({.accounts = {{10001, "甲号"}, {10002, "乙号"}}}, {"甲", "乙"});
  ASSERT_TRUE(live.connect(0));
  // Every send fails, so the flag never gets set and each pass retries, logging one failure line
  // per attempt.
  live.sim.setAnswer({.action = "send_private_msg", .fail = true, .wording = "对方不是你的好友"});
  const auto t = live.accounts[1]->connection().downSince + 5min;
  alertedSet alerted;
  live.run(alertPass(live.accounts, alerted, kCfg, t));
  live.run(alertPass(live.accounts, alerted, kCfg, t + 20s));
  EXPECT_EQ(live.sim.actions("send_private_msg").size(), 2u);
  EXPECT_FALSE(alerted[live.accounts[1].get()]);
  int failures = 0;
  for (const auto& l : live.logLines())
    if (l.find(" [甲] 发送掉线提醒失败：对方不是你的好友") != std::string::npos) failures++;
  EXPECT_EQ(failures, 2);
}
