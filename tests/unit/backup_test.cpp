/*
 * Tests makeBackup, restoreBackup and copySettings over three accounts and a globalStore built by
 * the backupRig fixture. put() installs a1's settings without saving them, so savedSettings()
 * shows whether an operation wrote a settings file. The global settings are saved once with an AI
 * key sealed under the test's own config folder, and the ManualClock fixes the local time, so
 * exportedAt is known. settingsOf and globalDoc compare documents as encoded JSON text, and
 * pointer equality on settings snapshots proves that an account was not reinstalled.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>

#include <boost/asio/io_context.hpp>

#include "core/clock.hpp"
#include "messaging/backup.hpp"
#include "onebot/account.hpp"
#include "scoped_env.hpp"
#include "settings/global.hpp"
#include "settings/settings.hpp"
#include "support.hpp"

using namespace vt;
using namespace vt::messaging;
namespace fs = std::filesystem;

namespace {

// An empty groups list makes the rule apply to every managed group; the copy tests rely on that to
// keep r1 for any target.
Rule keywordRule(std::string id, std::string keyword, std::vector<int64_t> groups) {
  Rule r;
  r.id = std::move(id);
  r.enabled = true;
  r.keyword = std::move(keyword);
  r.reply = "回复";
  r.groups = std::move(groups);
  return r;
}

// As with rules, an empty groups list covers every managed group, and named groups are filtered
// against the target's.
Schedule schedule(std::string id, std::string time, std::vector<int64_t> groups) {
  Schedule s;
  s.id = std::move(id);
  s.enabled = true;
  s.time = std::move(time);
  s.message = "早安";
  s.groups = std::move(groups);
  return s;
}

// Three accounts with a data folder of their own and the global settings
// with an AI key; a1 holds a little of everything, a2 and a3 the defaults.
struct backupRig : ::testing::Test {
  test::TempDir dir;
  // The sealing key of the AI key lives in the test's own folder.
  vt::test::ScopedEnv xdg{"XDG_CONFIG_HOME", (dir.path / "config").string()};
  // A fixed local time, so exportedAt can be compared exactly.
  ManualClock clock{*fromLocal(2025, 1, 29, 8, 30)};
  boost::asio::io_context io;
  globalStore global;
  accountRefs accounts;

  void SetUp() override {
    global.path = dir.path / "global.json";
    const std::pair<const char*, const char*> names[] = {{"a1", "甲"}, {"a2", "乙"}, {"a3", "丙"}};
    for (auto [id, name] : names)
      accounts.push_back(onebot::newAccount({io.get_executor(), dir.path, nullptr}, id, name, "ws://127.0.0.1:9", ""));

    Settings s = defaultSettings();
    s.managedGroups = {1, 2, 3};
    // r2 and r3 name group 9, which a1 itself does not manage; the copy tests use that group to
    // show which entries a target keeps.
    s.rules = {keywordRule("r1", "价格", {}), keywordRule("r2", "地址", {2, 9}), keywordRule("r3", "优惠", {9})};
    s.autoReplyCooldown = 30;
    s.schedules = {schedule("s1", "08:00", {}), schedule("s2", "09:00", {9})};
    s.welcome = {true, "欢迎新朋友"};
    s.broadcast = {60, 50};
    s.whitelist = {77};
    s.antiSpam.enabled = true;
    s.adBlock.enabled = true;
    s.adBlock.allowDomains = {"example.com"};
    s.newbie.enabled = true;
    s.cardRule.enabled = true;
    s.joinReview.enabled = true;
    s.joinReview.keywords = {"暗号"};
    s.leads.enabled = true;
    LiveEvent ev;
    ev.title = "每周直播";
    ev.start = "2025-01-03 20:00";
    ev.weekly = true;
    ev.remind = {60};
    s.lives = {ev};
    put(acc("a1"), s);

    // This save writes global.json with the key sealed, so later restores start from a stored
    // document.
    auto g = global.updateGlobal([](Global& d) -> Result<void> {
      d.blacklist = {{5, "广告", 1700000000}};
      d.alert = {true, 42, 10};
      d.ai = {"https://api.example.com/v1", "sk-secret", "gpt-x", "客服", 300};
      return {};
    });
    ASSERT_TRUE(g) << g.error().msg;
  }

  std::shared_ptr<onebot::Account> acc(std::string_view id) {
    for (auto& a : accounts)
      if (a->id == id) return a;
    return nullptr;
  }
  // Installs a document without saving it, as if it had been loaded.
  static void put(const std::shared_ptr<onebot::Account>& a, Settings s) {
    (void)normalizeSettings(s, false);
    // The pointer is swapped under the account's mutex; snapshots already held elsewhere stay
    // valid because they are shared pointers to const.
    std::lock_guard lock(a->mu);
    a->settings = std::make_shared<const Settings>(std::move(s));
  }
  std::string settingsOf(std::string_view id) { return json::encode(*acc(id)->getSettings()).dump(); }
  std::string globalDoc() { return json::encode(*global.getGlobal()).dump(); }
  // The settings file name is built from the account id, as the restore and copy tests expect.
  bool savedSettings(std::string_view id) { return fs::exists(dir.path / fmt::format("settings-{}.json", id)); }
};

struct Backup : backupRig {};
struct Copy : backupRig {};

}  // namespace

// The document has exactly these top-level keys in this order, each account's settings as stored,
// and the global settings with apiKey blanked while the other AI fields and the live key stay.
TEST_F(Backup, DocumentHoldsEveryAccountAndTheGlobalSettingsWithoutTheKey) {
  const json::OJson doc = makeBackup(accounts, global);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "exportedAt", "accounts", "global"}));
  EXPECT_EQ(doc["version"], 1);
  EXPECT_EQ(doc["exportedAt"], rfc3339Local(*fromLocal(2025, 1, 29, 8, 30)));
  ASSERT_EQ(doc["accounts"].size(), 3u);
  for (const char* id : {"a1", "a2", "a3"}) EXPECT_EQ(doc["accounts"].at(id).dump(), settingsOf(id)) << id;

  EXPECT_EQ(doc["global"]["ai"]["apiKey"], "");
  EXPECT_EQ(doc["global"]["ai"]["model"], "gpt-x");
  EXPECT_EQ(doc["global"]["blacklist"].dump(), R"([{"qq":5,"reason":"广告","addedAt":1700000000}])");
  EXPECT_EQ(doc.dump().find("sk-secret"), std::string::npos);
  EXPECT_EQ(global.getGlobal()->ai.apiKey, "sk-secret");  // the key in use stays
}

// Restoring a fresh export changes no document; the blank apiKey in the export must not wipe the
// key in use.
TEST_F(Backup, RestoringOwnBackupChangesNothingAndKeepsTheKey) {
  const std::string before[] = {settingsOf("a1"), settingsOf("a2"), settingsOf("a3")};
  const std::string globalBefore = globalDoc();

  const auto r = restoreBackup(accounts, global, makeBackup(accounts, global).dump());
  ASSERT_TRUE(r.outcome) << r.outcome.error().msg;
  EXPECT_EQ(r.restored, (std::vector<std::string>{"a1", "a2", "a3"}));
  EXPECT_TRUE(r.skipped.empty());
  EXPECT_EQ(settingsOf("a1"), before[0]);
  EXPECT_EQ(settingsOf("a2"), before[1]);
  EXPECT_EQ(settingsOf("a3"), before[2]);
  EXPECT_EQ(globalDoc(), globalBefore);
  EXPECT_EQ(global.getGlobal()->ai.apiKey, "sk-secret");
  // Saved, and the saved file reads back as the same document.
  auto file = decodeSettingsFile(test::readText(dir.path / "settings-a1.json"));
  ASSERT_TRUE(file);
  EXPECT_EQ(json::encode(*file).dump(), before[0]);
}

// Every refused document fails before anything is installed or saved, even when a valid account
// comes before the bad one; the message names the account at fault.
TEST_F(Backup, RefusedDocumentsChangeNothing) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"not JSON", "{\"version\":1,", "不是有效的备份文件"},
      {"not an object", "[1]", "不是有效的备份文件"},
      {"version 2", R"({"version":2,"accounts":{"a1":{}}})", "不是有效的备份文件"},
      {"no version", R"({"accounts":{"a1":{}}})", "不是有效的备份文件"},
      {"version as text", R"({"version":"1","accounts":{"a1":{}}})", "不是有效的备份文件"},
      {"accounts not an object", R"({"version":1,"accounts":[{}]})", "不是有效的备份文件"},
      {"global of the wrong shape", R"({"version":1,"accounts":{"a1":{}},"global":{"blacklist":"x"}})",
       "不是有效的备份文件"},
      {"a reminder without QQ number after a good account",
       R"({"version":1,"accounts":{"a1":{"managedGroups":[8]},)"
       R"("a2":{"reminders":[{"name":"张三","date":"05-01","time":"08:00","message":"生日快乐"}]}}})",
       "账号 a2 的设置有误：定时私信（张三）没有填写 QQ 号"},
      {"a field of the wrong type", R"({"version":1,"accounts":{"a1":{"rules":"x"}}})",
       "账号 a1 的设置有误：字段 rules 格式错误"},
      {"an account that is no object", R"({"version":1,"accounts":{"a1":[]}})", "账号 a1 的设置有误：JSON 格式错误"},
  };
  const auto globalBefore = global.getGlobal();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<const Settings>> before;
    for (auto& a : accounts) before.push_back(a->getSettings());

    const auto r = restoreBackup(accounts, global, c.text);
    ASSERT_FALSE(r.outcome);
    EXPECT_EQ(r.outcome.error().msg, c.error);
    EXPECT_TRUE(r.restored.empty());
    // Pointer equality: no account got a new snapshot, not even an equal one.
    for (std::size_t i = 0; i < accounts.size(); ++i) EXPECT_EQ(accounts[i]->getSettings(), before[i]);
    for (const char* id : {"a1", "a2", "a3"}) EXPECT_FALSE(savedSettings(id));
    EXPECT_EQ(global.getGlobal(), globalBefore);
  }
}

// An id with no configured account goes to skipped while the others are restored; with no "global"
// key, the global settings keep their old snapshot.
TEST_F(Backup, UnconfiguredAccountIsSkippedAndTheOthersRestored) {
  const auto a1 = acc("a1")->getSettings();
  const auto globalBefore = global.getGlobal();
  const auto r = restoreBackup(accounts, global,
                               R"({"version":1,"accounts":{"ghost":{"managedGroups":[4]},"a2":{"managedGroups":[8]}}})");
  ASSERT_TRUE(r.outcome) << r.outcome.error().msg;
  EXPECT_EQ(r.restored, std::vector<std::string>{"a2"});
  EXPECT_EQ(r.skipped, std::vector<std::string>{"ghost"});
  EXPECT_EQ(acc("a2")->getSettings()->managedGroups, std::vector<int64_t>{8});
  EXPECT_TRUE(savedSettings("a2"));
  EXPECT_EQ(acc("a1")->getSettings(), a1);
  EXPECT_EQ(global.getGlobal(), globalBefore);  // no "global" in the document
}

// The blacklist and alert always come from the backup; the ai block is taken only when it has a
// baseURL or a model, and an empty or missing key then keeps the current key.
TEST_F(Backup, GlobalSettingsComeFromTheBackupExceptAnAbsentEndpointOrKey) {
  struct Case {
    const char* name;
    const char* ai;
    const char* baseURL;
    const char* apiKey;
    const char* model;
    const char* persona;
  };
  // In the second case the persona becomes empty because the ai block is taken without one; in the
  // third, the absent baseURL likewise becomes empty.
  const Case cases[] = {
      {"neither address nor model: AI settings untouched", R"({"apiKey":"sk-other","persona":"新人设"})",
       "https://api.example.com/v1", "sk-secret", "gpt-x", "客服"},
      {"an endpoint without a key keeps the key", R"({"baseURL":"https://other.example/v1","model":"m2","apiKey":""})",
       "https://other.example/v1", "sk-secret", "m2", ""},
      {"a key of its own replaces it", R"({"model":"m2","apiKey":"sk-new"})", "", "sk-new", "m2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same AI settings.
    auto reset = global.updateGlobal([](Global& d) -> Result<void> {
      d.ai = {"https://api.example.com/v1", "sk-secret", "gpt-x", "客服", 300};
      return {};
    });
    ASSERT_TRUE(reset);
    // Doubled braces are fmt escapes for literal braces; only the single {} is replaced by the
    // case's ai block.
    const auto r = restoreBackup(
        accounts, global,
        fmt::format(R"({{"version":1,"accounts":{{}},"global":{{"blacklist":[{{"qq":9,"reason":"骗子","addedAt":2}}],)"
                    R"("alert":{{"enabled":false,"notifyQQ":0,"delayMin":7}},"ai":{}}}}})",
                    c.ai));
    ASSERT_TRUE(r.outcome) << r.outcome.error().msg;
    const auto g = global.getGlobal();
    EXPECT_EQ(json::encode(g->blacklist).dump(), R"([{"qq":9,"reason":"骗子","addedAt":2}])");
    EXPECT_EQ(json::encode(g->alert).dump(), R"({"enabled":false,"notifyQQ":0,"delayMin":7})");
    EXPECT_EQ(g->ai.baseURL, c.baseURL);
    EXPECT_EQ(g->ai.apiKey, c.apiKey);
    EXPECT_EQ(g->ai.model, c.model);
    EXPECT_EQ(g->ai.persona, c.persona);
    // Saved as well: a fresh load reads the same document, key included.
    globalStore reread;
    reread.load(global.path);
    EXPECT_EQ(json::encode(*reread.getGlobal()).dump(), json::encode(*g).dump());
  }
}

// Accounts are restored and saved in order and the restore stops at the first failed save; the
// global settings come last, so a failure there leaves every account restored.
TEST_F(Backup, AFailedSaveStopsTheRestoreAndKeepsWhatWasDone) {
  const std::string doc =
      R"({"version":1,"accounts":{"a1":{"managedGroups":[8]},"a2":{"managedGroups":[8]},"a3":{"managedGroups":[8]}},)"
      R"("global":{"blacklist":[],"alert":{},"ai":{}}})";

  // A folder at the settings file's path makes a2's save fail.
  fs::create_directory(dir.path / "settings-a2.json");  // a save cannot replace a folder
  const auto globalBefore = global.getGlobal();
  auto r = restoreBackup(accounts, global, doc);
  ASSERT_FALSE(r.outcome);
  EXPECT_TRUE(r.outcome.error().msg.starts_with("恢复到 a2 时失败（已恢复：[a1]）：")) << r.outcome.error().msg;
  EXPECT_EQ(r.restored, std::vector<std::string>{"a1"});
  EXPECT_EQ(acc("a1")->getSettings()->managedGroups, std::vector<int64_t>{8});
  EXPECT_TRUE(acc("a2")->getSettings()->managedGroups.empty());
  EXPECT_TRUE(acc("a3")->getSettings()->managedGroups.empty());
  EXPECT_EQ(global.getGlobal(), globalBefore);

  fs::remove(dir.path / "settings-a2.json");
  // Same trick for global.json: its path now names a folder.
  global.path = dir.path / "blocked";
  fs::create_directory(global.path);
  r = restoreBackup(accounts, global, doc);
  ASSERT_FALSE(r.outcome);
  EXPECT_TRUE(r.outcome.error().msg.starts_with("账号设置已恢复，但黑名单/掉线提醒恢复失败："))
      << r.outcome.error().msg;
  EXPECT_EQ(r.restored, (std::vector<std::string>{"a1", "a2", "a3"}));
  EXPECT_EQ(global.getGlobal(), globalBefore);
}

// a2 manages only group 2: r1 stays, r2 is narrowed to {2}, and r3 and s2 (group 9 only) are
// dropped, which gives the count of 2 in its line. a3 manages 2 and 9 and keeps everything. Target
// rules are replaced, not merged.
TEST_F(Copy, RulesAndSchedulesKeepOnlyTheTargetsManagedGroups) {
  Settings s2 = defaultSettings();
  s2.managedGroups = {2};
  s2.rules = {keywordRule("own", "自己的", {})};
  put(acc("a2"), s2);
  Settings s3 = defaultSettings();
  s3.managedGroups = {2, 9};
  put(acc("a3"), s3);

  const auto r = copySettings(accounts, "a1", {"a2", "a3"}, {"rules", "schedules"});
  ASSERT_TRUE(r.outcome) << r.outcome.error().msg;
  EXPECT_EQ(r.lines, (std::vector<std::string>{"乙（2 条只对特定群生效、而该号没有托管这些群的规则/任务未复制）", "丙"}));

  const auto a2 = acc("a2")->getSettings();
  ASSERT_EQ(a2->rules.size(), 2u);
  EXPECT_EQ(a2->rules[0].id, "r1");
  EXPECT_TRUE(a2->rules[0].groups.empty());
  EXPECT_EQ(a2->rules[1].id, "r2");
  EXPECT_EQ(a2->rules[1].groups, std::vector<int64_t>{2});
  EXPECT_EQ(a2->autoReplyCooldown, 30);
  ASSERT_EQ(a2->schedules.size(), 1u);
  EXPECT_EQ(a2->schedules[0].time, "08:00");
  EXPECT_EQ(a2->managedGroups, std::vector<int64_t>{2});

  const auto a3 = acc("a3")->getSettings();
  ASSERT_EQ(a3->rules.size(), 3u);
  EXPECT_EQ(a3->rules[1].groups, (std::vector<int64_t>{2, 9}));
  EXPECT_EQ(a3->rules[2].groups, std::vector<int64_t>{9});
  ASSERT_EQ(a3->schedules.size(), 2u);

  // Every copy of a timed message runs on its own.
  const std::string ids[] = {acc("a1")->getSettings()->schedules[0].id, a2->schedules[0].id, a3->schedules[0].id};
  EXPECT_EQ(ids[0], "s1");
  // Copied schedules get new ids of 11 characters, so no two accounts share a schedule id.
  EXPECT_EQ(ids[1].size(), 11u);
  EXPECT_NE(ids[1], ids[0]);
  EXPECT_NE(ids[2], ids[0]);
  EXPECT_NE(ids[2], ids[1]);

  // Saved as installed.
  for (const char* id : {"a2", "a3"}) {
    // The saved files decode to the installed documents.
    auto file = decodeSettingsFile(test::readText(dir.path / fmt::format("settings-{}.json", id)));
    ASSERT_TRUE(file) << id;
    EXPECT_EQ(json::encode(*file).dump(), settingsOf(id)) << id;
  }
}

// Each copy part maps to its own top-level fields; "managedGroups", "lives", "leads" and the
// miscapitalized "Rules" copy nothing, yet still succeed with a line for the target.
TEST_F(Copy, EachPartCopiesItsOwnFieldsAndNothingElse) {
  struct Case {
    const char* part;
    std::set<std::string> copied;  // top-level keys that must equal the source's afterwards
  };
  const Case cases[] = {
      {"rules", {"rules", "autoReplyCooldown"}},
      {"protect", {"whitelist", "antiSpam", "adBlock", "newbie", "cardRule"}},
      {"welcome", {"welcome"}},
      {"broadcast", {"broadcast"}},
      {"schedules", {"schedules"}},
      {"joinReview", {"joinReview"}},
      {"managedGroups", {}},
      {"lives", {}},
      {"leads", {}},
      {"Rules", {}},
  };
  // Schedule ids are fresh on every copy; the rest of each entry must match.
  auto fields = [](const Settings& s) {
    auto f = settingsFields(s);
    // Schedule ids are blanked before comparing, since each copy gets fresh ones.
    for (auto& sc : f["schedules"]) sc["id"] = "";
    return f;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    Settings target = defaultSettings();
    // The target manages every group the source names, so no entry is filtered out and whole
    // fields can be compared.
    target.managedGroups = {1, 2, 3, 9};  // every group the source's entries name
    put(acc("a2"), target);
    const auto before = fields(*acc("a2")->getSettings());
    const auto source = fields(*acc("a1")->getSettings());

    const auto r = copySettings(accounts, "a1", {"a2"}, {c.part});
    ASSERT_TRUE(r.outcome) << r.outcome.error().msg;
    EXPECT_EQ(r.lines, std::vector<std::string>{"乙"});
    const auto after = fields(*acc("a2")->getSettings());
    for (const auto& [key, value] : after) {
      const auto& want = c.copied.contains(key) ? source.at(key) : before.at(key);
      EXPECT_EQ(value.dump(), want.dump()) << key;
    }
  }
}

// The source and unknown ids in the target list are passed over without a line or a save, while an
// unknown source is an error.
TEST_F(Copy, SourceItselfAndUnknownIdsGetNoLine) {
  const auto a1 = acc("a1")->getSettings();
  auto r = copySettings(accounts, "a1", {"a1", "ghost"}, {"rules", "welcome"});
  ASSERT_TRUE(r.outcome) << r.outcome.error().msg;
  EXPECT_TRUE(r.lines.empty());
  EXPECT_EQ(acc("a1")->getSettings(), a1);
  EXPECT_FALSE(savedSettings("a1"));

  r = copySettings(accounts, "ghost", {"a2"}, {"rules"});
  ASSERT_FALSE(r.outcome);
  EXPECT_EQ(r.outcome.error().msg, "账号不存在");
  EXPECT_FALSE(savedSettings("a2"));
}

// Targets are processed in order: a2 is copied and kept, then a3's stored invalid regex fails the
// strict check, so a3 keeps its old snapshot and is not saved.
TEST_F(Copy, AStrictFailureStopsTheCopyAndKeepsTheTargetsBefore) {
  // A pattern that no longer compiles stays in a loaded document and refuses every strict check.
  Settings broken = defaultSettings();
  broken.rules = {keywordRule("bad", "(", {})};
  broken.rules[0].match = "regex";
  put(acc("a3"), broken);
  const auto a3 = acc("a3")->getSettings();

  const auto r = copySettings(accounts, "a1", {"a2", "a3"}, {"welcome"});
  ASSERT_FALSE(r.outcome);
  EXPECT_EQ(r.outcome.error().msg, "正则无效：(");
  EXPECT_EQ(r.lines, std::vector<std::string>{"乙"});
  EXPECT_EQ(acc("a2")->getSettings()->welcome.message, "欢迎新朋友");
  EXPECT_EQ(acc("a3")->getSettings(), a3);
  EXPECT_FALSE(savedSettings("a3"));
}
