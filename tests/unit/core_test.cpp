/*
 * Checks the core helpers one area at a time: atomic JSON saving and the removal of its leftover
 * temporary files, account and command-line validation, the panel link, random tokens and base64,
 * Unicode text helpers, day-number calendar math, build-tree detection, and TaskGroup with drain.
 * The TaskGroup tests run coroutines on a local io_context. The drain test moves a ManualClock by
 * hand, so each pause ends only when the test advances time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app.hpp"
#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/log.hpp"
#include "core/save_json.hpp"
#include "core/save_leftovers.hpp"
#include "core/task.hpp"
#include "core/text.hpp"
#include "core/timer.hpp"
#include "core/token.hpp"
#include "support.hpp"

using namespace vt;
namespace fs = std::filesystem;

TEST(SaveJSON, WritesIndentedAndReplacesAtomically) {
  test::TempDir dir;
  const auto path = dir.path / "x.json";
  // Keys keep their insertion order ("b" before "a"), with two-space indentation and no trailing
  // newline.
  ASSERT_TRUE(saveJSON(path, json::OJson{{"b", 1}, {"a", json::OJson::array()}}));
  EXPECT_EQ(test::readText(path), "{\n  \"b\": 1,\n  \"a\": []\n}");
  ASSERT_TRUE(saveJSON(path, json::OJson{{"c", "中文"}}));
  // A second save replaces the file whole, and non-ASCII text is written unescaped.
  EXPECT_EQ(test::readText(path), "{\n  \"c\": \"中文\"\n}");
  // Only the target remains, so the temporary file was renamed into place.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);  // no temp left
}

TEST(SaveJSON, FailedRenameLeavesOldFileAndNoTemp) {
  test::TempDir dir;
  // A non-empty folder in the target's place makes the rename fail.
  const auto target = dir.path / "t.json";
  fs::create_directory(target);
  test::writeText(target / "keep", "old");
  auto r = saveJSON(target, json::OJson{{"a", 1}});
  EXPECT_FALSE(r);
  // The folder's contents survive the failed save.
  EXPECT_EQ(test::readText(target / "keep"), "old");
  // Still one entry: the temporary file was removed after the rename failed.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
  // A folder that does not exist: the temp file cannot be created.
  EXPECT_FALSE(saveJSON(dir.path / "missing" / "x.json", json::OJson{{"a", 1}}));
}

// File modes are POSIX; on Windows the file's access list does this (tests/win32).
#ifndef _WIN32
TEST(SaveJSON, ConfigIsOwnerOnly) {
  test::TempDir dir;
  ASSERT_TRUE(saveConfig(dir.path, Config{}));
  const auto perms = fs::status(dir.path / "config.json").permissions();
  // No group or other permission bit may be set on the saved config.
  EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}
#endif

TEST(ValidateAccounts, Rules) {
  auto acc = [](std::string id, std::string url, std::string name = "n") { return AccountDef{id, name, url, ""}; };
  struct Case {
    std::vector<AccountDef> list;
    std::string error;
  };
  std::vector<AccountDef> eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back(acc("a" + std::to_string(i), "ws://x"));
  const Case cases[] = {
      {{acc("a", "ws://x"), acc("A", "wss://y")}, ""},
      {{acc(std::string(32, 'x'), "ws://x")}, ""},
      {{acc(std::string(33, 'x'), "ws://x")}, "账号 id 只能用字母、数字、下划线、短横线：" + std::string(33, 'x')},
      {{acc("中文", "ws://x")}, "账号 id 只能用字母、数字、下划线、短横线：中文"},
      {{acc("a b", "ws://x")}, "账号 id 只能用字母、数字、下划线、短横线：a b"},
      {{acc("a", "ws://x"), acc("a", "ws://y")}, "账号 id 重复：a"},
      {{acc("a", "WS://x", "大号")}, "“大号”的连接地址要以 ws:// 或 wss:// 开头"},
      {{acc("a", "http://x", "")}, "“”的连接地址要以 ws:// 或 wss:// 开头"},
      {eleven, "最多支持 10 个账号"},
  };
  for (const auto& c : cases) {
    auto r = validateAccounts(c.list);
    // An empty expected error means the list must validate.
    EXPECT_EQ(r ? "" : r.error().msg, c.error);
  }
}

TEST(CommandLine, Forms) {
  // Switch names match in any case and with a /, -- or - prefix, and unknown arguments are
  // ignored. The last /key= wins and keeps everything after its first '='.
  auto cl = parseCommandLine({"/Background", "/KEY=x", "/key=a", "/key=b=c", "/RESTARTED", "junk"});
  EXPECT_TRUE(cl.background);
  EXPECT_TRUE(cl.restarted);
  EXPECT_EQ(cl.key, "b=c");
  cl = parseCommandLine({"--BACKGROUND", "/KEY=x"});
  EXPECT_TRUE(cl.background);
  // Only the lowercase /key= form sets a key, so /KEY=x alone leaves none.
  EXPECT_FALSE(cl.key);
  EXPECT_TRUE(parseCommandLine({"-background"}).background);
  // An empty key is no key: the program makes a random one.
  EXPECT_FALSE(parseCommandLine({"/key="}).key);
  // An empty key after a real one leaves the real one in place.
  EXPECT_EQ(parseCommandLine({"/key=a", "/key="}).key, "a");
}

TEST(SaveLeftovers, OnlyTheSaversOwnTemporaryFiles) {
  using test::TempDir;
  using test::writeText;
  TempDir dir;
  // Removed: names of the form <name>.json.<digits>.tmp, here with up to ten digits.
  for (const char* name : {"settings-a.json.123.tmp", "config.json.9876543210.tmp", "global.json.1.tmp"})
    writeText(dir.path / name, "{");
  // Kept: a plain file, a .tmp name without the pattern, eleven digits, a non-digit, an empty base
  // name and a non-json file.
  for (const char* name : {"settings-a.json", "notes.tmp", "a.json.12345678901.tmp", "a.json.x1.tmp", ".json.1.tmp",
                           "a.txt.1.tmp"})
    writeText(dir.path / name, "{}");
  std::filesystem::create_directory(dir.path / "kept.json.5.tmp");  // a folder is never the saver's
  // Returns how many files were removed: the three written with "{".
  EXPECT_EQ(removeSaveLeftovers(dir.path), 3);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".json.1.tmp", "a.json.12345678901.tmp", "a.json.x1.tmp", "a.txt.1.tmp",
                                            "kept.json.5.tmp", "notes.tmp", "settings-a.json"}));
}

TEST(PanelURL, Hosts) {
  EXPECT_EQ(buildPanelURL("0.0.0.0", 18088, "k"), "http://127.0.0.1:18088/go?k=k");
  EXPECT_EQ(buildPanelURL("::", 1, "k"), "http://127.0.0.1:1/go?k=k");
  EXPECT_EQ(buildPanelURL("::1", 2, "k"), "http://[::1]:2/go?k=k");
  EXPECT_EQ(buildPanelURL("localhost", 3, "k"), "http://localhost:3/go?k=k");
}

TEST(Tokens, LengthsAndAlphabet) {
  // Output length is 4n/3 rounded up, with no padding: 8 bytes give 11 characters and 4 give 6.
  for (auto [n, len] : {std::pair{18, 24}, {9, 12}, {24, 32}, {8, 11}, {6, 8}, {4, 6}}) {
    const auto t = randToken(n);
    EXPECT_EQ(t.size(), static_cast<std::size_t>(len));
    EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
  // Two 18-byte tokens that differ show the output is random rather than fixed.
  EXPECT_NE(randToken(18), randToken(18));
  // For the same two bytes, the standard alphabet uses + and / with padding, while the URL form
  // uses - and _ and drops the padding.
  EXPECT_EQ(base64Encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(base64URLEncode("\xfb\xff"), "-_8");
}

TEST(Text, UnicodeHelpers) {
  // Trim also strips ideographic and no-break spaces.
  EXPECT_EQ(text::trim("\u3000 \t你好 \u00a0\u3000"), "你好");
  EXPECT_EQ(text::trim("\u3000"), "");
  // cut counts characters, not bytes: a limit of 3 keeps two Chinese characters and one letter.
  EXPECT_EQ(text::cut("汉字ab", 3), "汉字a");
  EXPECT_EQ(text::cut("a\xe6\xb1", 2), "a\xe6");  // a broken sequence counts byte by byte
  // Each line break becomes one space, so the blank line gives two spaces.
  EXPECT_EQ(text::oneLine("第一行\r\n第二行\n\n三\r四"), "第一行 第二行  三 四");  // CR LF is one break
  // Four characters, though the string is eight bytes long.
  EXPECT_EQ(text::runeCount("汉字ab"), 4u);
  // Lowercasing covers Greek, full-width letters and dotted capital I, which becomes plain i.
  EXPECT_EQ(text::toLower("ÄBC Ω İ ＡＢ"), "äbc ω i ａｂ");
  EXPECT_TRUE(text::equalFold("apiToken", "APITOKEN"));
  // Quotes and newlines are backslash-escaped, a control byte becomes \x01, and Chinese is left as
  // is.
  EXPECT_EQ(text::quote("a\"b\n中\x01"), "\"a\\\"b\\n中\\x01\"");
  using namespace std::chrono_literals;
  EXPECT_EQ(text::duration(15s), "15s");
  EXPECT_EQ(text::duration(90s), "1m30s");
  EXPECT_EQ(text::duration(3600s), "1h0m0s");
  // Values under a minute keep fractions of a second, and values under a second switch to
  // milliseconds.
  EXPECT_EQ(text::duration(1500ms), "1.5s");
  EXPECT_EQ(text::duration(250ms), "250ms");
}

TEST(Calendar, DaysAndDatesRoundTrip) {
  struct Case {
    int64_t year;
    int month, day;
    int64_t days;
  };
  // Day 0 is the epoch day and earlier days are negative. The cases include a leap day, the day
  // after it, and a century year that is not a leap year.
  for (const Case c : {Case{1970, 1, 1, 0}, Case{1969, 12, 31, -1}, Case{2000, 2, 29, 11016}, Case{2000, 3, 1, 11017},
                       Case{1900, 3, 1, -25508}, Case{2100, 12, 31, 47846}}) {
    EXPECT_EQ(daysFromCivil(c.year, c.month, c.day), c.days) << c.year << "-" << c.month << "-" << c.day;
    const CivilDate d = civilFromDays(c.days);
    EXPECT_EQ(std::tuple(d.year, d.month, d.day), std::tuple(c.year, c.month, c.day)) << c.days;
  }
  // Sweeps ±800000 days in steps of 997 and checks that each day survives a round trip.
  for (int64_t z = -800000; z <= 800000; z += 997) {
    const CivilDate d = civilFromDays(z);
    ASSERT_EQ(daysFromCivil(d.year, d.month, d.day), z);
  }
}

TEST(FindRoot, BuildTreeIsRecognised) {
  test::TempDir dir;
  fs::create_directories(dir.path / "build" / "tests");
  test::writeText(dir.path / "build" / "CMakeCache.txt", "");
  // A folder holding CMakeCache.txt is a build tree, and so is every folder below it; its parent
  // is not.
  EXPECT_TRUE(isBuildTree(dir.path / "build"));
  EXPECT_TRUE(isBuildTree(dir.path / "build" / "tests"));
  EXPECT_FALSE(isBuildTree(dir.path));
}

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> failing() {
  // The exception leaves the coroutine before it finishes, so it escapes to the group's handler.
  throw std::runtime_error("磁盘已满");
  co_return;
}

asio::awaitable<void> marking(bool& started) {
  started = true;
  co_return;
}

// Waits on a bare timer, so a cancellation reaches it as an exception.
asio::awaitable<void> waitingLong() {
  Timer t(co_await asio::this_coro::executor, 1h);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

TEST(TaskGroup, EscapingErrorsAreLoggedCancelledTasksEndQuietly) {
  test::logCapture log;
  asio::io_context io;
  TaskGroup group("甲");
  ASSERT_TRUE(group.spawn(io.get_executor(), "统计保存", failing()));
  ASSERT_TRUE(group.spawn(io.get_executor(), "长等待", waitingLong()));
  // poll runs only ready work: the failing task ends and logs, while the long waiter stays.
  io.poll();
  // The log line joins the group label, the task name and the exception text.
  EXPECT_EQ(log.all(), (std::vector<std::string>{"[甲] 统计保存出错：磁盘已满"}));
  EXPECT_EQ(group.size(), 1u);

  // Cancel ends the waiter and closes the group.
  group.cancel();
  io.run();
  EXPECT_EQ(log.all().size(), 1u) << "a cancelled task ends without a line";
  EXPECT_EQ(group.size(), 0u);
  EXPECT_TRUE(group.closed());
  // A closed group refuses new tasks, and the refused coroutine never runs.
  EXPECT_FALSE(group.spawn(io.get_executor(), "迟到", failing()));
  io.restart();
  io.run();
  EXPECT_EQ(log.all().size(), 1u) << "nothing started once closed";
}

// Spawned from a running task, a task never starts inside spawn, which holds
// the group's lock: one that spawned again in the same group would deadlock.
TEST(TaskGroup, ATaskStartsAfterSpawnReturns) {
  asio::io_context io;
  TaskGroup group("甲");
  bool started = false, startedInside = false;
  // Spawns from inside a handler on the same io_context, as a running task would.
  asio::post(io, [&] {
    ASSERT_TRUE(group.spawn(io.get_executor(), "后续", marking(started)));
    startedInside = started;
  });
  io.run();
  // started is still false when spawn returns, because the task was only queued.
  EXPECT_FALSE(startedInside);
  EXPECT_TRUE(started);
}

TEST(TaskGroup, DrainReturnsOnceTheTasksHaveEnded) {
  ManualClock clock;  // pauses wait until the clock is moved
  asio::io_context io;
  TaskGroup group("甲");
  ASSERT_TRUE(group.spawn(io.get_executor(), "等待", []() -> asio::awaitable<void> { (void)co_await pause(5s); }()));
  std::optional<bool> drained;
  // drain hands true to the completion when the groups emptied within the minute.
  asio::co_spawn(io, drain({&group}, 1min), [&](std::exception_ptr, bool empty) { drained = empty; });
  // Both wait now: the task, and the drain between two looks.
  while (clock.waiting() < 2) io.run_one();
  EXPECT_FALSE(drained);
  EXPECT_EQ(group.size(), 1u);

  // Ends the task's 5 s pause while drain still waits between its looks.
  clock.advance(5s);
  while (!drained) {
    // Once only the drain is left waiting, its next look is due.
    if (group.size() == 0 && clock.waiting() == 1) clock.advance(20ms);
    // Runs one handler at a time, so the test can move the clock between them.
    io.run_one();
  }
  EXPECT_TRUE(*drained);
}
