// Group messages end to end: the real program connected to the OneBot
// simulator over a loopback WebSocket, managing group 100001 with the heavy
// settings document.
//   1. throughput: a flood of messages that hit no rule, then one sentinel that
//      hits a reply rule; from the flood's start until the sentinel's reply
//      reaches the simulator;
//   2. keyword-reply latency p50/p99 at a paced 1,000 messages/s with one in ten
//      hitting a reply rule: from the simulator queueing a message to it
//      receiving the program's send_group_msg;
//   3. the program's resident memory after both.
// Prints each figure beside its budget; nothing is asserted.
//
//   dispatch_e2e_bench [flood count, default 50000] [latency seconds, default 10]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "core/json.hpp"
#include "heavy_settings.hpp"
#include "sim.hpp"
#include "support.hpp"

namespace vt::bench::dispatch_e2e_bench {

using namespace vt;
using namespace std::chrono;
using bench::report;

namespace {

constexpr int64_t kGroup = 100001;
constexpr int64_t kSentinel = 600000;  // a sender no flood uses before it speaks
constexpr double kLatencyRate = 1000;  // messages per second
// Cards that pass the card rule, so it is checked on every message without sending reminders.
const std::string kCard = "上海-压测";

int64_t unixMicros() { return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count(); }

// The heavy document with the probe rule in the last slot (the list is full at
// 500, and the last slot makes every message walk past all the others):
// "压测消息 N" with N ending in 0 gets "@sender 收到", and with no cooldown every
// such message is answered, so each reply pairs with its message by the @.
Settings benchSettings() {
  Settings s = bench::heavySettings({kGroup});
  s.autoReplyCooldown = 0;
  Rule& probe = s.rules.back();
  probe.id = "probe";
  probe.type = "reply";
  probe.match = "regex";
  probe.keyword = R"(^压测消息 \d*0$)";
  probe.reply = "{at} 收到";
  (void)normalizeSettings(s, false);
  return s;
}

std::optional<int64_t> atUser(const json::OJson& params) {
  static const std::regex re(R"(^\[CQ:at,qq=(\d+)\] 收到$)");
  if (!params.contains("message") || !params["message"].is_string()) return std::nullopt;
  const std::string text = params["message"].get<std::string>();
  std::smatch m;
  if (!std::regex_match(text, m, re)) return std::nullopt;
  return std::stoll(m[1]);
}

struct FloodFigures {
  int64_t count = 0;
  double perSecond = 0;     // end to end, sentinel included
  double simPerSecond = 0;  // how fast the simulator got the frames written
  size_t otherActions = 0;  // anything the program did besides the sentinel's reply
};

// Floods count chatty messages, then the sentinel; waits for the sentinel's reply.
std::optional<FloodFigures> floodRun(test::Sim& sim, int64_t count) {
  sim.clearActions();
  const int64_t t0 = unixMicros();
  const auto f = sim.flood({.count = count, .group = kGroup, .message = "今天的第 {i} 条闲聊", .users = 5000, .card = kCard});
  if (!f.value("ok", false)) {
    std::fprintf(stderr, "flood failed: %s\n", f.dump().c_str());
    return std::nullopt;
  }
  sim.pushGroupMessage({.group = kGroup, .user = kSentinel, .message = "压测消息 0", .card = "上海-哨兵"});
  const auto deadline = steady_clock::now() + 90s;
  for (int64_t want = 1; steady_clock::now() < deadline;) {
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    if (!sim.waitAction("send_group_msg", want, std::max(left, 1ms))) break;
    const auto sent = sim.actions("send_group_msg");
    for (const auto& a : sent) {
      if (atUser(a.params) != kSentinel) continue;
      FloodFigures out;
      out.count = count + 1;
      out.perSecond = static_cast<double>(out.count) * 1e6 / static_cast<double>(a.timeUs - t0);
      out.simPerSecond = f.value("per_second", 0.0);
      out.otherActions = sim.actions().size() - 1;
      return out;
    }
    want = static_cast<int64_t>(sent.size()) + 1;
  }
  std::fprintf(stderr, "the sentinel's reply did not come within 90 s\n");
  return std::nullopt;
}

}  // namespace

int benchMain(int argc, char** argv) try {
  const int64_t floodCount = argc > 1 ? std::atoll(argv[1]) : 50000;
  const int64_t latencySecs = argc > 2 ? std::atoll(argv[2]) : 10;

  test::Sim sim({.accounts = {{10001, "压测号"}}});
  test::ProgramRun run;
  std::filesystem::create_directories(run.root.path / "data");
  test::writeText(run.root.path / "data" / "settings-a.json", json::dumpFile(json::encode(benchSettings())));
  run.writeConfig(R"({"panel":{"port":)" + std::to_string(test::freePort()) +
                  R"(,"password":"pw"},"accounts":[{"id":"a","name":"压测","url":")" + sim.url(0) + R"("}]})");
  run.start();
  if (!sim.waitConnections(1, 20s) || !run.waitForOutput("QQ：压测号（10001）", 20s)) {
    std::fprintf(stderr, "program did not connect\n%s\n%s\n", run.out().c_str(), run.err().c_str());
    return 1;
  }
  std::printf("dispatch_e2e_bench: the program and onebot-sim over loopback, group %lld managed, 500 rules, "
              "anti-spam, ad block, card rule, 100 lead keywords\n",
              static_cast<long long>(kGroup));
  report("resident memory, connected and idle", bench::residentKiB(run.proc.pid) / 1024.0, "MiB", "none yet", 1);

  // 1. Throughput, after a short warm-up that also keeps the run bounded on a slow machine.
  const auto warm = floodRun(sim, 2000);
  if (!warm) return 1;
  const int64_t count = std::min<int64_t>(floodCount, std::max<int64_t>(5000, static_cast<int64_t>(warm->perSecond * 20)));
  const auto thr = floodRun(sim, count);
  if (!thr) return 1;
  std::printf("  %lld messages that hit no rule from 5,000 senders, then one that hits a reply rule\n",
              static_cast<long long>(count));
  report("throughput end to end, until the last reply arrives", thr->perSecond, "msg/s", "none yet");
  report("  simulator's write rate during the flood", thr->simPerSecond, "msg/s", "none yet");
  if (thr->otherActions) std::printf("  note: the program made %zu other calls during the flood\n", thr->otherActions);

  // 2. Reply latency at a paced rate; every message from its own sender.
  const int64_t n = static_cast<int64_t>(kLatencyRate) * latencySecs;
  sim.clearActions();
  const auto f = sim.flood({.count = n,
                            .group = kGroup,
                            .message = "压测消息 {i}",
                            .users = n,
                            .card = kCard,
                            .rate = kLatencyRate,
                            .record = true});
  if (!f.value("ok", false)) {
    std::fprintf(stderr, "paced flood failed: %s\n", f.dump().c_str());
    return 1;
  }
  std::map<int64_t, int64_t> sentAt;  // sender -> when its matching message was queued
  const auto& msgs = f["messages"];
  for (size_t i = 0; i < msgs.size(); ++i)
    if ((i + 1) % 10 == 0) sentAt[msgs[i]["user_id"].get<int64_t>()] = msgs[i]["time_us"].get<int64_t>();
  const bool all = sim.waitAction("send_group_msg", static_cast<int64_t>(sentAt.size()), 30s);
  std::vector<double> lat;
  size_t stray = 0;
  for (const auto& a : sim.actions("send_group_msg")) {
    const auto user = atUser(a.params);
    auto it = user ? sentAt.find(*user) : sentAt.end();
    if (it == sentAt.end()) {
      ++stray;
      continue;
    }
    lat.push_back(static_cast<double>(a.timeUs - it->second) / 1000.0);
    sentAt.erase(it);
  }
  std::sort(lat.begin(), lat.end());
  std::printf("  %lld messages paced at %.0f/s (achieved %.0f/s), %zu replies paired%s\n", static_cast<long long>(n),
              kLatencyRate, f.value("per_second", 0.0), lat.size(), all ? "" : ", some replies missing");
  if (stray) std::printf("  note: %zu send_group_msg calls matched no message\n", stray);
  if (!lat.empty()) {
    report("keyword-reply latency p50", percentile(lat, 0.50), "ms", "none yet", 2);
    report("keyword-reply latency p99", percentile(lat, 0.99), "ms", "none yet", 2);
    report("keyword-reply latency max", lat.back(), "ms", "none yet", 2);
  }

  // 3. Memory after both runs.
  report("resident memory after the run", bench::residentKiB(run.proc.pid) / 1024.0, "MiB", "none yet", 1);
  run.proc.stop();
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "dispatch_e2e_bench: %s\n", e.what());
  return 1;
}

}  // namespace vt::bench::dispatch_e2e_bench
