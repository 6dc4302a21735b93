/*
 * Unit tests for live-stream reminders. They cover how normalizeLives repairs, drops or rejects
 * events in strict and lenient mode, and which lead times dueReminds fires at a given tick. They
 * also cover how leftText and liveText render the reminder, and how runLive broadcasts through a
 * dispatch rig under the daily cap. Normalisation tests fix a ManualClock, because whether a past
 * one-time event is kept depends on the current time. Every case starts from the same known-good
 * event, so only the field under test differs. Zone-sensitive checks swap TZ through the zone
 * guard for one test only.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/clock.hpp"
#include "dispatch_rig.hpp"
#include "messaging/live.hpp"
#include "scoped_env.hpp"
#include "settings/live_events.hpp"
#include "settings/settings.hpp"

using namespace vt;
using namespace vt::messaging;
using namespace std::chrono_literals;

namespace {

// fromLocal's result is dereferenced without a check, so callers pass only local times that exist.
WallTime at(int y, int mo, int d, int h, int mi, int s = 0) { return *fromLocal(y, mo, d, h, mi, s); }

// The fixed title reappears in the expected error messages and texts below. The start string is
// stored verbatim, so malformed formats can be fed in.
LiveEvent event(std::string start, std::vector<int64_t> remind, bool weekly = false) {
  LiveEvent ev;
  ev.enabled = true;
  ev.title = "新品发布";
  ev.start = std::move(start);
  ev.remind = std::move(remind);
  ev.weekly = weekly;
  return ev;
}

// Normalises one event as the panel (strict) or a loaded file (lenient) would.
struct normalized {
  std::optional<LiveEvent> kept;  // empty: dropped
  std::string error;              // strict failure
};
// Wraps the event as the only entry of default settings. A returned error yields an empty kept
// plus the message. An emptied list yields both fields empty, which is how a lenient drop shows.
// Otherwise it yields the repaired event.
normalized normalizeOne(LiveEvent ev, bool strict) {
  Settings s = defaultSettings();
  s.lives = {std::move(ev)};
  auto r = normalizeLives(s, strict);
  if (!r) return {std::nullopt, r.error().msg};
  if (s.lives.empty()) return {};
  return {s.lives[0], ""};
}

// Sets the zone of local time for one test.
struct zone {
  vt::test::ScopedEnv tz;
  // tzset makes the C library re-read TZ; without it, local conversions would keep using the
  // previous zone.
  explicit zone(const char* name) : tz("TZ", name) { ::tzset(); }
  // Restores the saved TZ and re-reads it, so later tests see the zone they started with.
  ~zone() {
    tz.set(tz.saved);
    ::tzset();
  }
};

}  // namespace

// The clock sits before the 2025-06-01 start, so no case is dropped for being past. Each repair
// must succeed identically in strict and lenient mode.
TEST(LiveNormalize, RepairsWhatItKeeps) {
  ManualClock clock(at(2025, 5, 20, 12, 0));
  struct Case {
    const char* name;
    std::function<void(LiveEvent&)> edit;
    std::function<bool(const LiveEvent&)> check;
  };
  // Worked example: {90,1441,120,-5,90,59} loses 1441 and -5 (outside 0..1440) and the second 90,
  // then sorts descending to {120,90,59}. {1,2,2,3,4,5,6} keeps the first five distinct values, so
  // 6 goes before sorting. The title is trimmed then cut to 60, the message to 1000.
  const Case cases[] = {
      {"lead times sorted descending", [](LiveEvent& e) { e.remind = {0, 60, 15}; },
       [](const LiveEvent& e) { return e.remind == std::vector<int64_t>{60, 15, 0}; }},
      {"out of range and repeats dropped", [](LiveEvent& e) { e.remind = {90, 1441, 120, -5, 90, 59}; },
       [](const LiveEvent& e) { return e.remind == std::vector<int64_t>{120, 90, 59}; }},
      {"only the first five distinct", [](LiveEvent& e) { e.remind = {1, 2, 2, 3, 4, 5, 6}; },
       [](const LiveEvent& e) { return e.remind == std::vector<int64_t>{5, 4, 3, 2, 1}; }},
      {"bounds kept", [](LiveEvent& e) { e.remind = {1440, 0}; },
       [](const LiveEvent& e) { return e.remind == std::vector<int64_t>{1440, 0}; }},
      {"T between date and time", [](LiveEvent& e) { e.start = "2025-06-01T20:00"; },
       [](const LiveEvent& e) { return e.start == "2025-06-01 20:00"; }},
      {"start trimmed", [](LiveEvent& e) { e.start = " 2025-06-01 20:00\t"; },
       [](const LiveEvent& e) { return e.start == "2025-06-01 20:00"; }},
      {"title and message trimmed and cut",
       [](LiveEvent& e) {
         e.title = "  " + std::string(70, 'a') + " ";
         e.message = " " + std::string(1005, 'b');
       },
       [](const LiveEvent& e) { return e.title == std::string(60, 'a') && e.message == std::string(1000, 'b'); }},
      {"groups positive and distinct", [](LiveEvent& e) { e.groups = {3, 0, -1, 3, 5}; },
       [](const LiveEvent& e) { return e.groups == std::vector<int64_t>{3, 5}; }},
      {"empty id replaced", [](LiveEvent& e) { e.id = ""; },
       [](const LiveEvent& e) { return e.id.size() == 11; }},
      {"given id kept", [](LiveEvent& e) { e.id = "mine"; }, [](const LiveEvent& e) { return e.id == "mine"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool strict : {true, false}) {
      LiveEvent ev = event("2025-06-01 20:00", {60});
      c.edit(ev);
      auto n = normalizeOne(ev, strict);
      // ASSERT stops the case before check dereferences an empty result, and prints the strict
      // error.
      ASSERT_TRUE(n.kept) << n.error;
      // On failure the event is printed in its JSON form to show which field differs.
      EXPECT_TRUE(c.check(*n.kept)) << json::encode(*n.kept).dump();
    }
  }
}

// Strict mode must return the exact message. Lenient mode never reports an error. It drops an
// event with a bad start, sets remind to {0} when no lead time survives, and keeps a blank title
// as empty. The ideographic space in the blank-title case counts as blank.
TEST(LiveNormalize, InvalidEventsFailStrictlyAndAreDroppedOrRepairedLeniently) {
  ManualClock clock(at(2025, 5, 20, 12, 0));
  struct Case {
    const char* name;
    std::function<void(LiveEvent&)> edit;
    const char* strictError;
    enum { dropped, zeroLead, kept } lenient;
  };
  const Case cases[] = {
      {"slashes", [](LiveEvent& e) { e.start = "2025/06/01 20:00"; },
       "开播时间格式应为 YYYY-MM-DD HH:MM：\"2025/06/01 20:00\"", Case::dropped},
      {"one-digit month", [](LiveEvent& e) { e.start = "2025-6-01 20:00"; },
       "开播时间格式应为 YYYY-MM-DD HH:MM：\"2025-6-01 20:00\"", Case::dropped},
      {"no such day", [](LiveEvent& e) { e.start = "2025-06-31 20:00"; },
       "开播时间格式应为 YYYY-MM-DD HH:MM：\"2025-06-31 20:00\"", Case::dropped},
      {"no such hour", [](LiveEvent& e) { e.start = "2025-06-01 24:00"; },
       "开播时间格式应为 YYYY-MM-DD HH:MM：\"2025-06-01 24:00\"", Case::dropped},
      {"seconds", [](LiveEvent& e) { e.start = "2025-06-01 20:00:00"; },
       "开播时间格式应为 YYYY-MM-DD HH:MM：\"2025-06-01 20:00:00\"", Case::dropped},
      {"empty start", [](LiveEvent& e) { e.start = ""; }, "开播时间格式应为 YYYY-MM-DD HH:MM：\"\"", Case::dropped},
      {"no lead time in range", [](LiveEvent& e) { e.remind = {1441, -5}; }, "开播提醒“新品发布”至少要选一个提醒时间",
       Case::zeroLead},
      {"no lead time", [](LiveEvent& e) { e.remind = {}; }, "开播提醒“新品发布”至少要选一个提醒时间", Case::zeroLead},
      {"blank title", [](LiveEvent& e) { e.title = " \u3000 "; }, "开播提醒没有填写直播主题", Case::kept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveEvent ev = event("2025-06-01 20:00", {60});
    c.edit(ev);
    // The message is compared exactly, including the quoted original start string.
    EXPECT_EQ(normalizeOne(ev, true).error, c.strictError);
    auto n = normalizeOne(ev, false);
    EXPECT_EQ(n.error, "");
    switch (c.lenient) {
      case Case::dropped: EXPECT_FALSE(n.kept); break;
      case Case::zeroLead:
        ASSERT_TRUE(n.kept);
        EXPECT_EQ(n.kept->remind, std::vector<int64_t>{0});
        break;
      case Case::kept:
        ASSERT_TRUE(n.kept);
        EXPECT_EQ(n.kept->title, "");
        break;
    }
  }
}

// With the clock at 2025-06-20 12:00, a one-time start exactly 7 days back is kept and one 7 days
// and 1 minute back is dropped. Weekly events stay even 60 days old. Dropping is not an error in
// either mode.
TEST(LiveNormalize, PastOneTimeEventsGoAfterAWeek) {
  const WallTime t0 = at(2025, 6, 20, 12, 0);
  ManualClock clock(t0);
  struct Case {
    WallTime start;
    bool weekly;
    bool kept;
  };
  const Case cases[] = {
      {t0 - 8 * 24h, false, false},
      {t0 - 6 * 24h, false, true},
      {t0 - 7 * 24h, false, true},  // exactly a week: not yet more than that
      {t0 - 7 * 24h - 1min, false, false},
      {t0 - 60 * 24h, true, true},
  };
  for (const auto& c : cases) {
    // The start string is formatted from local time, so it is in the accepted format whatever zone
    // the test runs in.
    const std::string start = formatLiveStart(localTime(c.start));
    SCOPED_TRACE(start + (c.weekly ? " weekly" : ""));
    for (bool strict : {true, false}) {
      auto n = normalizeOne(event(start, {60}, c.weekly), strict);
      EXPECT_EQ(n.error, "");
      EXPECT_EQ(n.kept.has_value(), c.kept);
    }
  }
}

// A settings patch goes through the same normalisation: T becomes a space, remind is sorted,
// duplicate groups collapse, and absent fields get defaults. A bad start rejects the whole patch
// with the strict message. Of 55 valid events only the first 50, in order, remain.
TEST(LiveNormalize, ThroughTheSettingsPatchAndTheLimitOfFifty) {
  ManualClock clock(at(2025, 5, 20, 12, 0));
  auto patched = applySettingsPatch(
      defaultSettings(),
      R"({"lives":[{"title":"直播","start":"2025-06-01T20:00","remind":[0,60,15],"groups":[7,7]}]})");
  ASSERT_TRUE(patched) << patched.error().msg;
  ASSERT_EQ(patched->lives.size(), 1u);
  // The id is generated, so it is read back and spliced into the expected JSON.
  EXPECT_EQ(json::encode(patched->lives[0]).dump(),
            fmt::format(R"({{"id":"{}","enabled":false,"title":"直播","start":"2025-06-01 20:00","weekly":false,)"
                        R"("remind":[60,15,0],"groups":[7],"atAll":false,"message":""}})",
                        patched->lives[0].id));

  auto rejected = applySettingsPatch(defaultSettings(), R"({"lives":[{"title":"直播","start":"2025/06/01 20:00"}]})");
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().msg, "开播时间格式应为 YYYY-MM-DD HH:MM：\"2025/06/01 20:00\"");

  Settings s = defaultSettings();
  for (int i = 0; i < 55; ++i) {
    s.lives.push_back(event("2025-06-01 20:00", {60}));
    s.lives.back().title = std::to_string(i);
  }
  ASSERT_TRUE(normalizeLives(s, true));
  ASSERT_EQ(s.lives.size(), 50u);
  EXPECT_EQ(s.lives.back().title, "49");
}

// A lead time is due when the tick's minute equals start minus lead. 19:00 is 60 minutes before
// 20:00, and 19:00:45 still counts. 18:59:59 and 19:30 match no lead, and 20:01 is past. A
// malformed start yields no reminders rather than an error.
TEST(LiveDue, OneTimeEventAtEachLeadTime) {
  const LiveEvent ev = event("2025-06-01 20:00", {60, 15, 0});
  struct Case {
    WallTime tick;
    std::vector<int64_t> due;
  };
  const Case cases[] = {
      {at(2025, 6, 1, 19, 0), {60}},
      {at(2025, 6, 1, 19, 0, 45), {60}},  // the tick's seconds do not matter
      {at(2025, 6, 1, 19, 45), {15}},
      {at(2025, 6, 1, 20, 0), {0}},
      {at(2025, 6, 1, 18, 59, 59), {}},
      {at(2025, 6, 1, 19, 30), {}},
      {at(2025, 6, 1, 20, 1), {}},
      {at(2025, 6, 8, 19, 0), {}},  // not weekly
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(rfc3339Local(c.tick));
    EXPECT_EQ(dueReminds(ev, c.tick), c.due);
  }
  EXPECT_TRUE(dueReminds(event("2025/06/01 20:00", {0}), at(2025, 6, 1, 20, 0)).empty());
}

// A weekly event fires on the start's weekday, from the start date on. 19:01 is not a lead minute
// and 20:00 is lead 0, which is not configured.
TEST(LiveDue, WeeklyOnItsWeekdayFromTheStartDateOn) {
  // 2025-06-06 is a Friday.
  const LiveEvent ev = event("2025-06-06 20:00", {60}, true);
  struct Case {
    WallTime tick;
    bool due;
  };
  const Case cases[] = {
      {at(2025, 6, 6, 19, 0), true},   {at(2025, 6, 13, 19, 0), true},  {at(2025, 12, 26, 19, 0), true},
      {at(2025, 5, 30, 19, 0), false},  // the Friday before the start
      {at(2025, 6, 12, 19, 0), false},  // a Thursday
      {at(2025, 6, 13, 19, 1), false},  {at(2025, 6, 13, 20, 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(rfc3339Local(c.tick));
    EXPECT_EQ(dueReminds(ev, c.tick), c.due ? std::vector<int64_t>{60} : std::vector<int64_t>{});
  }
}

// The reminder stays at 19:00 local after Berlin moves to summer time, not 18:00 or 20:00. Weekly
// times therefore follow the wall clock rather than adding 7×24 hours.
TEST(LiveDue, WeeklyKeepsItsClockTimeAcrossDaylightSaving) {
#ifdef _WIN32
  GTEST_SKIP() << "zones are chosen by name through TZ on POSIX only";
#endif
  zone berlin("Europe/Berlin");  // summer time begins 2026-03-29
  const LiveEvent ev = event("2026-03-20 20:00", {60}, true);
  EXPECT_EQ(dueReminds(ev, at(2026, 3, 20, 19, 0)), std::vector<int64_t>{60});
  EXPECT_EQ(dueReminds(ev, at(2026, 4, 3, 19, 0)), std::vector<int64_t>{60});
  EXPECT_TRUE(dueReminds(ev, at(2026, 4, 3, 18, 0)).empty());
  EXPECT_TRUE(dueReminds(ev, at(2026, 4, 3, 20, 0)).empty());

  // A start inside the skipped hour is stored as the clock reads it, so it still comes.
  ManualClock clock(at(2026, 3, 20, 12, 0));
  // The clock is set before the start so the event is not past. Strict mode accepts the
  // nonexistent 02:30 instead of rejecting it.
  auto n = normalizeOne(event("2026-03-29 02:30", {0}), true);
  ASSERT_TRUE(n.kept) << n.error;
  EXPECT_EQ(n.kept->start, "2026-03-29 03:30");
  EXPECT_EQ(dueReminds(*n.kept, at(2026, 3, 29, 3, 30)), std::vector<int64_t>{0});
}

// 0 has its own word. Below 60 only minutes show, and whole hours show only hours. Otherwise both
// show: 90 gives 1 hour and 30 minutes, 1439 gives 23 and 59.
TEST(LiveText, LeadTimeInWords) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "现在"},          {60, "1 小时后"},     {120, "2 小时后"},          {1440, "24 小时后"},
      {1, "1 分钟后"},      {59, "59 分钟后"},    {90, "1 小时 30 分钟后"},   {61, "1 小时 1 分钟后"},
      {1439, "23 小时 59 分钟后"},
  };
  for (const auto& [lead, words] : cases) EXPECT_EQ(leftText(lead), words) << lead;
}

// An empty message uses the default template, and atAll puts the mention in front. Placeholders
// are filled in one pass, so {left}{time} inside the title is not expanded again. {other} and a
// lone { stay as written. Alternatives are separated by a --- line.
TEST(LiveText, TemplatesMentionAndAlternatives) {
  struct Case {
    const char* name;
    std::function<void(LiveEvent&)> edit;
    int64_t lead;
    std::vector<std::string> oneOf;
  };
  const Case cases[] = {
      {"default template", [](LiveEvent&) {}, 60, {"【开播提醒】新品发布\n1 小时后开播（20:00），欢迎准时来看！"}},
      {"at the start", [](LiveEvent&) {}, 0, {"【开播提醒】新品发布\n现在开播（20:00），欢迎准时来看！"}},
      {"mention of all in front", [](LiveEvent& e) { e.atAll = true; }, 15,
       {"[CQ:at,qq=all] 【开播提醒】新品发布\n15 分钟后开播（20:00），欢迎准时来看！"}},
      {"filled in one pass", [](LiveEvent& e) {
         e.title = "{left}{time}";
         e.message = "{title} {left} {time} {other} {";
       },
       90, {"{left}{time} 1 小时 30 分钟后 20:00 {other} {"}},
      {"one alternative picked", [](LiveEvent& e) { e.message = "甲 {time}\n---\n乙 {left}"; }, 0,
       {"甲 20:00", "乙 现在"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveEvent ev = event("2025-06-01 20:00", {60});
    c.edit(ev);
    // Twenty calls must each return one of the listed alternatives, so the choice may vary between
    // calls.
    for (int i = 0; i < 20; ++i) {
      const std::string t = liveText(ev, c.lead);
      EXPECT_NE(std::find(c.oneOf.begin(), c.oneOf.end(), t), c.oneOf.end()) << t;
    }
  }
}

// Targets are the event's groups that are also managed, in the event's order (999 is skipped).
// Without groups, every managed group is targeted. With no target, nothing is logged and no task
// exists. At the cap, a task records a refusal for each of the 3 groups.
TEST(LiveRun, TargetsLabelAndTheDailyCap) {
  struct Case {
    const char* name;
    std::vector<int64_t> groups;
    int64_t sentToday;  // against a cap of 30
    std::vector<int64_t> sentTo;
    const char* logLine;  // empty: no broadcast at all
  };
  const Case cases[] = {
      {"managed groups in the event's order", {300, 999, 100}, 0, {300, 100}, "[甲] 开播提醒“新品发布”（1 小时后） 开始发送"},
      {"no groups: every managed group", {}, 0, {100, 200, 300}, "[甲] 开播提醒“新品发布”（1 小时后） 开始发送"},
      {"no managed group named", {999}, 0, {}, ""},
      {"cap reached", {}, 30, {}, "[甲] 已达今日群通知上限（30），剩余 3 个群未发送"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::dispatchRig rig;
    Settings s = defaultSettings();
    s.managedGroups = {100, 200, 300};
    rig.use(s);
    {
      std::lock_guard lock(rig.acc->mu);
      // Stats are replaced under the account mutex and dated today, so runLive counts them against
      // today's cap.
      rig.acc->stats = {today(), c.sentToday};
    }
    LiveEvent ev = event("2025-06-01 20:00", {60});
    ev.groups = c.groups;
    boost::asio::co_spawn(rig.io, runLive(rig.acc, 60, rig.acc->getSettings(), ev), boost::asio::detached);
    // run returns once the coroutine and the work it started finish, so the checks see the final
    // state.
    rig.io.run();

    std::vector<int64_t> sentTo;
    // Collects group_id from each recorded send_group_msg call in call order; each must carry the
    // default text.
    for (const auto& call : rig.peer->of("send_group_msg")) {
      sentTo.push_back(call.params["group_id"].get<int64_t>());
      EXPECT_EQ(call.params["message"], "【开播提醒】新品发布\n1 小时后开播（20:00），欢迎准时来看！");
    }
    EXPECT_EQ(sentTo, c.sentTo);
    const auto lines = rig.logs.all();
    // An empty logLine means the case expects no broadcast at all.
    if (*c.logLine) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.logLine), lines.end()) << testing::PrintToString(lines);
    } else {
      EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);
      EXPECT_FALSE(rig.acc->task);
    }
    // Only the cap case checks the refused results.
    if (c.sentToday >= 30) {
      ASSERT_TRUE(rig.acc->task);
      ASSERT_EQ(rig.acc->task->results.size(), 3u);
      for (const auto& r : rig.acc->task->results) EXPECT_EQ(r.err, "已达今日上限");
    }
  }
}
