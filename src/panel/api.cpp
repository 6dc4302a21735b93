/*
 * Builds the panel's API answers on a request context and reads request bodies. Every answer with
 * a body goes through setBody, which sets status, content type and body together. Error answers
 * wrap a text in {"error": …}, and statusFor maps an error's kind to a status, falling back to the
 * route's peerStatus. readBody and parseBody turn the body into JSON, reading a missing or empty
 * body as "{}" so decoding sees an empty object.
 */
#include "panel/api.hpp"

#include "panel/conn.hpp"

namespace vt::panel {

namespace {

// Replaces any earlier Content-Type and body; other headers already on the answer are kept.
void setBody(Ctx& ctx, unsigned status, std::string_view type, std::string body) {
  ctx.res.status = status;
  ctx.res.headers.set(http::field::content_type, type);
  ctx.res.body = std::move(body);
}

// Escapes the five characters that could close an attribute or open a tag; every other byte is
// copied, so UTF-8 passes unchanged, e.g. /a?x="1" becomes /a?x=&#34;1&#34;.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

void respond(Ctx& ctx, unsigned status, const json::OJson& value) {
  setBody(ctx, status, kJSONType, json::dumpAPI(value));
}
void respond(Ctx& ctx, unsigned status, const json::Json& value) {
  setBody(ctx, status, kJSONType, json::dumpAPI(value));
}
void respondErr(Ctx& ctx, unsigned status, std::string_view message) {
  respond(ctx, status, json::Json{{"error", message}});
}
void respondOK(Ctx& ctx) { respond(ctx, 200, json::Json{{"ok", true}}); }

void respondText(Ctx& ctx, const Result<std::string>& text) {
  if (!text) return respondErr(ctx, 400, text.error().msg);
  json::OJson out = json::OJson::object();
  out["text"] = *text;
  respond(ctx, 200, out);
}

// The trailing return covers a kind value outside the enumerators listed in the switch.
unsigned statusFor(const Error& e, unsigned peerStatus) {
  switch (e.kind) {
    case ErrKind::badInput: return 400;
    case ErrKind::notFound: return 404;
    case ErrKind::tooLarge: return 413;
    case ErrKind::failed:
    case ErrKind::closed:
    case ErrKind::endOfStream:
    case ErrKind::timedOut:
    case ErrKind::cancelled:
    case ErrKind::notConnected:
    case ErrKind::busy:
    case ErrKind::refused: return peerStatus;
  }
  return peerStatus;
}

void respondError(Ctx& ctx, const Error& e, unsigned peerStatus) { respondErr(ctx, statusFor(e, peerStatus), e.msg); }

void respondRaw(Ctx& ctx, unsigned status, std::string_view contentType, std::string body) {
  setBody(ctx, status, contentType, std::move(body));
}

void redirect(Ctx& ctx, unsigned status, std::string_view location) {
  ctx.res.status = status;
  ctx.res.headers.set(http::field::location, location);
  // Only GET and HEAD get the small HTML link; other methods get a Location with an empty body.
  // The link text is Beast's reason phrase, e.g. 302 gives "Found".
  if (ctx.method == "GET" || ctx.method == "HEAD") {
    ctx.res.headers.set(http::field::content_type, "text/html; charset=utf-8");
    ctx.res.body = "<a href=\"" + htmlEscape(location) + "\">" +
                   std::string(http::obsolete_reason(static_cast<http::status>(status))) + "</a>.\n";
  }
}

boost::asio::awaitable<Result<std::string>> readBody(Ctx& ctx, std::size_t limit) {
  // A handler running without a socket reads as an empty JSON object.
  if (!ctx.conn) co_return std::string("{}");
  auto body = co_await ctx.conn->readBody(limit);
  // Every error from the connection's read becomes this one tooLarge text.
  if (!body) co_return fail(ErrKind::tooLarge, "请求体过大");
  if (body->empty()) co_return std::string("{}");
  co_return body;
}

Result<json::OJson> parseBody(std::string_view body) {
  auto j = json::parse(body);
  if (!j) return fail(ErrKind::badInput, "JSON 格式错误");
  return j;
}

}  // namespace vt::panel
