#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"

namespace vt {
struct App;
}

namespace vt::panel {

// Serves the panel on the listening socket until the process ends.
boost::asio::awaitable<Result<void>> serve(App& app, boost::asio::ip::tcp::acceptor acceptor);

}  // namespace vt::panel
