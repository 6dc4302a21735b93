// Path cleaning, pattern matching and route precedence of the panel's router.
#include <gtest/gtest.h>

#include <limits>

#include "panel/panel.hpp"
#include "panel/router.hpp"

using namespace vt::panel;

// Each case pairs a raw request path with what cleanPath must return. Repeated slashes collapse
// and "." steps drop. ".." removes the segment before it but stops at the root. A missing leading
// slash is added, and a trailing slash is kept.
TEST(RouterCleanPath, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/api/accounts", "/api/accounts"},
      {"/api/accounts/", "/api/accounts/"},  // a trailing slash stays (and then finds no route)
      {"//api///accounts", "/api/accounts"},
      {"/api/./accounts", "/api/accounts"},
      {"/api/x/../accounts", "/api/accounts"},
      {"/../../etc/passwd", "/etc/passwd"},  // never above the root
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/.", "/"},
      {"/..", "/"},
      {"/a/%2e%2e/b", "/a/%2e%2e/b"},  // escaped dots are a name, not a step up
      {"api/accounts", "/api/accounts"},
  };
  // Streaming the input into the failure message shows which row broke, since every case runs
  // inside this one test.
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

// readPathInt gives 0 for anything that is not a whole signed decimal number. Values outside int64
// clamp to the nearest limit instead of wrapping, so "9223372036854775808", one past kMax, still
// reads as kMax.
TEST(RouterPathInt, Table) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* in;
    int64_t out;
  } cases[] = {
      {"100001", 100001},
      {"-5", -5},
      {"+7", 7},
      {"0", 0},
      {"abc", 0},
      {"12abc", 0},
      {"1.5", 0},
      {"", 0},
      {"-", 0},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"99999999999999999999999", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
  };
  for (const auto& c : cases) EXPECT_EQ(readPathInt(c.in), c.out) << c.in;
}

// matchPattern returns the named segments in pattern order, each percent-decoded, or an empty
// result when the path does not fit the pattern.
TEST(RouterMatch, SegmentsAndEscapes) {
  auto p = matchPattern("/api/a/{acc}/groups/{gid}/members", "/api/a/my%20acc/groups/123/members");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 2u);
  EXPECT_EQ((*p)[0], (std::pair<std::string, std::string>{"acc", "my acc"}));
  EXPECT_EQ((*p)[1], (std::pair<std::string, std::string>{"gid", "123"}));
  // An escaped slash stays inside its segment.
  p = matchPattern("/api/a/{acc}/settings", "/api/a/x%2Fy/settings");
  ASSERT_TRUE(p);
  // The value is decoded after the path is split on "/", so "%2F" yields "x/y" as one value rather
  // than adding a segment.
  EXPECT_EQ((*p)[0].second, "x/y");

  EXPECT_FALSE(matchPattern("/api/a/{acc}/settings", "/api/a//settings"));        // empty segment
  EXPECT_FALSE(matchPattern("/api/a/{acc}/settings", "/api/a/x/settings/"));      // trailing slash
  EXPECT_FALSE(matchPattern("/api/a/{acc}/settings", "/api/a/x/y/settings"));     // too many
  EXPECT_FALSE(matchPattern("/api/a/{acc}/settings", "/api/a/x%zz/settings"));    // broken escape
  EXPECT_FALSE(matchPattern("/api/accounts", "/api/Accounts"));                   // case matters
}

// The table built by newRouter decides the winners. "/api/" catches unmatched paths under it, and
// also known paths asked with a method they lack. "/" catches everything else, including "/api"
// without its slash.
TEST(RouterFind, PrecedenceOverTheRealTable) {
  const Router r = newRouter();
  struct Case {
    const char* method;
    const char* path;
    const char* pattern;  // the route that must win
  } cases[] = {
      {"GET", "/", "/"},
      {"POST", "/", "/"},
      {"GET", "/app.js", "/"},
      {"GET", "/api", "/"},  // not below "/api/"
      {"GET", "/api/", "/api/"},
      {"GET", "/api/nothing", "/api/"},
      {"PUT", "/api/accounts", "/api/"},  // a known path with another method
      {"GET", "/api/accounts", "/api/accounts"},
      {"HEAD", "/api/accounts", "/api/accounts"},  // GET routes answer HEAD
      {"GET", "/api/accounts/", "/api/"},
      {"POST", "/api/login", "/api/login"},
      {"GET", "/api/login", "/api/"},
      {"GET", "/go", "/go"},
      {"POST", "/go", "/"},
      {"GET", "/api/a/x/settings", "/api/a/{acc}/settings"},
      {"PUT", "/api/a/x/settings", "/api/a/{acc}/settings"},
      {"DELETE", "/api/a/x/settings", "/api/"},
      {"POST", "/api/a/x/groups/1/batch", "/api/a/{acc}/groups/{gid}/batch"},
      {"GET", "/api/a/x/groups/1/batch", "/api/"},
      {"GET", "/api/events", "/api/events"},
  };
  // ASSERT_NE ends the test at the first miss, so the following line never dereferences a null
  // route.
  for (const auto& c : cases) {
    const Match m = r.find(c.method, c.path);
    ASSERT_NE(m.route, nullptr) << c.method << " " << c.path;
    EXPECT_EQ(m.route->pattern, c.pattern) << c.method << " " << c.path;
  }
}

// The placeholder route is added before the literal one, so "/x/new" winning shows precedence does
// not follow insertion order.
TEST(RouterFind, LiteralBeatsName) {
  Router r;
  auto h = [](Ctx&) -> boost::asio::awaitable<void> { co_return; };
  r.add({"GET", "/x/{id}", Guard::none, h});
  r.add({"GET", "/x/new", Guard::none, h});
  r.add({"GET", "/x/{id}/y", Guard::none, h});
  EXPECT_EQ(r.find("GET", "/x/new").route->pattern, "/x/new");
  EXPECT_EQ(r.find("GET", "/x/7").route->pattern, "/x/{id}");
  EXPECT_EQ(r.find("GET", "/x/7/y").route->pattern, "/x/{id}/y");
  // A hand-built Router holds only the routes added to it, so an unmatched path yields a null
  // route.
  EXPECT_EQ(r.find("GET", "/z").route, nullptr);  // no catch-all here
}
