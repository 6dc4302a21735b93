// The account editor and the application settings through the running program:
// saving the account list restarts the program in place; the start at log-on.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>

#include "alert_live.hpp"
#include "panel_client.hpp"

using namespace vt;
using namespace vt::test;
using namespace std::chrono_literals;

namespace {

// This test process acting as another process of the program's user.
struct AsProgramUser {
  // Holds the caller's XDG_RUNTIME_DIR, or stays empty when it was unset, so the destructor knows
  // whether to restore the value or remove the variable.
  std::optional<std::string> saved;
  // Points XDG_RUNTIME_DIR at the run folder under the run's root, so platform requests sent while
  // this object lives look there rather than in the caller's runtime folder.
  explicit AsProgramUser(const ProgramRun& run) {
    if (const char* v = std::getenv("XDG_RUNTIME_DIR")) saved = v;
    ::setenv("XDG_RUNTIME_DIR", (run.root.path / "run").c_str(), 1);
  }
  ~AsProgramUser() {
    if (saved) ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
  }
};

// A service manager's notify socket, as systemd gives a service.
struct NotifySocket {
  // A member initializer, so the socket exists before the constructor body binds it; SOCK_CLOEXEC
  // keeps the descriptor from being inherited across an exec.
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  explicit NotifySocket(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed and at most size minus one bytes are copied, so sun_path always ends
    // in a zero byte.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
    // A 10 second receive limit keeps receive() from blocking the test forever when no notice is
    // sent.
    timeval limit{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~NotifySocket() { ::close(fd); }
  // Returns one datagram of at most 256 bytes, or an empty string when the receive limit passes or
  // recv fails.
  std::string receive() {
    char buf[256];
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
};

// A body that does not parse gives a default value, so the comparisons that follow report the
// mismatch.
json::OJson body(const HttpResponse& r) {
  auto j = json::parse(r.body);
  return j ? *j : json::OJson();
}

}  // namespace

// Starts with one of two simulated accounts configured, saves a list that edits it and adds the
// second, and follows the save through the program's exit, the service-manager notice and the new
// process taking over the port, the start key and both connections.
TEST(PanelAccountEditor, SaveRestartsWithTheSameKeyAndTheNewList) {
  Sim sim({.accounts = {{10001, "甲号"}, {10002, "乙号"}}});
  ProgramRun run;
  const int port = freePort();
  run.writeConfig(json::OJson{{"panel", {{"port", port}, {"password", "pw"}, {"apiToken", "tok"}}},
                              {"accounts", {{{"id", "a"}, {"name", "甲"}, {"url", sim.url(0)}, {"accessToken", "t-a"}}}}}
                      .dump());
  // The socket is bound before the program starts, so a notice it sends has a receiver.
  TempDir notifyDir;
  NotifySocket notify(notifyDir.path / "notify");
  // The key given here must survive the restart: it comes back in the save answer and is accepted
  // by the new process's /go link.
  run.start({"/background", "/key=start-key"},
            {{"TZ", "Asia/Shanghai"}, {"NOTIFY_SOCKET", (notifyDir.path / "notify").string()}});
  ASSERT_TRUE(run.waitForOutput("面板地址：")) << run.out() << run.err();
  ASSERT_TRUE(sim.waitConnections(1)) << run.out();
  const std::map<std::string, std::string> auth{{"Authorization", "Bearer tok"},
                                                {"Content-Type", "application/json"}};

  auto list = httpRequest("127.0.0.1", port, "GET", "/api/config/accounts", "", auth);
  EXPECT_EQ(list.status, 200);
  // The stored access token is never echoed, only hasToken; max is the account limit the save
  // enforces.
  EXPECT_EQ(list.body,
            R"({"accounts":[{"id":"a","name":"甲","url":")" + sim.url(0) + R"(","hasToken":true}],"max":10})" "\n");

  // The first entry pads its name with spaces and blanks its token; the second has blank id and
  // name and a padded url, so the program must trim, keep the old token, generate an id and choose
  // a name.
  const std::string edit = json::OJson::array({{{"id", "a"}, {"name", " 甲 "}, {"url", sim.url(0)}, {"accessToken", ""}},
                                               {{"id", ""}, {"name", ""}, {"url", " " + sim.url(1) + " "}}})
                               .dump();
  auto saved = httpRequest("127.0.0.1", port, "PUT", "/api/config/accounts", edit, auth);
  ASSERT_EQ(saved.status, 200) << saved.body;
  // The answer promises a restart and repeats the start key.
  EXPECT_EQ(saved.body, "{\"ok\":true,\"restart\":true,\"key\":\"start-key\"}\n");
  // The restarted process is not this test's child: quit it whatever happens below.
  struct QuitRestarted {
    const ProgramRun& run;
    ~QuitRestarted() {
      AsProgramUser as(run);
      platform::sendRequest(platform::kQuitRequest);
      // Waits up to 10 seconds until a platform request no longer gets through, meaning the
      // instance has gone.
      waitUntil([] { return !platform::sendRequest(platform::kShowRequest - 1); }, 10s);
    }
  } quit{run};

  EXPECT_EQ(run.waitExit(), 0) << run.out() << run.err();
  // A service manager learns which process carries on the service.
  const std::string handover = notify.receive();
  EXPECT_TRUE(handover.starts_with("MAINPID=")) << handover;
  // The announced process must differ from the test's own child, which has just exited.
  EXPECT_NE(handover, "MAINPID=" + std::to_string(run.proc.pid));
  auto cfg = json::parse(readText(run.root.path / "config.json"));
  ASSERT_TRUE(cfg);
  const auto& accounts = (*cfg)["accounts"];
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0]["name"], "甲");
  EXPECT_EQ(accounts[0]["accessToken"], "t-a") << "an empty token keeps the stored one";
  // A generated id is "a" followed by six letters, digits, underscores or dashes, seven characters
  // in all.
  EXPECT_TRUE(std::regex_match(accounts[1]["id"].get<std::string>(), std::regex("a[A-Za-z0-9_-]{6}")))
      << accounts[1]["id"];
  // The unnamed second entry takes its name from its position.
  EXPECT_EQ(accounts[1]["name"], "账号2");
  EXPECT_EQ(accounts[1]["url"], sim.url(1));

  // The new process serves the same port and key and connects both accounts.
  HttpResponse go;
  // The new process may need a while to come up, so /go is polled for up to 30 seconds until it
  // redirects and sets a session cookie.
  ASSERT_TRUE(waitUntil([&] {
    go = httpRequest("127.0.0.1", port, "GET", "/go?k=start-key");
    return go.status == 302 && go.headers["set-cookie"].starts_with("sid=");
  }, 30s)) << run.out();
  ASSERT_TRUE(sim.waitConnections(2, 30s)) << run.out();
  // Keeps only "sid=value", dropping the cookie's attributes after the first semicolon.
  const std::string cookie = go.headers["set-cookie"].substr(0, go.headers["set-cookie"].find(';'));
  auto statuses = body(httpRequest("127.0.0.1", port, "GET", "/api/accounts", "", {{"Cookie", cookie}}));
  ASSERT_EQ(statuses.size(), 2u) << statuses;
  EXPECT_EQ(statuses[1]["name"], "账号2");
}

TEST(PanelAccountEditor, RefusedSavesWriteNothingAndRestartNothing) {
  // The url points at a port nothing listens on; only the stored file and the process's survival
  // matter here.
  PanelProgram p(R"([{"id":"a","name":"甲","url":"ws://127.0.0.1:1","accessToken":"keep"}])");
  const std::string before = readText(p.run.root.path / "config.json");
  // Eleven entries with valid ids x0 to x10 and a ws url, so only the count of one over the limit
  // of ten can fail.
  std::string eleven = "[";
  for (int i = 0; i < 11; ++i) eleven += std::string(i ? "," : "") + R"({"id":"x)" + std::to_string(i) + R"(","url":"ws://h"})";
  eleven += "]";
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {eleven, 400, "最多支持 10 个账号"},
      {R"([{"id":" a","url":"ws://h"}])", 400, "账号 id 只能用字母、数字、下划线、短横线： a"},
      {R"([{"id":"a","url":"ws://h"},{"id":"a","url":"ws://h"}])", 400, "账号 id 重复：a"},
      {R"([{"id":"a","name":"甲","url":""}])", 400, "“甲”的连接地址要以 ws:// 或 wss:// 开头"},
      {R"([{"id":"a","name":"甲","url":"http://h"}])", 400, "“甲”的连接地址要以 ws:// 或 wss:// 开头"},
      {R"({"id":"a"})", 400, "JSON 格式错误"},
  };
  // The ids are not trimmed, unlike names and urls: " a" is refused for its space, while
  // duplicates, a blank or http url and an object instead of a list each give their own message.
  for (const auto& c : cases) {
    auto r = p.api("PUT", "/api/config/accounts", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(body(r)["error"], c.error) << c.body;
  }
  // Without the API token the save is refused before its body is read.
  EXPECT_EQ(p.req("PUT", "/api/config/accounts", "[]", {{"Content-Type", "application/json"}}).status, 401);
  // Byte for byte the same file: none of the refusals wrote anything.
  EXPECT_EQ(readText(p.run.root.path / "config.json"), before);
  // A sentinel request after the refusals: had one of them restarted, the program would be gone.
  EXPECT_EQ(p.api("GET", "/api/config/accounts").status, 200);
  EXPECT_TRUE(p.run.proc.running());
  // The output carries no 重启 at all.
  EXPECT_EQ(p.run.out().find("重启"), std::string::npos) << p.run.out();
}

TEST(PanelApp, StartAtLogOnSwitchesTheAutostartEntry) {
  PanelProgram p;
  const auto entry = p.run.root.path / "xdg" / "autostart" / "ZEVK.desktop";  // PanelProgram's XDG_CONFIG_HOME
  // Compared through dump, so the key order autostart, version, dataDir is checked as well.
  auto state = body(p.api("GET", "/api/app"));
  EXPECT_EQ(state.dump(), json::OJson({{"autostart", false},
                                       {"version", "1.0.0"},
                                       {"dataDir", (p.run.root.path / "data").string()}})
                              .dump());

  // The upper-case key is expected to be accepted the same as autostart.
  auto on = p.api("PUT", "/api/app", R"({"AUTOSTART":true})");
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(body(on)["autostart"], true);
  const std::string desktop = readText(entry);
  // The Exec line quotes the program's path under the run root and passes /background.
  EXPECT_NE(desktop.find("Exec=\"" + (p.run.root.path / "vantorel").string() + "\" /background"), std::string::npos)
      << desktop;
  EXPECT_EQ(body(p.api("GET", "/api/app"))["autostart"], true);

  auto off = p.api("PUT", "/api/app", R"({"autostart":false})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(body(off)["autostart"], false);
  // Switching off removes the desktop entry rather than rewriting it.
  EXPECT_FALSE(fs::exists(entry));
  // A body that is not JSON is refused with 400.
  EXPECT_EQ(p.api("PUT", "/api/app", "[").status, 400);
}
