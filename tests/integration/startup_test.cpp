// The real program in a temporary root folder: config.json handling, account
// checks, the panel socket and its fallback, the orderly stop.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/json.hpp"
#include "support.hpp"

using namespace vt;
using namespace vt::test;

namespace {

// Parses config.json from the run's root folder; when parsing fails the expectation records the
// file's text and an empty OJson is returned, so the checks that follow fail instead of
// dereferencing nothing.
json::OJson configOf(const ProgramRun& run) {
  auto j = json::parse(readText(run.root.path / "config.json"));
  EXPECT_TRUE(j) << readText(run.root.path / "config.json");
  return j ? *j : json::OJson();
}

int portFromLog(const std::string& out) {
  auto at = out.find("面板地址：");
  if (at == std::string::npos) return 0;
  auto colon = out.find(':', out.find("127.0.0.1", at) + 1);
  return std::stoi(out.substr(colon + 1));
}

// A blocking connect on a fresh io_context; true only when the TCP connect succeeds, and the
// socket closes when it leaves scope.
bool canConnect(int port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  return !ec;
}

// Occupies a port on 127.0.0.1 for the life of the object.
struct PortHolder {
  // io is declared before acc because acc is built on it, and members are constructed in
  // declaration order.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acc{io};
  int port = 0;
  // Passing 0 lets the system choose a port, which is why the real port is read back from the
  // bound endpoint; the throwing Asio overloads mean a failed bind throws instead of leaving a
  // silent holder.
  explicit PortHolder(int p) {
    acc.open(boost::asio::ip::tcp::v4());
    acc.bind({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(p)});
    acc.listen();
    port = acc.local_endpoint().port();
  }
};

}  // namespace

// No config.json exists before the start, so this covers the first run.
TEST(Startup, FirstStartWritesConfigAndServes) {
  ProgramRun run;
  // 18088 may be taken on this machine; either it or the fallback must serve.
  run.start();
  ASSERT_TRUE(run.waitForOutput("面板地址：")) << run.out() << run.err();
  const auto cfg = configOf(run);
  ASSERT_TRUE(cfg.is_object());
  EXPECT_TRUE(cfg["accounts"].is_null());
  EXPECT_EQ(cfg["panel"]["password"].get<std::string>().size(), 12u);
  const int port = portFromLog(run.out());
  // Which branch runs depends on whether 18088 was free; only the fallback port is expected to be
  // written into the file.
  if (port == 18088) {
    EXPECT_EQ(cfg["panel"]["host"], "");
    EXPECT_EQ(cfg["panel"]["port"], 0);  // defaults are not written back
  } else {
    EXPECT_EQ(cfg["panel"]["port"], port);  // the fallback port is saved for next time
  }
  EXPECT_TRUE(canConnect(port));
  // No permission bit for others may be set on config.json.
  EXPECT_EQ(fs::status(run.root.path / "config.json").permissions() & fs::perms::others_all, fs::perms::none);
  EXPECT_TRUE(fs::is_directory(run.root.path / "data"));
  // The interrupt must end the program with exit code 0.
  run.proc.interrupt();
  EXPECT_EQ(run.waitExit(), 0) << run.out() << run.err();
}

// The BOM in front of the JSON is accepted, and so are an account with an empty id and one with an
// empty url: the program still reaches the panel line on the configured port.
TEST(Startup, ByteOrderMarkAndDefaultsInMemory) {
  ProgramRun run;
  const int port = freePort();
  run.writeConfig("\xEF\xBB\xBF{\"panel\":{\"port\":" + std::to_string(port) +
                  ",\"password\":\"pw\"},\"accounts\":[{\"id\":\"\",\"url\":\"ws://x\"},{\"id\":\"b\",\"url\":\"\"}]}");
  const auto before = readText(run.root.path / "config.json");
  run.start();
  ASSERT_TRUE(run.waitForOutput("面板地址：127.0.0.1:" + std::to_string(port))) << run.out() << run.err();
  // A byte-for-byte comparison shows that the in-memory defaults did not cause a save, so the BOM
  // also stays on disk.
  EXPECT_EQ(readText(run.root.path / "config.json"), before);  // nothing to save
  run.proc.stop();
  EXPECT_EQ(run.waitExit(), 0) << run.out() << run.err();
}

// A missing password is generated and saved; that save also writes the default host, drops the
// unknown key "extra" and adds no apiToken key.
TEST(Startup, EmptyPasswordIsGeneratedAndSaved) {
  ProgramRun run;
  const int port = freePort();
  run.writeConfig(R"({"panel":{"port":)" + std::to_string(port) +
                  R"(},"accounts":[{"id":"","url":"ws://x"}],"extra":1})");
  run.start();
  ASSERT_TRUE(run.waitForOutput("面板地址：")) << run.err();
  auto cfg = configOf(run);
  EXPECT_EQ(cfg["panel"]["password"].get<std::string>().size(), 12u);
  EXPECT_EQ(cfg["panel"]["host"], "127.0.0.1");  // saved for another reason: defaults go along
  EXPECT_FALSE(cfg.contains("extra"));
  EXPECT_FALSE(cfg["panel"].contains("apiToken"));
}

// Each case starts a fresh run and expects exit code 1 and its message on stderr; a truncated
// file, a string port, a number beyond double range, deep nesting and ten MiB of blanks are all
// reported as the same format error.
TEST(Startup, RefusedConfigurations) {
  struct Case {
    std::string config;
    std::string message;
  };
  // Builds ids a0 through a10, one account past the limit of ten.
  std::string eleven = R"({"accounts":[)";
  for (int i = 0; i < 11; ++i) eleven += std::string(i ? "," : "") + R"({"id":"a)" + std::to_string(i) + R"(","url":"ws://h"})";
  eleven += "]}";
  const Case cases[] = {
      {"{\"panel\":", "config.json 格式有误，请检查逗号、引号："},
      {R"({"panel":{"port":"18088"}})", "config.json 格式有误，请检查逗号、引号："},
      {R"({"panel":{"port":1e400}})", "config.json 格式有误，请检查逗号、引号："},
      {"[" + std::string(200000, '[') , "config.json 格式有误，请检查逗号、引号："},
      {std::string(10 * 1024 * 1024, ' '), "config.json 格式有误，请检查逗号、引号："},
      {eleven, "config.json 里的账号有问题：最多支持 10 个账号"},
      {R"({"accounts":[{"id":"x","url":"ws://a"},{"id":"x","url":"ws://b"}]})",
       "config.json 里的账号有问题：账号 id 重复：x"},
      {R"({"accounts":[{"id":"a/b","url":"ws://a"}]})",
       "config.json 里的账号有问题：账号 id 只能用字母、数字、下划线、短横线：a/b"},
      {R"({"accounts":[{"id":"x","name":"小号","url":"WS://a"}]})",
       "config.json 里的账号有问题：“小号”的连接地址要以 ws:// 或 wss:// 开头"},
  };
  for (const auto& c : cases) {
    ProgramRun run;
    run.writeConfig(c.config);
    run.start();
    // The case's expected message is printed when the exit code differs, which shows which case
    // failed.
    EXPECT_EQ(run.waitExit(30s), 1) << c.message;
    EXPECT_NE(run.err().find(c.message), std::string::npos) << run.err();
  }
  // A folder where config.json should be cannot be read.
  ProgramRun run;
  // A directory in place of the file must end the program with a read error and exit code 1.
  fs::create_directory(run.root.path / "config.json");
  run.start();
  EXPECT_EQ(run.waitExit(), 1);
  EXPECT_NE(run.err().find("无法读取 config.json："), std::string::npos) << run.err();
}

TEST(Startup, DataFolderThatCannotBeCreated) {
  ProgramRun run;
  run.writeConfig(R"({"panel":{"port":)" + std::to_string(freePort()) + R"(,"password":"p"}})");
  // A plain file named data stands in the way, so the data directory cannot be created.
  writeText(run.root.path / "data", "a file in the way");
  run.start();
  EXPECT_EQ(run.waitExit(), 1);
  EXPECT_NE(run.err().find("无法创建 data 目录："), std::string::npos) << run.err();
}

// The configured port is held by the test, so the program has to move to another port at once,
// save it and serve on it.
TEST(Startup, TakenPortFallsBackAtOnceAndIsSaved) {
  PortHolder held(0);
  ProgramRun run;
  run.writeConfig(R"({"panel":{"port":)" + std::to_string(held.port) + R"(,"password":"p"}})");
  run.start();
  ASSERT_TRUE(run.waitForOutput("面板地址：")) << run.err();
  const int port = portFromLog(run.out());
  EXPECT_NE(port, held.port);
  EXPECT_EQ(configOf(run)["panel"]["port"], port);
  EXPECT_TRUE(canConnect(port));
}

TEST(Startup, RestartedRetriesTheSamePortFirst) {
  auto held = std::make_unique<PortHolder>(0);
  const int want = held->port;
  ProgramRun run;
  run.writeConfig(R"({"panel":{"port":)" + std::to_string(want) + R"(,"password":"p"}})");
  // With this argument the program retries the configured port instead of falling back at once;
  // the holder lets go after one second, within the 15-second wait.
  run.start({"/restarted"});
  std::this_thread::sleep_for(1s);  // the old instance lets go of the port a moment later
  held.reset();
  ASSERT_TRUE(run.waitForOutput("面板地址：", 15s)) << run.err();
  EXPECT_EQ(portFromLog(run.out()), want);
}

TEST(Startup, RestartedFallsBackAfterRetries) {
  // The port stays held for the whole test, so every retry fails; the 20-second wait leaves room
  // for the retries before the fallback port is chosen and saved.
  PortHolder held(0);
  ProgramRun run;
  run.writeConfig(R"({"panel":{"port":)" + std::to_string(held.port) + R"(,"password":"p"}})");
  run.start({"/RESTARTED"});
  ASSERT_TRUE(run.waitForOutput("面板地址：", 20s)) << run.err();
  const int port = portFromLog(run.out());
  EXPECT_NE(port, held.port);
  EXPECT_EQ(configOf(run)["panel"]["port"], port);
}
