// The offline-alert, blacklist, lead, activity, copy, backup and restore
// routes against the real program and the OneBot simulator.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "panel_client.hpp"
#include "sim.hpp"

using namespace vt;
using namespace vt::test;
using namespace std::chrono_literals;
using json::OJson;

namespace {

// Two accounts on the simulator, each owner or admin of every group; the
// first manages 100001, the second 100002.
struct PanelAdmin : ::testing::Test {
  // Same two simulator accounts; index 0 serves a1 and index 1 serves b2.
  Sim sim{{.accounts = {{10001, "甲"}, {10002, "乙"}}}};
  PanelProgram p{R"([{"id":"a1","name":"账号甲","url":")" + sim.url(0) + R"("},{"id":"b2","name":"账号乙","url":")" +
                 sim.url(1) + R"("}])"};
  // The program's data folder, where the tests check and tamper with the saved files.
  fs::path data = p.run.root.path / "data";

  // Each account is given one managed group after the nicknames appear; the sweep, activity and
  // copy tests depend on this split.
  void SetUp() override {
    ASSERT_TRUE(sim.waitConnections(2));
    ASSERT_TRUE(waitUntil([&] {
      const auto body = p.api("GET", "/api/accounts").body;
      return body.find("\"nickname\":\"甲\"") != std::string::npos &&
             body.find("\"nickname\":\"乙\"") != std::string::npos;
    }));
    ASSERT_EQ(p.api("PUT", "/api/a/a1/settings", R"({"managedGroups":[100001]})").status, 200);
    ASSERT_EQ(p.api("PUT", "/api/a/b2/settings", R"({"managedGroups":[100002]})").status, 200);
  }
  // Returns the raw body so that settings can be compared byte for byte.
  std::string settingsOf(const std::string& id) { return p.api("GET", "/api/a/" + id + "/settings").body; }
};

}  // namespace

TEST_F(PanelAdmin, AlertSettings) {
  // Defaults: alerts off, no notify number, a three-minute delay.
  EXPECT_EQ(p.api("GET", "/api/global").body, "{\"enabled\":false,\"notifyQQ\":0,\"delayMin\":3}\n");
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"ENABLED":true,"notifyQQ":"123456","delayMin":"0"})", 200,
       "{\"enabled\":true,\"notifyQQ\":123456,\"delayMin\":1}\n"},
      // The whole record is replaced: what the request leaves out is empty.
      {R"({"delayMin":5000})", 200, "{\"enabled\":false,\"notifyQQ\":0,\"delayMin\":1440}\n"},
      {R"({"enabled":"yes"})", 400, errorBody("JSON 格式错误")},
      {R"({"notifyQQ":"12a"})", 400, errorBody("JSON 格式错误")},
  };
  // The two refused records come after the second accepted one, so that record must survive them.
  for (const auto& c : cases) {
    auto r = p.api("PUT", "/api/global", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  EXPECT_EQ(p.api("GET", "/api/global").body, "{\"enabled\":false,\"notifyQQ\":0,\"delayMin\":1440}\n");
}

TEST_F(PanelAdmin, Blacklist) {
  // The global document is not written until the first change.
  EXPECT_FALSE(fs::exists(data / "global.json"));
  // Nothing to remove, still written.
  auto none = p.api("DELETE", "/api/blacklist/abc");
  // Deleting a number that is not listed, even one that is not a number, still saves the global
  // document and answers with the current list.
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "[]\n");
  EXPECT_TRUE(fs::exists(data / "global.json"));

  // Worked example: [777,777,0,-5] keeps a single 777, since 0 and -5 are dropped, and the reason
  // is trimmed of its spaces.
  auto added = p.api("POST", "/api/blacklist", R"({"qq":[777,777,0,-5],"reason":"  发广告  "})");
  ASSERT_EQ(added.status, 200) << added.body;
  auto list = parsed(added);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(keysOf(list[0]), (std::vector<std::string>{"qq", "reason", "addedAt"}));
  EXPECT_EQ(list[0]["qq"], 777);
  EXPECT_EQ(list[0]["reason"], "发广告");
  // Already listed numbers stay as they were; new ones follow in order.
  list = parsed(p.api("POST", "/api/blacklist", R"({"QQ":["888",777]})"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["reason"], "发广告");
  EXPECT_EQ(list[1]["qq"], 888);
  // Reading and a delete of an absent entry answer with the same list.
  EXPECT_EQ(p.api("GET", "/api/blacklist").body, p.api("DELETE", "/api/blacklist/abc").body);
  // Deleting 777 leaves 888 exactly as added, its addedAt unchanged.
  EXPECT_EQ(parsed(p.api("DELETE", "/api/blacklist/777")), OJson::parse(R"([{"qq":888,"reason":"","addedAt":)" +
                                                                        list[1]["addedAt"].dump() + "}]"));
  // One bad entry refuses the whole request, so the list stays at one entry.
  EXPECT_EQ(p.api("POST", "/api/blacklist", R"({"qq":["x"]})").body, errorBody("JSON 格式错误"));
  EXPECT_EQ(parsed(p.api("GET", "/api/blacklist")).size(), 1u);
}

TEST_F(PanelAdmin, SweepKicksWhereFoundAndReportsEachGroup) {
  // Zero, negative and non-numeric numbers are refused before any group is searched.
  for (const char* qq : {"0", "abc", "-5"}) {
    auto r = p.api("POST", std::string("/api/blacklist/") + qq + "/sweep");
    EXPECT_EQ(r.status, 400) << qq;
    EXPECT_EQ(r.body, errorBody("QQ 号无效")) << qq;
  }
  // A number found in no group answers with empty results and causes no kick.
  EXPECT_EQ(p.api("POST", "/api/blacklist/999999/sweep").body, "{\"results\":[]}\n");
  EXPECT_TRUE(sim.actions("set_group_kick").empty());

  // 200008 is a member of 100001 (owned by the first account) and an admin of
  // 100002, where the second account is an admin too and cannot kick it.
  auto swept = p.api("POST", "/api/blacklist/200008/sweep");
  ASSERT_EQ(swept.status, 200) << swept.body;
  // Results come in account order, one per group where the number was found; the refused kick
  // keeps the simulator's error text.
  const auto results = parsed(swept)["results"];
  ASSERT_EQ(results.size(), 2u) << swept.body;
  EXPECT_EQ(results[0], OJson::parse(R"({"account":"账号甲","gid":100001,"ok":true})"));
  EXPECT_EQ(results[1]["account"], "账号乙");
  EXPECT_EQ(results[1]["gid"], kG2);
  EXPECT_EQ(results[1]["ok"], false);
  EXPECT_FALSE(std::string(results[1]["err"]).empty());
  // Both kicks reached the simulator, the failed one included.
  const auto kicks = sim.actions("set_group_kick");
  ASSERT_EQ(kicks.size(), 2u);
  EXPECT_EQ(kicks[0].params["group_id"], kG1);
  EXPECT_EQ(kicks[0].params["user_id"], 200008);
}

TEST_F(PanelAdmin, LeadsAndActivity) {
  // This patch names only the leads section, so the managed group from SetUp is kept.
  ASSERT_EQ(p.api("PUT", "/api/a/a1/settings", R"({"leads":{"enabled":true,"keywords":["价格"]}})").status, 200);
  EXPECT_EQ(p.api("GET", "/api/a/a1/leads").body, "[]\n");
  // Only the first message contains the keyword; the third goes to b2's managed group.
  sim.pushGroupMessage({.group = kG1, .user = 200003, .message = "请问价格多少"});
  sim.pushGroupMessage({.group = kG1, .user = 200004, .message = "你好"});
  sim.pushGroupMessage({.group = kG2, .user = 200009, .message = "二群"});
  // Events arrive asynchronously, so the lead list is polled until the one match shows up.
  ASSERT_TRUE(waitUntil([&] { return parsed(p.api("GET", "/api/a/a1/leads")).size() == 1; }));
  const auto lead = parsed(p.api("GET", "/api/a/a1/leads"))[0];
  EXPECT_EQ(keysOf(lead),
            (std::vector<std::string>{"time", "groupId", "groupName", "userId", "name", "keyword", "text"}));
  EXPECT_EQ(lead["userId"], 200003);
  EXPECT_EQ(lead["keyword"], "价格");
  EXPECT_EQ(p.api("GET", "/api/a/b2/leads").body, "[]\n");  // each account keeps its own

  EXPECT_EQ(p.api("DELETE", "/api/a/a1/leads").body, "{\"ok\":true}\n");
  EXPECT_EQ(p.api("GET", "/api/a/a1/leads").body, "[]\n");
  // Clearing also rewrites the file as an empty array; wrapping it in HttpResponse lets parsed
  // read it.
  EXPECT_EQ(parsed(HttpResponse{.body = readText(data / "leads-a1.json")}), OJson::array());

  // Every group the account manages, 14 days, today first.
  ASSERT_TRUE(waitUntil([&] { return parsed(p.api("GET", "/api/a/a1/activity"))["days"][0]["msgs"] == 2; }));
  const auto all = p.api("GET", "/api/a/a1/activity");
  const auto report = parsed(all);
  EXPECT_EQ(keysOf(report), (std::vector<std::string>{"days", "topToday", "topWeek", "speakers7"}));
  EXPECT_EQ(report["days"].size(), 14u);
  // speakers7 counts distinct speakers, 200003 and 200004.
  EXPECT_EQ(report["speakers7"], 2);
  // A zero, non-numeric or empty gid means every managed group, giving the same body as no filter.
  for (const char* q : {"?gid=0", "?gid=abc", "?gid="})
    EXPECT_EQ(p.api("GET", std::string("/api/a/a1/activity") + q).body, all.body) << q;
  EXPECT_EQ(parsed(p.api("GET", "/api/a/a1/activity?gid=100001"))["days"][0]["msgs"], 2);
  // a1 counts nothing in 100002, while b2, which manages it, counts the one message there.
  EXPECT_EQ(parsed(p.api("GET", "/api/a/a1/activity?gid=100002"))["days"][0]["msgs"], 0);
  EXPECT_EQ(parsed(p.api("GET", "/api/a/b2/activity"))["days"][0]["msgs"], 1);
}

TEST_F(PanelAdmin, CopySettings) {
  // The first rule is limited to group 100001, which b2 does not manage; the second applies
  // everywhere.
  ASSERT_EQ(p.api("PUT", "/api/a/a1/settings",
                  R"({"rules":[{"keyword":"价格","reply":"私聊","groups":[100001]},{"keyword":"你好","reply":"欢迎"}],
                      "welcome":{"enabled":true,"message":"新人好"}})")
                .status,
            200);
  const std::string before = settingsOf("b2");
  struct Case {
    std::string body;
    std::string error;
  } refused[] = {
      {R"({"targets":[],"parts":["rules"]})", "请选择要复制的内容和目标账号"},
      {R"({"targets":["b2"]})", "请选择要复制的内容和目标账号"},
      {R"({"targets":"b2","parts":["rules"]})", "JSON 格式错误"},
  };
  for (const auto& c : refused) {
    auto r = p.api("POST", "/api/a/a1/copy", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, errorBody(c.error)) << c.body;
  }
  // The source itself and unknown ids change nothing.
  EXPECT_EQ(p.api("POST", "/api/a/a1/copy", R"({"targets":["a1","nobody"],"parts":["rules"]})").body,
            "{\"done\":[]}\n");
  EXPECT_EQ(settingsOf("b2"), before);

  // The unknown part is ignored; b2 gets only the unrestricted rule, and the done entry reports
  // the one rule left out.
  auto done = p.api("POST", "/api/a/a1/copy", R"({"targets":["a1","b2"],"parts":["rules","welcome","nonsense"]})");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.body,
            "{\"done\":[\"账号乙（1 条只对特定群生效、而该号没有托管这些群的规则/任务未复制）\"]}\n");
  const auto b2 = parsed(p.api("GET", "/api/a/b2/settings"));
  ASSERT_EQ(b2["rules"].size(), 1u);
  EXPECT_EQ(b2["rules"][0]["keyword"], "你好");
  EXPECT_EQ(b2["welcome"]["message"], "新人好");
  // managedGroups is not among the parts copied, so b2 keeps its own.
  EXPECT_EQ(b2["managedGroups"], OJson::parse("[100002]"));
}

TEST_F(PanelAdmin, BackupAndRestore) {
  // The key is set before the backup so that its blanking in the export can be checked.
  ASSERT_EQ(p.api("PUT", "/api/ai", R"({"baseURL":"https://ai.example/v1","apiKey":"sk-keep-me","model":"m"})").status,
            200);
  auto backup = p.api("GET", "/api/backup");
  ASSERT_EQ(backup.status, 200);
  EXPECT_EQ(backup.headers["content-type"], "application/json; charset=utf-8");
  // The program's zone is Asia/Shanghai (UTC+8 all year).
  const auto shanghai = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now() + 8h);
  const std::chrono::year_month_day ymd{shanghai};
  EXPECT_EQ(backup.headers["content-disposition"],
            fmt::format("attachment; filename=velmora-backup-{:04}{:02}{:02}.json", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())));
  const auto doc = parsed(backup);
  EXPECT_EQ(keysOf(doc), (std::vector<std::string>{"version", "exportedAt", "accounts", "global"}));
  EXPECT_EQ(keysOf(doc["accounts"]), (std::vector<std::string>{"a1", "b2"}));
  // The exported document blanks the key.
  EXPECT_EQ(doc["global"]["ai"]["apiKey"], "");

  // Changed after the backup, then restored; an account no longer configured is skipped.
  ASSERT_EQ(p.api("PUT", "/api/a/a1/settings", R"({"managedGroups":[100003]})").status, 200);
  ASSERT_EQ(p.api("POST", "/api/blacklist", R"({"qq":[5555]})").status, 200);
  OJson withGhost = doc;
  // An account id that is not configured is added to the backup to show it is skipped.
  withGhost["accounts"]["ghost"] = OJson::object();
  auto restored = p.api("POST", "/api/restore", withGhost.dump());
  ASSERT_EQ(restored.status, 200) << restored.body;
  // restored lists the configured accounts and skipped lists the others.
  EXPECT_EQ(restored.body, "{\"restored\":[\"a1\",\"b2\"],\"skipped\":[\"ghost\"]}\n");
  EXPECT_EQ(parsed(p.api("GET", "/api/a/a1/settings"))["managedGroups"], OJson::parse("[100001]"));
  // The blacklist returns to the backup's empty list, dropping 5555.
  EXPECT_EQ(p.api("GET", "/api/blacklist").body, "[]\n");
  EXPECT_TRUE(parsed(p.api("GET", "/api/ai"))["hasKey"]);  // this machine's key stays

  const std::string a1 = settingsOf("a1");
  struct Case {
    std::string body;
    std::string error;
  } refused[] = {
      {R"({"version":2,"accounts":{}})", "不是有效的备份文件"},
      {"not json", "不是有效的备份文件"},
      {"", "不是有效的备份文件"},
      // Every account is checked before any changes.
      {R"({"version":1,"accounts":{"a1":{"managedGroups":[1]},"b2":{"rules":[{"keyword":"(","match":"regex"}]}}})",
       "账号 b2 的设置有误：正则无效：("},
  };
  for (const auto& c : refused) {
    auto r = p.api("POST", "/api/restore", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, errorBody(c.error)) << c.body;
  }
  // The refusals left a1 unchanged.
  EXPECT_EQ(settingsOf("a1"), a1);
  // The backup is JSON and passes the guard only as such.
  EXPECT_EQ(p.req("POST", "/api/restore", doc.dump(), {{"Authorization", "Bearer " + p.token},
                                                       {"Content-Type", "text/plain"}})
                .status,
            415);
  // Over 20 MiB is refused from its declared length.
  RawClient big;
  ASSERT_TRUE(big.connect(p.port));
  ASSERT_TRUE(big.send("POST /api/restore HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + p.token +
                       "\r\nContent-Type: application/json\r\nContent-Length: 20971521\r\n\r\n"));
  // The read waits for the end of the JSON error body.
  ASSERT_TRUE(big.readContains("}\n"));
  EXPECT_TRUE(big.data.starts_with("HTTP/1.1 400 Bad Request\r\n")) << big.data;
  EXPECT_NE(big.data.find(errorBody("文件过大")), std::string::npos);

  // A save that fails half-way: what was restored before it stays, and the answer says so.
  fs::remove(data / "settings-b2.json");
  // A folder replaces b2's settings file so that b2's save fails.
  fs::create_directory(data / "settings-b2.json");
  OJson half = doc;
  half["accounts"]["a1"]["managedGroups"] = {100001, 100003};
  auto failed = p.api("POST", "/api/restore", half.dump());
  EXPECT_EQ(failed.status, 400);
  // a1 is restored before b2, so the error names b2 as failed and lists a1 as already restored.
  EXPECT_TRUE(parsed(failed)["error"].get<std::string>().starts_with("恢复到 b2 时失败（已恢复：[a1]）：")) << failed.body;
  // a1 keeps its restored list even though the restore as a whole failed.
  EXPECT_EQ(parsed(p.api("GET", "/api/a/a1/settings"))["managedGroups"], OJson::parse("[100001,100003]"));
}

TEST_F(PanelAdmin, AFailedSaveOfTheGlobalDocumentAnswers500AndChangesNothing) {
  // The blacklist is given one entry so that the DELETE case below has something to remove.
  ASSERT_EQ(p.api("POST", "/api/blacklist", R"({"qq":[777]})").status, 200);
  const std::string alert = p.api("GET", "/api/global").body, blacklist = p.api("GET", "/api/blacklist").body,
                    ai = p.api("GET", "/api/ai").body;
  // Its place is taken by a folder: the save's rename fails.
  fs::remove(data / "global.json");
  fs::create_directory(data / "global.json");
  struct Case {
    std::string method, target, body;
  } cases[] = {
      {"PUT", "/api/global", R"({"enabled":true})"},
      {"POST", "/api/blacklist", R"({"qq":[888]})"},
      {"DELETE", "/api/blacklist/777", ""},
      {"PUT", "/api/ai", R"({"model":"m"})"},
  };
  // Every route that writes the global document answers 500 with a non-empty error when the save
  // fails.
  for (const auto& c : cases) {
    auto r = p.api(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 500) << c.target;
    EXPECT_FALSE(parsed(r)["error"].get<std::string>().empty()) << r.body;
  }
  // Reads afterwards match those taken before, so no failed save changed what the program answers.
  EXPECT_EQ(p.api("GET", "/api/global").body, alert);
  EXPECT_EQ(p.api("GET", "/api/blacklist").body, blacklist);
  EXPECT_EQ(p.api("GET", "/api/ai").body, ai);
}
