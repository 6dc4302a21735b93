// Reminders as the panel checks them: next dates, last outcomes, a preview.
#include "core/clock.hpp"
#include "messaging/reminders.hpp"
#include "onebot/account.hpp"
#include "panel/api.hpp"
#include "panel/program.hpp"
#include "panel/routes.hpp"

namespace vt::panel {


Awaitable remindersNext(Ctx& ctx) {
  std::vector<Reminder> reminders;
  if (!co_await decodeBody(ctx, reminders)) co_return;
  respond(ctx, 200, json::encode(messaging::nextSummary(reminders, now())));
}

Awaitable remindersStatus(Ctx& ctx) {
  const auto settings = ctx.account->getSettings();
  const auto statuses = ctx.program.remStatus->remStatuses(ctx.account->id, settings->reminders);
  respond(ctx, 200, json::Json(statuses));
  co_return;
}

Awaitable remindersPreview(Ctx& ctx) {
  Reminder r;
  if (!co_await decodeBody(ctx, r)) co_return;
  // Made before the co_await: g++ 12 mishandles an owning temporary inside its expression.
  auto preview = messaging::previewReminder(std::move(r), now(), *ctx.program.composer, *ctx.program.aiRecent);
  auto text = co_await std::move(preview);
  respondText(ctx, text);
}

}  // namespace vt::panel
