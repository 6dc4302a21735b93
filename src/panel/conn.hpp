#pragma once
// One panel connection: the socket, its read buffer and the parser of the
// request being served. Owned by the connection's task.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "panel/context.hpp"

namespace vt::panel {

namespace beast = boost::beast;

inline constexpr std::chrono::seconds kHeaderTimeout{10};
inline constexpr std::size_t kHeaderLimit = 64 * 1024;
// A body that makes no progress for this long ends its connection.
inline constexpr std::chrono::seconds kBodyStall{30};
// Connections open at once; past this a new one is closed at once.
inline constexpr std::size_t kMaxConnections = 1024;

// Takes one piece of a request body; an error stops the reading.
using BodySink = std::function<boost::asio::awaitable<Result<void>>(std::string_view piece)>;

struct Conn {
  // A plain socket: the few time limits of a connection race its reads
  // against the clock seam's deadline().
  boost::asio::ip::tcp::socket stream;
  beast::flat_buffer buf;
  std::optional<http::request_parser<http::buffer_body>> parser;
  boost::asio::ip::address remote;
  bool closeAfter = false;    // the connection ends after the current answer
  bool continueSent = false;  // "100 Continue" went out for this request

  explicit Conn(boost::asio::ip::tcp::socket s);

  bool bodyDone() const { return !parser || parser->is_done(); }
  bool expectsContinue() const;

  // Hands the body to sink piece by piece as it arrives, at most limit bytes
  // in all; the bytes taken, or an error when it is larger, the client went
  // away, no byte came for kBodyStall, or the sink failed (its error). Any
  // failure closes the connection after the answer.
  boost::asio::awaitable<Result<std::uint64_t>> readBodyTo(std::uint64_t limit, const BodySink& sink);
  // The whole body in memory, at most limit bytes (readBodyTo into a string).
  boost::asio::awaitable<Result<std::string>> readBody(std::size_t limit);
  // Reads and drops what is left of the body: at most limit bytes within the
  // time given. False when the rest could not be consumed.
  boost::asio::awaitable<bool> discardBody(std::size_t limit, Duration within);

  // Reads the next request's header into parser within limit; the error of
  // the read, or timed_out when the limit passed first.
  boost::asio::awaitable<boost::system::error_code> readHeader(Duration limit);
  // Writes bytes within limit; false on an error or when the limit passed.
  boost::asio::awaitable<bool> writeWithin(std::string_view bytes, Duration limit);

  // Writes a finished answer; only the header for a HEAD request.
  boost::asio::awaitable<bool> writeReply(Reply& r, bool head, unsigned version, bool keepAlive);

  // Streaming answers: the header first, then the pieces. Without a length
  // the body is chunked on HTTP/1.1 (else the connection closes at the end);
  // with one it goes as it stands and keepAlive says whether the connection
  // carries on after it.
  boost::asio::awaitable<bool> writeStreamHeader(unsigned status, const http::fields& fields, unsigned version,
                                                 std::optional<std::uint64_t> length = std::nullopt,
                                                 bool keepAlive = false);
  boost::asio::awaitable<bool> writeStreamPiece(std::string_view data);

  bool chunked = false;  // set by writeStreamHeader

  // Ends the connection: sends FIN, then reads and drops what the client is
  // still sending (a bounded amount, for a short time) so the kernel does not
  // answer it with a reset that would destroy the reply in flight.
  boost::asio::awaitable<void> lingeringClose();
};

}  // namespace vt::panel
