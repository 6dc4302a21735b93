// The panel's own files, carried inside the program, served at the site root.
#include <boost/asio/awaitable.hpp>

#include "core/token.hpp"
#include "panel/api.hpp"
#include "panel/public_files.hpp"
#include "panel/routes.hpp"
#include "panel/static_files.hpp"

namespace vt::panel {

namespace {

// The content type for every error body this file sends through plainError.
constexpr std::string_view kPlain = "text/plain; charset=utf-8";

// Takes the extension from the last dot, dot included, and compares it case-sensitively:
// "app.min.js" gives ".js", while "LOGO.PNG" and a name with no dot both fall through to
// application/octet-stream.
std::string_view contentTypeOf(std::string_view name) {
  const auto dot = name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".json") return "application/json";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".woff2") return "font/woff2";
  return "application/octet-stream";
}

// A linear scan of the embedded files by exact name, so the first entry with that name wins.
const PublicFile* findFile(std::string_view name) {
  for (const auto& f : publicFiles())
    if (f.name == name) return &f;
  return nullptr;
}

// Strips only spaces and tabs, the whitespace a Range list may carry around its entries and around
// the dash.
std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Plain decimal digits only, with no sign, spaces or empty input. The 18-digit cap keeps v below
// 10^18, so v * 10 + digit cannot overflow int64_t.
std::optional<int64_t> parseCount(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// nosniff keeps the browser from treating the error text as anything other than the plain text it
// is labelled as.
void plainError(Ctx& ctx, unsigned status, std::string_view text) {
  respondRaw(ctx, status, kPlain, std::string(text) + "\n");
  ctx.res.headers.set("X-Content-Type-Options", "nosniff");
}

}  // namespace

namespace {

// pastEnd is kept apart from invalid because parseRanges skips an entry past the end but rejects
// the whole header for an invalid one.
enum class Part { ok, pastEnd, invalid };

// One "first-last", "first-" or "-suffix" entry.
Part parseRangePart(std::string_view part, int64_t size, ByteRange& r) {
  const auto dash = part.find('-');
  if (dash == std::string_view::npos) return Part::invalid;
  const std::string_view first = trimOWS(part.substr(0, dash)), last = trimOWS(part.substr(dash + 1));
  // Suffix form: on a 10-byte file "-3" gives start 7 and length 3, while "-50" is clamped to the
  // whole file (start 0, length 10).
  if (first.empty()) {
    auto n = parseCount(last);
    if (!n) return Part::invalid;
    if (*n > size) *n = size;
    r.start = size - *n;
    r.length = size - r.start;
    return Part::ok;
  }
  auto s = parseCount(first);
  if (!s) return Part::invalid;
  // A start at or beyond size overlaps nothing. An end past the file is clamped: on 10 bytes
  // "4-999" gives start 4, length 6. "5-3" is invalid.
  if (*s >= size) return Part::pastEnd;
  r.start = *s;
  if (last.empty()) {
    r.length = size - r.start;
    return Part::ok;
  }
  auto e = parseCount(last);
  if (!e || r.start > *e) return Part::invalid;
  if (*e >= size) *e = size - 1;
  r.length = *e - r.start + 1;
  return Part::ok;
}

}  // namespace

// An empty header means no ranges and no error, so the whole file is sent. Entries are split on
// commas, and empty entries such as those in "bytes=0-1,,5-" are ignored.
RangeResult parseRanges(std::string_view header, int64_t size) {
  RangeResult out;
  if (header.empty()) return out;
  if (!header.starts_with("bytes=")) {
    out.error = RangeResult::invalid;
    return out;
  }
  bool pastEnd = false;
  std::string_view rest = header.substr(6);
  for (;;) {
    const auto comma = rest.find(',');
    const std::string_view part = trimOWS(rest.substr(0, comma));
    if (!part.empty()) {
      ByteRange r;
      switch (parseRangePart(part, size, r)) {
        case Part::ok: out.ranges.push_back(r); break;
        case Part::pastEnd: pastEnd = true; break;
        // A single bad entry discards every range gathered so far, so the header fails as a whole.
        case Part::invalid: out.error = RangeResult::invalid; out.ranges.clear(); return out;
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  // Entries past the end are skipped; only when nothing is left does it fail.
  if (pastEnd && out.ranges.empty()) out.error = RangeResult::noOverlap;
  return out;
}

// Serves only GET and HEAD. The path is unescaped first, and then the leading slash is dropped to
// form the lookup name, with "/" standing for index.html.
Awaitable serveStatic(Ctx& ctx) {
  if (ctx.method != "GET" && ctx.method != "HEAD") {
    plainError(ctx, 405, "method not allowed");
    co_return;
  }
  auto decoded = unescapeSegment(ctx.path);
  if (!decoded) {
    plainError(ctx, 404, "404 page not found");
    co_return;
  }
  if (*decoded == "/index.html") {
    redirect(ctx, 301, "/");
    co_return;
  }
  const std::string name = *decoded == "/" ? "index.html" : decoded->substr(1);
  const PublicFile* file = findFile(name);
  if (!file) {
    plainError(ctx, 404, "404 page not found");
    co_return;
  }
  const std::string_view type = contentTypeOf(file->name);
  const auto size = static_cast<int64_t>(file->data.size());
  ctx.res.headers.set(http::field::accept_ranges, "bytes");

  // A validator we cannot meet (no ETag, no modification time) means the whole file.
  std::string_view rangeHeader = ctx.header(http::field::range);
  // Any If-Range makes the Range header be ignored, whatever validator it names.
  if (!ctx.header(http::field::if_range).empty()) rangeHeader = {};
  RangeResult rr = parseRanges(rangeHeader, size);
  if (rr.error) {
    if (rr.error == RangeResult::noOverlap)
      ctx.res.headers.set(http::field::content_range, "bytes */" + std::to_string(size));
    plainError(ctx, 416, rr.error == RangeResult::noOverlap ? "invalid range: failed to overlap" : "invalid range");
    co_return;
  }
  // On a 10-byte file, "bytes=0-9,0-9" sums to 20, which exceeds 10, so the ranges are dropped and
  // a plain 200 with the whole file follows.
  int64_t sum = 0;
  for (const auto& r : rr.ranges) sum += r.length;
  if (sum > size) rr.ranges.clear();  // asking for more than the file: send it whole

  // A single range is sent as-is: start 2 with length 3 on 10 bytes gives "bytes 2-4/10".
  if (rr.ranges.size() == 1) {
    const auto& r = rr.ranges.front();
    ctx.res.headers.set(http::field::content_range, "bytes " + std::to_string(r.start) + "-" +
                                                         std::to_string(r.start + r.length - 1) + "/" +
                                                         std::to_string(size));
    respondRaw(ctx, 206, type, std::string(file->data.substr(r.start, r.length)));
    co_return;
  }
  if (rr.ranges.size() > 1) {
    // Several ranges become a multipart/byteranges body under a fresh random boundary. Each part
    // has its own Content-Range and Content-Type, and the closing delimiter ends with "--".
    const std::string boundary = randToken(15);
    std::string body;
    for (std::size_t i = 0; i < rr.ranges.size(); ++i) {
      const auto& r = rr.ranges[i];
      body += (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
      body += "Content-Range: bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) +
              "/" + std::to_string(size) + "\r\n";
      body += "Content-Type: " + std::string(type) + "\r\n\r\n";
      body.append(file->data.substr(r.start, r.length));
    }
    body += "\r\n--" + boundary + "--\r\n";
    respondRaw(ctx, 206, "multipart/byteranges; boundary=" + boundary, std::move(body));
    co_return;
  }
  // Reached when no Range applies or an oversized request was dropped above.
  respondRaw(ctx, 200, type, std::string(file->data));
}

Awaitable apiNotFound(Ctx& ctx) {
  respondErr(ctx, 404, "not found");
  co_return;
}

}  // namespace vt::panel
