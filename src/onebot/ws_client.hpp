#pragma once
// The account's WebSocket connection: "ws://" over TCP, "wss://" over TLS.
// Every socket operation runs on the connection's strand; writes from any
// number of tasks go out one after the other, whole frames never interleaved.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>

#include "core/error.hpp"
#include "core/timer.hpp"
#include "onebot/ws_frame.hpp"
#include "onebot/ws_handshake.hpp"

namespace vt::onebot {

namespace asio = boost::asio;

// Size of the buffered reader that serves the handshake response and every frame.
inline constexpr std::size_t kReadBuffer = 65536;
// Limit for writing one frame.
inline constexpr std::chrono::seconds kWriteLimit{10};

class wsConn : public std::enable_shared_from_this<wsConn> {
 public:
  explicit wsConn(asio::any_io_executor ex);
  ~wsConn();
  wsConn(const wsConn&) = delete;
  wsConn& operator=(const wsConn&) = delete;

  // One complete final frame. Callable from any task at any time.
  asio::awaitable<Result<void>> writeFrame(uint8_t opcode, std::string payload);
  asio::awaitable<Result<void>> writeText(std::string payload) { return writeFrame(wsOp::text, std::move(payload)); }
  // A text message built behind kFrameRoom bytes of room: framed where it lies, never copied.
  asio::awaitable<Result<void>> writeTextInPlace(std::string roomed);
  asio::awaitable<Result<void>> ping() { return writeFrame(wsOp::ping, {}); }

  // The payload of the next data message; pings and close frames are answered
  // on the way. timeout bounds the wait for each frame, from its first byte to
  // its last. Only one task may read.
  asio::awaitable<Result<std::string>> readMessage(Duration timeout);

  // Closes the network stream without a close frame; pending reads and writes end.
  void close();

  // The strand every socket operation runs on. A reader started on it reads
  // without a hop, and frames written from it usually go out at once.
  asio::any_io_executor executor() const { return strand_; }

 private:
  friend asio::awaitable<Result<std::shared_ptr<wsConn>>> wsDial(asio::any_io_executor, std::string, std::string,
                                                                Duration);
  using Strand = asio::strand<asio::any_io_executor>;
  using Socket = asio::ip::tcp::socket;
  using TlsStream = asio::ssl::stream<Socket>;

  asio::awaitable<Result<void>> dialOnStrand(wsAddress addr, std::string token, Duration timeout);
  asio::awaitable<Result<std::string>> readOnStrand(Duration timeout);
  // A whole frame from any task, in its turn.
  asio::awaitable<Result<void>> send(std::string frame);
  // On the strand with no write under way: the frame written at once without
  // waiting, when the socket takes all of it. nullopt when it cannot be done
  // so (TLS, a write under way, a full socket); bytes already written are
  // then counted in sent and the turn stays taken.
  std::optional<Result<void>> sendAtOnce(std::string_view frame, std::size_t& sent);
  // sent > 0: that much of frame went out already and the turn is held.
  asio::awaitable<Result<void>> writeOnStrand(std::string frame, std::size_t sent = 0);
  // Reads more bytes into the buffer before deadline.
  asio::awaitable<Result<void>> fill(MonoTime deadline);
  asio::awaitable<Result<void>> writeAll(std::string_view bytes, MonoTime deadline);
  Socket& socket();
  void closeOnStrand();

  Strand strand_;
  Socket sock_;
  std::shared_ptr<asio::ssl::context> tlsCtx_;
  std::unique_ptr<TlsStream> tls_;  // holds the socket for "wss"
  Timer readTimer_;
  Timer writeTimer_;

  std::vector<char> buf_;  // the buffered reader: bytes [begin_, end_) wait to be used
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  wsDecoder decoder_;

  // A writer waiting for the one before it; woken in order, or by close without its turn.
  struct writeTurn {
    Timer timer;
    bool granted = false;
  };
  bool closed_ = false;
  bool writing_ = false;
  std::deque<writeTurn*> writeTurns_;
};

// Opens the connection: TCP (and TLS for "wss") within timeout, then the
// opening handshake within a fresh timeout. token, when given, goes into the
// Authorization header.
asio::awaitable<Result<std::shared_ptr<wsConn>>> wsDial(asio::any_io_executor ex, std::string address,
                                                       std::string token, Duration timeout);

}  // namespace vt::onebot
