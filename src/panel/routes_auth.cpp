// Password login, entry by the start URL's key, logout.
#include "core/timer.hpp"
#include "panel/program.hpp"
#include "panel/api.hpp"
#include "panel/auth.hpp"
#include "panel/panel.hpp"
#include "panel/routes.hpp"

namespace vt::panel {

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
  auto waited = co_await pause(kLoginDelay);
  if (!waited) co_return;  // stopping
  respondErr(ctx, 401, "密码错误");
}

Awaitable keyEntry(Ctx& ctx) {
  const std::string key = ctx.queryValue("k").value_or("");
  if (digestEqual(key, ctx.program.panelKey) && isLoopback(ctx.remote)) startSession(ctx);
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
