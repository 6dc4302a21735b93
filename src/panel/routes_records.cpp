// What an account's group features recorded: its leads and its activity.
#include "guard/activity.hpp"
#include "guard/leads.hpp"
#include "onebot/account.hpp"
#include "panel/api.hpp"
#include "panel/program.hpp"
#include "panel/routes.hpp"

namespace vt::panel {

namespace {

constexpr int kReportDays = 14;

}  // namespace

Awaitable listLeads(Ctx& ctx) {
  respond(ctx, 200, json::encode(ctx.program.leads.at(ctx.account->id)->list()));
  co_return;
}

Awaitable clearLeads(Ctx& ctx) {
  auto r = ctx.program.leads.at(ctx.account->id)->clear();
  if (!r) {
    respondErr(ctx, 500, r.error().msg);
    co_return;
  }
  respondOK(ctx);
}

Awaitable activityReport(Ctx& ctx) {
  // Absent or not a number: 0, every group.
  const int64_t group = readPathInt(ctx.queryValue("gid").value_or(""));
  respond(ctx, 200, json::encode(ctx.program.activity.at(ctx.account->id)->report(group, kReportDays)));
  co_return;
}

}  // namespace vt::panel
