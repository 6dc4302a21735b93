// The blacklist's kicks as NapCat sees them: the sweep over every managed
// group of every connected account, and the single kick.
#include <gtest/gtest.h>

#include "alert_live.hpp"
#include "core/clock.hpp"
#include "guard/blacklist.hpp"

using namespace vt;
using namespace vt::guard;
using namespace vt::test;
using namespace std::chrono_literals;

namespace {

std::string row(const sweepResult& r) { return json::encode(r).dump(); }

}  // namespace

TEST(BlacklistSweep, KicksWhereFoundAndReportsEachGroup) {
  // Installed before the accounts and gone after them: every timer of theirs runs on it.
  ManualClock clock;
  LiveAccounts live({.accounts = {{10001, "甲号"}, {10002, "乙号"}}}, {"甲", "乙", "丙"});
  ASSERT_TRUE(live.connect(0));
  ASSERT_TRUE(live.connect(1));
  // 200017 is a plain member of 100002 and 100003, not of 100001.
  live.setManaged(0, {100001, 100002, 100003});
  live.setManaged(1, {100003});
  live.setManaged(2, {100002});  // never connected: skipped without a row
  live.sim.setAnswer({.action = "set_group_kick", .account = 10001, .when = {{"group_id", 100003}}, .fail = true,
                      .wording = "权限不足", .times = 1});
  live.sim.clearActions();

  // The sweep's pauses pass at once; nothing else pauses meanwhile (the
  // keep-alive pauses were asked when the connections opened).
  clock.clearPauses();
  clock.setAutoAdvance(true);
  auto results = live.run(sweepBlacklisted(live.accounts, 200017));

  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(row(results[0]), R"({"account":"甲","gid":100002,"ok":true})");
  EXPECT_EQ(row(results[1]), R"({"account":"甲","gid":100003,"ok":false,"err":"权限不足"})");
  EXPECT_EQ(row(results[2]), R"({"account":"乙","gid":100003,"ok":true})");
  EXPECT_EQ(clock.pauses(), (std::vector<Duration>(3, std::chrono::milliseconds(300))));

  // One lookup per managed group of each connected account, a kick where found.
  std::vector<std::string> seen;
  for (const auto& a : live.sim.actions()) {
    if (a.action != "get_group_member_info" && a.action != "set_group_kick") continue;
    const bool flag = a.action == "set_group_kick" ? a.params["reject_add_request"] == true
                                                   : a.params["no_cache"] == true;
    EXPECT_TRUE(flag) << a.params.dump();
    seen.push_back(fmt::format("{} {} {} {}", a.account, a.action, a.params["group_id"].dump(),
                               a.params["user_id"].dump()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "10001 get_group_member_info 100001 200017",
                      "10001 get_group_member_info 100002 200017",
                      "10001 set_group_kick 100002 200017",
                      "10001 get_group_member_info 100003 200017",
                      "10001 set_group_kick 100003 200017",
                      "10002 get_group_member_info 100003 200017",
                      "10002 set_group_kick 100003 200017",
                  }));
  EXPECT_TRUE(live.logged(" [甲] [100002] 已移出黑名单成员 200017"));
  EXPECT_TRUE(live.logged(" [甲] [100003] 移出黑名单成员 200017 失败：权限不足"));
  EXPECT_TRUE(live.logged(" [乙] [100003] 已移出黑名单成员 200017"));

  // Found nowhere now: an empty list and no pause.
  clock.clearPauses();
  results = live.run(sweepBlacklisted(live.accounts, 200017));
  EXPECT_TRUE(results.empty());
  EXPECT_TRUE(clock.pauses().empty());
}

TEST(BlacklistKick, LogsTheOutcome) {
  LiveAccounts live({}, {"甲"});
  ASSERT_TRUE(live.connect(0));
  EXPECT_TRUE(live.run(kickBlacklisted(*live.accounts[0], 100001, 200005)));
  const auto kicks = live.sim.actions("set_group_kick");
  ASSERT_EQ(kicks.size(), 1u);
  EXPECT_EQ(kicks[0].params["group_id"], 100001);
  EXPECT_EQ(kicks[0].params["user_id"], 200005);
  EXPECT_EQ(kicks[0].params["reject_add_request"], true);
  EXPECT_TRUE(live.logged(" [甲] [100001] 已移出黑名单成员 200005"));

  // The member is gone now, so NapCat refuses the second kick.
  auto again = live.run(kickBlacklisted(*live.accounts[0], 100001, 200005));
  ASSERT_FALSE(again);
  EXPECT_TRUE(live.logged(" [甲] [100001] 移出黑名单成员 200005 失败：" + again.error().msg));
}
