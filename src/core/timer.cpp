#include "core/timer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vt {

namespace asio = boost::asio;

namespace {
// Under a ManualClock the reactor looks again this often.
constexpr Duration kManualStep = std::chrono::milliseconds(1);
}

Duration SeamWaitTraits::to_wait_duration(const Duration& d) {
  if (!seam::manual()) return d;
  return std::clamp(d, Duration::zero(), kManualStep);
}

Duration SeamWaitTraits::to_wait_duration(const MonoTime& t) { return to_wait_duration(t - MonoClock::now()); }

asio::awaitable<Result<void>> pause(Duration d) {
  if (seam::notePause(d)) {
    // The clock moved past it; others still get their turn, as in a real pause.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return Result<void>{};
  }
  Timer timer(co_await asio::this_coro::executor, d);
  seam::waitingChanged(1);
  auto [ec] = co_await timer.async_wait(asTuple);
  seam::waitingChanged(-1);
  if (ec) co_return fail(ErrKind::cancelled, "已取消");
  co_return Result<void>{};
}

asio::awaitable<void> deadline(Duration d) {
  Limit limit(co_await asio::this_coro::executor, d);
  (void)co_await limit.timer.async_wait(asTuple);  // cancelled: the race was won elsewhere
}

Limit::Limit(const asio::any_io_executor& ex, Duration d) : timer(ex, d) { seam::limitsChanged(1); }
Limit::~Limit() { seam::limitsChanged(-1); }

}  // namespace vt
