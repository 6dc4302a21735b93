#pragma once
// The answer conventions every API route follows, and request bodies.
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "panel/context.hpp"

namespace vt::panel {

inline constexpr std::size_t kBodyLimit = 1 << 20;  // 1 MiB
inline constexpr std::string_view kJSONType = "application/json; charset=utf-8";

// JSON followed by a line feed, with "<", ">" and "&" escaped. Records keep
// their declared order; ad-hoc objects (json::Json) come out alphabetically.
void respond(Ctx& ctx, unsigned status, const json::OJson& value);
void respond(Ctx& ctx, unsigned status, const json::Json& value);
// {"error": message}
void respondErr(Ctx& ctx, unsigned status, std::string_view message);

// The one table from an error's kind to an answer's status: bad input 400,
// not found 404, too large 413; a failure of NapCat or of the connection to
// it takes the status the route gives for those (peerStatus).
unsigned statusFor(const Error& e, unsigned peerStatus = 500);
// {"error": the error's text} with statusFor's status.
void respondError(Ctx& ctx, const Error& e, unsigned peerStatus = 500);
// {"ok": true}
void respondOK(Ctx& ctx);
// {"text": text}, or {"error": …} with 400 when writing it failed (AI texts and previews).
void respondText(Ctx& ctx, const Result<std::string>& text);
// Bytes as they are, with a content type.
void respondRaw(Ctx& ctx, unsigned status, std::string_view contentType, std::string body);
void redirect(Ctx& ctx, unsigned status, std::string_view location);
// Answers of the API and of the key entry are never kept by a cache nor
// quoted in a Referer; a route that sets its own cache header keeps it. Added
// to every answer after its route; a route that writes its answer itself
// calls it first.
void privateAnswer(Ctx& ctx);

// The body, at most limit bytes; "{}" for an empty one. Any failure reads
// "请求体过大".
boost::asio::awaitable<Result<std::string>> readBody(Ctx& ctx, std::size_t limit = kBodyLimit);

// Parses a body as JSON (the codec's text rules); an error "JSON 格式错误".
Result<json::OJson> parseBody(std::string_view body);

// Reads the body and decodes it over target (keys without regard to case).
// False when it has already answered 400.
template <class T>
boost::asio::awaitable<bool> decodeBody(Ctx& ctx, T& target, std::size_t limit = kBodyLimit) {
  auto body = co_await readBody(ctx, limit);
  if (!body) {
    respondErr(ctx, 400, body.error().msg);
    co_return false;
  }
  auto j = parseBody(*body);
  if (!j || !json::decodeOver(*j, target)) {
    respondErr(ctx, 400, "JSON 格式错误");
    co_return false;
  }
  co_return true;
}

}  // namespace vt::panel
