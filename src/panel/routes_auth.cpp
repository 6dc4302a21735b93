// Password login, entry by the start URL's key, logout.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/app.hpp"
#include "panel/api.hpp"
#include "panel/auth.hpp"
#include "panel/panel.hpp"
#include "panel/routes.hpp"

namespace vt::panel {

namespace asio = boost::asio;

namespace {

// A failed login waits this long; the only throttle, taken outside every lock.
constexpr std::chrono::milliseconds kLoginDelay{800};

struct loginBody {
  std::string password;
  static constexpr auto jsonFields() { return std::tuple{json::field("password", &loginBody::password)}; }
};

}  // namespace

Awaitable login(Ctx& ctx) {
  loginBody body;
  if (!co_await decodeBody(ctx, body)) co_return;
  if (checkPassword(ctx, body.password)) {
    startSession(ctx);
    respondOK(ctx);
    co_return;
  }
  asio::steady_timer delay(co_await asio::this_coro::executor, kLoginDelay);
  co_await delay.async_wait(asio::as_tuple(asio::use_awaitable));
  respondErr(ctx, 401, "密码错误");
}

Awaitable keyEntry(Ctx& ctx) {
  const std::string key = ctx.queryValue("k").value_or("");
  if (digestEqual(key, ctx.app.panelKey) && isLoopback(ctx.remote)) startSession(ctx);
  redirect(ctx, 302, "/");
  co_return;
}

Awaitable logout(Ctx& ctx) {
  if (auto sid = readCookie(*ctx.headers, "sid")) ctx.panel.sessions.remove(*sid);
  ctx.res.headers.insert(http::field::set_cookie, "sid=; Path=/; Max-Age=0");
  respondOK(ctx);
  co_return;
}

}  // namespace vt::panel
