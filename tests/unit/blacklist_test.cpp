/*
 * Tests the blacklist edits on a Global (add, remove, membership) and the store operations that
 * save global.json. The edit helpers work on an in-memory Global and are checked by the resulting
 * list of numbers. addBlacklist, removeBlacklist and listBlacklist go through a globalStore, with
 * a ManualClock supplying addedAt. A save failure is produced by putting a folder at the store's
 * path.
 */
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "guard/blacklist.hpp"
#include "support.hpp"

using namespace vt;
using namespace vt::guard;

namespace {

// Reduces a list to its QQ numbers, so cases can compare order and duplicates.
std::vector<int64_t> numbers(const std::vector<BlackEntry>& list) {
  std::vector<int64_t> out;
  for (const auto& e : list) out.push_back(e.qq);
  return out;
}

}  // namespace

TEST(Blacklist, Edits) {
  struct Case {
    const char* what;
    std::vector<BlackEntry> before;
    std::function<void(Global&)> edit;
    std::vector<int64_t> want;
  };
  // Requests keep their order, a number repeated in one request is added once, zero and negative
  // numbers are dropped, and removing a number drops every entry with it.
  const Case cases[] = {
      {"new numbers in order", {}, [](Global& g) { addToBlacklist(g, {3, 1, 2}, "r", 9); }, {3, 1, 2}},
      {"twice in one request", {}, [](Global& g) { addToBlacklist(g, {777, 777, 0, -5}, "r", 9); }, {777}},
      {"already listed", {{5, "旧", 1}}, [](Global& g) { addToBlacklist(g, {5, 6}, "新", 9); }, {5, 6}},
      {"remove every entry", {{5, "", 1}, {6, "", 1}, {5, "", 2}}, [](Global& g) { removeFromBlacklist(g, 5); }, {6}},
      {"remove unlisted", {{5, "", 1}}, [](Global& g) { removeFromBlacklist(g, 8); }, {5}},
  };
  for (const auto& c : cases) {
    Global g;
    g.blacklist = c.before;
    c.edit(g);
    EXPECT_EQ(numbers(g.blacklist), c.want) << c.what;
  }
}

// Adding a listed number keeps its old reason and time; only new numbers get the new ones.
TEST(Blacklist, AddKeepsTheExistingEntry) {
  Global g;
  g.blacklist = {{5, "旧", 1}};
  addToBlacklist(g, {5, 6}, "新", 9);
  EXPECT_EQ(g.blacklist[0].reason, "旧");
  EXPECT_EQ(g.blacklist[0].addedAt, 1);
  EXPECT_EQ(g.blacklist[1].reason, "新");
  EXPECT_EQ(g.blacklist[1].addedAt, 9);
}

TEST(Blacklist, Membership) {
  Global g;
  g.blacklist = {{5, "", 1}, {9, "", 1}};
  EXPECT_TRUE(isBlacklisted(g, 5));
  EXPECT_TRUE(isBlacklisted(g, 9));
  EXPECT_FALSE(isBlacklisted(g, 6));
  EXPECT_FALSE(isBlacklisted(g, 0));
  // A negative number in the list never matches, even when asked for directly.
  g.blacklist.push_back({-1, "", 1});  // never reaches a saved document, still never a match
  EXPECT_FALSE(isBlacklisted(g, -1));
}

TEST(Blacklist, OperationsOnTheStoredDocument) {
  vt::test::TempDir dir;
  globalStore store;
  store.load(dir.path / "global.json");
  auto isListed = [&](int64_t qq) { return isBlacklisted(*store.getGlobal(), qq); };
  // The clock's seconds since the epoch become addedAt, here 1700000000.
  ManualClock clock(WallTime(std::chrono::seconds(1700000000)));
  // The reason is stored trimmed, and duplicates, zero and negatives are dropped as in the
  // in-memory edits.
  auto added = addBlacklist(store, {ID(777), ID(777), ID(0), ID(-5), ID(888)}, "  刷广告  ");
  ASSERT_TRUE(added) << added.error().msg;
  EXPECT_EQ(numbers(*added), (std::vector<int64_t>{777, 888}));
  EXPECT_EQ((*added)[0].reason, "刷广告");
  EXPECT_EQ((*added)[0].addedAt, 1700000000);
  EXPECT_TRUE(isListed(777));
  EXPECT_FALSE(isListed(999));
  EXPECT_EQ(numbers(listBlacklist(store)), (std::vector<int64_t>{777, 888}));

  // The file is written even when nothing was removed.
  std::filesystem::remove(dir.path / "global.json");
  // Removing an unlisted number still saves, recreating the deleted file.
  auto same = removeBlacklist(store, 12345);
  ASSERT_TRUE(same);
  EXPECT_EQ(numbers(*same), (std::vector<int64_t>{777, 888}));
  EXPECT_TRUE(std::filesystem::exists(dir.path / "global.json"));

  auto removed = removeBlacklist(store, 777);
  ASSERT_TRUE(removed);
  EXPECT_EQ(numbers(*removed), (std::vector<int64_t>{888}));
  EXPECT_FALSE(isListed(777));
  EXPECT_NE(vt::test::readText(dir.path / "global.json").find("888"), std::string::npos);
  EXPECT_EQ(vt::test::readText(dir.path / "global.json").find("777"), std::string::npos);

  // A failed save answers the error and keeps the list.
  store.path = dir.path / "blocked";
  // A folder at the store's path makes the save fail, and the in-memory list must stay as it was.
  std::filesystem::create_directories(store.path);
  EXPECT_FALSE(addBlacklist(store, {ID(1)}, ""));
  EXPECT_FALSE(isListed(1));
  EXPECT_EQ(numbers(listBlacklist(store)), (std::vector<int64_t>{888}));
}

// A sweep result leaves out "err" when it is empty and writes it when it is not.
TEST(Blacklist, SweepResultLeavesOutAnEmptyError) {
  EXPECT_EQ(json::encode(sweepResult{"甲", 5, true, ""}).dump(), R"({"account":"甲","gid":5,"ok":true})");
  EXPECT_EQ(json::encode(sweepResult{"甲", 5, false, "权限不足"}).dump(),
            R"({"account":"甲","gid":5,"ok":false,"err":"权限不足"})");
}
