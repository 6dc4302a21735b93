#pragma once
// The real program with one account "甲" connected to the OneBot simulator,
// started with a given settings document (and optionally a global document).
#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"
#include "sim.hpp"
#include "support.hpp"

namespace vt::test {

struct liveAccount {
  Sim sim{SimOptions{.accounts = {{10001, "测试账号"}}}};
  ProgramRun run;

  // settings: the JSON of settings-a.json; global: of global.json ("" for none).
  explicit liveAccount(const std::string& settings, const std::string& global = "") {
    fs::create_directories(run.root.path / "data");
    writeText(run.root.path / "data" / "settings-a.json", settings);
    if (!global.empty()) writeText(run.root.path / "data" / "global.json", global);
    run.writeConfig(R"({"panel":{"port":)" + std::to_string(freePort()) +
                    R"(,"password":"pw"},"accounts":[{"id":"a","name":"甲","url":")" + sim.url(0) + R"("}]})");
    run.start();
    ready = sim.waitConnections(1) && run.waitForOutput("[甲] QQ：测试账号（10001）");
  }
  bool ready = false;

  // The parameters of every call of action, in order.
  std::vector<json::OJson> params(const std::string& action) {
    std::vector<json::OJson> out;
    for (const auto& a : sim.actions(action)) out.push_back(a.params);
    return out;
  }
  // Names of every action after get_login_info, in order.
  std::vector<std::string> steps() {
    std::vector<std::string> out;
    for (const auto& a : sim.actions())
      if (a.action != "get_login_info") out.push_back(a.action);
    return out;
  }
};

}  // namespace vt::test
