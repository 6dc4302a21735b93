/*
 * Normalises raw request paths and picks a route for each request. cleanPath collapses the path
 * lexically, and matchPattern compares a pattern with the path segment by segment,
 * percent-decoding only the {name} captures. Router::find makes two passes. It first looks at
 * non-catch-all routes and keeps the most specific match; only if none matches does it take the
 * longest catch-all prefix.
 */
#include "panel/router.hpp"

#include <limits>

namespace vt::panel {

namespace {

// One leading "/" is dropped and the rest is split on every "/": "/a//b" gives ["a","","b"], "/"
// gives [""], and "/x/" gives ["x",""]. The segment counts must agree in matchPattern.
std::vector<std::string_view> splitSegments(std::string_view p) {
  std::vector<std::string_view> out;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  for (;;) {
    const auto slash = p.find('/');
    out.push_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return out;
}

bool isCatchAll(const Route& r) { return !r.pattern.empty() && r.pattern.back() == '/'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool methodMatches(std::string_view routeMethod, std::string_view method) {
  if (routeMethod.empty() || routeMethod == method) return true;
  // An empty route method matches every method.
  return routeMethod == "GET" && method == "HEAD";
}

// Negative when a is more specific than b: the first segment where one is a
// literal and the other a {name} decides.
int compareSpecific(std::string_view a, std::string_view b) {
  const auto sa = splitSegments(a), sb = splitSegments(b);
  for (std::size_t i = 0; i < sa.size() && i < sb.size(); ++i) {
    const bool wa = sa[i].starts_with('{'), wb = sb[i].starts_with('{');
    // For example, "/a/x/{b}" against "/a/{n}/y" returns -1 at the second segment. When the kinds
    // agree everywhere, the result is 0.
    if (wa != wb) return wa ? 1 : -1;
  }
  return 0;
}

}  // namespace

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  // For example, "a/../.." becomes "/a/../..": "a" is pushed, popped, and the second ".." finds
  // nothing to pop, so the result is "/".
  std::string in = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  // Lexical clean, as for slash-separated paths: drop empty and "." elements,
  // let ".." remove the element before it (never above the root).
  std::vector<std::string_view> parts;
  std::string_view rest(in);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (auto s : parts) out.append("/").append(s);
  if (out.empty()) out = "/";
  // A trailing slash survives: "/x/./" gives "/x/". A path that collapses to the root stays "/".
  if (in.back() == '/' && out != "/") out += '/';
  return out;
}

std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (plusIsSpace && s[i] == '+') {
      out += ' ';
      continue;
    }
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // The escape needs two characters after the '%', so a trailing "%" or "%4" fails.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // A decoded byte may be any value, "/" included. Segments are split before decoding, so "%2F"
    // never adds a segment.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::optional<std::string> unescapeSegment(std::string_view s) { return percentDecode(s, false); }

int64_t readPathInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // A bare sign, an empty string, or any non-digit such as "12a" gives 0.
  if (s.empty()) return 0;
  for (char c : s)
    if (c < '0' || c > '9') return 0;
  // Accumulate toward the sign so the lowest value is reachable.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  int64_t v = 0;
  for (char c : s) {
    const int d = c - '0';
    if (neg) {
      // The bound is checked before the multiply, so nothing overflows: "9223372036854775808"
      // saturates to kMax, while "-9223372036854775808" is built exactly.
      if (v < (kMin + d) / 10) return kMin;
      v = v * 10 - d;
    } else {
      if (v > (kMax - d) / 10) return kMax;
      v = v * 10 + d;
    }
  }
  return v;
}

std::optional<Params> matchPattern(std::string_view pattern, std::string_view rawPath) {
  const auto ps = splitSegments(pattern), rs = splitSegments(rawPath);
  if (ps.size() != rs.size()) return std::nullopt;
  Params params;
  for (std::size_t i = 0; i < ps.size(); ++i) {
    // "{}" is too short to be a capture, so it is compared as a literal.
    if (ps[i].size() > 2 && ps[i].front() == '{' && ps[i].back() == '}') {
      // An empty segment cannot fill a capture, so "/api/a//settings" does not match
      // "/api/a/{acc}/settings".
      if (rs[i].empty()) return std::nullopt;
      auto v = unescapeSegment(rs[i]);
      if (!v) return std::nullopt;
      params.emplace_back(std::string(ps[i].substr(1, ps[i].size() - 2)), std::move(*v));
    } else if (ps[i] != rs[i]) {
      return std::nullopt;
    }
  }
  return params;
}

Match Router::find(std::string_view method, std::string_view rawPath) const {
  Match best;
  for (const auto& r : routes) {
    if (isCatchAll(r) || !methodMatches(r.method, method)) continue;
    auto params = matchPattern(r.pattern, rawPath);
    if (!params) continue;
    // The comparison is strict, so on a tie the route added first stays.
    if (!best.route || compareSpecific(r.pattern, best.route->pattern) < 0) {
      best.route = &r;
      best.params = std::move(*params);
    }
  }
  if (best.route) return best;
  for (const auto& r : routes) {
    if (!isCatchAll(r) || !methodMatches(r.method, method)) continue;
    // This is a plain prefix test: "/api/" takes "/api/x" but not "/api", which falls to "/".
    // Params stay empty for a catch-all.
    if (!rawPath.starts_with(r.pattern)) continue;
    // "/api/" outranks "/" on length alone.
    if (!best.route || r.pattern.size() > best.route->pattern.size()) best.route = &r;
  }
  return best;
}

}  // namespace vt::panel
