/*
 * Drives one WebSocket client connection over TCP or TLS. wsDial parses the address and runs
 * dialOnStrand, which resolves, connects and optionally does the TLS handshake under one deadline,
 * then sends the opening request and parses the reply under a fresh deadline. Reads go through
 * readOnStrand, which feeds the buffered bytes [begin_, end_) to the frame decoder, calls fill
 * when it needs more, and answers pings and close frames itself. Writes pass through send, which
 * first tries a write that does not wait and otherwise queues in writeTurns_, so whole frames go
 * out one at a time. closeOnStrand sets closed_, closes the socket and wakes queued writers; after
 * that, fill, writeAll and sendAtOnce report the closed error.
 */
#include "onebot/ws_client.hpp"

#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/run_on.hpp"
#include "platform/trust.hpp"

namespace vt::onebot {

using namespace asio::experimental::awaitable_operators;
namespace {
// Error texts for a stream closed here and for a passed deadline; the timeout text also ends the
// dial and TLS handshake timeout messages.
constexpr std::string_view kClosedText = "use of closed network connection";
constexpr std::string_view kTimeoutText = "i/o timeout";

std::unexpected<Error> closedError() { return fail(ErrKind::closed, std::string(kClosedText)); }
std::unexpected<Error> timeoutError() { return fail(ErrKind::timedOut, std::string(kTimeoutText)); }

// A read or write raced against its timer in one parallel group (no task per side).
struct raced {
  bool timedOut = false;
  boost::system::error_code ec;
  std::size_t bytes = 0;
};
// timedOut is set when the timer finished first, which is index 1 of the group. wait_for_one
// cancels the side still pending, so the losing operation completes with its own cancellation
// error; callers therefore test timedOut before ec.
template <class Op>
asio::awaitable<raced> race(Op op, Timer& timer) {
  auto [order, ec, bytes, timerEc] =
      co_await asio::experimental::make_parallel_group(std::move(op), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timerEc;  // cancelled: the operation came first
  co_return raced{order[0] == 1, ec, bytes};
}

// A clean EOF and a TLS stream cut off without its closing alert both count as endOfStream, and an
// aborted operation counts as cancelled. Anything else becomes a plain failure carrying the system
// message.
std::unexpected<Error> ioError(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return fail(ErrKind::endOfStream, "EOF");
  if (ec == asio::ssl::error::stream_truncated) return fail(ErrKind::endOfStream, "unexpected EOF");
  if (ec == asio::error::operation_aborted) return fail(ErrKind::cancelled, ec.message());
  return fail(ec.message());
}
}  // namespace

// The socket, both timers and every handler they complete run on one strand built over ex. buf_
// starts at its full kReadBuffer size and is never resized.
wsConn::wsConn(asio::any_io_executor ex)
    : strand_(asio::make_strand(ex)),
      sock_(strand_),
      readTimer_(strand_),
      writeTimer_(strand_),
      buf_(kReadBuffer) {}

wsConn::~wsConn() = default;

// After a TLS dial, sock_ has been moved into tls_, so the live socket is the TLS stream's lower
// layer.
wsConn::Socket& wsConn::socket() { return tls_ ? tls_->next_layer() : sock_; }

void wsConn::close() {
  asio::dispatch(strand_, [self = shared_from_this()] { self->closeOnStrand(); });
}

// closed_ makes a repeated call do nothing. Cancelling each waiting turn's timer without setting
// granted makes that writer return the closed error. Clearing the queue drops pointers to turns
// that live in those writers' coroutine frames.
void wsConn::closeOnStrand() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  socket().close(ec);
  // Waiting writers wake without their turn and give up.
  for (auto* t : writeTurns_) t->timer.cancel();
  writeTurns_.clear();
}

// Unread bytes are moved to the front before reading, so the free space is always the tail of
// buf_. Example: begin_ 10 and end_ 30 move 20 bytes down, leaving end_ 20 and 65516 bytes to read
// into.
asio::awaitable<Result<void>> wsConn::fill(MonoTime deadline) {
  if (closed_) co_return closedError();
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // This is reached only when unread bytes fill all of buf_. The frame decoder leaves fewer than
  // 14 bytes unconsumed, so this concerns the handshake response.
  if (end_ == buf_.size()) co_return fail("响应头过大");
  auto space = asio::buffer(buf_.data() + end_, buf_.size() - end_);
  readTimer_.expires_at(deadline);
  raced res;
  if (tls_)
    res = co_await race(tls_->async_read_some(space, asio::deferred), readTimer_);
  else
    res = co_await race(sock_.async_read_some(space, asio::deferred), readTimer_);
  if (res.timedOut) co_return timeoutError();
  const std::size_t n = res.bytes;
  // After close() the read fails because the socket was closed here, so the closed error is
  // reported rather than the system's.
  if (res.ec) co_return closed_ ? closedError() : ioError(res.ec);
  end_ += n;
  co_return Result<void>{};
}

// async_write completes only once every byte is out, or on an error. After a timeout, an unknown
// part of bytes may already have gone out.
asio::awaitable<Result<void>> wsConn::writeAll(std::string_view bytes, MonoTime deadline) {
  if (closed_) co_return closedError();
  writeTimer_.expires_at(deadline);
  auto data = asio::buffer(bytes.data(), bytes.size());
  raced res;  // all of it or an error
  if (tls_)
    res = co_await race(asio::async_write(*tls_, data, asio::deferred), writeTimer_);
  else
    res = co_await race(asio::async_write(sock_, data, asio::deferred), writeTimer_);
  if (res.timedOut) co_return timeoutError();
  if (res.ec) co_return closed_ ? closedError() : ioError(res.ec);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> wsConn::writeFrame(uint8_t opcode, std::string payload) {
  co_return co_await send(encodeClientFrame(opcode, payload));
}

asio::awaitable<Result<void>> wsConn::writeTextInPlace(std::string roomed) {
  frameInPlace(roomed, wsOp::text);
  co_return co_await send(std::move(roomed));
}

// A frame sent from the strand first tries sendAtOnce. Whatever it leaves (a busy writer, TLS, a
// full socket, a partly sent frame) continues in writeOnStrand, with sent saying how much already
// went out. self keeps the connection alive across the suspension.
asio::awaitable<Result<void>> wsConn::send(std::string frame) {
  auto self = shared_from_this();
  std::size_t sent = 0;
  if (strand_.running_in_this_thread()) {
    if (auto done = sendAtOnce(frame, sent)) co_return std::move(*done);
  }
  try {
    auto r = co_await runOn(strand_, writeOnStrand(std::move(frame), sent));
    co_return r;
  } catch (...) {
    // A caller cancelled before the rest of its frame could follow: the frame is cut short.
    if (sent > 0) {
      // sent > 0 means this send holds the turn. Releasing writing_ and closing stops anything
      // from following the cut frame and wakes the queued writers.
      writing_ = false;
      closeOnStrand();
    }
    throw;
  }
}

std::optional<Result<void>> wsConn::sendAtOnce(std::string_view frame, std::size_t& sent) {
  if (closed_) return closedError();
  if (tls_ || writing_) return std::nullopt;
  // The socket does not block (see dialOnStrand): this takes what fits and returns.
  boost::system::error_code ec;
  // Example: a 100-byte frame with room for 60 in the socket returns sent 60. The other 40 bytes
  // go out in writeOnStrand while writing_ holds off other writers.
  sent = sock_.write_some(asio::buffer(frame.data(), frame.size()), ec);
  // A full socket took nothing, so the frame waits for a normal turn.
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    sent = 0;
    return std::nullopt;
  }
  if (ec) {
    // As a failed write does: nothing more may follow.
    closeOnStrand();
    return ioError(ec);
  }
  if (sent == frame.size()) return Result<void>{};
  writing_ = true;  // the rest follows in this writer's turn
  return std::nullopt;
}

asio::awaitable<Result<void>> wsConn::writeOnStrand(std::string frame, std::size_t sent) {
  // A frame being written is never abandoned half-way by a caller's cancellation.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  // A caller with sent > 0 already owns the turn. Otherwise a waiting writer sleeps on a timer
  // that never expires on its own. It wakes only when the finishing writer cancels it after
  // setting granted, or when closeOnStrand cancels it.
  if (sent == 0 && writing_) {
    writeTurn turn{Timer(strand_, MonoTime::max())};
    writeTurns_.push_back(&turn);
    while (!turn.granted) {
      co_await turn.timer.async_wait(asTuple);
      if (!turn.granted && closed_) co_return closedError();
    }
  }
  writing_ = true;
  auto r = co_await writeAll(std::string_view(frame).substr(sent), monoNow() + kWriteLimit);
  // A frame cut short leaves the stream out of step: nothing more may follow it.
  if (!r) closeOnStrand();
  // The turn passes straight to the oldest waiter with writing_ left true, so no writer arriving
  // meanwhile can slip in between. Only an empty queue releases writing_.
  if (!writeTurns_.empty()) {
    auto* next = writeTurns_.front();
    writeTurns_.pop_front();
    next->granted = true;
    next->timer.cancel();
  } else {
    writing_ = false;
  }
  co_return r;
}

asio::awaitable<Result<std::string>> wsConn::readMessage(Duration timeout) {
  // self keeps the connection alive while the read is suspended.
  auto self = shared_from_this();
  // A reader running on the strand already reads without a hop.
  if (strand_.running_in_this_thread()) co_return co_await readOnStrand(timeout);
  co_return co_await runOn(strand_, readOnStrand(timeout));
}

asio::awaitable<Result<std::string>> wsConn::readOnStrand(Duration timeout) {
  // The deadline covers the bytes of one frame. It restarts after each fragment, pong or ping; a
  // message ends the call.
  auto deadline = monoNow() + timeout;
  for (;;) {
    // Each step's used bytes are dropped from the buffer before acting on it, since the decoder
    // keeps any partial payload itself.
    wsStep step = decoder_.consume(std::string_view(buf_.data() + begin_, end_ - begin_));
    begin_ += step.used;
    switch (step.kind) {
      case wsStep::needMore: {
        auto r = co_await fill(deadline);
        if (!r) co_return std::unexpected(r.error());
        break;
      }
      case wsStep::frame:
        deadline = monoNow() + timeout;
        break;
      case wsStep::ping:
        // A failed answer closes the stream; the next read reports it.
        (void)co_await send(encodeClientFrame(wsOp::pong, step.data));
        deadline = monoNow() + timeout;
        break;
      case wsStep::message:
        co_return std::move(step.data);
      case wsStep::close:
        // The echo of the close is a courtesy; the stream ends either way.
        (void)co_await send(encodeClientFrame(wsOp::close, step.data));
        co_return fail(ErrKind::endOfStream, "EOF");
      case wsStep::failed:
        co_return std::unexpected(std::move(step.err));
    }
  }
}

// Resolve, connect and the TLS handshake share one deadline on readTimer_. Each step races the
// timer with the || operator, where result index 1 means the timer completed first and the step
// was cancelled.
asio::awaitable<Result<void>> wsConn::dialOnStrand(wsAddress addr, std::string token, Duration timeout) {
  const std::string dialText = addr.dialText();
  auto deadline = monoNow() + timeout;

  asio::ip::tcp::resolver resolver(strand_);
  readTimer_.expires_at(deadline);
  auto resolved = co_await (resolver.async_resolve(addr.host, addr.port, asTuple) || readTimer_.async_wait(asTuple));
  if (resolved.index() == 1) co_return failf(ErrKind::timedOut, "dial tcp {}: {}", dialText, kTimeoutText);
  auto [rec, endpoints] = std::get<0>(std::move(resolved));
  if (rec) co_return failf("dial tcp {}: lookup {}: {}", dialText, addr.host, rec.message());

  readTimer_.expires_at(deadline);
  auto connected = co_await (asio::async_connect(sock_, endpoints, asTuple) || readTimer_.async_wait(asTuple));
  if (connected.index() == 1) co_return failf(ErrKind::timedOut, "dial tcp {}: {}", dialText, kTimeoutText);
  if (auto [cec, ep] = std::get<0>(connected); cec) co_return failf("dial tcp {}: {}", dialText, cec.message());
  {
    // Calls are small frames answered one by one: do not hold them back for coalescing.
    boost::system::error_code ignored;
    sock_.set_option(asio::ip::tcp::no_delay(true), ignored);
  }

  if (addr.tls) {
    // The context is held in a member because the TLS stream refers to it for its whole life. It
    // trusts the system's root certificates and requires a verified peer.
    tlsCtx_ = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    platform::trustSystemRoots(tlsCtx_->native_handle());
    tlsCtx_->set_verify_mode(asio::ssl::verify_peer);
    tls_ = std::make_unique<TlsStream>(std::move(sock_), *tlsCtx_);
    SSL* ssl = tls_->native_handle();
    // A host that parses as an IP address is checked against the certificate's IP entries. Any
    // other name is sent as SNI and must match the certificate's host name.
    asio::ip::make_address(addr.host, ec);
    if (ec) {
      SSL_set_tlsext_host_name(ssl, addr.host.c_str());
      SSL_set1_host(ssl, addr.host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), addr.host.c_str());
    }
    readTimer_.expires_at(deadline);
    auto hs = co_await (tls_->async_handshake(asio::ssl::stream_base::client, asTuple) || readTimer_.async_wait(asTuple));
    if (hs.index() == 1) {
      closeOnStrand();
      co_return failf(ErrKind::timedOut, "tls: handshake: {}", kTimeoutText);
    }
    if (auto [hec] = std::get<0>(hs); hec) {
      // The verify result is read before closing, so a certificate failure is reported apart from
      // other handshake errors.
      const long verify = SSL_get_verify_result(ssl);
      closeOnStrand();
      if (verify != X509_V_OK) co_return failf("tls: 证书校验失败：{}", X509_verify_cert_error_string(verify));
      co_return failf("tls: {}", hec.message());
    }
  }

  if (!tls_) {
    // Frames are first offered to the socket without waiting (sendAtOnce);
    // asynchronous operations are not affected by this.
    boost::system::error_code ignored;
    sock_.non_blocking(true, ignored);
  }

  // The key is kept so the reply's Sec-WebSocket-Accept can be checked against it.
  const std::string key = newHandshakeKey();
  const std::string request = buildHandshakeRequest(addr, key, token);
  // The WebSocket handshake gets a fresh deadline, separate from the connect deadline.
  deadline = monoNow() + timeout;
  if (auto w = co_await writeAll(request, deadline); !w) {
    closeOnStrand();
    co_return std::unexpected(w.error());
  }
  handshakeParser parser;
  bool sawBytes = false;
  for (;;) {
    std::size_t used = 0;
    // Bytes after the response header stay in buf_ from begin_, so frames the server sends right
    // behind it are decoded by the first readMessage.
    auto r = parser.feed(std::string_view(buf_.data() + begin_, end_ - begin_), used);
    begin_ += used;
    if (!r) {
      closeOnStrand();
      co_return failf("握手失败：{}", r.error());
    }
    if (*r) {
      auto verdict = checkHandshake(**r, key);
      if (!verdict) closeOnStrand();
      co_return verdict;
    }
    if (auto f = co_await fill(deadline); !f) {
      closeOnStrand();
      // sawBytes tells whether any response bytes arrived before the stream ended, which chooses
      // the EOF or the unexpected EOF text.
      if (f.error().is(ErrKind::endOfStream)) co_return failf("握手失败：{}", handshakeParser::endOfStream(sawBytes));
      co_return failf("握手失败：{}", f.error());
    }
    sawBytes = true;
  }
}

asio::awaitable<Result<std::shared_ptr<wsConn>>> wsDial(asio::any_io_executor ex, std::string address,
                                                       std::string token, Duration timeout) {
  auto addr = parseWsAddress(address);
  if (!addr) co_return std::unexpected(addr.error());
  auto conn = std::make_shared<wsConn>(ex);
  // The connection is returned only after dialOnStrand succeeded. From the TLS handshake on, each
  // failure path closes it before returning.
  auto r = co_await runOn(conn->strand_, conn->dialOnStrand(std::move(*addr), std::move(token), timeout));
  if (!r) co_return std::unexpected(r.error());
  co_return conn;
}

}  // namespace vt::onebot
