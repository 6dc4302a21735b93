#pragma once
// Awaiting a coroutine that runs on another executor (a strand, the blocking
// pool), with the caller's cancellation carried over.
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vt {

// Runs aw on ex and resumes the caller on its own executor with the result (an
// exception is rethrown). A cancellation of the caller reaches aw on ex.
// Asio's own forwarding for this case posts a bare pointer into the caller's
// slot, which dangles when the caller moves on before the post runs (a crash
// seen at the orderly stop); here the post holds the signal it emits on.
// ex must be a strand (the forwarded cancellation then never runs beside aw),
// or aw must suspend before it can be cancelled: see offload().
template <class T>
boost::asio::awaitable<T> runOn(boost::asio::any_io_executor ex, boost::asio::awaitable<T> aw) {
  namespace asio = boost::asio;
  auto sig = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (auto slot = state.slot(); slot.is_connected())
    slot.assign([sig, ex](asio::cancellation_type type) {
      // On ex the inner forwarding dispatches inline, while sig is held here.
      asio::dispatch(ex, [sig, type] { sig->emit(type); });
    });
  auto token = asio::bind_cancellation_slot(sig->slot(), asio::use_awaitable);
  if constexpr (std::is_void_v<T>) {
    co_await asio::co_spawn(ex, std::move(aw), std::move(token));
  } else {
    co_return co_await asio::co_spawn(ex, std::move(aw), std::move(token));
  }
}

}  // namespace vt
