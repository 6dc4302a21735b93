#pragma once
// Routing by method and path pattern. Patterns name whole segments in braces
// ("/api/a/{acc}/groups/{gid}"); the two catch-alls "/" and "/api/" take every
// path below them that no other route matches, "/api/" before "/".
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace vt::panel {

struct Ctx;

// What a route needs before its handler runs; composed in one place (dispatch).
enum class Guard {
  none,
  session,         // requireSession
  sessionAccount,  // requireSession(withAccount(...)): session first, then {acc}
};

using Handler = std::function<boost::asio::awaitable<void>(Ctx&)>;

struct Route {
  std::string method;   // "" for any method; a GET route also answers HEAD
  std::string pattern;  // "/x/{name}/y"; a trailing "/" makes a catch-all of the subtree
  Guard guard = Guard::none;
  Handler handler;
};

using Params = std::vector<std::pair<std::string, std::string>>;

// The path with "." and ".." elements and doubled "/" removed; a trailing "/"
// is kept. Works on the raw (still escaped) path.
std::string cleanPath(std::string_view path);

// Percent-decoding of one path segment; nullopt for a broken escape.
std::optional<std::string> unescapeSegment(std::string_view s);
// %XX escapes (and "+" as a space in a query component); nullopt for a broken escape.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace);

// Reads a path number: signed decimal, 0 when it is not one, the nearest
// 64-bit limit when it is out of range.
int64_t readPathInt(std::string_view s);

// Matches a pattern without a trailing "/" against a raw path, segment by
// segment; {name} takes one non-empty segment, unescaped.
std::optional<Params> matchPattern(std::string_view pattern, std::string_view rawPath);

struct Match {
  const Route* route = nullptr;
  Params params;
};

struct Router {
  std::vector<Route> routes;  // in the order they were added

  void add(Route r) { routes.push_back(std::move(r)); }
  // The most specific route for a method and a clean raw path: an exact route
  // beats the catch-alls, a longer catch-all beats a shorter one, and among
  // exact routes a literal segment beats a {name} at the first place they differ.
  Match find(std::string_view method, std::string_view rawPath) const;
};

}  // namespace vt::panel
