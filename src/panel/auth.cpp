/*
 * Decides whether a request may reach the panel. hostAllowed judges the Host header, csrfCheck
 * refuses cross-site API writes by Sec-Fetch-Site, Origin and content type, and hasSession admits
 * a request by a Bearer API token or a valid sid cookie. Password and token comparisons go through
 * digestEqual, and token attempts run inside the panel's guesses check with the remote address.
 * startSession creates a session and sets its cookie on the answer.
 */
#include "panel/auth.hpp"

#include <boost/url/parse.hpp>

#include "panel/program.hpp"
#include "core/text.hpp"
#include "panel/panel.hpp"

namespace vt::panel {

namespace {

constexpr std::string_view kCrossSite = "拒绝跨站请求";

// Compares the media type before any ";" with surrounding spaces trimmed, case-sensitively:
// "image/png; q=1" is accepted, "Image/PNG" is not.
bool allowedUpload(std::string_view contentType) {
  std::string_view media = contentType.substr(0, contentType.find(';'));
  while (!media.empty() && media.front() == ' ') media.remove_prefix(1);
  while (!media.empty() && media.back() == ' ') media.remove_suffix(1);
  return media == "image/png" || media == "image/jpeg" || media == "video/mp4" || media == "video/webm";
}

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool hostAllowed(std::string_view host, std::string_view configuredHost) {
  if (host.empty()) return false;
  std::string_view name = host;
  // Bracketed form: only nothing or ":…" may follow "]", and the text inside the brackets must
  // parse as IPv6; the port is not checked here.
  if (name.front() == '[') {
    const auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = name.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(std::string(name.substr(1, close - 1)), ec);
    return !ec;
  }
  if (const auto colon = name.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = name.substr(colon + 1);
    for (char c : port)
      if (c < '0' || c > '9') return false;
    name = name.substr(0, colon);
  }
  if (name.empty()) return false;
  boost::system::error_code ec;
  boost::asio::ip::make_address_v4(std::string(name), ec);
  if (!ec) return true;
  const std::string lower = text::toLower(name);
  // Compared in lower case, so "LocalHost" and "app.localhost" both pass.
  if (lower == "localhost" || lower.ends_with(".localhost")) return true;
  // An empty configured host matches nothing; otherwise the name compares without regard to case.
  return !configuredHost.empty() && text::equalFold(name, configuredHost);
}

std::optional<Refusal> csrfCheck(std::string_view method, std::string_view path, const http::fields& headers,
                                 std::optional<uint64_t> contentLength) {
  // Only writes under /api/ are checked; GET and HEAD pass whatever their headers say.
  if (method == "GET" || method == "HEAD" || !path.starts_with("/api/")) return std::nullopt;
  // A missing Sec-Fetch-Site skips this test; a present one must be "same-origin" or "none".
  if (auto it = headers.find("Sec-Fetch-Site"); it != headers.end()) {
    const auto v = it->value();
    if (v != "same-origin" && v != "none") return Refusal{403, std::string(kCrossSite)};
  }
  if (auto it = headers.find(http::field::origin); it != headers.end()) {
    auto u = boost::urls::parse_uri_reference(it->value());
    const std::string_view host = headers[http::field::host];
    if (!u || u->encoded_host_and_port() != host) return Refusal{403, std::string(kCrossSite)};
  }
  const std::string_view type = headers[http::field::content_type];
  const bool acceptable = type.starts_with("application/json") || (path == "/api/media" && allowedUpload(type));
  // The type is enforced only when a nonzero Content-Length was declared; with no length or length
  // 0 any type passes.
  if (!acceptable && contentLength && *contentLength > 0) return Refusal{415, "需要 JSON 请求"};
  return std::nullopt;
}

std::optional<std::string> readCookie(const http::fields& headers, std::string_view name) {
  // Steps from the first Cookie field while the name stays Cookie, taking fields in Beast's stored
  // order.
  for (auto it = headers.find(http::field::cookie); it != headers.end() && it->name() == http::field::cookie; ++it) {
    std::string_view rest = it->value();
    while (!rest.empty()) {
      const auto semi = rest.find(';');
      std::string_view part = trimSpaces(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      const auto eq = part.find('=');
      if (eq == std::string_view::npos || trimSpaces(part.substr(0, eq)) != name) continue;
      std::string_view v = trimSpaces(part.substr(eq + 1));
      // Names compare exactly; one pair of surrounding quotes is dropped, e.g. "a=1; sid=\"x\""
      // gives x.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

bool isLoopback(const boost::asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  if (a.is_v6()) {
    const auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
    return v6.is_loopback();
  }
  return false;
}

bool checkPassword(Ctx& ctx, std::string_view candidate) {
  return digestEqual(candidate, ctx.program.config.Panel.Password);
}

boost::asio::awaitable<bool> hasSession(Ctx& ctx) {
  const std::string& apiToken = ctx.program.config.Panel.APIToken;
  const std::string_view auth = ctx.header(http::field::authorization);
  // The token path applies only when a token is configured; substr(7) drops "Bearer ".
  if (!apiToken.empty() && auth.starts_with("Bearer ")) {
    auto ok = co_await ctx.panel.guesses.check([&] { return digestEqual(auth.substr(7), apiToken); }, ctx.remote);
    // A check that failed or was not let through counts as no session.
    co_return ok && *ok;
  }
  auto sid = readCookie(*ctx.headers, "sid");
  if (!sid) co_return false;
  co_return ctx.panel.sessions.valid(*sid);
}

void startSession(Ctx& ctx) {
  const std::string token = ctx.panel.sessions.create();
  // Max-Age is kSessionLife in seconds; the cookie is HttpOnly and SameSite=Strict, sent for every
  // path.
  ctx.res.headers.insert(http::field::set_cookie,
                         "sid=" + token + "; Path=/; Max-Age=" + std::to_string(kSessionLife.count()) +
                             "; HttpOnly; SameSite=Strict");
}

}  // namespace vt::panel
