/*
 * Tests the activity store, which keeps per-group daily counts of messages, joins and leaves,
 * per-user message counts and a table of user names, all saved as a JSON file. loadActivity reads
 * the file into an Activity. addMsg, addJoin and addLeave count under the current local date taken
 * from the clock. report builds a day-by-day series with top-ten lists, pruneActivity drops old
 * days and names no longer used, and flush writes only after a change. kNoon sits at local noon,
 * so whole-day steps always land on distinct dates.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "guard/activity.hpp"
#include "platform/platform.hpp"
#include "support.hpp"

using namespace vt;
using namespace vt::guard;
using namespace std::chrono_literals;

namespace {

// The next local midnight after t.
WallTime nextMidnight(WallTime t) {
  // tm_mday past the month's end is normalised by mktime. tm_isdst of -1 lets mktime choose
  // daylight saving for the new date, so the result is that day's local midnight even across a
  // clock change.
  std::tm tm = platform::localTime(WallClock::to_time_t(t));
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_mday += 1;
  tm.tm_isdst = -1;
  return WallClock::from_time_t(std::mktime(&tm));
}

// Local noon on a fixed day keeps small clock moves and 24h steps from ever crossing a date
// boundary by accident.
const WallTime kNoon = nextMidnight(WallClock::from_time_t(1718000000)) + 12h;

struct ActivityStore : ::testing::Test {
  vt::test::TempDir dir;
  // The store takes its current date from this clock, which is why advancing it moves counts onto
  // a new day.
  ManualClock clock{kNoon};
  std::shared_ptr<Activity> act;
  void SetUp() override { act = loadActivity(dir.path / "activity-a.json"); }
  std::string file() const { return vt::test::readText(dir.path / "activity-a.json"); }
};

// Reduces TopRow lists to (qq, count) pairs so a whole list can be compared in one EXPECT.
std::vector<std::pair<int64_t, int64_t>> rows(const std::vector<TopRow>& top) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const auto& r : top) out.emplace_back(r.qq, r.count);
  return out;
}

}  // namespace

TEST(ActivityDates, DaysBeforeCountsCalendarDays) {
  const auto t = kNoon;
  EXPECT_EQ(daysBefore(t, 0), localDate(t));
  EXPECT_EQ(daysBefore(t, 1), localDate(t - 24h));
  EXPECT_EQ(daysBefore(t, 30), localDate(t - 30 * 24h));
  // One day before 1 March of a leap year gives 02-29, so daysBefore walks the calendar rather
  // than assuming month lengths.
  EXPECT_EQ(daysBefore(WallClock::from_time_t(1709294400), 1).substr(5), "02-29") << "2024-03-01 local noon";
}

// The table shows rows sorted by count, highest first, with ties broken by qq ascending.
TEST(ActivityTop, OrderAndLimit) {
  struct Case {
    std::map<int64_t, int64_t> tally;
    std::vector<std::pair<int64_t, int64_t>> want;
  };
  const Case cases[] = {
      {{}, {}},
      {{{30, 2}, {10, 5}, {20, 2}}, {{10, 5}, {20, 2}, {30, 2}}},
      {{{9, 1}, {8, 1}, {7, 1}}, {{7, 1}, {8, 1}, {9, 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(rows(topRows(c.tally, {})), c.want);

  std::map<int64_t, int64_t> many;
  // Counts are q%4: qq 3, 7, 11 and 15 get 3, and qq 2, 6, 10 and 14 get 2. Of the 15 entries only
  // ten are kept, starting with 3 then 7. Only qq 3 has a name; the others get empty text.
  for (int64_t q = 1; q <= 15; ++q) many[q] = q % 4;
  const auto top = topRows(many, {{"3", "三"}});
  ASSERT_EQ(top.size(), 10u);
  EXPECT_EQ(top[0].qq, 3);
  EXPECT_EQ(top[0].name, "三");
  EXPECT_EQ(top[1].qq, 7);
  EXPECT_EQ(top[1].name, "");
}

TEST_F(ActivityStore, CountsAndReports) {
  act->addMsg(100, 1, "甲");
  act->addMsg(100, 1, "");  // an empty name keeps the earlier one
  act->addMsg(100, 2, "");  // never named
  // A 60-character name is stored cut to 40 characters, as topToday shows below.
  act->addMsg(200, 2, std::string(60, 'x'));
  act->addJoin(100);
  act->addJoin(100);
  act->addLeave(200);
  // Older days, written as the file would hold them.
  {
    std::lock_guard lock(act->mu);
    // Days are keyed by date, then by group id as text. The braces hold msgs, joins, leaves and
    // users, matching the saved JSON.
    act->data.Days[daysBefore(kNoon, 6)]["100"] = {4, 0, 0, {{"5", 4}}};
    act->data.Days[daysBefore(kNoon, 7)]["100"] = {9, 1, 0, {{"6", 9}}};
    act->data.Days[daysBefore(kNoon, 14)]["100"] = {50, 0, 0, {{"7", 50}}};
  }

  // Group 0 means all groups. days[0] is today and each index walks one day back, so the day 14
  // back falls outside the window and its 50 messages count nowhere.
  const auto all = act->report(0, 14);
  ASSERT_EQ(all.days.size(), 14u);
  EXPECT_EQ(all.days[0].date, localDate(kNoon));
  EXPECT_EQ(all.days[0].msgs, 4);
  EXPECT_EQ(all.days[0].joins, 2);
  EXPECT_EQ(all.days[0].leaves, 1);
  EXPECT_EQ(all.days[6].msgs, 4);
  EXPECT_EQ(all.days[7].msgs, 9);
  EXPECT_EQ(all.days[13].date, daysBefore(kNoon, 13));
  EXPECT_EQ(rows(all.topToday), (std::vector<std::pair<int64_t, int64_t>>{{1, 2}, {2, 2}}));
  EXPECT_EQ(all.topToday[0].name, "甲");
  EXPECT_EQ(all.topToday[1].name, std::string(40, 'x'));
  // The week is today plus six days back. User 5 from day 6 counts, user 6 from day 7 does not,
  // and speakers7 counts the three distinct users 1, 2 and 5.
  EXPECT_EQ(rows(all.topWeek), (std::vector<std::pair<int64_t, int64_t>>{{5, 4}, {1, 2}, {2, 2}}));
  EXPECT_EQ(all.speakers7, 3);

  // Group 200 sees only user 2's message and the leave, and no joins.
  const auto one = act->report(200, 14);
  EXPECT_EQ(one.days[0].msgs, 1);
  EXPECT_EQ(one.days[0].joins, 0);
  EXPECT_EQ(one.days[0].leaves, 1);
  EXPECT_EQ(rows(one.topToday), (std::vector<std::pair<int64_t, int64_t>>{{2, 1}}));
  EXPECT_EQ(one.speakers7, 1);

  // An unknown group still gets a full 14-day series of zeros and empty top lists.
  const auto none = act->report(999, 14);
  ASSERT_EQ(none.days.size(), 14u);
  for (const auto& d : none.days) EXPECT_EQ(d.msgs + d.joins + d.leaves, 0);
  EXPECT_EQ(json::encode(none)["topToday"].dump(), "[]");
  EXPECT_EQ(json::encode(none)["topWeek"].dump(), "[]");
  EXPECT_EQ(none.speakers7, 0);
}

TEST_F(ActivityStore, NewDayAtLocalMidnight) {
  const auto midnight = nextMidnight(kNoon);
  // This lands one second before local midnight. The first message counts on the old date and the
  // next two on the new one.
  clock.advance(midnight - 1s - kNoon);
  act->addMsg(100, 1, "甲");
  clock.advance(1s);
  act->addMsg(100, 1, "甲");
  act->addMsg(100, 1, "甲");
  std::lock_guard lock(act->mu);
  ASSERT_EQ(act->data.Days.size(), 2u);
  EXPECT_EQ(act->data.Days[localDate(midnight - 1s)]["100"].msgs, 1);
  EXPECT_EQ(act->data.Days[localDate(midnight)]["100"].msgs, 2);
}

// Days 0 to 30 stay, 31 calendar days in all, while days 31 and 400 go. Names survive only for
// users still present: 12 and 13 lost their days and 14 never had one.
TEST(ActivityPrune, KeepsThirtyOneDaysAndTheirNames) {
  activityData d;
  d.Days[daysBefore(kNoon, 0)]["1"] = {1, 0, 0, {{"10", 1}}};
  d.Days[daysBefore(kNoon, 30)]["1"] = {1, 0, 0, {{"11", 1}}};
  d.Days[daysBefore(kNoon, 31)]["1"] = {1, 0, 0, {{"12", 1}}};
  d.Days[daysBefore(kNoon, 400)]["1"] = {1, 0, 0, {{"13", 1}}};
  d.Names = {{"10", "a"}, {"11", "b"}, {"12", "c"}, {"13", "d"}, {"14", "e"}};
  pruneActivity(d, kNoon);
  std::vector<std::string> days;
  for (const auto& [k, v] : d.Days) days.push_back(k);
  EXPECT_EQ(days, (std::vector<std::string>{daysBefore(kNoon, 30), daysBefore(kNoon, 0)}));
  EXPECT_EQ(d.Names, (std::map<std::string, std::string>{{"10", "a"}, {"11", "b"}}));
}

TEST_F(ActivityStore, FlushWritesOnlyAfterAChange) {
  // With nothing changed, flush reports success and writes no file.
  ASSERT_TRUE(act->flush());
  EXPECT_FALSE(std::filesystem::exists(dir.path / "activity-a.json"));
  act->addMsg(100, 1, "甲");
  {
    std::lock_guard lock(act->mu);
    // A day 40 back is added directly. The saved file holds neither it nor its name, so flush
    // prunes before writing.
    act->data.Days[daysBefore(kNoon, 40)]["100"] = {1, 0, 0, {{"9", 1}}};
    act->data.Names["9"] = "旧";
  }
  ASSERT_TRUE(act->flush());
  const auto saved = json::parse(file());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->dump(), json::OJson::parse(R"({"days":{")" + localDate(kNoon) +
                                              R"(":{"100":{"msgs":1,"joins":0,"leaves":0,"users":{"1":1}}}},)"
                                              R"("names":{"1":"甲"}})")
                               .dump());
  // Nothing new: the file is not touched again.
  std::filesystem::remove(dir.path / "activity-a.json");
  ASSERT_TRUE(act->flush());
  EXPECT_FALSE(std::filesystem::exists(dir.path / "activity-a.json"));
  // A fresh store reads what was saved.
  act->addJoin(100);
  ASSERT_TRUE(act->flush());
  auto again = loadActivity(dir.path / "activity-a.json");
  // The reloaded store has today's join and takes the user's name from the saved names table.
  EXPECT_EQ(again->report(0, 1).days[0].joins, 1);
  EXPECT_EQ(again->report(0, 1).topToday[0].name, "甲");
}

TEST_F(ActivityStore, FailedSaveIsTriedAgain) {
  std::filesystem::create_directories(dir.path / "activity-a.json");  // the file's place is taken
  act->addMsg(100, 1, "甲");
  // The failed write leaves dirty set, so the next flush tries again. A successful flush clears
  // it.
  EXPECT_FALSE(act->flush());
  {
    std::lock_guard lock(act->mu);
    EXPECT_TRUE(act->dirty);
  }
  std::filesystem::remove(dir.path / "activity-a.json");
  ASSERT_TRUE(act->flush());
  // The saved file is pretty-printed, hence the space after the colon.
  EXPECT_NE(file().find("\"msgs\": 1"), std::string::npos) << file();
  std::lock_guard lock(act->mu);
  EXPECT_FALSE(act->dirty);
}

TEST_F(ActivityStore, DamagedFileStartsEmptyAndIsOverwritten) {
  // Invalid JSON, days of the wrong type, and a name that is not text each make the load start
  // empty. The next flush overwrites the file, so a second load sees the new message.
  for (const char* text : {"{oops", R"({"days":[1]})", R"({"names":{"1":2}})"}) {
    vt::test::writeText(dir.path / "activity-a.json", text);
    auto a = loadActivity(dir.path / "activity-a.json");
    EXPECT_EQ(a->report(0, 14).speakers7, 0) << text;
    a->addMsg(100, 3, "丙");
    ASSERT_TRUE(a->flush());
    auto b = loadActivity(dir.path / "activity-a.json");
    EXPECT_EQ(b->report(0, 1).topToday.size(), 1u) << text;
  }
  // Absent members read as empty maps.
  vt::test::writeText(dir.path / "activity-a.json", "{}");
  // "{}" loads as empty maps, and report(0, 1) still returns one day.
  EXPECT_EQ(loadActivity(dir.path / "activity-a.json")->report(0, 1).days.size(), 1u);
}
