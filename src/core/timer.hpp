#pragma once
// Timers and pauses on the clock seam. Every wait and time limit of the
// program goes through these, so tests drive time instead of sleeping.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace vt {

// How long the reactor sleeps before it looks at a timer again: the whole
// wait on the real clock, a short step under a ManualClock so that a moved
// clock is seen at once.
struct SeamWaitTraits {
  static Duration to_wait_duration(const Duration& d);
  static Duration to_wait_duration(const MonoTime& t);
};

using Timer = boost::asio::basic_waitable_timer<MonoClock, SeamWaitTraits>;

// Completion token of a wait whose error comes back as a value (a tuple) instead of an exception.
inline constexpr auto asTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// A deliberate wait (a delay, a back-off, a loop's interval). Fails with
// ErrKind::cancelled when the task is asked to stop.
// Bind the result before testing it (auto r = co_await pause(d); if (!r) ...):
// g++ 12 miscompiles a co_await of a non-trivial result inside a condition.
boost::asio::awaitable<Result<void>> pause(Duration d);

// A time limit for races: completes when the limit passes, never fails.
boost::asio::awaitable<void> deadline(Duration d);

// The timer of a time limit raced in a parallel group of its own (no task
// per side, as deadline() in a || race needs), counted among the running
// limits as long as it lives.
struct Limit {
  Limit(const boost::asio::any_io_executor& ex, Duration d);
  ~Limit();
  Limit(const Limit&) = delete;
  Limit& operator=(const Limit&) = delete;
  Timer timer;
};

}  // namespace vt
