// The panel's guards, sessions, cookies, byte ranges and query reading.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "panel/auth.hpp"
#include "panel/conn.hpp"
#include "panel/context.hpp"
#include "panel/file_reply.hpp"
#include "panel/guess_gate.hpp"
#include "panel/panel.hpp"
#include "panel/program.hpp"
#include "panel/routes.hpp"
#include "panel/sessions.hpp"
#include "panel/static_files.hpp"
#include "support.hpp"

using namespace vt;
using namespace vt::panel;
using vt::test::waitUntil;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Builds a header set from name and value pairs. `insert` keeps repeated names as separate fields,
// which the cookie test needs in order to send two Cookie headers.
http::fields fieldsOf(std::initializer_list<std::pair<const char*, const char*>> list) {
  http::fields f;
  for (const auto& [k, v] : list) f.insert(k, v);
  return f;
}

}  // namespace

// `csrfCheck` returns nothing for a request that passes, and otherwise a reply carrying a status
// and a message. Only non-GET/HEAD requests under /api/ are checked. A refusal from Sec-Fetch-Site
// or from Origin versus Host gives 403; a declared body with a media type the path does not accept
// gives 415.
TEST(PanelCsrf, Table) {
  struct Case {
    const char* method;
    const char* path;
    std::initializer_list<std::pair<const char*, const char*>> headers;
    // The declared body length. An empty optional stands for a request without Content-Length.
    // Like a length of 0, it skips the media-type check: "text/plain" with 5 gives 415, while with
    // 0 or none it passes.
    std::optional<uint64_t> length;
    unsigned status;  // 0: passes
  } cases[] = {
      {"GET", "/api/accounts", {{"Sec-Fetch-Site", "cross-site"}}, {}, 0},  // reads are not guarded
      {"HEAD", "/api/accounts", {{"Origin", "http://evil"}}, {}, 0},
      {"POST", "/index.html", {{"Sec-Fetch-Site", "cross-site"}}, {}, 0},  // outside /api/
      {"POST", "/api/login", {{"Sec-Fetch-Site", "cross-site"}}, {}, 403},
      {"POST", "/api/login", {{"Sec-Fetch-Site", "same-site"}}, {}, 403},
      {"POST", "/api/login", {{"Sec-Fetch-Site", "Same-Origin"}}, {}, 403},  // compared exactly
      {"POST", "/api/login", {{"Sec-Fetch-Site", "same-origin"}}, {}, 0},
      {"POST", "/api/login", {{"Sec-Fetch-Site", "none"}}, {}, 0},
      {"POST", "/api/login", {{"Origin", "null"}, {"Host", "127.0.0.1:18088"}}, {}, 403},
      {"POST", "/api/login", {{"Origin", "http://127.0.0.1:18088"}, {"Host", "127.0.0.1:18088"}}, {}, 0},
      {"POST", "/api/login", {{"Origin", "http://127.0.0.1:18089"}, {"Host", "127.0.0.1:18088"}}, {}, 403},
      {"POST", "/api/login", {{"Origin", "http://localhost:18088"}, {"Host", "127.0.0.1:18088"}}, {}, 403},
      {"POST", "/api/login", {{"Origin", "http://[::1]:18088"}, {"Host", "[::1]:18088"}}, {}, 0},
      {"POST", "/api/login", {{"Origin", "http://a b"}, {"Host", "a b"}}, {}, 403},  // does not parse
      {"DELETE", "/api/x", {{"Origin", "http://h"}, {"Host", "h"}}, {}, 0},
      {"POST", "/api/login", {{"Content-Type", "text/plain"}}, 5, 415},
      {"POST", "/api/login", {{"Content-Type", "text/plain"}}, 0, 0},   // no body
      {"POST", "/api/login", {{"Content-Type", "text/plain"}}, {}, 0},  // chunked: no declared length
      {"POST", "/api/login", {}, 5, 415},
      {"POST", "/api/login", {{"Content-Type", "application/json; charset=utf-8"}}, 5, 0},
      {"POST", "/api/login", {{"Content-Type", "Application/JSON"}}, 5, 415},  // case-sensitive
      {"POST", "/api/media", {{"Content-Type", "video/webm;codecs=vp9"}}, 5, 0},
      {"POST", "/api/media", {{"Content-Type", " image/png ; x=1"}}, 5, 0},
      {"POST", "/api/media", {{"Content-Type", "video/quicktime"}}, 5, 415},
      {"POST", "/api/library", {{"Content-Type", "image/png"}}, 5, 415},  // uploads only on /api/media
      // The site check comes first.
      {"POST", "/api/login", {{"Sec-Fetch-Site", "cross-site"}, {"Content-Type", "text/plain"}}, 5, 403},
  };
  // The method and path are streamed into each expectation so a failing row can be told apart from
  // the others.
  for (const auto& c : cases) {
    const auto got = csrfCheck(c.method, c.path, fieldsOf(c.headers), c.length);
    EXPECT_EQ(got ? got->status : 0u, c.status) << c.method << " " << c.path;
    if (got) {
      // Only two refusal texts exist. Any refusal that is not a 403 must carry the 415 text, so a
      // third status would fail here as well.
      EXPECT_EQ(got->message, got->status == 403 ? "拒绝跨站请求" : "需要 JSON 请求");
    }
  }
}

// With no configured name, `hostAllowed` accepts IP literals (loopback or not), bracketed IPv6 and
// "localhost" or names under it, in any letter case, with or without a numeric port. A configured
// name is matched case-insensitively. Any other name fails even when the configured value is
// 127.0.0.1. Malformed hosts fail: empty, bracket with trailing text, unparsable bracket content,
// non-numeric port, port without host.
TEST(PanelHost, OnlyNamesOfThisMachine) {
  struct Case {
    std::string host;
    std::string configured;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:18088", "", true},        {"127.0.0.1", "", true},
      {"192.168.1.5:80", "", true},         {"[::1]:18088", "", true},
      {"[::1]", "", true},                  {"localhost:18088", "", true},
      {"LocalHost", "", true},              {"panel.localhost:1", "", true},
      {"panel.example:18088", "panel.example", true},  {"PANEL.example", "panel.example", true},
      // a foreign name re-pointed at this machine
      {"attacker.example:18088", "127.0.0.1", false}, {"attacker.example", "", false},
      {"localhost.attacker.example", "", false},       {"", "", false},
      {"[::1]x", "", false},                           {"[nonsense]:1", "", false},
      {"127.0.0.1:abc", "", false},                    {":18088", "", false},
  };
  // Each case prints its host on failure so the row can be identified.
  for (const auto& c : cases) EXPECT_EQ(hostAllowed(c.host, c.configured), c.allowed) << c.host;
}

// `readCookie` walks every Cookie header in order and takes the first pair whose name matches
// exactly. Here "first" wins over "second" in the same header. "xsid" does not count as "sid".
// Surrounding double quotes are removed from the value.
TEST(PanelCookies, FirstSidOverAllHeaders) {
  auto f = fieldsOf({{"Cookie", "a=1; theme=dark"}, {"Cookie", "sid=first; sid=second"}});
  EXPECT_EQ(readCookie(f, "sid"), "first");
  EXPECT_EQ(readCookie(f, "theme"), "dark");
  EXPECT_EQ(readCookie(f, "none"), std::nullopt);
  EXPECT_EQ(readCookie(fieldsOf({{"Cookie", "sid=\"q\""}}), "sid"), "q");
  EXPECT_EQ(readCookie(fieldsOf({{"Cookie", "xsid=1;sid=2"}}), "sid"), "2");
}

// `isLoopback` accepts the whole 127.x.x.x block, ::1 and the IPv4-mapped form of a loopback
// address, but not a mapped private address. `digestEqual` compares full content, so one changed
// letter or unequal lengths fail, and two empty strings are equal.
TEST(PanelAuth, LoopbackAndDigests) {
  using boost::asio::ip::make_address;
  EXPECT_TRUE(isLoopback(make_address("127.0.0.1")));
  EXPECT_TRUE(isLoopback(make_address("127.8.9.10")));
  EXPECT_TRUE(isLoopback(make_address("::1")));
  EXPECT_TRUE(isLoopback(make_address("::ffff:127.0.0.1")));
  EXPECT_FALSE(isLoopback(make_address("192.168.1.2")));
  EXPECT_FALSE(isLoopback(make_address("::ffff:10.0.0.1")));
  EXPECT_TRUE(digestEqual("secret", "secret"));
  EXPECT_FALSE(digestEqual("secret", "secreT"));
  EXPECT_FALSE(digestEqual("", "x"));
  EXPECT_TRUE(digestEqual("", ""));
}

// Session ids are 32 characters. A session stays valid through exactly `kSessionLife` of the
// manual clock and is refused one second later. The refusing call also erases it, which is why the
// size drops to 0.
TEST(PanelSessions, ExpiryAndPurge) {
  ManualClock clock;
  sessionTable table;
  const std::string a = table.create();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_TRUE(table.valid(a));
  EXPECT_FALSE(table.valid("unknown"));

  clock.advance(kSessionLife);  // still valid at the very second
  EXPECT_TRUE(table.valid(a));
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(table.valid(a));  // refused and removed
  EXPECT_EQ(table.size(), 0u);

  // Expired entries that nobody presents again go when a session is created.
  const std::string b = table.create(), c = table.create();
  clock.advance(kSessionLife + std::chrono::seconds(1));
  const std::string d = table.create();
  EXPECT_EQ(table.size(), 1u);
  EXPECT_TRUE(table.valid(d));
  table.remove(d);
  EXPECT_FALSE(table.valid(d));

  // Setting the system clock ends no session and lengthens none.
  for (const auto step : {std::chrono::hours(24), -std::chrono::hours(24)}) {
    const std::string e = table.create();
    clock.stepWall(step);
    EXPECT_TRUE(table.valid(e));
    clock.advance(kSessionLife + std::chrono::seconds(1));
    EXPECT_FALSE(table.valid(e));
  }
}

// `parseRanges` is run against a 100-byte body and each range is compared as a start and length.
// Worked cases: "-10" is a suffix, giving start 100−10=90 and length 10. "-1000" is clamped to the
// whole body 0/100. "90-200" has its end clamped to 99, giving length 10. "100-" alone starts at
// the size, so it is noOverlap, but next to a satisfiable entry it is just dropped. An empty
// header is no error and no ranges.
TEST(PanelRanges, Table) {
  using E = RangeResult::Error;
  struct Case {
    const char* header;
    E error;
    std::vector<std::pair<int64_t, int64_t>> ranges;  // start, length
  } cases[] = {
      {"", E::none, {}},
      {"bytes=0-9", E::none, {{0, 10}}},
      {"bytes=5-", E::none, {{5, 95}}},
      {"bytes=-10", E::none, {{90, 10}}},
      {"bytes=-1000", E::none, {{0, 100}}},
      {"bytes=90-200", E::none, {{90, 10}}},
      {"bytes=0-0, 2-3", E::none, {{0, 1}, {2, 2}}},
      {"bytes=100-", E::noOverlap, {}},
      {"bytes=100-,0-1", E::none, {{0, 2}}},  // entries past the end are skipped
      {"bytes=5-4", E::invalid, {}},
      {"bytes=x-1", E::invalid, {}},
      {"bytes=1", E::invalid, {}},
      {"items=0-1", E::invalid, {}},
      {"bytes=-", E::invalid, {}},
  };
  // Ranges are flattened into plain pairs so that a whole mismatching list prints in one failure
  // message.
  for (const auto& c : cases) {
    const auto r = parseRanges(c.header, 100);
    EXPECT_EQ(r.error, c.error) << c.header;
    std::vector<std::pair<int64_t, int64_t>> got;
    for (const auto& x : r.ranges) got.emplace_back(x.start, x.length);
    EXPECT_EQ(got, c.ranges) << c.header;
  }
}

// The Panel is built only because `Ctx` holds references to a panel and a program. `queryValue`
// decodes '+' to a space and "%2F" to '/', returns the first of repeated keys, and returns an
// empty string for a key without '='. It returns no value for a bad percent escape. ';' does not
// separate pairs, so "y" is not found in "x;y=1".
TEST(PanelContext, QueryAndParams) {
  Program program;
  boost::asio::io_context io;
  Panel panel(program, io.get_executor());
  Ctx ctx{.panel = panel, .program = program};
  ctx.query = "q=Sales+123&refresh&k=a%2Fb&k=second&bad=%zz&x;y=1";
  EXPECT_EQ(ctx.queryValue("q"), "Sales 123");
  EXPECT_EQ(ctx.queryValue("refresh"), "");  // present without a value
  EXPECT_EQ(ctx.queryValue("k"), "a/b");     // the first value
  EXPECT_EQ(ctx.queryValue("bad"), std::nullopt);
  EXPECT_EQ(ctx.queryValue("y"), std::nullopt);
  EXPECT_EQ(ctx.queryValue("missing"), std::nullopt);
  // `paramInt` yields 0 when the value is not all digits ("x1"), and `param` yields an empty
  // string for a missing name.
  ctx.params = {{"gid", "100001"}, {"qq", "x1"}};
  EXPECT_EQ(ctx.paramInt("gid"), 100001);
  EXPECT_EQ(ctx.paramInt("qq"), 0);
  EXPECT_EQ(ctx.param("none"), "");
}

// `batchTargets` drops the caller's own id (42) and 0 but keeps order and duplicates. It caps the
// list at 200, so of ids 1001..1250 only 1001..1200 remain. `banLength` clamps its input into [60,
// 2592000]: 10, 0 and −5 become 60, and 99999999 becomes 2592000.
TEST(PanelBatch, TargetsAndBanLength) {
  std::vector<ID> ids{5, 0, 42, 5, 7};
  EXPECT_EQ(batchTargets(ids, 42), (std::vector<int64_t>{5, 5, 7}));  // own number and 0 skipped, repeats kept
  ids.clear();
  ids.push_back(42);
  for (int i = 1; i <= 250; ++i) ids.push_back(1000 + i);
  const auto capped = batchTargets(ids, 42);
  ASSERT_EQ(capped.size(), 200u);
  EXPECT_EQ(capped.front(), 1001);
  EXPECT_EQ(capped.back(), 1200);

  struct Case {
    int64_t in, out;
  } cases[] = {{10, 60}, {0, 60}, {-5, 60}, {60, 60}, {3600, 3600}, {2592000, 2592000}, {99999999, 2592000}};
  for (const auto& c : cases) EXPECT_EQ(banLength(c.in), c.out) << c.in;
}

// At most four checks run at once, and a failed check keeps its turn until `kFailDelay` passes.
// Trace: guesses 0–3 run and fail, holding four delays. One advance lets 4–7 run (checked 8).
// Another lets 8 and 9 run; 9 is right and returns without a delay, so only one wait remains. The
// third advance frees 8.
TEST(PanelGuessGate, FourChecksAtATimeAndAFailureHoldsItsTurnThroughItsDelay) {
  ManualClock clock;
  std::mutex mu;
  std::vector<std::string> lines;
  // Log lines arrive on io's thread while the test thread reads them at the end, hence the mutex.
  setLogObserver([&](const std::string& l) {
    std::lock_guard lock(mu);
    lines.push_back(l);
  });
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  // io runs on its own thread and the work guard keeps `run()` from returning while nothing is
  // queued; the test thread only moves the clock and waits.
  std::thread runner([&] { io.run(); });
  {
    GuessGate gate(io.get_executor());
    const auto from = boost::asio::ip::make_address("127.0.0.1");
    // Counts guess callbacks. It is atomic because io's thread increments it while the test thread
    // reads it.
    std::atomic<int> checked{0};
    std::vector<std::future<Result<bool>>> results;
    // Nine wrong guesses and the right one, all at once.
    for (int i = 0; i < 10; ++i)
      results.push_back(boost::asio::co_spawn(io, gate.check([&, i] { return ++checked, i == 9; }, from),
                                              boost::asio::use_future));
    // The checks start one after another on io: the fourth can be waiting out its delay before the
    // last ones have come in.
    ASSERT_TRUE(waitUntil([&] { return clock.waiting() == 4 && gate.inFlight() == 10; }));
    EXPECT_EQ(checked, 4);  // the others wait for a turn, the right one among them
    EXPECT_EQ(gate.inFlight(), 10u);
    clock.advance(kFailDelay);
    ASSERT_TRUE(waitUntil([&] { return checked == 8 && clock.waiting() == 4; }));
    clock.advance(kFailDelay);
    ASSERT_TRUE(waitUntil([&] { return checked == 10 && clock.waiting() == 1; }));
    clock.advance(kFailDelay);
    // Every future must resolve with a value, not an error; exactly one of the ten guesses is
    // right.
    int right = 0, wrong = 0;
    for (auto& f : results) {
      ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
      auto r = f.get();
      ASSERT_TRUE(r);
      (*r ? right : wrong)++;
    }
    EXPECT_EQ(right, 1);
    EXPECT_EQ(wrong, 9);
    EXPECT_EQ(gate.inFlight(), 0u);

    // Failures are logged at most once a minute, with their count since the last line.
    clock.advance(kFailLogEvery);
    auto late = boost::asio::co_spawn(io, gate.check([] { return false; }, from), boost::asio::use_future);
    ASSERT_TRUE(waitUntil([&] { return clock.waiting() == 1; }));
    clock.advance(kFailDelay);
    ASSERT_EQ(late.wait_for(10s), std::future_status::ready);
    std::lock_guard lock(mu);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with(" 面板验证失败 1 次，最近一次来自 127.0.0.1")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" 面板验证失败 9 次，最近一次来自 127.0.0.1")) << lines[1];
  }
  setLogObserver(nullptr);
  io.stop();
  runner.join();
}

// `readBody` allows `kBodyStall` of silence while a body is awaited. Body bytes arriving 1 ms
// before the limit are read normally and leave the connection open. Full silence ends the read
// with `timedOut` and marks the connection to close after the reply.
TEST(PanelConn, ABodyThatStopsArrivingEndsAfterItsLimit) {
  ManualClock clock;
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  {
    using boost::asio::ip::tcp;
    // Port 0 lets the system choose a free port. `connect` completes against the listen backlog,
    // so `connect` and `accept` can both run synchronously on the test thread.
    tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    Conn conn(acceptor.accept());
    // Each request gets a fresh parser so the second request reuses the same connection.
    // `body_limit(boost::none)` lifts Beast's own body cap, leaving only the limit passed to
    // `readBody`.
    auto request = [&]() -> boost::asio::awaitable<Result<std::string>> {
      conn.parser.emplace();
      conn.parser->body_limit(boost::none);
      const auto ec = co_await conn.readHeader(kHeaderTimeout);
      if (ec) co_return fail(ec.message());
      co_return co_await conn.readBody(1 << 20);
    };
    // Content-Length 10 matches the ten digits written later; the header is sent on its own so the
    // body read starts with nothing buffered.
    const std::string header = "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n";

    // Silence just short of the limit, then the body: it is read.
    boost::asio::write(client, boost::asio::buffer(header));
    auto first = boost::asio::co_spawn(io, request(), boost::asio::use_future);
    // Waiting until one limit is running makes sure the stall timer is armed before the clock
    // moves; advancing earlier would not count against the read.
    ASSERT_TRUE(waitUntil([&] { return clock.limitsRunning() == 1; }));
    clock.advance(kBodyStall - 1ms);
    boost::asio::write(client, boost::asio::buffer(std::string("0123456789")));
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    auto body = first.get();
    ASSERT_TRUE(body) << body.error().msg;
    EXPECT_EQ(*body, "0123456789");
    EXPECT_FALSE(conn.closeAfter);

    // Silence for the whole limit: the read ends and the connection is to close.
    boost::asio::write(client, boost::asio::buffer(header));
    auto second = boost::asio::co_spawn(io, request(), boost::asio::use_future);
    ASSERT_TRUE(waitUntil([&] { return clock.limitsRunning() == 1; }));
    clock.advance(kBodyStall);
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    auto stalled = second.get();
    ASSERT_FALSE(stalled);
    EXPECT_TRUE(stalled.error().is(ErrKind::timedOut));
    EXPECT_TRUE(conn.closeAfter);
  }
  io.stop();
  runner.join();
}

// `editedAccounts` trims name, URL and a new token, but keeps the id exactly as sent. So " a"
// matches no stored account and gets no stored token. An empty token keeps the stored one,
// `clearToken` empties it, and a non-empty token beats `clearToken`. An entry without an id gets a
// fresh 7-character id starting with 'a' and a default name numbered by its position from 1.
TEST(PanelAccountEditor, EditedList) {
  const std::vector<AccountDef> stored{{.ID = "a", .Name = "甲", .URL = "ws://h:1", .AccessToken = "old"}};
  struct Case {
    const char* what;
    panel::editorEntry entry;
    AccountDef want;  // an ID of "?" stands for a fresh one
  } cases[] = {
      {"empty token keeps the stored one", {.id = "a", .name = " 甲 ", .url = " ws://h:1 "}, {"a", "甲", "ws://h:1", "old"}},
      {"clearToken removes it", {.id = "a", .name = "甲", .url = "ws://h:1", .clearToken = true}, {"a", "甲", "ws://h:1", ""}},
      {"a new token, trimmed", {.id = "a", .name = "甲", .url = "ws://h:1", .accessToken = " new "}, {"a", "甲", "ws://h:1", "new"}},
      {"a new token wins over clearToken",
       {.id = "a", .name = "甲", .url = "ws://h:1", .accessToken = "n", .clearToken = true},
       {"a", "甲", "ws://h:1", "n"}},
      {"the id is taken as sent", {.id = " a", .name = "甲", .url = "ws://h:1"}, {" a", "甲", "ws://h:1", ""}},
      {"a new account", {.url = "ws://h:2"}, {"?", "账号1", "ws://h:2", ""}},
  };
  for (const auto& c : cases) {
    auto got = panel::editedAccounts(stored, {c.entry});
    ASSERT_EQ(got.size(), 1u) << c.what;
    // "?" in the wanted id marks a fresh id, which is random, so only its length and first letter
    // are checked.
    if (std::string(c.want.ID) == "?") {
      EXPECT_EQ(got[0].ID.size(), 7u) << c.what;
      EXPECT_EQ(got[0].ID[0], 'a') << c.what;
    } else {
      EXPECT_EQ(got[0].ID, c.want.ID) << c.what;
    }
    EXPECT_EQ(got[0].Name, c.want.Name) << c.what;
    EXPECT_EQ(got[0].URL, c.want.URL) << c.what;
    EXPECT_EQ(got[0].AccessToken, c.want.AccessToken) << c.what;
  }
  // Default names count positions from 1; two new accounts get different ids.
  auto two = panel::editedAccounts(stored, {{.url = "ws://x"}, {.url = "ws://y"}});
  EXPECT_EQ(two[1].Name, "账号2");
  EXPECT_NE(two[0].ID, two[1].ID);
}

// `httpDate` writes the fixed GMT form and drops fractions of a second. `parseHttpDate` accepts
// the three layouts in the table. A two-digit year below 69 lands in the 2000s (37 → 2037, 94 →
// 1994). It rejects another zone name, an impossible day (31 Feb), hour 24, a one-digit day,
// trailing text and non-dates.
TEST(PanelFileDates, TheThreeFormsReadAndOneIsWritten) {
  using namespace std::chrono;
  const WallTime t = sys_days{year{1994} / November / 6} + 8h + 49min + 37s;
  EXPECT_EQ(httpDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(httpDate(t + 999ms), "Sun, 06 Nov 1994 08:49:37 GMT");  // whole seconds only
  struct Case {
    const char* text;
    std::optional<WallTime> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", t},
      {"Sunday, 06-Nov-94 08:49:37 GMT", t},
      {"Sun Nov  6 08:49:37 1994", t},
      {"Thu, 01 Jan 2037 00:00:00 GMT", sys_days{year{2037} / January / 1}},
      {"Sunday, 01-Jan-37 00:00:00 GMT", sys_days{year{2037} / January / 1}},  // two digits below 69: this century
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseHttpDate(c.text), c.want) << c.text;
}

// `checkConditions` returns a status and whether a Range may still be served. Dates compare in
// whole seconds: the file time 10:00:00.5 formats as 10:00:00, so If-Modified-Since at that time
// gives 304. With no entity tag of its own, If-Match "abc" gives 412, while If-Match "*" passes
// and then If-Unmodified-Since is not applied. If-Range allows ranges only for a date equal to the
// file time.
TEST(PanelFileConditions, Table) {
  using namespace std::chrono;
  const WallTime modified = sys_days{year{2024} / March / 5} + 10h + 500ms;  // the half second never counts
  const std::string at = httpDate(modified), before = httpDate(modified - 1s), after = httpDate(modified + 1s);
  struct Case {
    std::vector<std::pair<const char*, std::string>> headers;
    unsigned status;
    bool rangeAllowed;
  } cases[] = {
      {{}, 200, true},
      {{{"If-Modified-Since", at}}, 304, true},
      {{{"If-Modified-Since", after}}, 304, true},
      {{{"If-Modified-Since", before}}, 200, true},
      {{{"If-Modified-Since", "not a date"}}, 200, true},
      // An entity tag list decides instead of the date; with no tag of ours only "*" matches.
      {{{"If-None-Match", "\"abc\""}, {"If-Modified-Since", at}}, 200, true},
      {{{"If-None-Match", "*"}}, 304, true},
      {{{"If-Match", "\"abc\""}}, 412, true},
      {{{"If-Match", "*"}, {"If-Unmodified-Since", before}}, 200, true},
      {{{"If-Unmodified-Since", before}}, 412, true},
      {{{"If-Unmodified-Since", at}}, 200, true},
      {{{"If-Range", at}}, 200, true},
      {{{"If-Range", before}}, 200, false},
      {{{"If-Range", after}}, 200, false},
      {{{"If-Range", "\"abc\""}}, 200, false},
  };
  // Headers are inserted in the listed order and echoed into a trace so a failing row shows what
  // it sent.
  for (const auto& c : cases) {
    http::fields f;
    std::string trace;
    for (const auto& [k, v] : c.headers) {
      f.insert(k, v);
      trace += std::string(k) + ": " + v + "; ";
    }
    const auto got = checkConditions(f, modified);
    EXPECT_EQ(got.status, c.status) << trace;
    EXPECT_EQ(got.rangeAllowed, c.rangeAllowed) << trace;
  }
}

// Content-Length 3145728 is 3 MiB, of which 2 MiB are sent. When the rest never arrives, the test
// expects a 413 reply with a JSON error body, a connection marked to close and an empty media
// directory.
TEST(PanelUpload, ABodyThatStopsArrivingEndsTheUploadWithinTheStallLimitAndLeavesNoFile) {
  ManualClock clock;
  vt::test::TempDir dir;
  // The one-thread pool serves as the program's blocking executor; it is joined last, after io has
  // stopped.
  boost::asio::thread_pool pool(1);
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  {
    Program program;
    program.dataDir = dir.path;
    program.blocking = pool.get_executor();
    Panel panel(program, io.get_executor());
    using boost::asio::ip::tcp;
    tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    Conn conn(acceptor.accept());
    // The coroutine sets method, path and the connection on `Ctx` by hand. `ctx.headers` points
    // into `conn.parser`, so the parser must stay in place until `uploadMedia` returns. On a
    // header read error the default reply is returned.
    auto upload = [&]() -> boost::asio::awaitable<Reply> {
      conn.parser.emplace();
      conn.parser->body_limit(boost::none);
      const auto ec = co_await conn.readHeader(kHeaderTimeout);
      Ctx ctx{.panel = panel, .program = program, .conn = &conn};
      if (ec) co_return ctx.res;
      ctx.method = "POST";
      ctx.path = "/api/media";
      ctx.headers = &conn.parser->get().base();
      co_await uploadMedia(ctx);
      co_return ctx.res;
    };
    // Two of the three megabytes announced arrive, then nothing.
    const std::string sent(2 << 20, 'v');
    boost::asio::write(client, boost::asio::buffer(std::string("POST /api/media HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                               "Content-Type: video/webm\r\nContent-Length: 3145728\r\n\r\n")));
    auto answer = boost::asio::co_spawn(io, upload(), boost::asio::use_future);
    boost::asio::write(client, boost::asio::buffer(sent));
    // Size of the first file in the media directory, or 0 when there is none. The error_code
    // overloads keep a missing directory from throwing.
    const auto partial = [&]() -> std::uintmax_t {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir.path / "media", ec)) return fs::file_size(e.path(), ec);
      return 0;
    };
    // Part of it is on disk; then the clock moves on while the read waits for more.
    ASSERT_TRUE(waitUntil([&] { return partial() >= (1u << 20); }));
    // Each poll advances by `kBodyStall` whenever a limit is armed, and keeps doing so until the
    // reply is ready.
    ASSERT_TRUE(waitUntil([&] {
      if (clock.limitsRunning() == 1) clock.advance(kBodyStall);
      return answer.wait_for(0s) == std::future_status::ready;
    }));
    const Reply r = answer.get();
    EXPECT_EQ(r.status, 413u);
    EXPECT_EQ(r.body, "{\"error\":\"文件超过 100MB，请缩短录屏时间\"}\n");
    EXPECT_TRUE(conn.closeAfter);
    EXPECT_TRUE(fs::is_empty(dir.path / "media"));
  }
  // io is stopped before its thread is joined; the pool is joined after both, once nothing on io
  // can post to it.
  io.stop();
  runner.join();
  pool.join();
}
