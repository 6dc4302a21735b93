// The request handler: csrfGuard around the router, and the route guards.
#include "core/app.hpp"
#include "panel/api.hpp"
#include "panel/auth.hpp"
#include "panel/panel.hpp"
#include "panel/routes.hpp"

namespace vt::panel {

Panel::Panel(App& a) : app(a), router(newRouter()) {}

namespace {

// withAccount: the {acc} segment names a configured account.
bool withAccount(Ctx& ctx) {
  auto acc = findAccount(ctx.app, ctx.param("acc"));
  if (!acc) {
    respondErr(ctx, 404, "账号不存在");
    return false;
  }
  ctx.account = std::move(acc);
  return true;
}

bool requireSession(Ctx& ctx) {
  if (hasSession(ctx)) return true;
  respondErr(ctx, 401, "未登录");
  return false;
}

}  // namespace

boost::asio::awaitable<void> handleRequest(Ctx& ctx) {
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
      if (!requireSession(ctx)) co_return;
      break;
    case Guard::sessionAccount:
      if (!requireSession(ctx) || !withAccount(ctx)) co_return;
      break;
  }
  co_await m.route->handler(ctx);
}

}  // namespace vt::panel
