#include "panel/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/app.hpp"

namespace vt::panel {

boost::asio::awaitable<Result<void>> serve(App&, boost::asio::ip::tcp::acceptor acceptor) {
  // Placeholder until the HTTP server lands: accept and close.
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return fail(ec.message());
  }
}

}  // namespace vt::panel
