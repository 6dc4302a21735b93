#pragma once
// Blocking work (an HTTP exchange, a large file read) runs on a pool of its
// own, never on the I/O threads; the awaiting coroutine resumes on its own
// executor with the result.
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/run_on.hpp"

namespace vt {

// fn must not throw (turn failures into a Result); it runs to its end even
// when the awaiting task is cancelled, so it needs its own bound.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> offload(boost::asio::any_io_executor pool, F fn) {
  using R = std::invoke_result_t<F&>;
  // Asio 1.81's co_spawn ends a coroutine that never suspended with one more
  // co_await outside its own try: cancelled by then, that throws out of
  // io.run() and ends the process (seen when the orderly stop cancelled a task
  // waiting on a save). So the job suspends once before its work, on a strand
  // of the pool that the forwarded cancellation shares: the cancellation lands
  // only while the job is suspended, never beside it on another pool thread.
  // Named, not a temporary of the co_await expression: g++ 12 destroys such a
  // temporary twice when it owns anything (a captured string, a path).
  auto job = [f = std::move(fn)]() mutable -> boost::asio::awaitable<R> {
    co_await boost::asio::post(boost::asio::use_awaitable);
    co_return f();
  };
  co_return co_await runOn(boost::asio::make_strand(pool), job());
}

}  // namespace vt
