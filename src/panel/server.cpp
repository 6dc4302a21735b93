#include "panel/server.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>

#include "panel/program.hpp"
#include "core/log.hpp"
#include "core/timer.hpp"
#include "panel/api.hpp"
#include "panel/conn.hpp"
#include "panel/panel.hpp"

namespace vt::panel {

namespace asio = boost::asio;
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
  // Best effort: the connection ends after it whether it arrived or not.
  (void)co_await c.writeWithin(text, kHeaderTimeout);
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
  Ctx ctx{.panel = panel, .program = panel.program, .conn = &conn};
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
  if (ctx.streamed) co_return ctx.streamKeepAlive && keepAlive && conn.bodyDone() && !conn.closeAfter;

  // Answer first, then drop an unread body so the connection can carry the next request.
  bool keep = keepAlive && !ctx.res.close && !conn.closeAfter;
  const bool bodyLeft = !conn.bodyDone();
  if (bodyLeft && conn.expectsContinue() && !conn.continueSent) keep = false;
  if (!co_await conn.writeReply(ctx.res, ctx.isHead(), ctx.version, keep)) co_return false;
  if (keep && bodyLeft) keep = co_await conn.discardBody(kDiscardLimit, kHeaderTimeout);
  co_return keep;
}

// One open connection counted against kMaxConnections, from its accept until
// its task's frame goes (also when the task never started).
struct connSlot {
  std::shared_ptr<Panel> panel;
  explicit connSlot(std::shared_ptr<Panel> p) : panel(std::move(p)) { ++panel->openConnections; }
  connSlot(connSlot&& o) noexcept : panel(std::move(o.panel)) {}
  connSlot(const connSlot&) = delete;
  ~connSlot() {
    if (panel) --panel->openConnections;
  }
};

asio::awaitable<void> runConnection(connSlot slot, asio::ip::tcp::socket sock) {
  auto& panel = slot.panel;
  Conn conn(std::move(sock));
  for (;;) {
    conn.parser.emplace();
    conn.parser->header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    conn.parser->body_limit(boost::none);  // each route reads the body with its own limit
    conn.closeAfter = false;
    conn.continueSent = false;
    const auto ec = co_await conn.readHeader(kHeaderTimeout);
    if (ec) {
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) co_await writeBare(conn, 431);
      else if (isMalformed(ec)) co_await writeBare(conn, 400);
      break;
    }
    // A body whose end two readers could place differently (a transfer coding
    // other than chunked last) is refused: its length cannot be known.
    if (conn.parser->get().count(http::field::transfer_encoding) && !conn.parser->chunked()) {
      co_await writeBare(conn, 400);
      break;
    }
    if (!co_await serveOne(*panel, conn)) break;
  }
  co_await conn.lingeringClose();
}

}  // namespace

asio::awaitable<Result<void>> serve(Program& program, asio::ip::tcp::acceptor acceptor) {
  auto panel = std::make_shared<Panel>(program, acceptor.get_executor());
  for (;;) {
    // Each connection lives on a strand of its own, its socket and timers with it.
    auto strand = asio::make_strand(acceptor.get_executor());
    auto [ec, sock] = co_await acceptor.async_accept(strand, asTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return fail(ErrKind::cancelled, ec.message());
      if (!acceptor.is_open()) co_return fail(ErrKind::closed, ec.message());
      // Out of descriptors or a connection reset before it was taken: keep
      // serving the connections already open and try again shortly.
      auto waited = co_await pause(50ms);
      if (!waited) co_return std::unexpected(waited.error());
      continue;
    }
    boost::system::error_code ignored;
    if (panel->openConnections.load() >= kMaxConnections) {
      // Every socket taken by one client must not starve the rest of the machine.
      sock.close(ignored);
      continue;
    }
    sock.set_option(asio::ip::tcp::no_delay(true), ignored);
    // The socket moves to the task's strand with the task; a closed group (stopping) drops it.
    program.tasks.spawn(strand, "面板连接", runConnection(connSlot(panel), std::move(sock)));
  }
}

}  // namespace vt::panel
