// The material library: list, add, change, delete.
#include "core/blocking.hpp"
#include "messaging/library.hpp"
#include "panel/api.hpp"
#include "panel/program.hpp"
#include "panel/routes.hpp"

namespace vt::panel {

namespace {

// Title, text and a media reference for a new item; the library checks them in addLibrary.
struct addReq {
  std::string title, text, media;
  static constexpr auto jsonFields() {
    using J = addReq;
    using json::field;
    return std::tuple{field("title", &J::title), field("text", &J::text), field("media", &J::media)};
  }
};

// Carries no media, so an update cannot change an item's attachment.
struct updateReq {
  std::string title, text;
  static constexpr auto jsonFields() {
    using J = updateReq;
    using json::field;
    return std::tuple{field("title", &J::title), field("text", &J::text)};
  }
};

}  // namespace

Awaitable listLibrary(Ctx& ctx) {
  respond(ctx, 200, json::encode(ctx.program.library->listLibrary()));
  co_return;
}

Awaitable addLibrary(Ctx& ctx) {
  addReq req;
  if (!co_await decodeBody(ctx, req)) co_return;
  // An upload is copied into the library (up to 100 MiB): off the I/O threads.
  auto add = [lib = ctx.program.library, req = std::move(req)] { return lib->addLibrary(req.title, req.text, req.media); };
  // The lambda holds the library pointer and the moved request by value, so both outlive this
  // coroutine's suspension.
  auto item = co_await offload(ctx.program.blocking, std::move(add));
  if (!item) {
    respondErr(ctx, 400, item.error().msg);
    co_return;
  }
  respond(ctx, 200, json::encode(*item));
}

Awaitable updateLibrary(Ctx& ctx) {
  updateReq req;
  if (!co_await decodeBody(ctx, req)) co_return;
  // Runs directly on the I/O thread, unlike add and delete.
  auto item = ctx.program.library->updateLibrary(ctx.param("id"), req.title, req.text);
  if (!item) {
    respondErr(ctx, 400, item.error().msg);
    co_return;
  }
  respond(ctx, 200, json::encode(*item));
}

Awaitable deleteLibrary(Ctx& ctx) {
  // Takes the account list as well as the id, and runs off the I/O threads.
  auto remove = [lib = ctx.program.library, id = ctx.param("id"), accounts = ctx.program.accountList] {
    return lib->deleteLibrary(id, accounts);
  };
  auto r = co_await offload(ctx.program.blocking, std::move(remove));
  if (!r) {
    respondErr(ctx, 400, r.error().msg);
    co_return;
  }
  respondOK(ctx);
}

}  // namespace vt::panel
