/*
 * Exercises globalStore, which reads global.json into a shared, read-only Global, normalises its
 * fields, falls back to defaults on a missing or damaged file, and applies changes through a
 * callback that returns a Result. The fixture gives each test its own temporary directory and
 * captures every log line, so a test can require silence or exactly one line. loaded writes the
 * given text, loads it into a fresh store and returns what that store holds. A change is saved
 * first and only then installed, so a failing callback or a failing write leaves both the file and
 * the in-memory document as they were.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "core/log.hpp"
#include "settings/global.hpp"
#include "support.hpp"

using namespace vt;

namespace {

struct GlobalFile : ::testing::Test {
  vt::test::TempDir dir;
  std::vector<std::string> lines;
  std::mutex linesMu;
  std::filesystem::path file() const { return dir.path / "global.json"; }
  void SetUp() override {
    // Lines are appended under linesMu, and TearDown clears the observer so it is not left
    // pointing at this fixture's lines and mutex.
    setLogObserver([this](const std::string& l) {
      std::lock_guard lock(linesMu);
      lines.push_back(l);
    });
  }
  void TearDown() override { setLogObserver(nullptr); }
  std::shared_ptr<const Global> loaded(std::string_view text) {
    vt::test::writeText(file(), text);
    globalStore s;
    s.load(file());
    return s.getGlobal();
  }
};

// Builds n copies of one multibyte character, so a limit test can see whether a cut keeps whole
// characters.
std::string chinese(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "黑";
  return s;
}

}  // namespace

TEST_F(GlobalFile, MissingFileGivesDefaultsSilently) {
  globalStore s;
  s.load(file());
  const auto g = s.getGlobal();
  EXPECT_TRUE(g->blacklist.empty());
  EXPECT_FALSE(g->alert.enabled);
  EXPECT_EQ(g->alert.notifyQQ, 0);
  EXPECT_EQ(g->alert.delayMin, 3);
  EXPECT_EQ(g->ai.maxLen, 300);
  EXPECT_TRUE(g->ai.baseURL.empty());
  EXPECT_TRUE(lines.empty());
  // Loading a missing file neither writes a default file nor logs anything.
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(GlobalFile, LoadingNormalises) {
  struct Case {
    const char* text;
    std::function<bool(const Global&)> check;
  };
  // The cases show the load rules: delayMin is kept within 1..1440, a numeric string is accepted
  // and 1.9 becomes 1. Blacklist entries with qq 0 or below are dropped, and a repeated qq keeps
  // its first entry with a trimmed reason. A trailing slash is stripped from baseURL, and maxLen 0
  // falls back to 300.
  const Case cases[] = {
      {R"({"alert":{"enabled":true,"notifyQQ":"123"}})",
       [](const Global& g) { return g.alert.enabled && g.alert.notifyQQ == 123 && g.alert.delayMin == 3; }},
      {R"({"alert":{"delayMin":0}})", [](const Global& g) { return g.alert.delayMin == 1; }},
      {R"({"alert":{"delayMin":"5000"}})", [](const Global& g) { return g.alert.delayMin == 1440; }},
      {R"({"alert":{"delayMin":1.9}})", [](const Global& g) { return g.alert.delayMin == 1; }},
      {R"({"blacklist":[{"qq":5,"reason":" a ","addedAt":1},{"qq":0},{"qq":-2},{"qq":5,"reason":"b","addedAt":2},{"qq":6}]})",
       [](const Global& g) {
         return g.blacklist.size() == 2 && g.blacklist[0].qq == 5 && g.blacklist[0].reason == "a" &&
                g.blacklist[0].addedAt == 1 && g.blacklist[1].qq == 6;
       }},
      {R"({"ai":{"baseURL":"https://h/v1/","maxLen":0}})",
       [](const Global& g) { return g.ai.baseURL == "https://h/v1" && g.ai.maxLen == 300; }},
  };
  for (const auto& c : cases) {
    const auto g = loaded(c.text);
    EXPECT_TRUE(c.check(*g)) << c.text << "\n" << json::encode(*g).dump();
  }
  EXPECT_TRUE(lines.empty());
}

TEST_F(GlobalFile, LimitsOfTheBlacklist) {
  json::OJson list = json::OJson::array();
  // 10001 entries come back as the first 10000, and the 250-character reason comes back as exactly
  // 200 characters.
  for (int i = 1; i <= 10001; ++i) list.push_back({{"qq", i}, {"reason", i == 1 ? chinese(250) : ""}});
  const auto g = loaded(json::OJson{{"blacklist", list}}.dump());
  ASSERT_EQ(g->blacklist.size(), 10000u);
  EXPECT_EQ(g->blacklist.back().qq, 10000);
  EXPECT_EQ(g->blacklist[0].reason, chinese(200));
}

TEST_F(GlobalFile, DamagedFileGivesDefaultsAndOneLine) {
  // The three texts are bad syntax, a wrong type and an unreadable number. Each gives the defaults
  // and one untagged log line, and leaves the file as it was.
  for (const char* text : {"{not json", R"({"blacklist":"x"})", R"({"alert":{"delayMin":"abc"}})"}) {
    lines.clear();
    const auto g = loaded(text);
    EXPECT_EQ(json::encode(*g), json::encode(defaultGlobal())) << text;
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_NE(lines[0].find("global.json 损坏，已忽略："), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find('['), std::string::npos) << "a program-level line has no tag: " << lines[0];
    EXPECT_EQ(vt::test::readText(file()), text) << "the damaged file stays until the next change";
  }
}

TEST_F(GlobalFile, UpdateSavesThenInstalls) {
  vt::test::writeText(file(), "{broken");
  globalStore s;
  s.load(file());
  const auto before = s.getGlobal();

  // A failing change changes nothing.
  auto bad = s.updateGlobal([](Global& g) -> Result<void> {
    g.alert.enabled = true;
    return fail("不行");
  });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().msg, "不行");
  // Pointer equality shows that the same document object is still installed.
  EXPECT_EQ(s.getGlobal(), before);
  EXPECT_EQ(vt::test::readText(file()), "{broken");

  // A good change is normalised, saved (repairing the file) and installed.
  auto good = s.updateGlobal([](Global& g) -> Result<void> {
    // delayMin 0 is normalised to 1 before the document is saved.
    g.alert = {true, 42, 0};
    g.blacklist.push_back({7, "  广告  ", 100});
    return {};
  });
  ASSERT_TRUE(good) << good.error().msg;
  EXPECT_EQ(s.getGlobal(), *good);
  EXPECT_EQ((*good)->alert.delayMin, 1);
  EXPECT_EQ((*good)->blacklist[0].reason, "广告");
  EXPECT_EQ(before->alert.enabled, false) << "the old document is never changed in place";
  EXPECT_EQ(vt::test::readText(file()),
            R"({
  "blacklist": [
    {
      "qq": 7,
      "reason": "广告",
      "addedAt": 100
    }
  ],
  "alert": {
    "enabled": true,
    "notifyQQ": 42,
    "delayMin": 1
  },
  "ai": {
    "baseURL": "",
    "apiKey": "",
    "model": "",
    "persona": "",
    "maxLen": 300
  }
})");
  // What was saved reads back as what is in memory.
  globalStore again;
  again.load(file());
  EXPECT_EQ(json::encode(*again.getGlobal()), json::encode(*s.getGlobal()));
}

TEST_F(GlobalFile, FailedSaveLeavesMemoryAndFileAlone) {
  globalStore s;
  s.load(file());
  ASSERT_TRUE(s.updateGlobal([](Global& g) -> Result<void> {
    g.alert.notifyQQ = 1;
    return {};
  }));
  const auto saved = s.getGlobal();
  const std::string text = vt::test::readText(file());
  // The file cannot be replaced: its place is taken by a folder.
  s.path = dir.path / "sub" / "global.json";
  std::filesystem::create_directories(s.path);
  auto r = s.updateGlobal([](Global& g) -> Result<void> {
    g.alert.notifyQQ = 2;
    return {};
  });
  EXPECT_FALSE(r);
  EXPECT_EQ(s.getGlobal(), saved);
  EXPECT_EQ(s.getGlobal()->alert.notifyQQ, 1);
  EXPECT_EQ(vt::test::readText(file()), text);
  // No temporary file is left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir.path / "sub"))
    EXPECT_EQ(e.path().filename(), "global.json") << e.path();
}
