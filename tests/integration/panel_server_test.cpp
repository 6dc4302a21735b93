// The panel's HTTP front against the real program: guards and routing,
// sessions, the answer conventions byte for byte, static files, and a server
// that stays up and fair under malformed, huge, slow and idle clients.
#include <gtest/gtest.h>

#include <thread>

#include "panel/conn.hpp"
#include "panel/public_files.hpp"
#include "panel_client.hpp"

using namespace vt;
using namespace vt::test;
using namespace std::chrono_literals;

namespace {

const std::map<std::string, std::string> kJSON{{"Content-Type", "application/json"}};

std::string fileText(std::string_view name) {
  for (const auto& f : panel::publicFiles())
    if (f.name == name) return std::string(f.data);
  return {};
}

}  // namespace

TEST(PanelServer, GuardAndRoutingTable) {
  PanelProgram p;
  const std::string bearer = "Bearer " + p.token;
  const std::string cookie = p.login();
  ASSERT_FALSE(cookie.empty());
  struct Case {
    std::string method, target, body;
    std::map<std::string, std::string> headers;
    int status;
    std::string answer;  // exact body; empty: not checked
  } cases[] = {
      {"GET", "/api/accounts", "", {}, 401, "{\"error\":\"未登录\"}\n"},
      {"GET", "/api/accounts", "", {{"Cookie", cookie}}, 200, "[]\n"},
      {"GET", "/api/accounts", "", {{"Authorization", bearer}}, 200, "[]\n"},
      {"GET", "/api/accounts", "", {{"Authorization", "bearer " + p.token}}, 401, ""},  // prefix is exact
      {"GET", "/api/accounts", "", {{"Authorization", p.token}}, 401, ""},
      {"GET", "/api/accounts", "", {{"Authorization", p.token}, {"Cookie", cookie}}, 200, ""},  // falls back
      {"GET", "/api/accounts", "", {{"Authorization", "Bearer nope"}, {"Cookie", cookie}}, 401, ""},
      {"GET", "/api/accounts", "", {{"Cookie", "sid=forged"}}, 401, ""},
      {"GET", "/api/nothing", "", {}, 404, "{\"error\":\"not found\"}\n"},
      {"PUT", "/api/accounts", "", {{"Authorization", bearer}}, 404, "{\"error\":\"not found\"}\n"},
      {"GET", "/api/accounts/", "", {{"Authorization", bearer}}, 404, "{\"error\":\"not found\"}\n"},
      {"DELETE", "/api/login", "", {}, 404, "{\"error\":\"not found\"}\n"},
      {"POST", "/index.html", "", {}, 405, "method not allowed\n"},
      {"GET", "/nope.js", "", {}, 404, "404 page not found\n"},
      {"GET", "/api/a/nobody/settings", "", {}, 401, "{\"error\":\"未登录\"}\n"},  // session before account
      {"GET", "/api/a/nobody/settings", "", {{"Authorization", bearer}}, 404, "{\"error\":\"账号不存在\"}\n"},
      {"POST", "/api/a/nobody/groups/abc/batch", "", {{"Authorization", bearer}}, 404, ""},
      {"POST", "/api/logout", "", {}, 401, ""},
      // The cross-site guard runs before the routes, also before the login.
      {"POST", "/api/login", "{}", {{"Sec-Fetch-Site", "cross-site"}}, 403, "{\"error\":\"拒绝跨站请求\"}\n"},
      {"POST", "/api/login", "{}", {{"Sec-Fetch-Site", "same-site"}}, 403, ""},
      {"POST", "/api/login", "{}", {{"Origin", "null"}}, 403, ""},
      {"POST", "/api/nothing", "{}", {{"Origin", "http://evil.example"}}, 403, ""},
      {"POST", "/api/login", "{\"password\":\"pw\"}", {{"Content-Type", "text/plain"}}, 415,
       "{\"error\":\"需要 JSON 请求\"}\n"},
      {"POST", "/api/login", "", {{"Content-Type", "text/plain"}}, 401, "{\"error\":\"密码错误\"}\n"},
      {"POST", "/api/login", "{\"PassWord\":\"pw\"}", {{"Sec-Fetch-Site", "none"}, {"Content-Type", "application/json"}},
       200, "{\"ok\":true}\n"},
      {"POST", "/api/login", "{\"password\":\"pw\"}",
       {{"Origin", "http://127.0.0.1:" + std::to_string(p.port)}, {"Content-Type", "application/json"}}, 200, ""},
      {"POST", "/api/login", "{\"password\":5}", kJSON, 400, "{\"error\":\"JSON 格式错误\"}\n"},
      {"POST", "/api/login", "{\"password\":", kJSON, 400, "{\"error\":\"JSON 格式错误\"}\n"},
      {"POST", "/api/login", "[1]", kJSON, 400, "{\"error\":\"JSON 格式错误\"}\n"},
      {"POST", "/api/login", "{\"password\":\"wrong\"}", kJSON, 401, "{\"error\":\"密码错误\"}\n"},
  };
  for (const auto& c : cases) {
    auto r = p.req(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer) << c.method << " " << c.target;
    }
    if (r.status != 0 && c.target.starts_with("/api/")) {
      EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8") << c.target;
    }
  }
}

TEST(PanelServer, PathCleaningAndRedirects) {
  PanelProgram p;
  struct Case {
    std::string target;
    int status;
    std::string location;
  } cases[] = {
      {"/api//accounts", 301, "/api/accounts"},
      {"/x/../api/accounts?a=1&b=2", 301, "/api/accounts?a=1&b=2"},
      {"/./app.js", 301, "/app.js"},
      {"/index.html", 301, "/"},
      {"/go?k=wrong", 302, "/"},
  };
  for (const auto& c : cases) {
    auto r = p.req("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.headers["location"], c.location) << c.target;
    EXPECT_EQ(r.headers.count("set-cookie"), 0u) << c.target;
  }
}

TEST(PanelServer, SessionLifecycle) {
  PanelProgram p("null", {"/key=the-start-key"});
  // Key entry from this machine.
  auto go = p.req("GET", "/go?k=the-start-key");
  EXPECT_EQ(go.status, 302);
  EXPECT_EQ(go.headers["location"], "/");
  const std::string setCookie = go.headers["set-cookie"];
  ASSERT_TRUE(setCookie.starts_with("sid=")) << setCookie;
  const std::string cookie = setCookie.substr(0, setCookie.find(';'));
  EXPECT_EQ(cookie.size(), 4u + 32u);
  EXPECT_EQ(setCookie.substr(cookie.size()), "; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict");
  EXPECT_EQ(p.req("GET", "/api/accounts", "", {{"Cookie", cookie}}).status, 200);

  // Password login gives another, independent session.
  const std::string second = p.login();
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, cookie);

  // Logout ends that one session only.
  auto out = p.req("POST", "/api/logout", "", {{"Cookie", cookie}});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"ok\":true}\n");
  EXPECT_EQ(out.headers["set-cookie"], "sid=; Path=/; Max-Age=0");
  EXPECT_EQ(p.req("GET", "/api/accounts", "", {{"Cookie", cookie}}).status, 401);
  EXPECT_EQ(p.req("GET", "/api/accounts", "", {{"Cookie", second}}).status, 200);

  // Logout by API token passes the guard and has no cookie to end.
  auto tokenOut = p.api("POST", "/api/logout");
  EXPECT_EQ(tokenOut.status, 200);
  EXPECT_EQ(p.req("GET", "/api/accounts", "", {{"Cookie", second}}).status, 200);
}

TEST(PanelServer, AnswerConventionsByteForByte) {
  // A display name with <, > and & shows the escaping in records and errors.
  PanelProgram p(R"([{"id":"a1","name":"<A&B>","url":"ws://127.0.0.1:1"}])");
  RawClient c;
  ASSERT_TRUE(c.connect(p.port));
  const std::string auth = "Authorization: Bearer " + p.token + "\r\n";
  ASSERT_TRUE(c.send("GET /api/a/a1/friends HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n"));
  ASSERT_TRUE(c.readUntil([](const std::string& d) { return answerLength(d) > 0; }));
  const std::string body = "{\"error\":\"\\u003cA\\u0026B\\u003e 未连接\"}\n";
  // API answers are never cached, quoted in a Referer, framed or sniffed.
  const std::string apiHeaders =
      "Content-Type: application/json; charset=utf-8\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
      "X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\nX-Content-Type-Options: nosniff\r\n";
  EXPECT_EQ(c.data, "HTTP/1.1 502 Bad Gateway\r\n" + apiHeaders + "Content-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body);

  // The same connection carries the next request (keep-alive), a HEAD with the GET's length.
  c.data.clear();
  ASSERT_TRUE(c.send("HEAD /api/accounts HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n"));
  ASSERT_TRUE(c.readContains("\r\n\r\n"));
  auto full = p.api("GET", "/api/accounts");
  ASSERT_EQ(full.status, 200);
  EXPECT_NE(full.body.find("\"name\":\"\\u003cA\\u0026B\\u003e\""), std::string::npos) << full.body;
  EXPECT_TRUE(full.body.starts_with("[{\"id\":\"a1\",\"name\":")) << full.body;
  EXPECT_TRUE(full.body.ends_with("}]\n"));
  EXPECT_EQ(c.data, "HTTP/1.1 200 OK\r\n" + apiHeaders + "Content-Length: " + std::to_string(full.body.size()) +
                        "\r\n\r\n");

  // Two pipelined requests are answered in order.
  c.data.clear();
  ASSERT_TRUE(c.send("GET /api/nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /api/accounts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(c.readUntil([](const std::string& d) {
    const auto first = answerLength(d);
    return first > 0 && answerLength(d, first) > 0;
  }));
  EXPECT_TRUE(c.data.starts_with("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_NE(c.data.find("HTTP/1.1 401 Unauthorized\r\n"), std::string::npos);
}

TEST(PanelServer, StaticFiles) {
  PanelProgram p;
  const std::string index = fileText("index.html"), css = fileText("style.css");
  ASSERT_FALSE(index.empty());
  ASSERT_GT(css.size(), 20u);

  auto r = p.req("GET", "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, index);
  EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(r.headers["accept-ranges"], "bytes");
  EXPECT_EQ(r.headers.count("last-modified"), 0u);
  EXPECT_EQ(r.headers.count("cache-control"), 0u);

  struct Type {
    const char* path;
    const char* type;
  } types[] = {{"/app.js", "text/javascript; charset=utf-8"},
               {"/style.css", "text/css; charset=utf-8"},
               {"/favicon.png", "image/png"}};
  for (const auto& t : types) {
    auto f = p.req("GET", t.path);
    EXPECT_EQ(f.status, 200) << t.path;
    EXPECT_EQ(f.headers["content-type"], t.type) << t.path;
    EXPECT_EQ(f.body, fileText(std::string_view(t.path).substr(1))) << t.path;
  }
  auto head = p.req("HEAD", "/style.css");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], std::to_string(css.size()));
  EXPECT_TRUE(head.body.empty());

  auto one = p.req("GET", "/style.css", "", {{"Range", "bytes=2-9"}});
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.body, css.substr(2, 8));
  EXPECT_EQ(one.headers["content-range"], "bytes 2-9/" + std::to_string(css.size()));

  auto tail = p.req("GET", "/style.css", "", {{"Range", "bytes=-5"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, css.substr(css.size() - 5));

  auto multi = p.req("GET", "/style.css", "", {{"Range", "bytes=0-1,4-5"}});
  EXPECT_EQ(multi.status, 206);
  EXPECT_TRUE(multi.headers["content-type"].starts_with("multipart/byteranges; boundary="));
  EXPECT_NE(multi.body.find("Content-Range: bytes 0-1/"), std::string::npos);
  EXPECT_NE(multi.body.find("\r\n\r\n" + css.substr(4, 2) + "\r\n--"), std::string::npos);

  auto past = p.req("GET", "/style.css", "", {{"Range", "bytes=999999-"}});
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.headers["content-range"], "bytes */" + std::to_string(css.size()));

  // A validator that cannot be met asks for the whole file.
  auto ifRange = p.req("GET", "/style.css", "", {{"Range", "bytes=0-1"}, {"If-Range", "\"x\""}});
  EXPECT_EQ(ifRange.status, 200);
  EXPECT_EQ(ifRange.body, css);
}

TEST(PanelServer, BodyLimit) {
  PanelProgram p(R"([{"id":"a1","name":"甲","url":"ws://127.0.0.1:1"}])");
  // A login body is read up to 4 KiB: exactly that is decoded (a wrong password then) ...
  const std::string login4k = "{\"password\":\"" + std::string(4096 - 15, 'x') + "\"}";
  ASSERT_EQ(login4k.size(), 4096u);
  auto wrong = p.req("POST", "/api/login", login4k, kJSON);
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, "{\"error\":\"密码错误\"}\n");
  // ... and a byte more is refused unread.
  auto over = p.req("POST", "/api/login", login4k + " ", kJSON);
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, "{\"error\":\"请求体过大\"}\n");

  // Other routes read up to 1 MiB: exactly that is read and decoded (the
  // account is not connected, so the action itself fails).
  const std::string route = "/api/a/a1/groups/100001/whole_ban";
  const std::string exact = "{\"enable\":false,\"pad\":\"" + std::string(1048576 - 25, 'x') + "\"}";
  ASSERT_EQ(exact.size(), 1048576u);
  auto ok = p.api("POST", route, exact);
  EXPECT_NE(ok.status, 400) << ok.body;
  EXPECT_EQ(ok.body.find("请求体过大"), std::string::npos);

  // One byte more is refused, and the connection is closed after the answer.
  RawClient c;
  ASSERT_TRUE(c.connect(p.port));
  const std::string big = exact + " ";
  ASSERT_TRUE(c.send("POST " + route + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + p.token +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(big.size()) +
                     "\r\n\r\n" + big));
  EXPECT_TRUE(c.closedWithin(10s));
  EXPECT_TRUE(c.data.starts_with("HTTP/1.1 400 Bad Request\r\n")) << c.data.substr(0, 200);
  EXPECT_NE(c.data.find("{\"error\":\"请求体过大\"}\n"), std::string::npos);

  // The same for a chunked body that grows past the limit.
  RawClient chunked;
  ASSERT_TRUE(chunked.connect(p.port));
  std::string req = "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n";
  const std::string piece(64 * 1024, 'y');
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  for (int i = 0; i < 17; ++i) req += size + piece + "\r\n";
  chunked.send(req);
  EXPECT_TRUE(chunked.closedWithin(10s));
  EXPECT_NE(chunked.data.find("请求体过大"), std::string::npos);

  // A body the route does not read is skipped; the connection carries on.
  RawClient skip;
  ASSERT_TRUE(skip.connect(p.port));
  ASSERT_TRUE(skip.send("POST /api/nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                        "Content-Length: 10\r\n\r\n0123456789GET /api/accounts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_TRUE(skip.readContains("HTTP/1.1 401 Unauthorized"));
  EXPECT_TRUE(skip.data.starts_with("HTTP/1.1 404 Not Found"));

  // A client that waits for "100 Continue" gets it when the body is wanted.
  RawClient cont;
  ASSERT_TRUE(cont.connect(p.port));
  ASSERT_TRUE(cont.send("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                        "Expect: 100-continue\r\nContent-Length: 17\r\n\r\n"));
  ASSERT_TRUE(cont.readContains("HTTP/1.1 100 Continue\r\n\r\n"));
  ASSERT_TRUE(cont.send("{\"password\":\"pw\"}"));
  EXPECT_TRUE(cont.readContains("{\"ok\":true}\n"));
}

TEST(PanelServer, SurvivesAbuse) {
  PanelProgram p;
  auto healthy = [&] { return p.req("GET", "/api/nothing").status == 404; };

  struct Case {
    const char* name;
    std::string bytes;
    const char* answer;  // start of the answer before the close
  } cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad version", "GET / HTTP/9.9\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"space in target", "GET /a b HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"broken escape", "GET /api/a/%zz/settings HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad content length", "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -1\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      // Request smuggling: a body whose length two readers could see differently is refused.
      {"length and chunked",
       "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"two lengths",
       "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nabcde",
       "HTTP/1.1 400 Bad Request"},
      {"chunked not last",
       "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"1 MB request line", "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"header flood", [] {
         std::string s = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
         for (int i = 0; i < 20000; ++i) s += "X-F" + std::to_string(i) + ": v\r\n";
         return s + "\r\n";
       }(),
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    RawClient raw;
    ASSERT_TRUE(raw.connect(p.port)) << c.name;
    raw.send(c.bytes);  // the server may close before all of it is taken
    EXPECT_TRUE(raw.closedWithin(10s)) << c.name;
    EXPECT_TRUE(raw.data.starts_with(c.answer)) << c.name << ": " << raw.data.substr(0, 100);
    EXPECT_TRUE(healthy()) << c.name;
  }
}

TEST(PanelServer, SlowIdleAndUnfinishedClients) {
  PanelProgram p;
  // Connections up to the cap are taken; past it a new one is closed at once.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (std::size_t i = 0; i < panel::kMaxConnections; ++i) {
    idle.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(idle.back()->connect(p.port)) << i;
  }
  RawClient over;
  ASSERT_TRUE(over.connect(p.port));
  EXPECT_TRUE(over.closedWithin(5s));
  EXPECT_TRUE(over.data.empty()) << over.data;
  // Places given back are taken again; a thousand idle connections do not keep others from being served.
  idle.resize(idle.size() - 30);
  ASSERT_TRUE(waitUntil([&] { return p.api("GET", "/api/accounts").status == 200; }));
  // A body that never ends holds only its own connection.
  RawClient endless;
  ASSERT_TRUE(endless.connect(p.port));
  ASSERT_TRUE(endless.send("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"pas\r\n"));
  // A client sending its header one byte a second is cut off by the header limit.
  RawClient slow;
  ASSERT_TRUE(slow.connect(p.port));
  std::atomic<bool> slowClosed = false;
  std::jthread dribble([&] {
    const std::string header = "GET /api/accounts HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + std::string(40, 'p') + "\r\n\r\n";
    for (std::size_t i = 0; i < header.size() && i < 30; ++i) {
      if (!slow.send(header.substr(i, 1), 2s)) break;
      if (slow.closedWithin(1s)) {
        slowClosed = true;
        return;
      }
    }
  });
  for (int i = 0; i < 5; ++i) {
    auto r = p.api("GET", "/api/accounts");
    EXPECT_EQ(r.status, 200);
  }
  dribble.join();
  EXPECT_TRUE(slowClosed);
  // The idle ones are closed by the same limit.
  EXPECT_TRUE(idle.front()->closedWithin(5s));
  EXPECT_TRUE(idle.back()->closedWithin(5s));
  // The unfinished body is not subject to it: the client may finish it.
  ASSERT_TRUE(endless.send("5\r\nsword\r\n7\r\n\":\"pw\"}\r\n0\r\n\r\n"));
  EXPECT_TRUE(endless.readContains("{\"ok\":true}\n"));
  EXPECT_EQ(p.api("GET", "/api/accounts").status, 200);
}
