// Ten accounts in the real program stay connected through a drop of every
// connection and through a restart of the OneBot peer on the same ports.
#include <gtest/gtest.h>

#include <optional>

#include "panel_client.hpp"
#include "sim.hpp"

using namespace vt;
using namespace vt::test;
using namespace std::chrono_literals;

namespace {

SimOptions tenAccounts(const std::vector<int>& ports = {}) {
  SimOptions opt;
  for (int i = 0; i < 10; ++i)
    opt.accounts.push_back({.selfId = 20001 + i, .nickname = "号" + std::to_string(i), .port = ports.empty() ? 0 : ports[i]});
  return opt;
}

}  // namespace

TEST(TenAccounts, StayConnectedThroughDropsAndAPeerRestart) {
  std::optional<Sim> sim(std::in_place, tenAccounts());
  std::vector<int> ports;
  std::string accounts = "[";
  for (int i = 0; i < 10; ++i) {
    ports.push_back(sim->port(i));
    accounts += std::string(i ? "," : "") + R"({"id":"a)" + std::to_string(i) + R"(","url":")" + sim->url(i) + "\"}";
  }
  PanelProgram p(accounts + "]");
  ASSERT_TRUE(sim->waitConnections(10, 20s)) << p.run.out();
  auto allConnected = [&] {
    const auto body = p.api("GET", "/api/accounts").body;
    return countOf(body, "\"connected\":true") == 10 && body.find("\"nickname\":\"\"") == std::string::npos;
  };
  ASSERT_TRUE(waitUntil(allConnected, 20s)) << p.api("GET", "/api/accounts").body;

  // Every connection dropped at once: each account reconnects after its first pause.
  sim->drop(0);
  ASSERT_TRUE(p.run.waitForOutput("连接断开，正在重连…")) << p.run.out();
  ASSERT_TRUE(sim->waitConnections(10, 20s)) << p.run.out();
  ASSERT_TRUE(waitUntil([&] { return countOf(p.run.out(), "已连接 ws://") == 20; }, 20s)) << p.run.out();
  EXPECT_TRUE(waitUntil(allConnected, 20s));

  // The peer goes away and comes back on the same ports.
  sim.reset();
  ASSERT_TRUE(waitUntil([&] { return countOf(p.api("GET", "/api/accounts").body, "\"connected\":false") == 10; }, 20s));
  sim.emplace(tenAccounts(ports));
  ASSERT_TRUE(sim->waitConnections(10, 40s)) << p.run.out();
  EXPECT_TRUE(waitUntil(allConnected, 20s)) << p.api("GET", "/api/accounts").body;
  EXPECT_EQ(countOf(p.run.out(), "已连接 ws://"), 30u) << p.run.out();
  // A drop may rightly cut a login-info call short ("获取登录信息失败：连接已断开");
  // what must not happen is a task's fault or the program ending.
  EXPECT_EQ(p.run.out().find("出错"), std::string::npos) << p.run.out();
  EXPECT_TRUE(p.run.proc.running()) << p.run.err();
}
