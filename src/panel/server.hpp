#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"

namespace vt {
struct App;
}

namespace vt::panel {

// Serves the panel on the listening socket until the process ends: one task
// per connection, 10 s to read a request's header, no other time limit.
boost::asio::awaitable<Result<void>> serve(App& app, boost::asio::ip::tcp::acceptor acceptor);

}  // namespace vt::panel
