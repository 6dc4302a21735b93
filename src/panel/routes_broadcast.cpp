// Broadcasts: start one from the panel, cancel the running one.
#include <unordered_set>

#include "core/blocking.hpp"
#include "core/text.hpp"
#include "messaging/broadcast.hpp"
#include "messaging/media.hpp"
#include "onebot/account.hpp"
#include "panel/api.hpp"
#include "panel/program.hpp"
#include "panel/routes.hpp"

namespace vt::panel {

using json::OJson;

namespace {

// Counted in runes by runeCount, after trimming, not in bytes.
constexpr std::size_t kMessageMax = 2000;

// message may be blank when media is set; startBroadcast refuses only when both are empty.
struct broadcastReq {
  std::vector<ID> groups;
  std::string message;
  std::string media;
  bool asFile = false;
  std::string title;
  static constexpr auto jsonFields() {
    using J = broadcastReq;
    using json::field;
    return std::tuple{field("groups", &J::groups), field("message", &J::message), field("media", &J::media),
                      field("asFile", &J::asFile), field("title", &J::title)};
  }
};

// Target groups: in the order given, without 0 and numbers already taken.
std::vector<int64_t> broadcastTargets(const std::vector<ID>& groups) {
  // Example: groups [5, 0, 5, 7] give [5, 7]; the zero and the second 5 are dropped.
  std::vector<int64_t> out;
  std::unordered_set<int64_t> taken;
  for (const ID g : groups)
    if (g.value != 0 && taken.insert(g.value).second) out.push_back(g.value);
  return out;
}

}  // namespace

Awaitable startBroadcast(Ctx& ctx) {
  broadcastReq req;
  if (!co_await decodeBody(ctx, req)) co_return;
  // Trimmed first, so a whitespace-only message counts as empty.
  std::string message = text::trim(req.message);
  if (message.empty() && req.media.empty()) {
    respondErr(ctx, 400, "消息不能为空");
    co_return;
  }
  // The length check applies even when media is also given.
  if (text::runeCount(message) > kMessageMax) {
    respondErr(ctx, 400, "消息过长");
    co_return;
  }
  auto groups = broadcastTargets(req.groups);
  if (groups.empty()) {
    respondErr(ctx, 400, "请选择群");
    co_return;
  }
  // For a NapCat on another machine the attachment is read whole: off the I/O threads.
  auto compose = [dataDir = ctx.program.dataDir, local = messaging::napcatLocal(ctx.account->url),
                  message = std::move(message), req = std::move(req)] {
    return messaging::broadcastParts(dataDir, local, message, req.media, req.asFile, req.title);
  };
  // Any error from building the parts, such as an unreadable attachment, is answered with 400
  // before a broadcast starts.
  auto parts = co_await offload(ctx.program.blocking, std::move(compose));
  if (!parts) {
    respondErr(ctx, 400, parts.error().msg);
    co_return;
  }
  // Groups and parts move into the broadcast; on success the returned task is encoded under
  // "task".
  auto task = messaging::startBroadcastParts(ctx.account, std::move(groups), std::move(*parts));
  if (!task) {
    respondErr(ctx, 400, task.error().msg);
    co_return;
  }
  OJson out = OJson::object();
  out["task"] = json::encode(*task);
  respond(ctx, 200, out);
}

Awaitable cancelBroadcast(Ctx& ctx) {
  messaging::cancelBroadcast(*ctx.account);
  // Replies OK without reporting whether a broadcast was running.
  respondOK(ctx);
  co_return;
}

}  // namespace vt::panel
