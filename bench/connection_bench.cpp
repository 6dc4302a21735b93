// Account connection figures against the OneBot simulator:
//   1. OneBot calls per second over one connection (sequential round trips, and 64 in flight);
//   2. events per second read and handed to the event task (no features on);
//   3. resident memory of the real program with 10 accounts connected and idle.
// Prints each figure beside its budget; budgets are set once first readings exist.
#include <atomic>
#include <cstdio>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench_util.hpp"
#include "onebot/account.hpp"
#include "sim.hpp"
#include "support.hpp"

namespace vt::bench::connection_bench {

using namespace vt;
using namespace std::chrono;
namespace asio = boost::asio;
using bench::report;
using bench::residentKiB;

namespace {

double secondsOf(steady_clock::duration d) { return duration<double>(d).count(); }

}  // namespace

int benchMain(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int events = argc > 2 ? std::atoi(argv[2]) : 100000;

  test::Sim sim({.accounts = {{10001, "压测"}}});
  test::TempDir data;
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });

  std::atomic<int64_t> seen{0};
  auto acc = onebot::newAccount({io.get_executor(), data.path, nullptr}, "bench", "bench", sim.url(), "");
  acc->onEvent = [&seen](std::shared_ptr<onebot::Account>, onebot::Frame) -> asio::awaitable<void> {
    seen.fetch_add(1, std::memory_order_relaxed);
    co_return;
  };
  onebot::startAccount(acc);
  if (!test::waitUntil([&] { return acc->status().connected && acc->status().selfId != 0; }, 10s)) {
    std::fprintf(stderr, "account did not connect\n");
    return 1;
  }

  // 1. sequential round trips
  auto seq = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<int> {
        int ok = 0;
        for (int i = 0; i < calls; ++i)
          if (co_await acc->call("get_status", nullptr, 10s)) ++ok;
        co_return ok;
      },
      asio::use_future);
  auto t0 = steady_clock::now();
  const int okSeq = seq.get();
  report("calls/s, one connection, sequential round trips", okSeq / secondsOf(steady_clock::now() - t0), "calls/s",
         "none yet");

  // 64 calls in flight at a time
  std::atomic<int> okPar{0};
  t0 = steady_clock::now();
  std::vector<std::future<void>> workers;
  for (int w = 0; w < 64; ++w)
    workers.push_back(asio::co_spawn(
        io,
        [&, n = calls / 64]() -> asio::awaitable<void> {
          for (int i = 0; i < n; ++i)
            if (co_await acc->call("get_status", nullptr, 10s)) okPar.fetch_add(1);
        },
        asio::use_future));
  for (auto& f : workers) f.get();
  report("calls/s, one connection, 64 in flight", okPar / secondsOf(steady_clock::now() - t0), "calls/s", "none yet");

  // 2. events read and dispatched
  seen = 0;
  t0 = steady_clock::now();
  auto flood = sim.flood(events);
  test::waitUntil([&] { return seen.load() >= events; }, 120s);
  const double evSecs = secondsOf(steady_clock::now() - t0);
  report("events/s read and dispatched (no features)", seen.load() / evSecs, "events/s", "none yet");
  std::printf("  (simulator wrote %s events in %s ms)\n", flood.value("sent", json::OJson(0)).dump().c_str(),
              flood.value("elapsed_ms", json::OJson(0)).dump().c_str());

  guard.reset();
  io.stop();
  runner.join();

  // 3. the real program with 10 idle accounts
  std::vector<test::SimAccount> ten;
  for (int i = 0; i < 10; ++i) ten.push_back({20001 + i, "号" + std::to_string(i)});
  test::Sim sim10({.accounts = ten});
  test::ProgramRun run;
  std::string cfg = R"({"panel":{"port":)" + std::to_string(test::freePort()) + R"(,"password":"p"},"accounts":[)";
  for (int i = 0; i < 10; ++i)
    cfg += std::string(i ? "," : "") + R"({"id":"a)" + std::to_string(i) + R"(","url":")" + sim10.url(i) + "\"}";
  run.writeConfig(cfg + "]}");
  run.start();
  if (!sim10.waitConnections(10, 20s)) {
    std::fprintf(stderr, "program did not connect its 10 accounts\n%s\n", run.out().c_str());
    return 1;
  }
  std::this_thread::sleep_for(3s);  // let login info and first flushes settle
  report("resident memory, 10 accounts connected and idle", static_cast<double>(residentKiB(run.proc.pid)), "KiB",
         "none yet");
  return 0;
}

}  // namespace vt::bench::connection_bench
