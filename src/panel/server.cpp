#include "panel/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>

#include "core/app.hpp"
#include "core/log.hpp"
#include "panel/api.hpp"
#include "panel/conn.hpp"
#include "panel/panel.hpp"

namespace vt::panel {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kDiscardLimit = 256 * 1024;

bool validEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
      return false;
    i += 2;
  }
  return true;
}

// Splits the request target into its raw path and query; false when it is
// neither origin-form nor an absolute URL.
bool splitTarget(std::string_view target, std::string& path, std::string& query) {
  if (target.starts_with('/')) {
    const auto q = target.find('?');
    path = target.substr(0, q);
    query = q == std::string_view::npos ? std::string{} : std::string(target.substr(q + 1));
  } else {
    auto u = boost::urls::parse_absolute_uri(target);
    if (!u) return false;
    path = u->encoded_path();
    query = u->encoded_query();
    if (path.empty()) path = "/";
  }
  return validEscapes(path);
}

// The fixed answer to a request that could not be read.
asio::awaitable<void> writeBare(Conn& c, unsigned status) {
  const std::string reason(http::obsolete_reason(static_cast<http::status>(status)));
  const std::string body = std::to_string(status) + " " + reason;
  const std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  c.stream.expires_after(kHeaderTimeout);
  co_await asio::async_write(c.stream, asio::buffer(text), as_tuple(use_awaitable));
}

bool isMalformed(const boost::system::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_target).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::need_more && ec != http::error::short_read;
}

// One request on the connection; whether the connection stays open for the next.
asio::awaitable<bool> serveOne(Panel& panel, Conn& conn) {
  auto& req = conn.parser->get();
  std::string path, query;
  if (!splitTarget(req.target(), path, query)) {
    co_await writeBare(conn, 400);
    co_return false;
  }
  Ctx ctx{.panel = panel, .app = panel.app, .conn = &conn};
  ctx.method = std::string(req.method_string());
  ctx.headers = &req.base();
  if (auto len = conn.parser->content_length()) ctx.contentLength = *len;
  ctx.version = req.version() == 10 ? 10 : 11;
  ctx.remote = conn.remote;
  const bool keepAlive = req.keep_alive();

  const std::string clean = cleanPath(path);
  if (clean != path && ctx.method != "CONNECT") {
    ctx.path = clean;
    redirect(ctx, 301, query.empty() ? clean : clean + "?" + query);
  } else {
    ctx.path = std::move(path);
    ctx.query = std::move(query);
    try {
      co_await handleRequest(ctx);
    } catch (const std::exception& e) {
      // A fault in a route must not end the server: the client gets a 500.
      say("", "面板请求出错：{} {}：{}", ctx.method, ctx.path, e.what());
      if (ctx.streamed) co_return false;
      ctx.res = {};
      respondErr(ctx, 500, "服务器内部错误");
      ctx.res.close = true;
    }
  }
  if (ctx.streamed) co_return false;

  // Answer first, then drop an unread body so the connection can carry the next request.
  bool keep = keepAlive && !ctx.res.close && !conn.closeAfter;
  const bool bodyLeft = !conn.bodyDone();
  if (bodyLeft && conn.expectsContinue() && !conn.continueSent) keep = false;
  if (!co_await conn.writeReply(ctx.res, ctx.isHead(), ctx.version, keep)) co_return false;
  if (keep && bodyLeft) keep = co_await conn.discardBody(kDiscardLimit, kHeaderTimeout);
  co_return keep;
}

asio::awaitable<void> runConnection(std::shared_ptr<Panel> panel, asio::ip::tcp::socket sock) {
  Conn conn(std::move(sock));
  for (;;) {
    conn.parser.emplace();
    conn.parser->header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    conn.parser->body_limit(boost::none);  // each route reads the body with its own limit
    conn.closeAfter = false;
    conn.continueSent = false;
    conn.stream.expires_after(kHeaderTimeout);
    auto [ec, _] = co_await http::async_read_header(conn.stream, conn.buf, *conn.parser, as_tuple(use_awaitable));
    if (ec) {
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) co_await writeBare(conn, 431);
      else if (isMalformed(ec)) co_await writeBare(conn, 400);
      break;
    }
    conn.stream.expires_never();
    if (!co_await serveOne(*panel, conn)) break;
  }
  co_await conn.lingeringClose();
}

}  // namespace

asio::awaitable<Result<void>> serve(App& app, asio::ip::tcp::acceptor acceptor) {
  auto panel = std::make_shared<Panel>(app);
  asio::steady_timer pause(app.io);
  for (;;) {
    auto strand = asio::make_strand(app.io);
    auto [ec, sock] = co_await acceptor.async_accept(strand, as_tuple(use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return fail(ec.message());
      // Out of descriptors or a connection reset before it was taken: keep
      // serving the connections already open and try again shortly.
      pause.expires_after(50ms);
      co_await pause.async_wait(as_tuple(use_awaitable));
      continue;
    }
    boost::system::error_code ignored;
    sock.set_option(asio::ip::tcp::no_delay(true), ignored);
    asio::co_spawn(strand, runConnection(panel, std::move(sock)), [](std::exception_ptr ep) {
      if (!ep) return;
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        say("", "面板连接出错：{}", e.what());
      }
    });
  }
}

}  // namespace vt::panel
