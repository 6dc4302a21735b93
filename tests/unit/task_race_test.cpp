// Cancellation racing with tasks that end, and with tasks waiting on work
// that runs on another strand: a stop signal must never reach a task that has
// already gone (the sanitizer builds see it when it does).
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

}  // namespace
