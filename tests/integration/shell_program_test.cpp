// The desktop shell of the running program: one instance per user, the show and
// quit requests other processes send it, and the panel's window.
#include <gtest/gtest.h>

#include <cstdlib>

#include "alert_live.hpp"
#include "app/app.hpp"

using namespace vt;
using namespace vt::test;
using namespace std::chrono_literals;

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// A user of its own for the programs of one test: runtime folder (the instance
// lock and socket), configuration and home; no display.
struct ShellUser {
  TempDir dir;
  fs::path runtime = dir.path / "run";
  ShellUser() {
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(dir.path / "home");
  }
  Env env(Env extra = {}) const {
    Env e{{"XDG_RUNTIME_DIR", runtime.string()},
          {"XDG_CONFIG_HOME", (dir.path / "config").string()},
          {"HOME", (dir.path / "home").string()},
          {"DISPLAY", ""},
          {"WAYLAND_DISPLAY", ""}};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  fs::path socket() const { return runtime / "ZEVKTrayWnd.sock"; }
};

// This test process acting as another process of the same user.
struct AsUser {
  std::optional<std::string> saved;
  explicit AsUser(const ShellUser& u) {
    if (const char* v = std::getenv("XDG_RUNTIME_DIR")) saved = v;
    ::setenv("XDG_RUNTIME_DIR", u.runtime.c_str(), 1);
  }
  ~AsUser() {
    if (saved) ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
  }
};

void configure(ProgramRun& run) {
  run.writeConfig(R"({"panel":{"port":)" + std::to_string(freePort()) + R"(,"password":"pw"}})");
}

constexpr std::string_view kNoDisplay = "没有图形界面";

}  // namespace

TEST(ShellInstance, SecondStartWakesTheFirstAndEnds) {
  ShellUser user;
  // Left where the socket goes by someone else: replaced, never followed.
  writeText(user.dir.path / "victim", "keep");
  fs::create_symlink(user.dir.path / "victim", user.socket());

  ProgramRun first;
  configure(first);
  first.start({"/background"}, user.env());
  ASSERT_TRUE(first.waitForOutput("面板地址：")) << first.out() << first.err();
  ASSERT_TRUE(waitUntil([&] { return fs::is_socket(fs::symlink_status(user.socket())); }));
  EXPECT_EQ(readText(user.dir.path / "victim"), "keep");
  EXPECT_EQ(fs::status(user.socket()).permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);

  ProgramRun second;
  configure(second);
  second.start({}, user.env());
  EXPECT_EQ(second.waitExit(), 0) << second.out() << second.err();
  EXPECT_FALSE(fs::exists(second.root.path / "data")) << "ended before its own start";

  // The first was asked to show its window; without a display it says where the panel is.
  ASSERT_TRUE(first.waitForOutput(kNoDisplay)) << first.out();
  EXPECT_NE(first.out().find("请在浏览器中打开面板：http://127.0.0.1:"), std::string::npos) << first.out();
  EXPECT_EQ(first.out().find("/go?k="), std::string::npos) << "the key stays out of the log";
  EXPECT_TRUE(first.proc.running());

  first.proc.interrupt();
  EXPECT_EQ(first.waitExit(), 0) << first.out() << first.err();
  EXPECT_FALSE(fs::exists(fs::symlink_status(user.socket()))) << "removed at the orderly stop";
}

TEST(ShellInstance, RestartedStartWaitsForTheLock) {
  ShellUser user;
  ProgramRun first;
  configure(first);
  first.start({"/background"}, user.env());
  ASSERT_TRUE(first.waitForOutput("面板地址：")) << first.out() << first.err();

  ProgramRun next;
  configure(next);
  next.start({"/restarted", "/background"}, user.env());
  first.proc.interrupt();
  EXPECT_EQ(first.waitExit(), 0) << first.out() << first.err();

  // Had it given up and woken the first instead, it would have ended without serving.
  ASSERT_TRUE(next.waitForOutput("面板地址：", 20s)) << next.out() << next.err();
  EXPECT_TRUE(next.proc.running());
  EXPECT_EQ(first.out().find(kNoDisplay), std::string::npos) << "a restart does not ask for the window";
}

TEST(ShellRequests, QuitEndsWithTheStatisticsSaved) {
  Sim sim({.accounts = {{10001, "甲号"}}});
  ShellUser user;
  ProgramRun run;
  configureProgram(run, sim, {"甲"});
  writeData(run, "settings-a.json", R"({"managedGroups":[100001],
    "rules":[{"id":"r1","enabled":true,"type":"reply","match":"contains","keyword":"收工","reply":"辛苦"}]})");
  run.start({"/background"}, user.env());
  ASSERT_TRUE(sim.waitConnections(1)) << run.out();
  for (const char* text : {"聊天", "聊天", "收工了"}) sim.pushGroupMessage({.group = 100001, .user = 200003, .message = text});
  // The reply to the last message means the ones before it were counted.
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& a : sim.actions("send_group_msg"))
      if (a.params["message"] == "辛苦") return true;
    return false;
  })) << run.out();

  AsUser as(user);
  // Anything but the two requests is ignored; requests are served in order, so
  // once the show is answered the one before it has been dealt with.
  for (int other : {0, 12345, platform::kShowRequest - 1}) ASSERT_TRUE(platform::sendRequest(other));
  ASSERT_TRUE(platform::sendRequest(platform::kShowRequest));
  ASSERT_TRUE(run.waitForOutput(kNoDisplay)) << run.out();
  EXPECT_TRUE(run.proc.running());

  ASSERT_TRUE(platform::sendRequest(platform::kQuitRequest));
  EXPECT_EQ(run.waitExit(), 0) << run.out() << run.err();
  EXPECT_EQ(run.out().find("失败"), std::string::npos) << run.out();
  const auto text = readText(run.root.path / "data" / "activity-a.json");
  auto saved = json::parse(text);
  ASSERT_TRUE(saved) << text;
  ASSERT_EQ((*saved)["days"].size(), 1u) << text;
  EXPECT_EQ((*saved)["days"].begin().value()["100001"]["msgs"], 3) << text;
  EXPECT_FALSE(platform::sendRequest(platform::kShowRequest)) << "no one serves requests any more";
}

// The panel's window: an app window of the first browser found on PATH, else the default handler.
TEST(ShellWindow, BrowserOrDefaultHandler) {
  enum Kind { script, folder, plainFile };
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, Kind>> bin;
    std::string expected;  // the program that must have run
  };
  const std::vector<Case> cases = {
      {"first in order of preference", {{"google-chrome", script}, {"chromium-browser", script}}, "chromium-browser"},
      {"folders and files that do not run are passed over",
       {{"chromium", folder}, {"google-chrome", plainFile}, {"microsoft-edge", script}, {"xdg-open", script}},
       "microsoft-edge"},
      {"no browser", {{"xdg-open", script}}, "xdg-open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShellUser user;
    const auto bin = user.dir.path / "bin", record = user.dir.path / "args.txt";
    fs::create_directories(bin);
    for (const auto& [name, kind] : c.bin) {
      const auto p = bin / name;
      if (kind == folder) {
        fs::create_directories(p);
        continue;
      }
      // Its name and arguments, one a line, in one rename so the test never reads half.
      writeText(p, "#!/bin/sh\nprintf '%s\\n' \"${0##*/}\" \"$@\" > \"$VT_ARGS_FILE.part\"\n"
                   "/bin/mv \"$VT_ARGS_FILE.part\" \"$VT_ARGS_FILE\"\n");
      fs::permissions(p, kind == script ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write,
                      fs::perm_options::replace);
    }
    ProgramRun run;
    const int port = freePort();
    run.writeConfig(R"({"panel":{"port":)" + std::to_string(port) + R"(,"password":"pw"}})");
    run.start({"/key=k123"}, user.env({{"DISPLAY", ":99"}, {"PATH", bin.string()}, {"VT_ARGS_FILE", record.string()}}));
    ASSERT_TRUE(waitUntil([&] { return fs::exists(record); })) << run.out() << run.err();

    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/go?k=k123";
    std::vector<std::string> want{c.expected};
    if (c.expected == "xdg-open") {
      want.push_back(url);
    } else {
      want.insert(want.end(), {"--app=" + url, "--user-data-dir=" + (run.root.path / "data" / "window").string(),
                               "--window-size=1360,880", "--lang=zh-CN", "--no-first-run",
                               "--no-default-browser-check", "--disable-sync",
                               "--disable-features=Translate,TranslateUI,msEdgeTranslate,msEdgeShoppingUI,"
                               "msEdgeCollections"});
    }
    std::string wantText;
    for (const auto& w : want) wantText += w + "\n";
    EXPECT_EQ(readText(record), wantText);
    EXPECT_EQ(run.out().find(kNoDisplay), std::string::npos) << run.out();
    run.proc.interrupt();
    EXPECT_EQ(run.waitExit(), 0) << run.out() << run.err();
  }
}
