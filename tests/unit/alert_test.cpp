/*
 * Tests offline alerts: pickSender chooses which account sends an alert about another, the text
 * builders format labels and messages, and alertPass decides, sends and records alerts in the
 * alerted map. Each pass() call runs one alertPass coroutine to completion on the fixture's
 * io_context. Accounts built by make() all share t0 as their downSince, so the time handed to
 * pass() sets how long each one has been down. ManualClock lets tests step the wall clock and
 * advance the monotonic clock separately, and log lines are gathered as in the other fixtures.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/log.hpp"
#include "guard/offline_alert.hpp"
#include "onebot/account.hpp"
#include "support.hpp"

using namespace vt;
using namespace vt::guard;
using namespace std::chrono_literals;
using onebot::Account;

namespace {

struct Alert : ::testing::Test {
  vt::test::TempDir dir;
  ManualClock clock;
  boost::asio::io_context io;
  alertedSet alerted;
  std::vector<std::string> lines;
  std::mutex linesMu;
  // Declared after clock, so monoNow() is read once the ManualClock exists.
  const MonoTime t0 = monoNow();
  void SetUp() override {
    setLogObserver([this](const std::string& l) {
      std::lock_guard lock(linesMu);
      lines.push_back(l);
    });
  }
  void TearDown() override { setLogObserver(nullptr); }

  // Account ids are "a", "b", … and names "A", "B", …; connected is set directly, not by a real
  // connection.
  AccountList make(const std::vector<bool>& connected) {
    AccountList list;
    for (std::size_t i = 0; i < connected.size(); ++i) {
      auto a = onebot::newAccount({io.get_executor(), dir.path, nullptr}, std::string(1, char('a' + i)),
                                  std::string(1, char('A' + i)), "ws://127.0.0.1:1", "");
      a->connected = connected[i];
      a->downSince = t0;
      list.push_back(a);
    }
    return list;
  }
  // True only when the account has an entry and that entry is true; an entry holding false counts
  // as not alerted.
  bool alertedFor(const std::shared_ptr<Account>& a) const { return alerted.contains(a.get()) && alerted.at(a.get()); }
  // The completion handler rethrows, so an exception from alertPass escapes io.run() and fails the
  // test; restart() lets the next pass run once run() has returned.
  void pass(const AccountList& list, const AlertCfg& cfg, MonoTime t) {
    boost::asio::co_spawn(io, alertPass(list, alerted, cfg, t), [](std::exception_ptr ep) {
      if (ep) std::rethrow_exception(ep);
    });
    io.run();
    io.restart();
  }
};

}  // namespace

// Another connected account is preferred, the first in list order; the account itself sends only
// when no other is connected and it is connected itself.
TEST_F(Alert, PickSender) {
  struct Case {
    std::vector<bool> connected;
    std::size_t about;
    std::optional<std::size_t> want;
  };
  const Case cases[] = {
      {{false, true, true}, 0, 1},
      {{true, false, true}, 1, 0},
      {{true, true, true}, 0, 1},
      {{false, false, true}, 2, 2},  // nobody else: itself when connected
      {{false, false, false}, 2, std::nullopt},
      {{false}, 0, std::nullopt},
      {{true}, 0, 0},
  };
  for (const auto& c : cases) {
    const auto list = make(c.connected);
    // The third argument is the subject's own connected flag, which decides the self-sending
    // cases.
    const auto got = pickSender(list, *list[c.about], c.connected[c.about]);
    if (c.want) EXPECT_EQ(got, list[*c.want]) << "about " << c.about;
    else EXPECT_EQ(got, nullptr) << "about " << c.about;
  }
}

TEST(AlertText, Messages) {
  EXPECT_EQ(alertLabel("主号", 12345), "主号（12345）");
  // A number of 0 leaves the label as the bare name.
  EXPECT_EQ(alertLabel("主号", 0), "主号");
  EXPECT_EQ(offlineText("主号（12345）", 3), "【掉线提醒】主号（12345） 已断开 3 分钟，请检查 NapCat。");
  EXPECT_EQ(recoveryText("主号"), "【恢复提醒】主号 已重新连接。");
}

TEST_F(Alert, NothingWithoutCauseOrSender) {
  // Fields in order: enabled, the QQ to notify, and the delay in minutes.
  const AlertCfg on{true, 42, 3};
  struct Case {
    const char* what;
    std::vector<bool> connected;
    AlertCfg cfg;
    Duration after;
  };
  // "not long enough" is one second short of the 3-minute delay, while a later test alerts at
  // exactly 3 minutes, so the limit is inclusive.
  const Case cases[] = {
      {"alert off", {false, true}, {false, 42, 3}, 1h},
      {"no target", {false, true}, {true, 0, 3}, 1h},
      {"not long enough", {false, true}, on, 3min - 1s},
      {"single account, down", {false}, on, 1h},
      {"all connected", {true, true}, on, 1h},
  };
  for (const auto& c : cases) {
    lines.clear();
    alerted.clear();
    const auto list = make(c.connected);
    pass(list, c.cfg, t0 + c.after);
    EXPECT_TRUE(lines.empty()) << c.what << ": " << (lines.empty() ? "" : lines[0]);
    for (const auto& a : list) EXPECT_FALSE(alertedFor(a)) << c.what;
  }
}

// Account B is marked connected but never opened a stream, so its send fails; the failure is
// logged under B, A stays unrecorded, and the next pass 20 seconds later tries again.
TEST_F(Alert, FailedSendIsLoggedUnderTheSenderAndNotRecorded) {
  // B counts as connected but has no open stream, so its call fails.
  const auto list = make({false, true});
  pass(list, {true, 42, 3}, t0 + 3min);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" [B] 发送掉线提醒失败："), std::string::npos) << lines[0];
  EXPECT_FALSE(alertedFor(list[0]));
  pass(list, {true, 42, 3}, t0 + 3min + 20s);
  EXPECT_EQ(lines.size(), 2u) << "tried again at the next wake";
}

// Outages are measured on the monotonic clock: setting the system clock
// neither raises a false alert nor changes the minutes reported.
TEST_F(Alert, WallClockStepsChangeNoOutage) {
  const AlertCfg cfg{true, 42, 3};
  // Steps the wall clock by two hours in each direction; neither step may count as outage time.
  for (const Duration step : {Duration(2h), -Duration(2h)}) {
    SCOPED_TRACE(step > Duration::zero() ? "clock set forward" : "clock set back");
    alerted.clear();
    const auto list = make({false, true});
    // Resets downSince to now, so the first pass sees zero outage.
    list[0]->downSince = monoNow();
    std::vector<std::string> sent;
    // The hook replaces the real call and records the action and message text, so no socket is
    // needed.
    list[1]->callHook = [&sent](Account&, std::string action, json::OJson params,
                                Duration) -> boost::asio::awaitable<Result<json::OJson>> {
      sent.push_back(action + " " + params["message"].get<std::string>());
      co_return json::OJson();
    };
    clock.stepWall(step);
    pass(list, cfg, monoNow());
    EXPECT_TRUE(sent.empty());
    // Advancing the monotonic clock by exactly the delay triggers one alert that reports 3
    // minutes, whichever way the wall clock moved.
    clock.advance(3min);
    pass(list, cfg, monoNow());
    EXPECT_EQ(sent, std::vector<std::string>{"send_private_msg " + offlineText("A", 3)});
    EXPECT_TRUE(alertedFor(list[0]));
  }
}
