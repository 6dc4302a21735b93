// Broadcasts from an account connected to the OneBot simulator, with the
// clock seam moving time through the pauses.
#include <gtest/gtest.h>

#include <functional>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/sse_hub.hpp"
#include "core/token.hpp"
#include "messaging/broadcast.hpp"
#include "messaging/media.hpp"
#include "onebot/account.hpp"
#include "sim.hpp"
#include "support.hpp"
#include "ws_test_peers.hpp"

using namespace vt;
using namespace vt::test;
using namespace std::chrono_literals;

namespace {

struct BroadcastLive : ::testing::Test {
  ManualClock clock;  // first: every timer of the account lives and dies on it
  Sim sim;
  TempDir dir;
  vt::sseHub hub;
  std::shared_ptr<vt::sseQueue> events = hub.subscribe([] {});
  ClientIo client;  // last: its threads stop before anything above goes away
  std::shared_ptr<onebot::Account> acc;

  void SetUp() override {
    acc = onebot::newAccount({client.io.get_executor(), dir.path, &hub}, "a1", "甲", sim.url(0), "");
    acc->timing.keepAlive = 1h;  // no pings to wade through
    Settings s = defaultSettings();
    s.managedGroups = {kG1, kG2, kG3};
    s.broadcast.intervalSec = 10;
    s.broadcast.dailyCap = 2;
    ASSERT_TRUE(acc->setSettings(std::make_shared<const Settings>(std::move(s))));
    ASSERT_TRUE(onebot::startAccount(acc));
    ASSERT_TRUE(waitUntil([&] { return acc->isConnected(); }));
  }
  void TearDown() override {
    client.spawn(acc->shutdown()).wait_for(5s);
  }

  onebot::Task task() {
    std::lock_guard lock(acc->mu);
    return acc->task.value_or(onebot::Task{});
  }
  // Lets the broadcast's pauses pass, never a call's time limit: the clock
  // moves only while no call is waiting for its answer.
  bool advanceUntil(const std::function<bool()>& cond) {
    return waitUntil(
        [&] {
          if (clock.limitsRunning() == 0 && clock.waiting() >= 2) clock.advance(kPauseStepForTest);
          return cond();
        },
        30s);
  }
  bool runToEnd() {
    return advanceUntil([&] { return task().status != "running"; });
  }
  static constexpr auto kPauseStepForTest = messaging::kPauseStep;
};

TEST_F(BroadcastLive, APictureReachesTheManagedGroupsWithPausesProgressAndTheCap) {
  std::string png(4096, '\x7f');
  auto ref = messaging::saveMedia(dir.path, "image/png", png);
  const std::string words = "今日\"上新\"\\价";  // written into the request as JSON
  ASSERT_TRUE(ref) << ref.error().msg;
  auto parts = messaging::broadcastParts(dir.path, messaging::napcatLocal(acc->url), words, *ref, false, "");
  ASSERT_TRUE(parts) << parts.error().msg;

  const MonoTime t0 = monoNow();
  ASSERT_TRUE(messaging::startBroadcastParts(acc, {kG1, kG2, kG3}, *parts));
  ASSERT_TRUE(runToEnd());

  const auto sent = sim.actions("send_group_msg");
  ASSERT_EQ(sent.size(), 2u);  // the cap of 2 leaves the third group
  // An absolute POSIX path already starts with the third slash.
  const auto path = std::filesystem::absolute(dir.path / "media" / *ref).string();
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(sent[i].params["group_id"], i == 0 ? kG1 : kG2);
    EXPECT_EQ(sent[i].params["message"], words + "\n[CQ:image,file=file://" + path + "]");
    EXPECT_EQ(sent[i].outcome, "ok");
  }
  EXPECT_GE(monoNow() - t0, Duration(10s));  // one pause, between the two groups reached

  const auto t = task();
  EXPECT_EQ(t.status, "done");
  EXPECT_EQ(t.sent, 2);
  EXPECT_EQ(t.skipped, 1);

  // Progress reached the panel after every group.
  std::vector<int64_t> progress;
  while (auto e = events->take()) {
    const auto start = e->find("data: ");
    auto j = json::parse(std::string_view(*e).substr(start + 6));
    ASSERT_TRUE(j);
    if ((*j)["broadcastTask"].is_object()) progress.push_back((*j)["broadcastTask"]["sent"].get<int64_t>());
  }
  EXPECT_NE(std::find(progress.begin(), progress.end(), 1), progress.end());
  EXPECT_EQ(progress.back(), 2);
  EXPECT_EQ(acc->status().broadcastSentToday, 2);
}

TEST_F(BroadcastLive, AFileForARemotePeerAndARefusalOnTheWay) {
  std::string video(200000, '\x01');
  auto ref = messaging::saveMedia(dir.path, "video/mp4", video);
  ASSERT_TRUE(ref);
  // Sent as inline Base64, as to a NapCat on another machine.
  auto parts = messaging::broadcastParts(dir.path, false, "", *ref, true, "周报:第3期?");
  ASSERT_TRUE(parts) << parts.error().msg;
  SimAnswer refuse;
  refuse.action = "upload_group_file";
  refuse.when = {{"group_id", kG1}};
  refuse.fail = true;
  refuse.wording = "群文件空间不足";
  sim.setAnswer(refuse);

  ASSERT_TRUE(messaging::startBroadcastParts(acc, {kG1, kG2}, *parts));
  ASSERT_TRUE(runToEnd());
  const auto up = sim.actions("upload_group_file");
  ASSERT_EQ(up.size(), 2u);
  EXPECT_EQ(up[1].params["name"], "周报第3期.mp4");
  EXPECT_EQ(up[1].params["file"], "base64://" + base64Encode(video));
  EXPECT_EQ(up[1].outcome, "ok");
  const auto t = task();
  EXPECT_EQ(t.failed, 1);
  EXPECT_EQ(t.sent, 1);
  ASSERT_EQ(t.results.size(), 2u);
  EXPECT_NE(t.results[0].err.find("群文件空间不足"), std::string::npos) << t.results[0].err;
}

TEST_F(BroadcastLive, AFileDeletedUnderwayAndAPeerThatDropsFailTheirGroupsNotTheBroadcast) {
  auto ref = messaging::saveMedia(dir.path, "image/jpeg", std::string(1000, 'j'));
  ASSERT_TRUE(ref);
  // A local NapCat reads the file itself when each group's upload comes.
  auto parts = messaging::broadcastParts(dir.path, true, "资料", *ref, true, "价目表");
  ASSERT_TRUE(parts) << parts.error().msg;
  ASSERT_TRUE(messaging::startBroadcastParts(acc, {kG1, kG2, kG3}, *parts));
  ASSERT_TRUE(advanceUntil([&] { return sim.actions("upload_group_file").size() == 1; }));

  // In the pause after the first group: the file goes, then NapCat.
  std::filesystem::remove(dir.path / "media" / *ref);
  sim.refuse(0, "status", 503);
  ASSERT_TRUE(advanceUntil([&] { return sim.actions("upload_group_file").size() == 2; }));
  sim.drop(0);
  ASSERT_TRUE(waitUntil([&] { return !acc->isConnected(); }));
  ASSERT_TRUE(runToEnd());

  const auto t = task();
  EXPECT_EQ(t.status, "done");
  EXPECT_EQ(t.sent, 1);
  EXPECT_EQ(t.failed, 2);
  ASSERT_EQ(t.results.size(), 3u);
  EXPECT_NE(t.results[1].err.find("文件不存在"), std::string::npos) << t.results[1].err;
  EXPECT_EQ(t.results[2].err, "甲 未连接");
}

}  // namespace
