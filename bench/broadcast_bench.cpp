// A broadcast's own cost and the memory of an inline attachment.
//   1. a 200-group broadcast with its pauses passed by the clock seam and every
//      send answered at once: CPU time per group (user + system), the counter
//      saved to disk after every group included;
//   2. the source of a 30 MiB attachment for a NapCat on another machine
//      (inline Base64): time, and peak resident memory beside the file's size;
//   3. that attachment sent as a group file to two groups of the OneBot
//      simulator: the program's peak memory beside the Base64 text (the parts
//      hold one copy, the request on its way out the other).
// Prints each figure beside its budget; nothing is asserted.
//
//   broadcast_bench [groups, default 200] [MiB, default 30]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "bench_util.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/sse_hub.hpp"
#include "messaging/broadcast.hpp"
#include "messaging/media.hpp"
#include "onebot/account.hpp"
#include "settings/settings.hpp"
#include "sim.hpp"
#include "support.hpp"

namespace vt::bench::broadcast_bench {

using namespace vt;
using bench::report;

namespace {

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The peak resident memory since the last resetPeak.
long peakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void writeFile(const std::filesystem::path& p, int mib) {
  std::ofstream out(p, std::ios::binary);
  std::string block(1 << 20, '\x5a');
  for (int i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

struct tempFolder {
  std::filesystem::path path;
  tempFolder() {
    char tmpl[] = "/tmp/vt-bench-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~tempFolder() { std::filesystem::remove_all(path); }
};

// First, while the process is small: its peak then is this work's peak.
void mediaSourceFigures(int mib) {
  tempFolder dir;
  std::filesystem::create_directories(dir.path / "media");
  const std::string ref = "bench-attachment.mp4";
  const auto size = static_cast<std::uintmax_t>(mib) * 1024 * 1024;
  writeFile(dir.path / "media" / ref, mib);
  resetPeak();
  const long before = bench::residentKiB(getpid());
  const auto t0 = std::chrono::steady_clock::now();
  auto src = messaging::mediaSource(dir.path, false, ref, false);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (!src) {
    std::printf("mediaSource failed: %s\n", src.error().msg.c_str());
    return;
  }
  const double peak = static_cast<double>(peakKiB() - before) * 1024.0;
  report("mediaSource of the attachment for a remote NapCat: time", ms, "ms", "none set", 1);
  report("  peak memory beside the file's size", peak / static_cast<double>(size), "x file", "<= 2.5", 2);
}

void broadcastFigures(int groups) {
  tempFolder dir;
  ManualClock clock;
  clock.setAutoAdvance(true);
  setLogObserver(nullptr);
  boost::asio::io_context io;
  // One open panel receives the status after every group.
  sseHub hub;
  auto panel = hub.subscribe([] {});
  auto acc = onebot::newAccount({io.get_executor(), dir.path, &hub}, "b1", "压测", "ws://127.0.0.1:9", "");
  Settings s = defaultSettings();
  std::vector<int64_t> targets;
  for (int i = 0; i < groups; ++i) targets.push_back(700000 + i);
  s.managedGroups = targets;
  s.broadcast.intervalSec = 10;
  s.broadcast.dailyCap = 200;
  (void)normalizeSettings(s, false);
  acc->settings = std::make_shared<const Settings>(std::move(s));
  acc->callHook = [](onebot::Account&, std::string, json::OJson, Duration) -> boost::asio::awaitable<Result<json::OJson>> {
    co_return json::OJson();
  };
  const double c0 = cpuSeconds();
  auto started = messaging::startBroadcastParts(acc, targets, {messaging::bcPart{"今日上新：春季新品到店，欢迎进群咨询！", {}, {}}});
  if (!started) {
    std::printf("start failed: %s\n", started.error().msg.c_str());
    return;
  }
  io.run();
  while (panel->take()) {
  }
  const double cpu = cpuSeconds() - c0;
  std::lock_guard lock(acc->mu);
  report("broadcast: groups reached", static_cast<double>(acc->task->sent), "groups", "all");
  report("  CPU per group, pauses passed by the clock", cpu * 1e6 / groups, "us", "<= 1000");
}

void inlineFileFigures(int mib) {
  tempFolder dir;
  std::filesystem::create_directories(dir.path / "media");
  const std::string ref = "bench-attachment.mp4";
  writeFile(dir.path / "media" / ref, mib);
  test::Sim sim;
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto acc = onebot::newAccount({io.get_executor(), dir.path, nullptr}, "b2", "压测", sim.url(0), "");
  Settings s = defaultSettings();
  s.managedGroups = {100001, 100002};
  s.broadcast.intervalSec = 10;
  (void)normalizeSettings(s, false);
  acc->settings = std::make_shared<const Settings>(std::move(s));
  onebot::startAccount(acc);
  if (!test::waitUntil([&] { return acc->isConnected(); })) {
    std::printf("no connection to the simulator\n");
  } else {
    resetPeak();
    const long before = bench::residentKiB(getpid());
    auto parts = messaging::broadcastParts(dir.path, false, "", ref, true, "压测");
    const double text = parts ? static_cast<double>(parts->front().File.size()) : 0;
    if (parts && messaging::startBroadcastParts(acc, {100001, 100002}, std::move(*parts))) {
      test::waitUntil(
          [&] {
            std::lock_guard lock(acc->mu);
            return acc->task->status != "running";
          },
          std::chrono::seconds(120));
      std::lock_guard lock(acc->mu);
      report("inline group file to two groups: groups reached", static_cast<double>(acc->task->sent), "groups", "2");
      const double peak = static_cast<double>(peakKiB() - before) * 1024.0;
      report("  peak memory beside the Base64 text", peak / text, "copies", "<= 2 (+ small)", 2);
    } else {
      std::printf("broadcast did not start\n");
    }
  }
  boost::asio::co_spawn(io, acc->shutdown(), boost::asio::detached);
  work.reset();
  runner.join();
}

}  // namespace

int benchMain(int argc, char** argv) {
  const int groups = argc > 1 ? std::atoi(argv[1]) : 200;
  const int mib = argc > 2 ? std::atoi(argv[2]) : 30;
  mediaSourceFigures(mib);
  broadcastFigures(groups);
  inlineFileFigures(mib);
  return 0;
}

}  // namespace vt::bench::broadcast_bench
