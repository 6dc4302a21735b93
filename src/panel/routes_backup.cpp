// Copying settings between accounts, and the backup download and restore.
#include "core/blocking.hpp"
#include "core/clock.hpp"
#include "messaging/backup.hpp"
#include "onebot/account.hpp"
#include "panel/api.hpp"
#include "panel/program.hpp"
#include "panel/routes.hpp"

namespace vt::panel {

using json::OJson;

namespace {

constexpr std::size_t kRestoreLimit = 20'971'520;  // 20 MiB

struct copyReq {
  std::vector<std::string> targets;
  std::vector<std::string> parts;
  static constexpr auto jsonFields() {
    using J = copyReq;
    using json::field;
    return std::tuple{field("targets", &J::targets), field("parts", &J::parts)};
  }
};

// The download's name with t's local date.
std::string backupFileName(WallTime t) {
  const LocalTime l = localTime(t);
  return fmt::format("velmora-backup-{:04}{:02}{:02}.json", l.year, l.month, l.day);
}

}  // namespace

Awaitable copySettings(Ctx& ctx) {
  copyReq req;
  if (!co_await decodeBody(ctx, req)) co_return;
  if (req.targets.empty() || req.parts.empty()) {
    respondErr(ctx, 400, "请选择要复制的内容和目标账号");
    co_return;
  }
  auto copied = messaging::copySettings(ctx.program.accountList, ctx.account->id, req.targets, req.parts);
  if (!copied.outcome) {
    respondErr(ctx, 400, copied.outcome.error().msg);
    co_return;
  }
  OJson out = OJson::object();
  out["done"] = json::encode(copied.lines);
  respond(ctx, 200, out);
}

Awaitable downloadBackup(Ctx& ctx) {
  ctx.res.headers.set(http::field::content_disposition, "attachment; filename=" + backupFileName(now()));
  respond(ctx, 200, messaging::makeBackup(ctx.program.accountList, *ctx.program.global));
  co_return;
}

Awaitable restoreBackup(Ctx& ctx) {
  auto body = co_await readBody(ctx, kRestoreLimit);
  if (!body) {
    respondErr(ctx, 400, "文件过大");
    co_return;
  }
  // Parsing up to 20 MiB and saving every account: off the I/O threads.
  auto restore = [accounts = ctx.program.accountList, global = ctx.program.global, bytes = std::move(*body)] {
    return messaging::restoreBackup(accounts, *global, bytes);
  };
  auto restored = co_await offload(ctx.program.blocking, std::move(restore));
  if (!restored.outcome) {
    // What was restored before the failure stays restored; the error says which.
    respondErr(ctx, 400, restored.outcome.error().msg);
    co_return;
  }
  OJson out = OJson::object();
  out["restored"] = json::encode(restored.restored);
  out["skipped"] = json::encode(restored.skipped);
  respond(ctx, 200, out);
}

}  // namespace vt::panel
