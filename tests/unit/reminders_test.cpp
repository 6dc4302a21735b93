/*
 * Exercises reminders from stored settings to sent messages. `normalizeReminders` repairs fields
 * and reports or drops broken entries. The lunar calendar and the due-date helpers decide when a
 * reminder applies, and `fill` expands its placeholders. `ReminderRig` wires an account whose send
 * hook records each message, an AI composer backed by a scripted function, and a manual clock that
 * can skip pauses. `runReminders`, `compose` and `previewReminder` are checked against what was
 * sent, logged, remembered and stored as status.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "ai/compose.hpp"
#include "ai/memory.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "messaging/lunar.hpp"
#include "messaging/reminders.hpp"
#include "onebot/account.hpp"
#include "settings/global.hpp"
#include "settings/reminders.hpp"
#include "settings/settings.hpp"
#include "support.hpp"

using namespace vt;
using namespace vt::messaging;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Noon local time on the given date by default. The optional from `fromLocal` is dereferenced, so
// only dates it accepts may be passed.
WallTime dayAt(int y, int m, int d, int h = 12, int min = 0) { return *fromLocal(y, m, d, h, min, 0); }

// A valid baseline birthday reminder: id r1, QQ 10001, 09:00, with a `{name}` template. Tests
// change one field at a time.
Reminder rem(std::string date, bool lunar = false, std::string message = "祝{name}快乐") {
  Reminder r;
  r.id = "r1";
  r.enabled = true;
  r.qq = 10001;
  r.name = "小明";
  r.kind = "birthday";
  r.date = std::move(date);
  r.time = "09:00";
  r.message = std::move(message);
  r.lunar = lunar;
  return r;
}

}  // namespace

// ---- normalisation ----

TEST(ReminderNormalize, RepairsWhatItCan) {
  // In strict mode, 301 entries are cut to 300 and each empty id gets its own 11-character id. An
  // unknown kind becomes "other". The name is trimmed and cut to 50 characters, the message to
  // 2000 after its leading newline is trimmed, and " 1990/05/20 " becomes "1990-05-20".
  Settings s;
  Reminder r = rem(" 1990/05/20 ");
  r.id.clear();
  r.kind = "holiday";
  r.name = "  " + std::string(60, 'a') + " ";
  r.message = "\n" + std::string(2100, 'b');
  s.reminders.assign(301, r);
  ASSERT_TRUE(normalizeReminders(s, true));
  ASSERT_EQ(s.reminders.size(), 300u);
  const Reminder& n = s.reminders.front();
  EXPECT_EQ(n.id.size(), 11u);
  EXPECT_NE(n.id, s.reminders.back().id);
  EXPECT_EQ(n.kind, "other");
  EXPECT_EQ(n.name, std::string(50, 'a'));
  EXPECT_EQ(n.date, "1990-05-20");
  EXPECT_EQ(n.message, std::string(2000, 'b'));
}

// Strict mode fails with the first violation, naming the reminder by its name, or by its QQ when
// the trimmed name is empty. Lenient mode keeps the other reminders in order. Rejected dates: a
// missing zero ("5-20"), a tab, month 13, full-width digits, lunar day 31. Rejected times: "24:00"
// and "9:00". A blank message is rejected unless `useAI` is set; solar 02-30 and lunar 12-30 are
// accepted.
TEST(ReminderNormalize, ViolationsStrictAndLenient) {
  struct Case {
    std::function<void(Reminder&)> change;
    std::string strictError;  // empty: the reminder is valid
  };
  const Case cases[] = {
      {[](Reminder& r) { r.qq = 0; }, "定时私信（小明）没有填写 QQ 号"},
      {[](Reminder& r) { r.qq = 0, r.date = "bad"; }, "定时私信（小明）没有填写 QQ 号"},  // first failure wins
      {[](Reminder& r) { r.date = "5-20"; }, "定时私信（小明）日期格式应为 MM-DD 或 YYYY-MM-DD：\"5-20\""},
      {[](Reminder& r) { r.date = "05\t20"; }, "定时私信（小明）日期格式应为 MM-DD 或 YYYY-MM-DD：\"05\\t20\""},
      {[](Reminder& r) { r.date = "13-01"; }, "定时私信（小明）日期格式应为 MM-DD 或 YYYY-MM-DD：\"13-01\""},
      {[](Reminder& r) { r.date = "１２-01"; }, "定时私信（小明）日期格式应为 MM-DD 或 YYYY-MM-DD：\"１２-01\""},
      {[](Reminder& r) { r.date = "01-31", r.lunar = true; }, "定时私信（小明）农历日期最大是三十"},
      {[](Reminder& r) { r.date = "2000/01/31", r.lunar = true; }, "定时私信（小明）农历日期最大是三十"},
      {[](Reminder& r) { r.time = "24:00"; }, "定时私信（小明）时间格式应为 HH:MM：\"24:00\""},
      {[](Reminder& r) { r.time = "9:00"; }, "定时私信（小明）时间格式应为 HH:MM：\"9:00\""},
      {[](Reminder& r) { r.message = " \n "; }, "定时私信（小明）没有填写私信内容"},
      {[](Reminder& r) { r.name = " ", r.message = ""; }, "定时私信（10001）没有填写私信内容"},
      // Valid: an AI reminder needs no instruction, a solar 02-30 is kept, a lunar 30th too.
      {[](Reminder& r) { r.message = "", r.useAI = true; }, ""},
      {[](Reminder& r) { r.date = "02-30"; }, ""},
      {[](Reminder& r) { r.date = "12-30", r.lunar = true; }, ""},
      {[](Reminder& r) { r.time = "23:59"; }, ""},
  };
  // The broken reminder comes after a valid one, so the strict error can only come from the
  // changed field.
  for (const auto& c : cases) {
    Reminder bad = rem("05-20");
    c.change(bad);
    SCOPED_TRACE(bad.date + " " + bad.time + " " + c.strictError);

    Settings strict;
    strict.reminders = {rem("06-01"), bad};
    const auto r = normalizeReminders(strict, true);
    if (c.strictError.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().msg, c.strictError);
    }

    // Loading a file drops the broken one and keeps the rest in order.
    Settings lenient;
    lenient.reminders = {rem("06-01"), bad, rem("07-01")};
    ASSERT_TRUE(normalizeReminders(lenient, false));
    std::vector<std::string> dates;
    for (const auto& k : lenient.reminders) dates.push_back(k.date);
    if (c.strictError.empty())
      EXPECT_EQ(dates.size(), 3u);
    else
      EXPECT_EQ(dates, (std::vector<std::string>{"06-01", "07-01"}));
  }
}

// ---- the calendar ----

TEST(LunarCalendar, SolarToLunar) {
  // Cases are the solar date and the expected lunar year, month, day, leap flag and `ok`.
  // 1900-01-31 is the first day covered and 2101-01-28 the last; the days just outside give `ok`
  // false. In 2023 the second month's 30th (03-21) is followed by the first day of a leap second
  // month.
  struct Case {
    int y, m, d;
    lunarDate want;
  };
  const Case cases[] = {
      {1900, 1, 31, {1900, 1, 1, false, true}},
      {2000, 2, 5, {2000, 1, 1, false, true}},
      {2023, 1, 22, {2023, 1, 1, false, true}},
      {2025, 1, 29, {2025, 1, 1, false, true}},
      {2025, 1, 28, {2024, 12, 29, false, true}},
      {2023, 3, 21, {2023, 2, 30, false, true}},
      {2023, 3, 22, {2023, 2, 1, true, true}},  // the leap second month
      {2023, 4, 20, {2023, 3, 1, false, true}},
      {2020, 6, 1, {2020, 4, 10, true, true}},
      {2024, 9, 17, {2024, 8, 15, false, true}},
      {2101, 1, 28, {2100, 12, 29, false, true}},
      {1900, 1, 30, {}},
      {2101, 1, 29, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}-{}-{}", c.y, c.m, c.d));
    // Early morning and late evening of the day read the same local date.
    for (int hour : {0, 23}) {
      const lunarDate l = solarToLunar(dayAt(c.y, c.m, c.d, hour, 30));
      EXPECT_EQ(std::tie(l.year, l.month, l.day, l.leap, l.ok),
                std::tie(c.want.year, c.want.month, c.want.day, c.want.leap, c.want.ok));
    }
  }
  // Days are counted from 1900-01-31. The day before is −1. 2000-02-05 is 100×365+24 leap
  // days=36524, plus 5, giving 36529. 2101-01-29, the first day out of range, equals
  // `kLunarEndDay`.
  EXPECT_EQ(daysSinceEpoch(dayAt(1900, 1, 30, 23, 59)), -1);
  EXPECT_EQ(daysSinceEpoch(dayAt(2000, 2, 5, 0, 0)), 36529);
  EXPECT_EQ(daysSinceEpoch(dayAt(2101, 1, 29)), kLunarEndDay);
}

// Month lengths are for the regular months of 2020; the table holds no entry for the leap month.
// Years outside the calendar give 0.
TEST(LunarCalendar, MonthLengthsAroundALeapMonth) {
  // 2020: leap month after the fourth; mask 152E.
  const int want2020[] = {29, 30, 30, 30, 30, 29, 29, 30, 29, 30, 29, 30};
  for (int m = 1; m <= 12; ++m) EXPECT_EQ(lunarMonthDays(2020, m), want2020[m - 1]) << m;
  EXPECT_EQ(lunarMonthDays(2024, 12), 29);
  EXPECT_EQ(lunarMonthDays(2023, 12), 30);
  EXPECT_EQ(lunarMonthDays(1899, 1), 0);
  EXPECT_EQ(lunarMonthDays(2101, 1), 0);
}

// ---- reminder dates ----

TEST(ReminderDue, SolarAndLunarDates) {
  // A solar 02-29 falls on Feb 28 in years without a leap day (2025, and 2100, which is not leap)
  // and on Feb 29 in 2000 and 2024; 02-30 and 04-31 never fall. Lunar 12-30 falls on the twelfth
  // month's last day when it has only 29 days. For a leap month only the regular one counts:
  // 2020-06-01 is the leap fourth month's tenth.
  struct Case {
    const char* date;
    bool lunar;
    int y, m, d;
    bool due;
  };
  const Case cases[] = {
      {"05-20", false, 2025, 5, 20, true},
      {"1990-05-20", false, 2025, 5, 20, true},  // the start year is not a condition
      {"05-20", false, 2025, 5, 21, false},
      {"02-29", false, 2025, 2, 28, true},
      {"02-29", false, 2025, 3, 1, false},
      {"02-29", false, 2100, 2, 28, true},
      {"02-29", false, 2000, 2, 29, true},
      {"02-29", false, 2000, 2, 28, false},
      {"02-29", false, 2024, 2, 29, true},
      {"02-29", false, 2024, 2, 28, false},
      {"02-30", false, 2024, 3, 1, false},
      {"04-31", false, 2025, 5, 1, false},
      {"5-20", false, 2025, 5, 20, false},
      // Lunar 12-30: 2024's twelfth month has 29 days, 2023's has 30.
      {"12-30", true, 2025, 1, 28, true},
      {"12-30", true, 2025, 1, 27, false},
      {"12-30", true, 2024, 2, 9, true},
      {"12-30", true, 2024, 2, 8, false},
      {"12-29", true, 2024, 2, 8, true},
      // 2020 has a leap fourth month: only the regular one counts.
      {"04-10", true, 2020, 5, 2, true},
      {"04-10", true, 2020, 6, 1, false},
      {"02-01", true, 2023, 2, 20, true},
      {"02-01", true, 2023, 3, 22, false},
      {"01-01", true, 2101, 1, 29, false},  // past the calendar
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} lunar={} on {}-{}-{}", c.date, c.lunar, c.y, c.m, c.d));
    const Reminder r = rem(c.date, c.lunar);
    // Both ends of the day give the same answer, so the time of day plays no part.
    EXPECT_EQ(dueOn(r, dayAt(c.y, c.m, c.d, 0, 1)), c.due);
    EXPECT_EQ(dueOn(r, dayAt(c.y, c.m, c.d, 23, 59)), c.due);
  }
}

// `nextDate` gives the next day, today included, at the local clock time of 12:00 checked below,
// whatever the hour of `from`. Solar 02-29 from 2025-03-01 lands on 2026-02-28. A date that never
// falls, or one whose next turn is past 2101-01-28, gives none.
TEST(ReminderDue, NextDate) {
  struct Case {
    const char* date;
    bool lunar;
    WallTime from;
    const char* want;  // empty: none
  };
  const Case cases[] = {
      {"05-20", false, dayAt(2025, 5, 20, 23, 59), "2025-05-20"},  // today counts, time of day or not
      {"05-20", false, dayAt(2025, 5, 21, 0, 0), "2026-05-20"},
      {"02-29", false, dayAt(2025, 3, 1), "2026-02-28"},
      {"02-30", false, dayAt(2025, 1, 1), ""},
      {"08-15", true, dayAt(2025, 1, 1), "2025-10-06"},
      {"04-10", true, dayAt(2020, 5, 3), "2021-05-21"},  // not the leap month's tenth
      {"01-01", true, dayAt(2100, 3, 1), ""},            // the next New Year is past the calendar
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    const auto next = nextDate(rem(c.date, c.lunar), c.from);
    // An empty wanted string means no date; `*c.want` reads its first character.
    if (!*c.want) {
      EXPECT_FALSE(next);
      continue;
    }
    ASSERT_TRUE(next);
    EXPECT_EQ(rfc3339Local(*next).substr(0, 19), std::string(c.want) + "T12:00:00");
  }
}

// `years` needs a start year and gives −1 without one or before it, and 0 in the start year
// itself. For a lunar reminder the lunar year counts: 2026-02-07 is lunar 2025-12-20, so
// 2025−1990=35. A day past the calendar gives −1.
TEST(ReminderDue, Years) {
  struct Case {
    const char* date;
    bool lunar;
    WallTime t;
    int want;
  };
  const Case cases[] = {
      {"1990-05-20", false, dayAt(2025, 5, 20), 35},
      {"05-20", false, dayAt(2025, 5, 20), -1},
      {"2025-05-20", false, dayAt(2025, 5, 20), 0},
      {"2030-05-20", false, dayAt(2025, 5, 20), -1},
      // Lunar 2025-12-20 falls on 2026-02-07: the lunar year counts.
      {"1990-12-20", true, dayAt(2026, 2, 7), 35},
      {"1990-12-20", true, dayAt(2101, 6, 1), -1},
  };
  for (const auto& c : cases) EXPECT_EQ(years(rem(c.date, c.lunar), c.t), c.want) << c.date;
}

// `fill` replaces `{name}` (the QQ when the name is empty), `{years}` (empty without a start year)
// and `{qq}` in one pass. Inserted text is not scanned again, so a name "{qq}" stays literal.
// Unknown or unclosed braces are left as written.
TEST(ReminderFill, Placeholders) {
  struct Case {
    const char* name;
    const char* date;
    const char* tpl;
    const char* want;
  };
  const Case cases[] = {
      {"小明", "1990-05-20", "{name}，{years} 岁生日快乐 {qq}", "小明，35 岁生日快乐 10001"},
      {"", "05-20", "{name}，{years} 岁", "10001， 岁"},
      {"{qq}", "05-20", "{name}{name", "{qq}{name"},  // what goes in is not read again
      {"小明", "05-20", "{x}{yrs}", "{x}{yrs}"},
  };
  for (const auto& c : cases) {
    Reminder r = rem(c.date);
    r.name = c.name;
    EXPECT_EQ(fill(r, c.tpl, dayAt(2025, 5, 20)), c.want) << c.tpl;
  }
}

// ---- composing and sending ----

namespace {

// A reply body shaped like a chat-completions answer whose `choices[0].message.content` is the
// given text.
std::string aiAnswer(const std::string& content) {
  json::OJson doc;
  doc["choices"] = json::OJson::array({{{"message", {{"content", content}}}}});
  return doc.dump();
}

// An account whose NapCat is a recording hook, a scripted AI service, and a
// clock that moves by itself over every pause.
struct ReminderRig : ::testing::Test {
  test::TempDir dir;
  // The rig starts at 2025-05-20 09:00, which is where the "05-20 09:00" stamps in the statuses
  // and the "0" offsets of sent lines come from.
  ManualClock clock{dayAt(2025, 5, 20, 9, 0)};
  asio::io_context io;
  std::shared_ptr<onebot::Account> acc;
  globalStore store;
  ai::aiMemory memory;
  reminderStatus statuses;
  test::logCapture logs;
  std::vector<ai::chatRequest> asked;
  // What the scripted AI service returns; a test may replace it before running.
  Result<ai::chatReply> aiReply = ai::chatReply{200, aiAnswer("生日快乐呀")};
  // The composer's request function records each request in `asked` and returns `aiReply` without
  // any network call.
  ai::aiComposer composer{&store, io.get_executor(), [this](const ai::chatRequest& r) -> Result<ai::chatReply> {
                            asked.push_back(r);
                            return aiReply;
                          }};
  std::vector<std::string> sent;  // "<seconds after start> <user> <text>"
  // QQ numbers whose sends fail with a refused error.
  std::set<int64_t> refused;

  // The hook replaces the account's real call. It insists on `send_private_msg` with a 15 s limit
  // and records the seconds since 09:00, the user and the text. AI settings are filled in,
  // normalized and published through `store.doc` for the composer.
  void SetUp() override {
    acc = onebot::newAccount({io.get_executor(), dir.path, nullptr}, "a1", "甲", "ws://127.0.0.1:9", "");
    acc->callHook = [this](onebot::Account&, std::string action, json::OJson params,
                           Duration limit) -> asio::awaitable<Result<json::OJson>> {
      EXPECT_EQ(action, "send_private_msg");
      EXPECT_EQ(limit, Duration(15s));
      const int64_t user = params["user_id"].get<int64_t>();
      sent.push_back(fmt::format("{} {} {}", unixSeconds(now()) - unixSeconds(dayAt(2025, 5, 20, 9, 0)), user,
                                 params["message"].get<std::string>()));
      if (refused.contains(user)) co_return fail(ErrKind::refused, "账号被风控");
      co_return json::OJson();
    };
    Global g = defaultGlobal();
    g.ai = {"https://api.example.com/v1", "sk", "gpt-x", "", 300};
    normalizeGlobal(g);
    store.doc = std::make_shared<const Global>(std::move(g));
  }

  // Runs io until it drains, then restarts it so a later wait can run again; `get` returns the
  // result or rethrows.
  template <class T>
  T wait(asio::awaitable<T> a) {
    auto f = asio::co_spawn(io, std::move(a), asio::use_future);
    io.run();
    io.restart();
    return f.get();
  }
  // Auto-advance lets the pauses between reminders pass at once while still being recorded.
  void run(std::vector<Reminder> due) {
    clock.setAutoAdvance(true);
    wait(runReminders(acc, std::move(due), composer, memory, statuses));
  }
  // The content of `messages[1]` in the recorded request body.
  std::string userText(std::size_t i = 0) const {
    return json::OJson::parse(asked.at(i).body)["messages"][1]["content"].get<std::string>();
  }
};

// A reminder due on 05-20 with the given id, QQ, name, message and AI flag.
Reminder person(std::string id, int64_t qq, std::string name, std::string message, bool useAI = false) {
  Reminder r = rem("05-20", false, std::move(message));
  r.id = std::move(id);
  r.qq = qq;
  r.name = std::move(name);
  r.useAI = useAI;
  return r;
}

}  // namespace

// A line of dashes splits the message into variants. Over 20 runs each result must be one variant,
// filled and trimmed, so stray lines or the separator never leak through.
TEST_F(ReminderRig, ComposeFromTemplates) {
  const std::set<std::string> either{"小明早", "小明好"};
  for (int i = 0; i < 20; ++i) {
    auto t = wait(compose(rem("05-20", false, "{name}早\n  -----\n{name}好"), now(), composer, memory));
    ASSERT_TRUE(t);
    EXPECT_TRUE(either.contains(*t)) << *t;
  }
  // Without a start year "{years}" is nothing: the text can come out empty.
  auto none = wait(compose(rem("05-20", false, "{years}"), now(), composer, memory));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  EXPECT_TRUE(asked.empty());
}

// An AI prompt starts with the filled message as the writing requirement, or a default per kind
// when it is empty. It then carries reference lines: name, occasion, and age or year count when a
// start year exists. Remembered earlier texts follow as "- " lines.
TEST_F(ReminderRig, ComposeByAI) {
  struct Case {
    const char* kind;
    const char* date;
    const char* message;
    std::string prompt, reference;
  };
  const Case cases[] = {
      {"birthday", "1990-05-20", "给{name}写 {years} 岁生日祝福", "给小明写 35 岁生日祝福",
       "对方称呼：小明\n场合：生日\n今年 35 岁"},
      {"anniversary", "2015-05-20", "", "写一条纪念日祝福", "对方称呼：小明\n场合：纪念日\n今年是第 10 年"},
      {"other", "05-20", "", "写一条节日/提醒祝福", "对方称呼：小明\n场合：节日/提醒"},
  };
  // Memory keys are "r:" followed by the reminder id.
  memory.aiRemember("r:r1", "去年写过的祝福");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    asked.clear();
    Reminder r = rem(c.date, false, c.message);
    r.kind = c.kind;
    r.useAI = true;
    auto t = wait(compose(r, now(), composer, memory));
    ASSERT_TRUE(t) << t.error().msg;
    EXPECT_EQ(*t, "生日快乐呀");
    ASSERT_EQ(asked.size(), 1u);
    const std::string user = userText();
    EXPECT_TRUE(user.starts_with("写作要求：" + c.prompt + "\n")) << user;
    EXPECT_NE(user.find("\n" + c.reference + "\n"), std::string::npos) << user;
    EXPECT_NE(user.find("- 去年写过的祝福"), std::string::npos) << user;
  }
  // The single remembered entry is still the only one, so `compose` itself stores nothing.
  EXPECT_EQ(memory.aiRecent("r:r1").size(), 1u) << "composing remembers nothing";
}

// Reminders go out in list order with one 5 s pause between them, so the second is stamped 5. An
// empty name falls back to the QQ in both the text and the log.
TEST_F(ReminderRig, TwoRemindersFiveSecondsApartInOrder) {
  run({person("a", 20001, "小明", "{name}生日快乐"), person("b", 20002, "", "{name}节日快乐")});
  EXPECT_EQ(sent, (std::vector<std::string>{"0 20001 小明生日快乐", "5 20002 20002节日快乐"}));
  EXPECT_EQ(clock.pauses(), std::vector<Duration>{Duration(5s)});
  EXPECT_EQ(logs.all(), (std::vector<std::string>{"[甲] 已给 小明 发送生日私信", "[甲] 已给 20002 发送生日私信"}));
  // Statuses are read per account for the listed reminders.
  EXPECT_EQ(statuses.remStatuses("a1", {person("a", 1, "", "x"), person("b", 1, "", "x")}),
            (std::map<std::string, std::string>{{"a", "05-20 09:00 已发送"}, {"b", "05-20 09:00 已发送"}}));
}

// An empty text is not sent but still takes its turn, so the later sends land at 5 and 10 seconds.
// A refusal from the hook is logged and stored as that reminder's status. A sent AI text is
// remembered under its key.
TEST_F(ReminderRig, FailuresAreLoggedAndKeptAsStatus) {
  refused.insert(20002);
  aiReply = ai::chatReply{200, aiAnswer("AI 写的祝福")};
  std::vector<Reminder> due{
      person("empty", 20001, "空", " {years} "),
      person("refused", 20002, "拒", "你好"),
      person("ai", 20003, "智", "", true),
  };
  run(due);
  // The empty text never leaves; the refused one was tried.
  EXPECT_EQ(sent, (std::vector<std::string>{"5 20002 你好", "10 20003 AI 写的祝福"}));
  EXPECT_EQ(logs.all(), (std::vector<std::string>{"[甲] 定时私信给 空 失败：内容为空",
                                                  "[甲] 定时私信给 拒 失败：账号被风控",
                                                  "[甲] 已给 智 发送生日私信"}));
  EXPECT_EQ(statuses.remStatuses("a1", due),
            (std::map<std::string, std::string>{{"empty", "05-20 09:00 失败：内容为空"},
                                                {"refused", "05-20 09:00 失败：账号被风控"},
                                                {"ai", "05-20 09:00 已发送"}}));
  EXPECT_EQ(memory.aiRecent("r:ai"), std::vector<std::string>{"AI 写的祝福"});

  // An AI failure is the reminder's failure, and nothing is remembered.
  Global g = *store.doc;
  g.ai.model.clear();
  store.doc = std::make_shared<const Global>(std::move(g));
  run({person("ai", 20003, "智", "", true)});
  EXPECT_EQ(logs.all().back(), "[甲] 定时私信给 智 失败：请先在“系统设置 → AI 设置”里填写接口地址、密钥和模型");
  EXPECT_EQ(statuses.remStatuses("a1", due).at("ai"),
            "05-20 09:00 失败：请先在“系统设置 → AI 设置”里填写接口地址、密钥和模型");
  EXPECT_EQ(memory.aiRecent("r:ai").size(), 1u);
}

// A terminal cancellation while the run waits between the first and second send ends it without an
// exception. The second reminder is neither sent nor given a status.
TEST_F(ReminderRig, AStopDuringThePauseEndsTheRun) {
  asio::cancellation_signal stop;
  bool ended = false;
  asio::co_spawn(io, runReminders(acc, {person("a", 20001, "甲", "一"), person("b", 20002, "乙", "二")}, composer,
                                  memory, statuses),
                 asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr ep) {
                   EXPECT_FALSE(ep);
                   ended = true;
                 }));
  while (clock.waiting() < 1) io.run_one();
  stop.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_TRUE(ended);
  EXPECT_EQ(sent, std::vector<std::string>{"0 20001 一"});
  EXPECT_EQ(statuses.remStatuses("a1", {person("b", 1, "", "x")}).size(), 0u);
}

// The preview normalizes first: "2025/13/01" is reported as "2025-13-01", and " 2015/05/20" and "
// 小明 " are cleaned before filling. The AI preview reads memory but adds nothing; nothing is sent
// and no status is stored.
TEST_F(ReminderRig, PreviewChecksStrictlyAndRecordsNothing) {
  Reminder bad = person("p", 20001, "小明", "你好");
  bad.date = "2025/13/01";
  auto refused = wait(previewReminder(bad, now(), composer, memory));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().msg, "定时私信（小明）日期格式应为 MM-DD 或 YYYY-MM-DD：\"2025-13-01\"");

  Reminder solar = person("", 20001, " 小明 ", "{name}，{years} 周年快乐");
  solar.date = " 2015/05/20";
  auto text = wait(previewReminder(solar, now(), composer, memory));
  ASSERT_TRUE(text) << text.error().msg;
  EXPECT_EQ(*text, "小明，10 周年快乐");

  memory.aiRemember("r:p", "旧祝福");
  auto byAI = wait(previewReminder(person("p", 20001, "小明", "", true), now(), composer, memory));
  ASSERT_TRUE(byAI);
  EXPECT_EQ(*byAI, "生日快乐呀");
  EXPECT_NE(userText().find("- 旧祝福"), std::string::npos);
  EXPECT_EQ(memory.aiRecent("r:p"), std::vector<std::string>{"旧祝福"});
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(statuses.remStatuses("a1", {person("p", 1, "", "x")}).empty());
}

// ---- what the panel reads ----

TEST(ReminderStatus, KeptPerAccountAndDroppedWithTheReminder) {
  // The clock fixes the "12-03 18:07" stamp. Reading statuses keeps only the listed reminder ids
  // of that account and drops the rest, so y is gone after the first read. Account "a1:y" with
  // reminder "z" stays apart from account "a1" with reminder "y:z".
  ManualClock clock{dayAt(2025, 12, 3, 18, 7)};
  reminderStatus st;
  st.setRemStatus("a1", "x", "已发送");
  st.setRemStatus("a1", "y", "失败：超时");
  st.setRemStatus("a1:y", "z", "已发送");  // an account id that reads like another's key
  st.setRemStatus("b", "x", "已发送");
  const auto mine = st.remStatuses("a1", {rem("05-20"), person("x", 1, "", "m"), person("y:z", 1, "", "m")});
  EXPECT_EQ(mine, (std::map<std::string, std::string>{{"x", "12-03 18:07 已发送"}}));
  // y was not listed: gone. The other accounts keep theirs.
  EXPECT_TRUE(st.remStatuses("a1", {person("y", 1, "", "m")}).empty());
  EXPECT_EQ(st.remStatuses("a1:y", {person("z", 1, "", "m")}).size(), 1u);
  EXPECT_EQ(st.remStatuses("b", {person("x", 1, "", "m")}).size(), 1u);
}

TEST(ReminderSummary, NextDates) {
  struct Case {
    const char* date;
    bool lunar;
    std::string json;
  };
  const Case cases[] = {
      {"08-15", true, R"({"days":0,"solar":"2025-10-06","text":"农历八月十五"})"},  // due today, its hour gone
      {"11-21", true, R"({"days":95,"solar":"2026-01-09","text":"农历冬月廿一"})"},
      {"2000/01/01 ", true, R"({"days":134,"solar":"2026-02-17","text":"农历正月初一"})"},
      {"12-30", true, R"({"days":133,"solar":"2026-02-16","text":"农历腊月三十"})"},  // 29 days this year
      {"01-10", true, R"({"days":143,"solar":"2026-02-26","text":"农历正月初十"})"},
      {"01-11", true, R"({"days":144,"solar":"2026-02-27","text":"农历正月十一"})"},
      {"01-20", true, R"({"days":153,"solar":"2026-03-08","text":"农历正月二十"})"},
      {"10-07", false, R"({"days":1,"solar":"2025-10-07","text":""})"},
      {"02-30", false, R"({"days":-1,"solar":"","text":""})"},
      {"01-31", true, R"({"days":-1,"solar":"","text":""})"},
      {"2025-1-1", false, R"({"days":-1,"solar":"","text":""})"},
  };
  std::vector<Reminder> list;
  for (const auto& c : cases) list.push_back(rem(c.date, c.lunar));
  // At 2025-10-06 23:00, lunar 08-15 falls on that day, so `days` is 0 although its 09:00 has
  // passed; solar 10-07 is 1 day away. Lunar 12-30 maps to 2026-02-16 because that month has 29
  // days. Invalid dates give −1 and empty strings.
  const auto got = nextSummary(list, dayAt(2025, 10, 6, 23, 0));
  ASSERT_EQ(got.size(), list.size());
  // Entries are compared through their JSON encoding in list order.
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(json::encode(got[i]).dump(), cases[i].json) << cases[i].date;

  // As in normalization, the summary covers at most 300 reminders.
  EXPECT_EQ(nextSummary(std::vector<Reminder>(301, rem("05-20")), dayAt(2025, 5, 20)).size(), 300u);
}
