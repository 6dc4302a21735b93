#pragma once
// The panel's process-long state and its request handler.
#include <atomic>
#include <cstddef>

#include <boost/asio/any_io_executor.hpp>

#include "panel/context.hpp"
#include "panel/guess_gate.hpp"
#include "panel/router.hpp"
#include "panel/sessions.hpp"

namespace vt::panel {

struct Panel {
  Program& program;
  sessionTable sessions;
  GuessGate guesses;
  Router router;
  std::atomic<std::size_t> openConnections{0};
  // ex: where the guess gate's queue lives.
  Panel(Program& p, boost::asio::any_io_executor ex);
};

// Every route of the panel, in the order they are added.
Router newRouter();

// The request handler: csrfGuard around the router, with each route's guard.
boost::asio::awaitable<void> handleRequest(Ctx& ctx);

}  // namespace vt::panel
