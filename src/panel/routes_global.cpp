// The offline-alert settings and the blacklist, both parts of the global
// document, and the sweep of one number out of every managed group.
#include "guard/blacklist.hpp"
#include "panel/api.hpp"
#include "panel/program.hpp"
#include "panel/routes.hpp"
#include "settings/global.hpp"

namespace vt::panel {

using json::OJson;

namespace {

// Several numbers share the one reason.
struct blacklistReq {
  std::vector<ID> qq;
  std::string reason;
  static constexpr auto jsonFields() {
    using J = blacklistReq;
    using json::field;
    return std::tuple{field("qq", &J::qq), field("reason", &J::reason)};
  }
};

// Both add and remove answer with the whole resulting list, or 500 with the error message.
void respondList(Ctx& ctx, const Result<std::vector<BlackEntry>>& list) {
  if (!list) respondErr(ctx, 500, list.error().msg);
  else respond(ctx, 200, json::encode(*list));
}

}  // namespace

Awaitable getAlert(Ctx& ctx) {
  respond(ctx, 200, json::encode(ctx.program.global->getGlobal()->alert));
  co_return;
}

Awaitable putAlert(Ctx& ctx) {
  AlertCfg alert;
  if (!co_await decodeBody(ctx, alert)) co_return;
  auto updated = ctx.program.global->updateGlobal([&](Global& g) -> Result<void> {
    // The whole alert section is replaced; the other parts of the global document stay as they
    // were.
    g.alert = alert;
    return {};
  });
  if (!updated) {
    respondErr(ctx, 500, updated.error().msg);
    co_return;
  }
  // Answers from the document that was stored, not from the request.
  respond(ctx, 200, json::encode((*updated)->alert));
}

Awaitable listBlacklist(Ctx& ctx) {
  respond(ctx, 200, json::encode(guard::listBlacklist(*ctx.program.global)));
  co_return;
}

Awaitable addBlacklist(Ctx& ctx) {
  blacklistReq req;
  if (!co_await decodeBody(ctx, req)) co_return;
  respondList(ctx, guard::addBlacklist(*ctx.program.global, req.qq, req.reason));
}

Awaitable removeBlacklist(Ctx& ctx) {
  // The number goes to removeBlacklist without the range check that sweepBlacklist applies.
  respondList(ctx, guard::removeBlacklist(*ctx.program.global, ctx.paramInt("qq")));
  co_return;
}

Awaitable sweepBlacklist(Ctx& ctx) {
  const int64_t qq = ctx.paramInt("qq");
  // Zero or negative numbers are refused before any account is touched.
  if (qq <= 0) {
    respondErr(ctx, 400, "QQ 号无效");
    co_return;
  }
  auto results = co_await guard::sweepBlacklisted(ctx.program.accountList, qq);
  OJson out = OJson::object();
  // Whatever sweepBlacklisted returns is sent encoded under "results".
  out["results"] = json::encode(results);
  respond(ctx, 200, out);
}

}  // namespace vt::panel
