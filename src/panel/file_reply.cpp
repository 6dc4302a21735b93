/*
 * Serves a disk file as a streamed HTTP answer with conditional requests and byte ranges. httpDate
 * writes and parseHttpDate reads the three HTTP date forms through dateText, a cursor whose ok
 * flag stays false once a step fails. checkConditions turns the If-* headers into 304, 412 or
 * whether If-Range lets a Range apply, judged only by the file's modification time, since no
 * entity tags are issued. sendFile sets caching headers, applies those conditions and parseRanges,
 * writes a header with an exact length, then reads pieces on the blocking pool and writes each
 * one.
 */
#include "panel/file_reply.hpp"

#include <array>
#include <chrono>
#include <fstream>
#include <memory>

#include "core/blocking.hpp"
#include "panel/api.hpp"
#include "panel/conn.hpp"
#include "panel/program.hpp"
#include "panel/static_files.hpp"

namespace vt::panel {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// What one read from the disk takes, and the most a download holds at once.
constexpr std::size_t kFilePiece = 256 * 1024;

constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A reader over the date text: fixed words and numbers, spaces where the form has them.
struct dateText {
  // s is the text still to read; ok turns false at the first mismatch and never back.
  std::string_view s;
  bool ok = true;

  bool eat(std::string_view lit) {
    // Once ok is false every later eat fails too, so a parse can run to its end and be judged
    // once.
    if (!ok || !s.starts_with(lit)) return ok = false;
    s.remove_prefix(lit.size());
    return true;
  }
  // Reads at most maxDigits digits and fails below minDigits; the asctime day "6" passes number(1,
  // 2).
  int number(std::size_t minDigits, std::size_t maxDigits) {
    std::size_t n = 0;
    int v = 0;
    while (ok && n < maxDigits && n < s.size() && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
    if (n < minDigits) ok = false;
    s.remove_prefix(std::min(n, s.size()));
    return v;
  }
  // Case-sensitive three-letter names, giving 1 for Jan up to 12 for Dec.
  int month() {
    for (std::size_t i = 0; i < kMonths.size(); ++i)
      if (s.starts_with(kMonths[i])) {
        s.remove_prefix(3);
        return static_cast<int>(i) + 1;
      }
    ok = false;
    return 0;
  }
  // A day name: short ("Sun") or long ("Sunday"), not checked against the date.
  void dayName(bool longForm) {
    for (auto d : kDays)
      if (s.starts_with(d)) {
        s.remove_prefix(3);
        if (longForm) {
          while (!s.empty() && s.front() >= 'a' && s.front() <= 'z') s.remove_prefix(1);
        }
        return;
      }
    ok = false;
  }
  // Each of hours, minutes and seconds must be exactly two digits.
  void clock(int& h, int& m, int& sec) {
    h = number(2, 2);
    eat(":");
    m = number(2, 2);
    eat(":");
    sec = number(2, 2);
  }
};

std::optional<WallTime> civil(int y, int mo, int d, int h, int mi, int s) {
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ymd.ok() rejects dates such as Feb 30; second 60 is accepted and rolls into the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  return sys_days{ymd} + hours{h} + minutes{mi} + seconds{s};
}

// Last-Modified carries whole seconds, so the file time is floored before any comparison.
WallTime wholeSeconds(WallTime t) { return floor<seconds>(t); }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "*" or a list of entity tags: with no tag of our own only "*" matches.
bool matchesAny(std::string_view header) { return trimmed(header) == "*"; }

}  // namespace

std::string httpDate(WallTime t) {
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<seconds>(t - day)};
  // c_encoding counts Sunday as 0, matching kDays, giving e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[weekday{day}.c_encoding()],
                     static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count());
}

std::optional<WallTime> parseHttpDate(std::string_view s) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  const auto comma = s.find(',');
  // The form is chosen by the comma: at index 3 ("Sun,") the fixed form, elsewhere the
  // long-day-name form, none at all the asctime form.
  if (comma == 3) {
    // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
    dateText r{s};
    r.dayName(false);
    r.eat(", ");
    d = r.number(2, 2);
    r.eat(" ");
    mo = r.month();
    r.eat(" ");
    y = r.number(4, 4);
    r.eat(" ");
    r.clock(h, mi, sec);
    r.eat(" GMT");
    // Any text left after " GMT" fails the parse.
    if (!r.ok || !r.s.empty()) return std::nullopt;
  } else if (comma != std::string_view::npos) {
    // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
    dateText r{s};
    r.dayName(true);
    r.eat(", ");
    d = r.number(2, 2);
    r.eat("-");
    mo = r.month();
    r.eat("-");
    y = r.number(2, 2);
    r.eat(" ");
    r.clock(h, mi, sec);
    r.eat(" GMT");
    if (!r.ok || !r.s.empty()) return std::nullopt;
    // Two-digit years: 69..99 are 1969..1999, the rest this century.
    y += y >= 69 ? 1900 : 2000;
  } else {
    // asctime: Sun Nov  6 08:49:37 1994
    dateText r{s};
    r.dayName(false);
    r.eat(" ");
    mo = r.month();
    r.eat(" ");
    // asctime pads a one-digit day with a space, so "Nov  6" has a second space removed here.
    if (r.ok && r.s.starts_with(' ')) r.s.remove_prefix(1);
    d = r.number(1, 2);
    r.eat(" ");
    r.clock(h, mi, sec);
    r.eat(" ");
    y = r.number(4, 4);
    if (!r.ok || !r.s.empty()) return std::nullopt;
  }
  return civil(y, mo, d, h, mi, sec);
}

Conditions checkConditions(const http::fields& request, WallTime modified) {
  Conditions c;
  const WallTime mod = wholeSeconds(modified);
  auto header = [&](http::field f) -> std::optional<std::string_view> {
    auto it = request.find(f);
    if (it == request.end()) return std::nullopt;
    return std::string_view(it->value());
  };
  // If-Match passes only as "*", since the file has no tag of its own; If-Unmodified-Since counts
  // only when If-Match is absent.
  if (auto m = header(http::field::if_match)) {
    if (!matchesAny(*m)) {
      c.status = 412;
      return c;
    }
  } else if (auto u = header(http::field::if_unmodified_since)) {
    // An unparsable date is ignored; a file changed after the given time fails with 412.
    if (auto t = parseHttpDate(trimmed(*u)); t && mod > *t) {
      c.status = 412;
      return c;
    }
  }
  // If-None-Match, when present, replaces If-Modified-Since: only "*" yields 304, a tag list
  // yields nothing.
  if (auto n = header(http::field::if_none_match)) {
    if (matchesAny(*n)) {
      c.status = 304;
      return c;
    }
  } else if (auto since = header(http::field::if_modified_since)) {
    // A file not changed since the date yields 304: modified 08:49:37 with a header of 08:49:37
    // counts as unchanged.
    if (auto t = parseHttpDate(trimmed(*since)); t && mod <= *t) {
      c.status = 304;
      return c;
    }
  }
  if (auto r = header(http::field::if_range)) {
    // An entity tag never matches; a date must be the file's own, to the second.
    auto t = parseHttpDate(trimmed(*r));
    // When If-Range is present a Range applies only if its date is exactly the floored
    // modification time.
    c.rangeAllowed = t && *t == mod;
  }
  return c;
}

boost::asio::awaitable<void> sendFile(Ctx& ctx, const fs::path& path, std::string_view contentType,
                                      std::string_view cacheControl) {
  // in and piece are shared so the read lambda, run on the blocking pool, keeps them alive across
  // co_await.
  auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
  std::error_code sizeEc, timeEc;
  const auto size = static_cast<int64_t>(fs::file_size(path, sizeEc));
  const auto changed = fs::last_write_time(path, timeEc);
  // A file that cannot be opened, sized or dated is answered 404.
  if (!*in || sizeEc || timeEc) {
    respondErr(ctx, 404, "文件不存在");
    co_return;
  }
  // The file clock's time is moved to the system clock and floored to seconds so Last-Modified and
  // checkConditions agree.
  const WallTime modified = wholeSeconds(time_point_cast<WallClock::duration>(file_clock::to_sys(changed)));
  auto& h = ctx.res.headers;
  h.set(http::field::cache_control, cacheControl);
  h.set(http::field::last_modified, httpDate(modified));
  h.set(http::field::accept_ranges, "bytes");

  const Conditions cond = checkConditions(*ctx.headers, modified);
  // The 304 keeps Cache-Control, Last-Modified and Accept-Ranges and has no body.
  if (cond.status == 304) {
    ctx.res.status = 304;
    co_return;
  }
  if (cond.status == 412) {
    respondErr(ctx, 412, "precondition failed");
    co_return;
  }
  // When If-Range rejects the Range, an empty range text is parsed instead.
  RangeResult rr = parseRanges(cond.rangeAllowed ? ctx.header(http::field::range) : std::string_view{}, size);
  if (rr.error) {
    if (rr.error == RangeResult::noOverlap) h.set(http::field::content_range, "bytes */" + std::to_string(size));
    respondErr(ctx, 416, rr.error == RangeResult::noOverlap ? "invalid range: failed to overlap" : "invalid range");
    co_return;
  }
  unsigned status = 200;
  int64_t start = 0, length = size;
  // Only a single range gives 206; any other count serves the whole file with 200. Start 100 and
  // length 50 of 1000 give "bytes 100-149/1000".
  if (rr.ranges.size() == 1) {
    status = 206;
    start = rr.ranges.front().start;
    length = rr.ranges.front().length;
    h.set(http::field::content_range, "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) +
                                          "/" + std::to_string(size));
  }
  h.set(http::field::content_type, contentType);
  // Called before writeStreamHeader, because the headers go out there and res is not written
  // afterwards.
  privateAnswer(ctx);

  Conn& conn = *ctx.conn;
  // Tells the server this answer was written here, so it does not write res.
  ctx.streamed = true;
  // The connection carries on only when the client allows it and the request body was read to its
  // end.
  const bool keep = conn.parser->keep_alive() && conn.bodyDone();
  if (!co_await conn.writeStreamHeader(status, h, ctx.version, static_cast<uint64_t>(length), keep)) co_return;
  if (ctx.isHead()) {
    // HEAD sends only the header, which already declares the full length.
    ctx.streamKeepAlive = keep;
    co_return;
  }
  in->seekg(start);
  // One buffer of at most 256 KiB, reused for every piece.
  auto piece = std::make_shared<std::string>(static_cast<std::size_t>(std::min<int64_t>(length, kFilePiece)), '\0');
  for (int64_t left = length; left > 0;) {
    const auto want = static_cast<std::streamsize>(std::min<int64_t>(left, kFilePiece));
    auto readPiece = [in, piece, want]() -> std::size_t {
      in->read(piece->data(), want);
      return static_cast<std::size_t>(in->gcount());
    };
    const std::size_t got = co_await offload(ctx.program.blocking, std::move(readPiece));
    // The file shrank under us: the promised length cannot be kept, so the connection ends here.
    if (got == 0) co_return;
    const bool sent = co_await conn.writeStreamPiece(std::string_view(piece->data(), got));
    if (!sent) co_return;
    left -= static_cast<int64_t>(got);
  }
  // Set only after every byte went out; each early return leaves it false, so the connection ends.
  ctx.streamKeepAlive = keep;
}

}  // namespace vt::panel
