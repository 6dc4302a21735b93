// The request handler: the host check and the cross-site guard around the
// router, and the route guards.
#include "panel/api.hpp"
#include "panel/auth.hpp"
#include "panel/panel.hpp"
#include "panel/program.hpp"
#include "panel/routes.hpp"

namespace vt::panel {

Panel::Panel(Program& p, boost::asio::any_io_executor ex) : program(p), guesses(std::move(ex)), router(newRouter()) {}

namespace {

// withAccount: the {acc} segment names a configured account.
bool withAccount(Ctx& ctx) {
  // The acc parameter is already percent-decoded by the router. An unknown id gets a 404, and the
  // handler does not run.
  auto acc = findAccount(ctx.program, ctx.param("acc"));
  if (!acc) {
    respondErr(ctx, 404, "账号不存在");
    return false;
  }
  ctx.account = std::move(acc);
  return true;
}

boost::asio::awaitable<bool> requireSession(Ctx& ctx) {
  const bool in = co_await hasSession(ctx);
  if (in) co_return true;
  respondErr(ctx, 401, "未登录");
  co_return false;
}

boost::asio::awaitable<void> guardedRequest(Ctx& ctx) {
  // The host check comes before the cross-site check, and both come before routing, so a refused
  // request never reaches a handler or serveStatic.
  if (!hostAllowed(ctx.header(http::field::host), ctx.program.config.Panel.Host)) {
    respondErr(ctx, 403, "拒绝访问：主机名不被允许");
    co_return;
  }
  if (auto refusal = csrfCheck(ctx.method, ctx.path, *ctx.headers, ctx.contentLength)) {
    respondErr(ctx, refusal->status, refusal->message);
    co_return;
  }
  Match m = ctx.panel.router.find(ctx.method, ctx.path);
  if (!m.route) {
    co_await serveStatic(ctx);
    co_return;
  }
  ctx.params = std::move(m.params);
  switch (m.route->guard) {
    case Guard::none: break;
    case Guard::session:
    // The session is checked before the account, so a caller without a session gets 401, not a 404
    // that would reveal which account ids exist.
    case Guard::sessionAccount: {
      const bool in = co_await requireSession(ctx);  // bound first: g++ 12 and co_await in a condition
      if (!in) co_return;
      if (m.route->guard == Guard::sessionAccount && !withAccount(ctx)) co_return;
      break;
    }
  }
  co_await m.route->handler(ctx);
}

}  // namespace

void privateAnswer(Ctx& ctx) {
  // Only /api/ answers and /go get these headers. A Cache-Control header a handler already set is
  // kept.
  if (!ctx.path.starts_with("/api/") && ctx.path != "/go") return;
  if (ctx.res.headers.find(http::field::cache_control) == ctx.res.headers.end())
    ctx.res.headers.set(http::field::cache_control, "no-store");
  ctx.res.headers.set("Referrer-Policy", "no-referrer");
}

boost::asio::awaitable<void> handleRequest(Ctx& ctx) {
  co_await guardedRequest(ctx);
  // This runs after every outcome of guardedRequest, refusals included, so error answers get the
  // headers too.
  privateAnswer(ctx);
}

}  // namespace vt::panel
