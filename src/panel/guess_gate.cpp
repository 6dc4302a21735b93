/*
 * Limits how many password or token checks run at once across the process, using a bounded channel
 * as a counting semaphore. A failed check keeps its slot through a fixed delay, and failure
 * logging is rate-limited. check() counts itself in inFlight, takes a slot by sending into the
 * channel, runs the callback, and frees the slot when it leaves scope by receiving one buffered
 * value. The failure count and the last log time are shared under logMu.
 */
#include "panel/guess_gate.hpp"

#include <atomic>
#include <mutex>
#include <optional>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/timer.hpp"

namespace vt::panel {

namespace asio = boost::asio;

struct GuessGate::Impl {
  // A full buffer of kCheckTurns is kCheckTurns checks running: a send waits
  // for a free slot, a receive frees one.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> turns;
  std::atomic<std::size_t> inFlight{0};

  std::mutex logMu;
  std::size_t failures = 0;  // since the last log line
  std::optional<MonoTime> lastLog;

  // The channel's capacity is kCheckTurns, so async_send suspends once four slots are held.
  explicit Impl(asio::any_io_executor ex) : turns(std::move(ex), kCheckTurns) {}

  void failed(const asio::ip::address& from) {
    std::lock_guard lock(logMu);
    ++failures;
    const auto t = monoNow();
    // The first failure logs at once, since lastLog is still empty. Later failures inside the
    // window are only counted, and the first failure after the window reports the whole count.
    if (lastLog && t - *lastLog < kFailLogEvery) return;
    say("", "面板验证失败 {} 次，最近一次来自 {}", failures, from.to_string());
    failures = 0;
    lastLog = t;
  }
};

GuessGate::GuessGate(asio::any_io_executor ex) : impl(std::make_unique<Impl>(std::move(ex))) {}
GuessGate::~GuessGate() = default;

std::size_t GuessGate::inFlight() const { return impl->inFlight.load(); }

asio::awaitable<Result<bool>> GuessGate::check(std::function<bool()> check, const asio::ip::address& from) {
  struct counted {
    std::atomic<std::size_t>& n;
    // inFlight counts checks still waiting as well as running ones, and the destructor decrements
    // it on every exit path, cancellation included.
    explicit counted(std::atomic<std::size_t>& c) : n(c) { ++n; }
    ~counted() { --n; }
  } count(impl->inFlight);

  auto [ec] = co_await impl->turns.async_send(boost::system::error_code{}, asTuple);
  if (ec) co_return fail(ErrKind::cancelled, ec.message());
  struct turn {
    Impl& g;
    // The slot is freed only when this guard is destroyed, which is after the pause on a failed
    // check.
    ~turn() { g.turns.try_receive([](boost::system::error_code) {}); }
  } held{*impl};

  if (check()) co_return true;
  impl->failed(from);
  auto waited = co_await pause(kFailDelay);
  if (!waited) co_return std::unexpected(waited.error());
  co_return false;
}

}  // namespace vt::panel
