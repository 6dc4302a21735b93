#pragma once
// Sending a file from disk as an answer: its modification time as
// Last-Modified, the conditional headers, one byte range, HEAD, and the body
// streamed in pieces read off the I/O threads.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>

#include "core/clock.hpp"
#include "panel/context.hpp"

namespace vt::panel {

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(WallTime t);
// The three date forms HTTP allows (IMF-fixdate, RFC 850, asctime), in UTC.
std::optional<WallTime> parseHttpDate(std::string_view s);

// What the conditional headers of a GET or HEAD make of a file last changed at
// modified (whole seconds count; there is no entity tag).
struct Conditions {
  unsigned status = 200;      // 200 send it, 304 not modified, 412 a precondition failed
  bool rangeAllowed = true;   // false: If-Range rules the Range header out
};
Conditions checkConditions(const http::fields& request, WallTime modified);

// Answers with the file at path: 404 "文件不存在" when it cannot be opened,
// else the whole file, one range of it (206; 416 when it cannot be met), 304
// or 412, each with cacheControl. Several ranges at once get the whole file.
boost::asio::awaitable<void> sendFile(Ctx& ctx, const std::filesystem::path& path, std::string_view contentType,
                                      std::string_view cacheControl);

}  // namespace vt::panel
