// GET /api/events: the server-sent event stream of every open panel.
#include <array>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>

#include "panel/program.hpp"
#include "core/timer.hpp"
#include "panel/conn.hpp"
#include "panel/routes.hpp"
#include "core/sse_hub.hpp"

namespace vt::panel {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::chrono::seconds kPingEvery{25};
constexpr std::string_view kPing = ": ping\n\n";

// Wakes the stream when its queue got an item; one pending signal is enough.
using wakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

}  // namespace

Awaitable events(Ctx& ctx) {
  Conn& conn = *ctx.conn;
  auto& hub = *ctx.program.hub;
  ctx.streamed = true;
  http::fields fields;
  fields.set(http::field::content_type, "text/event-stream");
  fields.set(http::field::cache_control, "no-cache");
  // The opening status of every account, in configuration order, before the
  // stream joins the hub: a change published in between waits for the next one.
  std::string opening;
  for (const auto& status : openingStatuses(ctx.program)) opening += sseHub::eventText("status", status);
  if (!co_await conn.writeStreamHeader(200, fields, ctx.version)) co_return;
  if (ctx.isHead()) co_return;
  if (!co_await conn.writeStreamPiece(opening)) co_return;

  const auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<wakeChannel>(ex, 1);
  // publish may still call notify just after the stream left; the weak
  // reference then finds nothing to wake.
  auto queue = hub.subscribe([weak = std::weak_ptr<wakeChannel>(wake)] {
    if (auto w = weak.lock()) w->try_send(boost::system::error_code{});
  });

  Timer ping(ex);
  ping.expires_after(kPingEvery);
  std::array<char, 512> sink;
  for (bool open = true; open;) {
    while (auto text = queue->take()) {
      if (!co_await conn.writeStreamPiece(*text)) {
        open = false;
        break;
      }
    }
    if (!open) break;
    auto which = co_await (ping.async_wait(asTuple) || wake->async_receive(asTuple) ||
                           conn.stream.async_read_some(asio::buffer(sink), asTuple));
    switch (which.index()) {
      case 0:
        ping.expires_after(kPingEvery);
        open = co_await conn.writeStreamPiece(kPing);
        break;
      case 1:
        break;  // taken at the top of the loop
      case 2:
        // Anything the client sends is ignored; an error or end of stream means it left.
        if (std::get<0>(std::get<2>(which))) open = false;
        break;
    }
  }
  hub.unsubscribe(queue);
}

}  // namespace vt::panel
