#pragma once
// The panel's process-long state and its request handler.
#include "panel/context.hpp"
#include "panel/router.hpp"
#include "panel/sessions.hpp"

namespace vt::panel {

struct Panel {
  Program& program;
  sessionTable sessions;
  Router router;
  explicit Panel(Program& p);
};

// Every route of the panel, in the order they are added.
Router newRouter();

// The request handler: csrfGuard around the router, with each route's guard.
boost::asio::awaitable<void> handleRequest(Ctx& ctx);

}  // namespace vt::panel
