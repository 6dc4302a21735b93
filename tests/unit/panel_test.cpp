// The panel's guards, sessions, cookies, byte ranges and query reading.
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "panel/auth.hpp"
#include "panel/context.hpp"
#include "panel/panel.hpp"
#include "panel/program.hpp"
#include "panel/routes.hpp"
#include "panel/sessions.hpp"
#include "panel/static_files.hpp"

using namespace vt;
using namespace vt::panel;

namespace {

http::fields fieldsOf(std::initializer_list<std::pair<const char*, const char*>> list) {
  http::fields f;
  for (const auto& [k, v] : list) f.insert(k, v);
  return f;
}

}  // namespace

TEST(PanelCsrf, Table) {
  struct Case {
    const char* method;
    const char* path;
    std::initializer_list<std::pair<const char*, const char*>> headers;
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
  for (const auto& c : cases) {
    const auto got = csrfCheck(c.method, c.path, fieldsOf(c.headers), c.length);
    EXPECT_EQ(got ? got->status : 0u, c.status) << c.method << " " << c.path;
    if (got) {
      EXPECT_EQ(got->message, got->status == 403 ? "拒绝跨站请求" : "需要 JSON 请求");
    }
  }
}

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
  for (const auto& c : cases) EXPECT_EQ(hostAllowed(c.host, c.configured), c.allowed) << c.host;
}

TEST(PanelCookies, FirstSidOverAllHeaders) {
  auto f = fieldsOf({{"Cookie", "a=1; theme=dark"}, {"Cookie", "sid=first; sid=second"}});
  EXPECT_EQ(readCookie(f, "sid"), "first");
  EXPECT_EQ(readCookie(f, "theme"), "dark");
  EXPECT_EQ(readCookie(f, "none"), std::nullopt);
  EXPECT_EQ(readCookie(fieldsOf({{"Cookie", "sid=\"q\""}}), "sid"), "q");
  EXPECT_EQ(readCookie(fieldsOf({{"Cookie", "xsid=1;sid=2"}}), "sid"), "2");
}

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
  for (const auto& c : cases) {
    const auto r = parseRanges(c.header, 100);
    EXPECT_EQ(r.error, c.error) << c.header;
    std::vector<std::pair<int64_t, int64_t>> got;
    for (const auto& x : r.ranges) got.emplace_back(x.start, x.length);
    EXPECT_EQ(got, c.ranges) << c.header;
  }
}

TEST(PanelContext, QueryAndParams) {
  Program program;
  Panel panel(program);
  Ctx ctx{.panel = panel, .program = program};
  ctx.query = "q=Sales+123&refresh&k=a%2Fb&k=second&bad=%zz&x;y=1";
  EXPECT_EQ(ctx.queryValue("q"), "Sales 123");
  EXPECT_EQ(ctx.queryValue("refresh"), "");  // present without a value
  EXPECT_EQ(ctx.queryValue("k"), "a/b");     // the first value
  EXPECT_EQ(ctx.queryValue("bad"), std::nullopt);
  EXPECT_EQ(ctx.queryValue("y"), std::nullopt);
  EXPECT_EQ(ctx.queryValue("missing"), std::nullopt);
  ctx.params = {{"gid", "100001"}, {"qq", "x1"}};
  EXPECT_EQ(ctx.paramInt("gid"), 100001);
  EXPECT_EQ(ctx.paramInt("qq"), 0);
  EXPECT_EQ(ctx.param("none"), "");
}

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
