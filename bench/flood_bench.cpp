// A burst of group messages end to end: the real program against the OneBot
// simulator, 100 managed groups, 50 "contains" keyword rules answering
// "{at} …", every second message a hit and answered (no cooldown).
//   1. one account, a burst pushed as fast as the socket takes it: CPU time of
//      the program per event (user + system), resident memory after the burst;
//   2. ten accounts, a burst each at the same time: resident memory after;
//   3. keyword-reply latency p99 at a paced 1,000 messages/s.
// Prints each figure beside its budget; nothing is asserted.
//
//   flood_bench [burst, default 50000] [per account, default 2000] [latency seconds, default 10]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bench_util.hpp"
#include "core/json.hpp"
#include "settings/settings.hpp"
#include "sim.hpp"
#include "support.hpp"

namespace vt::bench::flood_bench {

using namespace vt;
using namespace std::chrono;
using bench::report;

namespace {

constexpr int64_t kFirstGroup = 100001;
constexpr int kGroups = 100;
constexpr int64_t kGroup = kFirstGroup;  // the simulator's group every burst goes to
constexpr int64_t kSentinel = 600000;
constexpr double kLatencyRate = 1000;

// Messages read "第 N 条 …": those whose N ends in an even digit hit one of
// the five rules "0条" … "8条"; the other 45 rules never match.
Settings floodSettings() {
  Settings s = defaultSettings();
  for (int i = 0; i < kGroups; ++i) s.managedGroups.push_back(kFirstGroup + kGroups - 1 - i);
  s.autoReplyCooldown = 0;
  s.leads.enabled = false;
  s.cardRule.enabled = false;
  for (int i = 0; i < 50; ++i) {
    Rule r;
    r.id = "r" + std::to_string(i);
    r.enabled = true;
    r.type = "reply";
    r.match = "contains";
    r.keyword = i < 45 ? "从不出现的词" + std::to_string(i) : std::to_string((i - 45) * 2) + "条";
    r.reply = "{at} 收到，稍后回复";
    s.rules.push_back(std::move(r));
  }
  (void)normalizeSettings(s, false);  // lenient: never fails
  return s;
}

std::optional<int64_t> atUser(const json::OJson& params) {
  static const std::regex re(R"(^\[CQ:at,qq=(\d+)\] 收到，稍后回复$)");
  if (!params.contains("message") || !params["message"].is_string()) return std::nullopt;
  const std::string text = params["message"].get<std::string>();
  std::smatch m;
  if (!std::regex_match(text, m, re)) return std::nullopt;
  return std::stoll(m[1]);
}

// Waits until the sentinel's reply arrived on account's connection: every
// message before it has been dealt with.
bool waitSentinel(test::Sim& sim, int64_t account, int64_t sentinel, seconds limit) {
  sim.pushGroupMessage({.group = kGroup, .user = sentinel, .message = "第 0条 哨兵", .account = account});
  const auto deadline = steady_clock::now() + limit;
  for (int64_t want = 1; steady_clock::now() < deadline;) {
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    if (!sim.waitAction("send_group_msg", want, std::max(left, 1ms))) return false;
    const auto sent = sim.actions("send_group_msg");
    for (const auto& a : sent)
      if (a.account == account && atUser(a.params) == sentinel) return true;
    want = static_cast<int64_t>(sent.size()) + 1;
  }
  return false;
}

struct Program {
  test::ProgramRun run;
  bool start(test::Sim& sim, size_t accounts) {
    std::filesystem::create_directories(run.root.path / "data");
    std::string list;
    for (size_t i = 0; i < accounts; ++i) {
      const std::string id = "a" + std::to_string(i);
      test::writeText(run.root.path / "data" / ("settings-" + id + ".json"), json::dumpFile(json::encode(floodSettings())));
      if (i) list += ",";
      list += R"({"id":")" + id + R"(","name":"压测)" + std::to_string(i) + R"(","url":")" + sim.url(i) + R"("})";
    }
    run.writeConfig(R"({"panel":{"port":)" + std::to_string(test::freePort()) + R"(,"password":"pw"},"accounts":[)" +
                    list + "]}");
    run.start();
    if (!sim.waitConnections(static_cast<int>(accounts), 30s) || !run.waitForOutput("QQ：", 20s)) {
      std::fprintf(stderr, "program did not connect\n%s\n%s\n", run.out().c_str(), run.err().c_str());
      return false;
    }
    return true;
  }
  long pid() const { return run.proc.pid; }
};

}  // namespace

int benchMain(int argc, char** argv) try {
  const int64_t burst = argc > 1 ? std::atoll(argv[1]) : 50000;
  const int64_t perAccount = argc > 2 ? std::atoll(argv[2]) : 2000;
  const int64_t latencySecs = argc > 3 ? std::atoll(argv[3]) : 10;
  std::printf("flood_bench: the program and onebot-sim over loopback, %d managed groups, 50 contains rules, "
              "every second message answered\n",
              kGroups);

  // 1. One account, one burst.
  {
    test::Sim sim({.accounts = {{10001, "压测号"}}});
    Program p;
    if (!p.start(sim, 1)) return 1;
    std::this_thread::sleep_for(1s);  // let the start settle before the idle figure
    report("resident memory, connected and idle", bench::residentKiB(p.pid()) / 1024.0, "MiB", "none", 1);
    sim.clearActions();
    const double cpu0 = 1e6 * cpuSeconds(p.pid());
    const auto f = sim.flood({.count = burst, .group = kGroup, .message = "第 {i}条 消息", .users = 5000});
    if (!f.value("ok", false) || !waitSentinel(sim, 10001, kSentinel, 120s)) {
      std::fprintf(stderr, "burst failed: %s\n", f.dump().c_str());
      return 1;
    }
    const double cpu = 1e6 * cpuSeconds(p.pid()) - cpu0;
    const auto replies = sim.actions("send_group_msg").size();
    std::printf("  %lld messages from 5,000 senders, %zu replies\n", static_cast<long long>(burst), replies);
    report("CPU time per event (user + system)", cpu / static_cast<double>(burst + 1), "us", "<= 40", 1);
    report("resident memory after the burst", bench::residentKiB(p.pid()) / 1024.0, "MiB", "<= 40", 1);

    // 3. Reply latency at a paced rate, every message from its own sender.
    const int64_t n = static_cast<int64_t>(kLatencyRate) * latencySecs;
    sim.clearActions();
    const auto paced = sim.flood({.count = n,
                                  .group = kGroup,
                                  .message = "第 {i}条 消息",
                                  .users = n,
                                  .rate = kLatencyRate,
                                  .record = true});
    if (!paced.value("ok", false)) {
      std::fprintf(stderr, "paced flood failed: %s\n", paced.dump().c_str());
      return 1;
    }
    std::map<int64_t, int64_t> sentAt;  // sender -> when its hitting message was queued
    const auto& msgs = paced["messages"];
    for (size_t i = 0; i < msgs.size(); ++i)
      if ((i + 1) % 2 == 0) sentAt[msgs[i]["user_id"].get<int64_t>()] = msgs[i]["time_us"].get<int64_t>();
    (void)sim.waitAction("send_group_msg", static_cast<int64_t>(sentAt.size()), 30s);  // pairing tells what came
    std::vector<double> lat;
    for (const auto& a : sim.actions("send_group_msg")) {
      const auto user = atUser(a.params);
      auto it = user ? sentAt.find(*user) : sentAt.end();
      if (it == sentAt.end()) continue;
      lat.push_back(static_cast<double>(a.timeUs - it->second) / 1000.0);
      sentAt.erase(it);
    }
    std::sort(lat.begin(), lat.end());
    std::printf("  %lld messages paced at %.0f/s, %zu replies paired%s\n", static_cast<long long>(n), kLatencyRate,
                lat.size(), sentAt.empty() ? "" : ", some missing");
    if (!lat.empty()) report("keyword-reply latency p99 at 1,000 msg/s", percentile(lat, 0.99), "ms", "<= 2", 2);
  }

  // 2. Ten accounts, a burst each at once.
  {
    std::vector<test::SimAccount> accounts;
    for (int i = 0; i < 10; ++i) accounts.push_back({10001 + i, "压测号" + std::to_string(i)});
    test::Sim sim({.accounts = accounts});
    Program p;
    if (!p.start(sim, 10)) return 1;
    std::this_thread::sleep_for(1s);
    const double idle = bench::residentKiB(p.pid()) / 1024.0;
    sim.clearActions();
    std::vector<std::thread> pushers;
    bool ok = true;
    for (int i = 0; i < 10; ++i)
      pushers.emplace_back([&, i] {
        const auto f = sim.flood({.count = perAccount, .group = kGroup, .account = 10001 + i, .message = "第 {i}条 消息", .users = 500});
        if (!f.value("ok", false)) ok = false;
      });
    for (auto& t : pushers) t.join();
    for (int i = 0; i < 10 && ok; ++i) ok = waitSentinel(sim, 10001 + i, kSentinel + i, 120s);
    if (!ok) {
      std::fprintf(stderr, "ten-account burst failed\n");
      return 1;
    }
    std::printf("  10 accounts x %lld messages\n", static_cast<long long>(perAccount));
    report("resident memory, ten accounts idle", idle, "MiB", "none", 1);
    report("resident memory after ten bursts", bench::residentKiB(p.pid()) / 1024.0, "MiB", "<= 40", 1);
  }
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "flood_bench: %s\n", e.what());
  return 1;
}

}  // namespace vt::bench::flood_bench
