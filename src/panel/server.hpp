#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"


namespace vt::panel {

struct Program;

// Serves the panel on the listening socket until it is closed or the panel's
// tasks are cancelled: one task per connection in program.tasks, 10 s to read
// a request's header, no other time limit.
boost::asio::awaitable<Result<void>> serve(Program& program, boost::asio::ip::tcp::acceptor acceptor);

}  // namespace vt::panel
