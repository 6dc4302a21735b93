#pragma once
// Who may use the panel: the cross-site guard, the password, the start URL's
// key, sessions and the API token.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "panel/context.hpp"

namespace vt::panel {

struct Refusal {
  unsigned status;
  std::string message;
};

// The first guard: a request must name the panel by an IP literal (any
// port), "localhost", a name ending in ".localhost" or the configured panel
// host. Anything else (or no Host at all) may be a foreign name re-pointed at
// this machine, whose pages would otherwise count as same-origin.
bool hostAllowed(std::string_view host, std::string_view configuredHost);

// The cross-site guard for one request: nullopt lets it through.
std::optional<Refusal> csrfCheck(std::string_view method, std::string_view path, const http::fields& headers,
                                 std::optional<uint64_t> contentLength);

// The first cookie of that name over all Cookie headers; nullopt when none.
std::optional<std::string> readCookie(const http::fields& headers, std::string_view name);

bool isLoopback(const boost::asio::ip::address& a);

bool checkPassword(Ctx& ctx, std::string_view candidate);
// By API token ("Bearer " + token, the cookie then not consulted; a wrong
// token waits its turn and its delay like a wrong password) or by the sid cookie.
boost::asio::awaitable<bool> hasSession(Ctx& ctx);
// A new session with its cookie added to the answer.
void startSession(Ctx& ctx);

}  // namespace vt::panel
