// Password login, entry by the start URL's key, logout.
#include "panel/program.hpp"
#include "panel/api.hpp"
#include "panel/auth.hpp"
#include "panel/panel.hpp"
#include "panel/routes.hpp"

namespace vt::panel {

namespace {

// A password is short: a larger body is refused before any of it is kept.
constexpr std::size_t kLoginBodyLimit = 4 * 1024;

struct loginBody {
  std::string password;
  static constexpr auto jsonFields() { return std::tuple{json::field("password", &loginBody::password)}; }
};

}  // namespace

Awaitable login(Ctx& ctx) {
  loginBody body;
  if (!co_await decodeBody(ctx, body, kLoginBodyLimit)) co_return;
  auto ok = co_await ctx.panel.guesses.check([&] { return checkPassword(ctx, body.password); }, ctx.remote);
  if (!ok) co_return;  // stopping
  if (*ok) {
    startSession(ctx);
    respondOK(ctx);
    co_return;
  }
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
