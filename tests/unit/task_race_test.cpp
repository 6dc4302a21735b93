// Cancellation racing with tasks that end, and with tasks waiting on work
// that runs on another strand: a stop signal must never reach a task that has
// already gone (the sanitizer builds see it when it does).
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/blocking.hpp"
#include "core/run_on.hpp"
#include "core/task.hpp"
#include "support.hpp"

using namespace vt;
namespace asio = boost::asio;

namespace {

asio::awaitable<void> brief() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

asio::awaitable<void> hopping(asio::any_io_executor other) {
  co_await runOn(other, brief());
  co_await brief();
}

TEST(ConcurrencyTaskGroup, CancelWhileTasksEndOrWaitOnAnotherStrand) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  for (int round = 0; round < 200; ++round) {
    TaskGroup group;
    const asio::any_io_executor other = asio::make_strand(io);
    for (int i = 0; i < 20; ++i) {
      group.spawn(io.get_executor(), "短", brief());
      group.spawn(io.get_executor(), "跨", hopping(other));
    }
    group.cancel();
    ASSERT_TRUE(test::waitUntil([&] { return group.size() == 0; })) << "round " << round;
  }
  work.reset();
  for (auto& t : threads) t.join();
}

// The orderly stop cancels a task while its offloaded job (a save) runs. The job's
// coroutine never suspends around its work; Asio's co_spawn then awaits once more
// outside its own try, and an already delivered cancellation was thrown out of
// io.run(), ending the process. The task must instead end with the job's result.
TEST(ConcurrencyTaskGroup, CancelWhileAnOffloadedJobRuns) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  asio::thread_pool pool(2);
  TaskGroup group;
  std::promise<void> started, release;
  auto released = release.get_future().share();
  std::atomic<int> result = 0;
  auto task = [&]() -> asio::awaitable<void> {
    result = co_await offload(pool.get_executor(), [&] {
      started.set_value();
      released.wait();
      return 7;
    });
  };
  group.spawn(io.get_executor(), "保存", task());
  started.get_future().wait();
  group.cancel();
  // Sentinels behind the cancellation: once io (one thread) has run a later handler, the
  // task's strand has forwarded it; once the pool's free thread has run a later job, it
  // has been delivered wherever it was sent.
  auto behind = [](auto ex) {
    std::promise<void> done;
    asio::post(ex, [&done] { done.set_value(); });
    done.get_future().wait();
  };
  behind(io.get_executor());
  behind(pool.get_executor());
  release.set_value();
  EXPECT_TRUE(test::waitUntil([&] { return group.size() == 0; }));
  EXPECT_EQ(result, 7);
  work.reset();
  runner.join();
  pool.join();
}

}  // namespace
