// GET /api/events against the real program: the opening status of every
// account in configuration order, fan-out to every open panel, a stalled
// reader that loses events without slowing the others, and the keep-alive.
#include <gtest/gtest.h>


#include "panel_client.hpp"
#include "sim.hpp"

using namespace vt;
using namespace vt::test;
using namespace std::chrono_literals;

namespace {

std::string streamRequest(const std::string& cookie) {
  return "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\nCookie: " + cookie + "\r\n\r\n";
}

// The values of a numeric key in every status event, in order.
std::vector<int64_t> numbers(const std::string& d, const std::string& key) {
  std::vector<int64_t> out;
  const std::string mark = "\"" + key + "\":";
  for (auto at = d.find(mark); at != std::string::npos; at = d.find(mark, at + 1))
    out.push_back(std::stoll(d.substr(at + mark.size(), 20)));
  return out;
}

std::vector<std::string> ids(const std::string& d) {
  std::vector<std::string> out;
  const std::string mark = "event: status\ndata: {\"id\":\"";
  for (auto at = d.find(mark); at != std::string::npos; at = d.find(mark, at + 1)) {
    const auto start = at + mark.size();
    out.push_back(d.substr(start, d.find('"', start) - start));
  }
  return out;
}

std::string managed(int n) {
  std::string list;
  for (int i = 1; i <= n; ++i) list += (i > 1 ? "," : "") + std::to_string(100000 + i);
  return R"({"managedGroups":[)" + list + "]}";
}

}  // namespace

TEST(PanelEvents, OpeningStatusInOrderThenFanOut) {
  Sim sim({.accounts = {{10001, "甲"}, {10002, "乙"}, {10003, "丙"}}});
  PanelProgram p(R"([{"id":"c3","url":")" + sim.url(2) + R"("},{"id":"a1","url":")" + sim.url(0) +
                 R"("},{"id":"b2","url":")" + sim.url(1) + R"("}])");
  ASSERT_TRUE(sim.waitConnections(3));
  const std::string cookie = p.login();
  // Once every login is known, no status change is pending. (The number alone
  // can come earlier, from the first event the peer sends.)
  ASSERT_TRUE(waitUntil([&] {
    const auto body = p.api("GET", "/api/accounts").body;
    return body.find("\"nickname\":\"\"") == std::string::npos;
  }));

  RawClient one, two;
  ASSERT_TRUE(one.connect(p.port));
  ASSERT_TRUE(two.connect(p.port));
  ASSERT_TRUE(one.send(streamRequest(cookie)));
  ASSERT_TRUE(two.send(streamRequest(cookie)));
  for (auto* c : {&one, &two}) {
    ASSERT_TRUE(c->readUntil([](const std::string& d) { return countOf(d, "event: status\n") >= 3; }));
    EXPECT_TRUE(c->data.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_NE(c->data.find("Content-Type: text/event-stream\r\n"), std::string::npos);
    EXPECT_NE(c->data.find("Cache-Control: no-cache\r\n"), std::string::npos);
    // Login details arriving late publish more events after the opening three.
    auto got = ids(c->data);
    got.resize(3);
    EXPECT_EQ(got, (std::vector<std::string>{"c3", "a1", "b2"}));
  }

  // A settings save publishes the account's status to both panels.
  one.data.clear();
  two.data.clear();
  ASSERT_EQ(p.api("PUT", "/api/a/a1/settings", managed(2)).status, 200);
  for (auto* c : {&one, &two}) {
    ASSERT_TRUE(c->readContains("\"managedCount\":2"));
    EXPECT_NE(c->data.find("event: status\ndata: {\"id\":\"a1\","), std::string::npos);
    EXPECT_NE(c->data.find("}\n\n"), std::string::npos);
  }

  // A closed stream leaves the hub; the other keeps receiving.
  one.sock.close();
  two.data.clear();
  ASSERT_EQ(p.api("PUT", "/api/a/b2/settings", managed(3)).status, 200);
  ASSERT_TRUE(two.readContains("\"managedCount\":3"));
  EXPECT_EQ(ids(two.data), (std::vector<std::string>{"b2"}));

  // A disconnection is published too.
  two.data.clear();
  sim.drop(10003);
  ASSERT_TRUE(two.readContains("\"connected\":false"));
  const auto after = ids(two.data);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front(), "c3");

  // Without a session there is no stream.
  EXPECT_EQ(p.req("GET", "/api/events").status, 401);
}

TEST(PanelEvents, StalledReaderLosesEventsWithoutSlowingOthers) {
  // Large status events (a long display name) fill a stalled client's socket quickly.
  const std::string name(256 * 1024, 'n');
  Sim sim({.accounts = {{10001, "甲"}}});
  PanelProgram p(R"([{"id":"a1","name":")" + name + R"(","url":")" + sim.url(0) + R"("}])");
  ASSERT_TRUE(sim.waitConnections(1));
  const std::string cookie = p.login();
  ASSERT_TRUE(waitUntil([&] { return p.api("GET", "/api/accounts").body.find("\"nickname\":\"甲\"") != std::string::npos; }));
  constexpr int kSaves = 120;

  RawClient stalled;
  ASSERT_TRUE(stalled.connect(p.port, 4096));
  ASSERT_TRUE(stalled.send(streamRequest(cookie)));

  RawClient reader;
  ASSERT_TRUE(reader.connect(p.port));
  ASSERT_TRUE(reader.send(streamRequest(cookie)));
  ASSERT_TRUE(reader.readContains("event: status\n", 20s));
  // Each save waits until the reader has its event, so the reader never falls
  // 64 events behind however slow this machine is; the stalled client must not
  // hold up a single save.
  for (int i = 1; i <= kSaves; ++i) {
    ASSERT_EQ(p.api("PUT", "/api/a/a1/settings", managed(i)).status, 200) << i;
    const std::string mark = "\"managedCount\":" + std::to_string(i) + ",";
    ASSERT_TRUE(reader.readUntil(
        [&](const std::string& d) {
          // Only the tail is searched: the data grows to tens of megabytes.
          const std::size_t from = d.size() > 2 * name.size() ? d.size() - 2 * name.size() : 0;
          return d.find(mark, from) != std::string::npos;
        },
        20s))
        << i;
  }

  // The reader got every event, in publishing order.
  auto seen = numbers(reader.data, "managedCount");
  std::erase(seen, 0);  // the opening status, if the connection came first
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kSaves));
  for (int i = 0; i < kSaves; ++i) EXPECT_EQ(seen[i], i + 1);

  // The stalled client is still connected; what reaches it is in order, with gaps.
  stalled.readUntil([](const std::string&) { return false; }, 5s);
  EXPECT_FALSE(stalled.eof);
  auto got = numbers(stalled.data, "managedCount");
  EXPECT_LT(got.size(), static_cast<std::size_t>(kSaves));
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << ::testing::PrintToString(got);

  // Once it has room again it receives later events.
  ASSERT_EQ(p.api("PUT", "/api/a/a1/settings", managed(kSaves + 1)).status, 200);
  EXPECT_TRUE(stalled.readContains("\"managedCount\":" + std::to_string(kSaves + 1), 20s));
}

TEST(PanelEvents, IdleStreamKeepAlive) {
  PanelProgram p;  // no accounts: nothing until the first keep-alive
  RawClient c;
  ASSERT_TRUE(c.connect(p.port));
  ASSERT_TRUE(c.send(streamRequest(p.login())));
  ASSERT_TRUE(c.readContains(": ping\n\n", 40s));
  const auto head = c.data.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_EQ(c.data.find("event:"), std::string::npos);
  // One chunk with exactly the keep-alive text.
  EXPECT_EQ(c.data.substr(head + 4), "8\r\n: ping\n\n\r\n");
}
