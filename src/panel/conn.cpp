#include "panel/conn.hpp"

#include <array>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "core/text.hpp"
#include "core/timer.hpp"

namespace vt::panel {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

Conn::Conn(asio::ip::tcp::socket s) : stream(std::move(s)) {
  boost::system::error_code ec;
  auto ep = stream.remote_endpoint(ec);
  if (!ec) remote = ep.address();
}

bool Conn::expectsContinue() const {
  if (!parser) return false;
  const auto& req = parser->get();
  return req.version() >= 11 && text::equalFold(req[http::field::expect], "100-continue");
}

namespace {

// The most a body read takes from the socket at once.
constexpr std::size_t kBodyChunk = 64 * 1024;

// One read into the caller's chunk: the bytes that arrived, or the error.
// need_buffer only says the chunk is full.
asio::awaitable<std::pair<boost::system::error_code, std::size_t>> readChunk(Conn& c, char* into, std::size_t n) {
  auto& body = c.parser->get().body();
  body.data = into;
  body.size = n;
  auto [ec, _] = co_await http::async_read_some(c.stream, c.buf, *c.parser, asTuple);
  const std::size_t got = n - body.size;
  body.data = nullptr;
  body.size = 0;
  if (ec == http::error::need_buffer) ec = {};
  co_return std::pair{ec, got};
}

asio::awaitable<bool> sendContinue(Conn& c) {
  if (c.continueSent || !c.expectsContinue()) co_return true;
  c.continueSent = true;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  auto [ec, _] = co_await asio::async_write(c.stream, asio::buffer(kContinue), asTuple);
  co_return !ec;
}

}  // namespace

asio::awaitable<Result<std::uint64_t>> Conn::readBodyTo(std::uint64_t limit, const BodySink& sink) {
  if (!parser || parser->is_done()) co_return 0;
  if (auto len = parser->content_length(); len && *len > limit) {
    // Refused before a byte of it is read; what the client still sends is not waited for.
    closeAfter = true;
    co_return fail(ErrKind::tooLarge, "too large");
  }
  if (!co_await sendContinue(*this)) {
    closeAfter = true;
    co_return fail("write failed");
  }
  std::vector<char> chunk(kBodyChunk);
  // Beast reads as much as the buffer has room for, which after a header is a
  // few hundred bytes: room for a whole chunk saves hundreds of reads per MiB.
  buf.reserve(kBodyChunk);
  std::uint64_t total = 0;
  while (!parser->is_done()) {
    // A body that stops arriving would hold the connection (and what was taken) forever.
    auto res = co_await (readChunk(*this, chunk.data(), chunk.size()) || deadline(kBodyStall));
    if (res.index() == 1) {
      closeAfter = true;
      co_return fail(ErrKind::timedOut, "body stalled");
    }
    auto [ec, got] = std::get<0>(res);
    if (got > limit - total) {
      closeAfter = true;
      co_return fail(ErrKind::tooLarge, "too large");
    }
    total += got;
    if (got > 0) {
      auto taken = co_await sink(std::string_view(chunk.data(), got));
      if (!taken) {
        closeAfter = true;
        co_return std::unexpected(taken.error());
      }
    }
    if (ec) {
      closeAfter = true;
      co_return fail(ec.message());
    }
  }
  buf.shrink_to_fit();  // an idle connection keeps no room for bodies
  co_return total;
}

asio::awaitable<Result<std::string>> Conn::readBody(std::size_t limit) {
  std::string out;
  // Named: g++ 12 destroys a temporary std::function of a co_await expression twice.
  const BodySink append = [&out](std::string_view piece) -> asio::awaitable<Result<void>> {
    out.append(piece);
    co_return Result<void>{};
  };
  auto n = co_await readBodyTo(limit, append);
  if (!n) co_return std::unexpected(n.error());
  co_return out;
}

asio::awaitable<bool> Conn::discardBody(std::size_t limit, Duration within) {
  if (bodyDone()) co_return true;
  // A client waiting for "100 Continue" that never came will not send the body.
  if (expectsContinue() && !continueSent) co_return false;
  if (auto len = parser->content_length(); len && *len > limit) co_return false;
  const MonoTime until = monoNow() + within;
  std::array<char, 16 * 1024> chunk;
  std::size_t total = 0;
  while (!parser->is_done()) {
    auto res = co_await (readChunk(*this, chunk.data(), chunk.size()) || deadline(until - monoNow()));
    if (res.index() == 1) co_return false;  // too slow: the connection ends
    auto [ec, got] = std::get<0>(res);
    total += got;
    if (ec || total > limit) co_return false;
  }
  co_return true;
}

asio::awaitable<boost::system::error_code> Conn::readHeader(Duration limit) {
  auto res = co_await (http::async_read_header(stream, buf, *parser, asTuple) || deadline(limit));
  if (res.index() == 1) co_return asio::error::timed_out;
  co_return std::get<0>(std::get<0>(res));
}

asio::awaitable<bool> Conn::writeWithin(std::string_view bytes, Duration limit) {
  auto res = co_await (asio::async_write(stream, asio::buffer(bytes), asTuple) || deadline(limit));
  co_return res.index() == 0 && !std::get<0>(std::get<0>(res));
}

namespace {
// On every answer: no page of the panel is shown inside another site's frame,
// and no answer is read as another type than the one it declares.
template <class Fields>
void framingHeaders(Fields& h) {
  h.set("X-Frame-Options", "DENY");
  h.set("Content-Security-Policy", "frame-ancestors 'none'");
  h.set("X-Content-Type-Options", "nosniff");
}
}  // namespace

asio::awaitable<bool> Conn::writeReply(Reply& r, bool head, unsigned version, bool keepAlive) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), version};
  for (const auto& f : r.headers) res.insert(f.name_string(), f.value());
  framingHeaders(res);
  res.body() = std::move(r.body);
  res.keep_alive(keepAlive);
  res.prepare_payload();
  // Beast writes "Content-Length: 0" here, which would tell a cache the kept
  // file is empty (304) or is not allowed at all (204).
  if (r.status == 304 || r.status == 204) res.erase(http::field::content_length);
  boost::system::error_code ec;
  if (head) {
    http::response_serializer<http::string_body> sr{res};
    std::tie(ec, std::ignore) = co_await http::async_write_header(stream, sr, asTuple);
  } else {
    std::tie(ec, std::ignore) = co_await http::async_write(stream, res, asTuple);
  }
  co_return !ec;
}

asio::awaitable<bool> Conn::writeStreamHeader(unsigned status, const http::fields& fields, unsigned version,
                                              std::optional<std::uint64_t> length, bool keepAlive) {
  http::response<http::empty_body> res{static_cast<http::status>(status), version};
  for (const auto& f : fields) res.insert(f.name_string(), f.value());
  framingHeaders(res);
  chunked = !length && version >= 11;
  if (length) {
    res.content_length(*length);
    res.keep_alive(keepAlive);
  } else if (chunked) {
    res.chunked(true);
  } else {
    res.keep_alive(false);
  }
  http::response_serializer<http::empty_body> sr{res};
  auto [ec, _] = co_await http::async_write_header(stream, sr, asTuple);
  co_return !ec;
}

asio::awaitable<bool> Conn::writeStreamPiece(std::string_view data) {
  if (data.empty()) co_return true;
  boost::system::error_code ec;
  if (chunked) {
    std::tie(ec, std::ignore) =
        co_await asio::async_write(stream, http::make_chunk(asio::buffer(data)), asTuple);
  } else {
    std::tie(ec, std::ignore) = co_await asio::async_write(stream, asio::buffer(data), asTuple);
  }
  co_return !ec;
}

asio::awaitable<void> Conn::lingeringClose() {
  constexpr std::size_t kLingerBytes = 4 << 20;
  constexpr std::chrono::seconds kLingerTime{2};
  boost::system::error_code ignored;
  stream.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  const MonoTime until = monoNow() + kLingerTime;
  std::array<char, 16 * 1024> sink;
  std::size_t total = 0;
  while (total < kLingerBytes) {
    auto res = co_await (stream.async_read_some(asio::buffer(sink), asTuple) || deadline(until - monoNow()));
    if (res.index() == 1) break;
    auto [ec, got] = std::get<0>(res);
    if (ec) break;
    total += got;
  }
  stream.close(ignored);
}

}  // namespace vt::panel
