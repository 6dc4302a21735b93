// The account, settings and group routes against the real program and the
// OneBot simulator: every route's success and failure answers.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "panel_client.hpp"
#include "sim.hpp"

using namespace vt;
using namespace vt::test;
using namespace std::chrono_literals;
using json::OJson;

namespace {

// Builds the text by appending s n times, so n of zero or less gives an empty string; the tests
// use it to make strings whose length counts characters, e.g. 70 copies of one character for the
// card limit.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The simulator's two accounts; the first one is owner of every group.
struct Fixture : ::testing::Test {
  // Simulator accounts are indexed from 0, so sim.url(0) serves 10001 and sim.url(1) serves 10002;
  // the program's a1 and b2 connect to them in that order.
  Sim sim{{.accounts = {{10001, "甲"}, {10002, "乙"}}}};
  // The configuration array sets the listing order a1, b2, off; b2 has no name, and "off" points
  // at port 1 of the local host, so StatusListInConfigurationOrder expects it to be disconnected.
  PanelProgram p{R"([{"id":"a1","name":"账号甲","url":")" + sim.url(0) + R"("},{"id":"b2","url":")" + sim.url(1) +
                 R"("},{"id":"off","name":"离线号","url":"ws://127.0.0.1:1"}])"};
  // Both simulator connections must exist before polling, otherwise the account list would be read
  // before any login could have happened.
  void SetUp() override {
    ASSERT_TRUE(sim.waitConnections(2));
    // Calls are possible once the login information has been read; an event's
    // self_id may name the account before that, so wait for the nicknames too.
    ASSERT_TRUE(waitUntil([&] {
      // The substring test relies on nickname coming straight after selfId in the serialized
      // status, the same key order StatusListInConfigurationOrder asserts.
      const auto body = p.api("GET", "/api/accounts").body;
      return body.find("\"selfId\":10001,\"nickname\":\"甲\"") != std::string::npos &&
             body.find("\"selfId\":10002,\"nickname\":\"乙\"") != std::string::npos;
    }));
  }
  // Records a non-fatal failure if fewer than count calls arrive, then returns every recorded call
  // of that action, so callers read back() for the latest; after sim.clearActions() the count
  // starts again from zero.
  std::vector<SimAction> waitFor(const std::string& action, int count = 1) {
    EXPECT_TRUE(sim.waitAction(action, count));
    return sim.actions(action);
  }
};

using PanelAccounts = Fixture;

}  // namespace

TEST_F(PanelAccounts, StatusListInConfigurationOrder) {
  const auto list = parsed(p.api("GET", "/api/accounts"));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], "a1");
  EXPECT_EQ(list[0]["name"], "账号甲");
  EXPECT_EQ(list[0]["connected"], true);
  EXPECT_EQ(list[0]["nickname"], "甲");
  EXPECT_EQ(list[1]["id"], "b2");
  EXPECT_EQ(list[1]["name"], "b2");  // the id when no name is configured
  EXPECT_EQ(list[2]["connected"], false);
  // Key order is part of the answer's shape: the serializer keeps insertion order, so the exact
  // sequence is compared, not just the set.
  std::vector<std::string> keys;
  for (const auto& [k, v] : list[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "connected", "selfId", "nickname", "url", "managedCount",
                                            "broadcastSentToday", "broadcastTask"}));
}

TEST_F(PanelAccounts, SettingsReadAndPatch) {
  auto before = p.api("GET", "/api/a/a1/settings");
  ASSERT_EQ(before.status, 200);
  EXPECT_TRUE(before.body.starts_with("{\"managedGroups\":")) << before.body.substr(0, 80);
  // A GET answers with the default document and writes nothing; the per-account file appears only
  // after the first accepted PUT.
  EXPECT_FALSE(fs::exists(p.run.root.path / "data" / "settings-a1.json"));

  // Worked example: [3,0,-1,3,5] drops the non-positive 0 and -1 and the second 3, keeping
  // first-seen order, to give [3,5]; the unknown key is ignored rather than refused.
  auto put = p.api("PUT", "/api/a/a1/settings", R"({"managedGroups":[3,0,-1,3,5],"unknown":1})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(parsed(put)["managedGroups"], OJson::parse("[3,5]"));
  // The PUT answers with the whole settings document, byte for byte what a following GET returns.
  EXPECT_EQ(p.api("GET", "/api/a/a1/settings").body, put.body);
  EXPECT_TRUE(fs::exists(p.run.root.path / "data" / "settings-a1.json"));
  // managedCount in the account status follows the saved list: two groups after the patch above.
  EXPECT_NE(p.api("GET", "/api/accounts").body.find("\"managedCount\":2"), std::string::npos);
  // Other accounts keep their own document.
  EXPECT_EQ(parsed(p.api("GET", "/api/a/b2/settings"))["managedGroups"], OJson::array());

  // Each refused body with its expected status and exact answer, trailing newline included; the
  // last body is a little over 1 MiB and gets the size answer, not a field-format answer.
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"rules":"x"})", 400, "{\"error\":\"字段 rules 格式错误\"}\n"},
      {"[1]", 400, "{\"error\":\"JSON 格式错误\"}\n"},
      {"{", 400, "{\"error\":\"JSON 格式错误\"}\n"},
      {R"({"managedGroups":")" + std::string(1 << 20, '1') + "\"}", 400, "{\"error\":\"请求体过大\"}\n"},
  };
  for (const auto& c : cases) {
    auto r = p.api("PUT", "/api/a/a1/settings", c.body);
    // Only the first 40 characters are printed on failure, so the 1 MiB body does not flood the
    // log.
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 40);
    EXPECT_EQ(r.body, c.answer) << c.body.substr(0, 40);
  }
  // A refused patch changes nothing.
  EXPECT_EQ(p.api("GET", "/api/a/a1/settings").body, put.body);
  // Section keys match without regard to case.
  auto upper = p.api("PUT", "/api/a/a1/settings", R"({"MANAGEDGROUPS":[7]})");
  // A patch replaces the section it names: the list becomes [7] rather than [3,5,7].
  EXPECT_EQ(parsed(upper)["managedGroups"], OJson::parse("[7]"));
}

TEST_F(PanelAccounts, GroupList) {
  // 100002 is one of the simulator's groups and 123 is not; managed is worked out per listed group
  // from this saved list.
  ASSERT_EQ(p.api("PUT", "/api/a/a1/settings", R"({"managedGroups":[100002, 123]})").status, 200);
  auto all = p.api("GET", "/api/a/a1/groups");
  ASSERT_EQ(all.status, 200);
  const auto groups = parsed(all);
  ASSERT_EQ(groups.size(), 3u);
  for (const auto& g : groups) {
    EXPECT_TRUE(g["group_id"].is_number_integer());
    // managed is true only where group_id is 100002, so exactly one of the three groups is marked.
    EXPECT_EQ(g["managed"], g["group_id"] == 100002);
    std::vector<std::string> keys;
    for (const auto& [k, v] : g.items()) keys.push_back(k);
    // Unlike the account status, group objects come out with their keys in alphabetical order.
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << g.dump();
  }
  // A plain listing calls the simulator with no_cache false; a bare ?refresh, with no value,
  // switches it to true.
  auto calls = waitFor("get_group_list");
  EXPECT_EQ(calls.back().params, OJson::parse(R"({"no_cache":false})"));
  // Clearing first makes waitFor below see only the refresh call.
  sim.clearActions();
  p.api("GET", "/api/a/a1/groups?refresh");
  EXPECT_EQ(waitFor("get_group_list").back().params, OJson::parse(R"({"no_cache":true})"));

  // Search words: any one of them in the name or the number.
  auto hit = parsed(p.api("GET", "/api/a/a1/groups?q=%E6%B5%8B%E8%AF%95%E4%B8%80%E7%BE%A4+100003"));
  // The query splits on '+' into two words, and a group matches when any word hits its name or
  // number; results keep the simulator's order, 100001 then 100003.
  ASSERT_EQ(hit.size(), 2u);
  EXPECT_EQ(hit[0]["group_id"], 100001);
  EXPECT_EQ(hit[1]["group_id"], 100003);

  // NapCat's own shapes: a quoted number, other keys passed through.
  sim.setAnswer({.action = "get_group_list",
                 .data = OJson::parse(R"([{"group_name":"Big sales team","group_id":"123","x":{"a":[1]}},
                                          {"group_id":99123,"group_name":"<other>"},
                                          {"group_id":5,"group_name":"none"}])")});
  // The doubled %20 yields the words "Sales" and "123": "Big sales team" matches without regard to
  // case, 99123 matches by containing 123, and group 5 matches neither.
  auto sales = p.api("GET", "/api/a/a1/groups?q=Sales%20%20123");
  EXPECT_EQ(sales.body,
            "[{\"group_id\":123,\"group_name\":\"Big sales team\",\"managed\":true,\"x\":{\"a\":[1]}},"
            "{\"group_id\":99123,\"group_name\":\"\\u003cother\\u003e\",\"managed\":false}]\n");
  sim.setAnswer({.action = "get_group_list", .data = OJson::parse(R"({"not":"a list"})")});
  // Data that is not a list gives an empty list with the normal answer rather than an error.
  EXPECT_EQ(p.api("GET", "/api/a/a1/groups").body, "[]\n");
  sim.setAnswer({.action = "get_group_list", .fail = true, .wording = "列表失败"});
  auto failed = p.api("GET", "/api/a/a1/groups");
  // A failed call answers 500 with the simulator's wording as the error text.
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "{\"error\":\"列表失败\"}\n");
}

TEST_F(PanelAccounts, MembersAndFriendsPassThrough) {
  auto members = p.api("GET", "/api/a/a1/groups/100001/members");
  ASSERT_EQ(members.status, 200);
  // Pass-through answers carry this content type and no trailing newline, unlike the program's own
  // answers, which end in one.
  EXPECT_EQ(members.headers["content-type"], "application/json; charset=utf-8");
  EXPECT_FALSE(members.body.ends_with("\n"));
  EXPECT_EQ(parsed(members).size(), 14u);  // twelve people and both accounts
  // The member list is always asked for with no_cache true.
  EXPECT_EQ(waitFor("get_group_member_list").back().params, OJson::parse(R"({"group_id":100001,"no_cache":true})"));

  auto friends = p.api("GET", "/api/a/a1/friends");
  ASSERT_EQ(friends.status, 200);
  EXPECT_EQ(parsed(friends).size(), 5u);
  EXPECT_FALSE(friends.body.ends_with("\n"));
  // The friend list is called with an empty parameter object.
  EXPECT_EQ(waitFor("get_friend_list").back().params, OJson::object());

  // null: the member list reads as empty, the friend list passes it on.
  sim.setAnswer({.action = "get_group_member_list", .data = OJson(nullptr)});
  sim.setAnswer({.action = "get_friend_list", .data = OJson(nullptr)});
  // The empty list here also has no trailing newline, keeping the pass-through shape.
  EXPECT_EQ(p.api("GET", "/api/a/a1/groups/100001/members").body, "[]");
  EXPECT_EQ(p.api("GET", "/api/a/a1/friends").body, "null");

  // The same kind of failure answers 500 on the member route and 502 on the friend route.
  sim.setAnswer({.action = "get_group_member_list", .fail = true, .wording = "不在群里"});
  sim.setAnswer({.action = "get_friend_list", .fail = true, .wording = "好友失败"});
  auto m = p.api("GET", "/api/a/a1/groups/100001/members");
  EXPECT_EQ(m.status, 500);
  EXPECT_EQ(m.body, "{\"error\":\"不在群里\"}\n");
  auto f = p.api("GET", "/api/a/a1/friends");
  EXPECT_EQ(f.status, 502);
  EXPECT_EQ(f.body, "{\"error\":\"好友失败\"}\n");
}

// For an account that is not connected, the error text is its configured name followed by 未连接,
// with each route's usual failure status: 500 for groups and whole ban, 502 for friends.
TEST_F(PanelAccounts, OfflineAccount) {
  auto groups = p.api("GET", "/api/a/off/groups");
  EXPECT_EQ(groups.status, 500);
  EXPECT_EQ(groups.body, "{\"error\":\"离线号 未连接\"}\n");
  auto friends = p.api("GET", "/api/a/off/friends");
  EXPECT_EQ(friends.status, 502);
  EXPECT_EQ(friends.body, "{\"error\":\"离线号 未连接\"}\n");
  auto ban = p.api("POST", "/api/a/off/groups/1/whole_ban", R"({"enable":true})");
  EXPECT_EQ(ban.status, 500);
  EXPECT_EQ(ban.body, "{\"error\":\"离线号 未连接\"}\n");
}

TEST_F(PanelAccounts, WholeBanCardAndAnnouncement) {
  auto on = p.api("POST", "/api/a/a1/groups/100001/whole_ban", R"({"enable":true})");
  EXPECT_EQ(on.status, 200);
  EXPECT_EQ(on.body, "{\"ok\":true}\n");
  EXPECT_EQ(waitFor("set_group_whole_ban").back().params, OJson::parse(R"({"group_id":100001,"enable":true})"));
  // enable must be a JSON boolean; the number 1 is refused with 400 before any call.
  EXPECT_EQ(p.api("POST", "/api/a/a1/groups/100001/whole_ban", R"({"enable":1})").status, 400);
  sim.setAnswer({.action = "set_group_whole_ban", .fail = true, .wording = "无权限"});
  // An empty object passes validation and reaches the simulator, so the 500 here carries the
  // simulator's refusal, not a format error.
  auto refused = p.api("POST", "/api/a/a1/groups/100001/whole_ban", "{}");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "{\"error\":\"无权限\"}\n");

  // Worked example: the card is trimmed of its surrounding spaces and then cut to 60 characters,
  // not bytes, so 70 copies become 60; the quoted user_id "200003" is sent as a number.
  const std::string seventy = repeat("名", 70);
  EXPECT_EQ(p.api("POST", "/api/a/a1/groups/100001/card", R"({"user_id":"200003","card":"  )" + seventy + R"(  "})")
                .status,
            200);
  // A card of spaces only trims to "", which is still sent as an empty card.
  EXPECT_EQ(p.api("POST", "/api/a/a1/groups/100001/card", R"({"user_id":200004,"card":"   "})").status, 200);
  auto cards = waitFor("set_group_card", 2);
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].params, OJson({{"group_id", 100001}, {"user_id", 200003}, {"card", repeat("名", 60)}}));
  EXPECT_EQ(cards[1].params["card"], "");
  sim.setAnswer({.action = "set_group_card", .fail = true, .wording = "改名失败"});
  // A failed card change answers with the simulator's wording.
  EXPECT_EQ(p.api("POST", "/api/a/a1/groups/100001/card", R"({"user_id":200003,"card":"x"})").body,
            "{\"error\":\"改名失败\"}\n");

  const std::string thousand = repeat("告", 1000);
  // The surrounding spaces are trimmed, leaving exactly 1000 characters, which is still within the
  // limit.
  auto sent = p.api("POST", "/api/a/a1/groups/100001/announce", R"({"content":" )" + thousand + R"( "})");
  EXPECT_EQ(sent.status, 200);
  EXPECT_EQ(waitFor("_send_group_notice").back().params,
            OJson({{"group_id", 100001}, {"content", thousand}}));
  // A successful notice is logged with the account's name and the group number.
  EXPECT_TRUE(p.run.waitForOutput("[账号甲] [100001] 已发布群公告"));
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"content":")" + thousand + "多\"}", 400, "{\"error\":\"公告内容为空或超过 1000 字\"}\n"},
      {R"({"content":"  "})", 400, "{\"error\":\"公告内容为空或超过 1000 字\"}\n"},
      {"{}", 400, "{\"error\":\"公告内容为空或超过 1000 字\"}\n"},
      {R"({"content":5})", 400, "{\"error\":\"JSON 格式错误\"}\n"},
  };
  // Over 1000 characters, blank or missing content all get the same message; content that is not a
  // string is a format error instead.
  for (const auto& c : cases) {
    auto r = p.api("POST", "/api/a/a1/groups/100001/announce", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  // Retcode 1404 gets a longer message about interface support, with the simulator's wording
  // appended after it.
  sim.setAnswer({.action = "_send_group_notice", .fail = true, .retcode = 1404, .wording = "不支持的动作"});
  auto unsupported = p.api("POST", "/api/a/a1/groups/100001/announce", R"({"content":"hi"})");
  EXPECT_EQ(unsupported.status, 500);
  EXPECT_EQ(unsupported.body, "{\"error\":\"发布失败（需要 NapCat 等支持群公告接口的实现）：不支持的动作\"}\n");
}

TEST_F(PanelAccounts, BatchActions) {
  // Own number and 0 are skipped; repeats are acted on and reported each time.
  auto ban = p.api("POST", "/api/a/a1/groups/100001/batch",
                   R"({"action":"ban","user_ids":[200003,0,10001,"200004",200003],"duration":"10"})");
  ASSERT_EQ(ban.status, 200);
  // Targets 0 and the account's own number 10001 are dropped, the quoted "200004" is read as a
  // number, and the repeated 200003 gets its own call and result.
  EXPECT_EQ(ban.body, "{\"results\":[{\"uid\":200003,\"ok\":true},{\"uid\":200004,\"ok\":true},"
                      "{\"uid\":200003,\"ok\":true}]}\n");
  // No waiting is needed: the answer already holds each call's outcome, so all three calls were
  // made before it came back.
  auto bans = sim.actions("set_group_ban");
  ASSERT_EQ(bans.size(), 3u);
  // The quoted duration "10" is accepted and sent to the simulator as 60.
  EXPECT_EQ(bans[0].params, OJson({{"group_id", 100001}, {"user_id", 200003}, {"duration", 60}}));

  sim.clearActions();
  auto longBan = p.api("POST", "/api/a/a1/groups/100001/batch",
                       R"({"action":"ban","user_ids":[200005],"duration":99999999})");
  EXPECT_EQ(longBan.status, 200);
  // 99999999 is capped at 2592000 seconds, which is 30 days.
  EXPECT_EQ(sim.actions("set_group_ban").at(0).params["duration"], 2592000);

  sim.clearActions();
  p.api("POST", "/api/a/a1/groups/100001/batch", R"({"action":"unban","user_ids":[200003],"duration":600})");
  // Unban is a ban call with duration 0, whatever duration the request gives.
  EXPECT_EQ(sim.actions("set_group_ban").at(0).params["duration"], 0);

  // A failed target is reported in its result; the others go on.
  sim.setAnswer({.action = "set_group_kick", .when = {{"user_id", 200006}}, .fail = true, .wording = "踢不动"});
  auto kick = p.api("POST", "/api/a/a1/groups/100001/batch",
                    R"({"action":"kick","user_ids":[200006,200007],"reject":true})");
  // err appears only on failed results.
  EXPECT_EQ(kick.body, "{\"results\":[{\"uid\":200006,\"ok\":false,\"err\":\"踢不动\"},{\"uid\":200007,\"ok\":true}]}\n");
  auto kicks = sim.actions("set_group_kick");
  ASSERT_EQ(kicks.size(), 2u);
  // reject maps to reject_add_request.
  EXPECT_EQ(kicks[1].params, OJson({{"group_id", 100001}, {"user_id", 200007}, {"reject_add_request", true}}));

  struct Case {
    std::string target, body;
    int status;
    std::string answer;
  } cases[] = {
      {"/api/a/a1/groups/100001/batch", R"({"action":"Ban","user_ids":[1]})", 400, "{\"error\":\"未知操作\"}\n"},
      {"/api/a/a1/groups/100001/batch", R"({"action":"ban","user_ids":[1.5]})", 400,
       "{\"error\":\"JSON 格式错误\"}\n"},
      {"/api/a/a1/groups/100001/batch", R"({"action":"ban","user_ids":[10001,0]})", 200, "{\"results\":[]}\n"},
  };
  // Action names match exactly, so "Ban" is unknown; a non-integer id is a format error; a list
  // left empty after dropping 10001 and 0 still answers 200 with no results.
  for (const auto& c : cases) {
    auto r = p.api("POST", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }

  // A group number that is not a number reads 0; NapCat's error comes back in the result.
  sim.clearActions();
  auto bad = parsed(p.api("POST", "/api/a/a1/groups/abc/batch", R"({"action":"ban","user_ids":[200003]})"));
  // The call is still made, with group_id 0.
  EXPECT_EQ(sim.actions("set_group_ban").at(0).params["group_id"], 0);
  EXPECT_EQ(bad["results"][0]["ok"], false);
  EXPECT_FALSE(bad["results"][0]["err"].get<std::string>().empty());
  sim.clearActions();
  p.api("POST", "/api/a/a1/groups/99999999999999999999/whole_ban", "{}");
  // A 20-digit group number saturates at INT64_MAX instead of being refused.
  EXPECT_EQ(waitFor("set_group_whole_ban").back().params["group_id"], INT64_MAX);
}
