// The WebSocket client against servers written by others: Beast's server in
// this process, Python's websockets in a child process, and canned handshake
// answers straight from a socket.
#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "onebot/account.hpp"
#include "onebot/ws_client.hpp"
#include "support.hpp"
#include "ws_test_peers.hpp"

using namespace vt;
using namespace vt::onebot;
using namespace vt::test;
using namespace std::chrono_literals;

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = boost::asio::ssl;

namespace {

using Ws = websocket::stream<tcp::socket&>;

// A Beast WebSocket server: records the upgrade request, then runs script.
struct BeastPeer {
  // script, mu and requests are declared before tcp, so all of them exist before the connection
  // handler can run.
  explicit BeastPeer(std::function<void(Ws&)> s) : script(std::move(s)) {}
  std::mutex mu;
  std::vector<http::request<http::string_body>> requests;
  const std::function<void(Ws&)> script;  // fixed before the first connection can arrive
  // The handler reads the upgrade request itself so a copy can be kept, then passes that request
  // to accept, which answers it without reading again.
  TcpPeer tcp{[this](tcp::socket& s) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::read(s, buf, req);
    {
      // The handler runs on the peer's side while the test reads requests, so both sides take mu.
      std::lock_guard lock(mu);
      requests.push_back(req);
    }
    Ws ws(s);
    ws.accept(req);
    script(ws);
  }};
  std::string url(const std::string& path = "/") { return "ws://127.0.0.1:" + std::to_string(tcp.port()) + path; }
};

// Runs wsDial to completion on the ClientIo; the default is no token and a 10-second dial timeout.
Result<std::shared_ptr<wsConn>> dial(ClientIo& c, const std::string& url, const std::string& token = "",
                                     Duration timeout = 10s) {
  return c.run(wsDial(c.io.get_executor(), url, token, timeout));
}

TEST(WsClient, RoundTripThroughBeastWithTokenAndHost) {
  BeastPeer peer([](Ws& ws) {
    beast::flat_buffer b;
    ws.read(b);  // Beast refuses frames from a client that are not masked
    ws.text(true);
    ws.write(b.data());
    // The last read waits for the client's close, so the server does not end the connection before
    // the test finishes.
    ws.read(b);
  });
  ClientIo c;
  // The "+" in the token checks encoding: it is percent-encoded in the query string but sent
  // unchanged in the Bearer header, and the Host header carries the port.
  auto addr = dialAddress(peer.url("/onebot"), "s3cr+t");
  ASSERT_TRUE(addr);
  auto conn = dial(c, *addr, "s3cr+t");
  ASSERT_TRUE(conn) << conn.error().msg;
  ASSERT_TRUE(c.run((*conn)->writeText("你好 NapCat")));
  auto m = c.run((*conn)->readMessage(5s));
  ASSERT_TRUE(m) << m.error().msg;
  EXPECT_EQ(*m, "你好 NapCat");
  (*conn)->close();

  std::lock_guard lock(peer.mu);
  ASSERT_EQ(peer.requests.size(), 1u);
  const auto& req = peer.requests[0];
  EXPECT_EQ(req.target(), "/onebot?access_token=s3cr%2Bt");
  EXPECT_EQ(req[http::field::authorization], "Bearer s3cr+t");
  EXPECT_EQ(req[http::field::host], "127.0.0.1:" + std::to_string(peer.tcp.port()));
}

TEST(WsClient, LengthFormsBothWays) {
  // The sizes cover each edge of the WebSocket length forms: 125 is the largest short length, 126
  // and 65535 the bounds of the 16-bit form, and 65536 the first 64-bit one.
  const std::vector<std::size_t> sizes = {0, 125, 126, 65535, 65536, 300000};
  // The promise carries the sizes the server received back from its thread to the test.
  std::promise<std::vector<std::size_t>> received;
  BeastPeer peer([&](Ws& ws) {
    std::vector<std::size_t> got;
    for (std::size_t n : sizes) {
      ws.write(boost::asio::buffer(std::string(n, 'q')));
      beast::flat_buffer b;
      ws.read(b);
      got.push_back(b.size());
    }
    received.set_value(got);
  });
  ClientIo c;
  auto conn = dial(c, peer.url());
  ASSERT_TRUE(conn) << conn.error().msg;
  for (std::size_t n : sizes) {
    auto m = c.run((*conn)->readMessage(10s));
    ASSERT_TRUE(m) << m.error().msg;
    EXPECT_EQ(m->size(), n);
    // The reply to each message is written before the next read, so both directions are checked
    // size by size.
    ASSERT_TRUE(c.run((*conn)->writeFrame(wsOp::binary, std::string(n, 'r'))));
  }
  auto fut = received.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fut.get(), sizes);
}

// With auto_fragment off, write_some(false, …) sends continuation frames, and the ping lands
// between fragments; the client must answer it and still join the three pieces into one message.
TEST(WsClient, FragmentsWithAPingBetweenFromBeast) {
  std::atomic<bool> pongSeen{false};
  BeastPeer peer([&](Ws& ws) {
    ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong && payload == "p1") pongSeen = true;
    });
    ws.auto_fragment(false);
    ws.text(true);
    ws.write_some(false, boost::asio::buffer(std::string("Hel")));
    ws.ping("p1");
    ws.write_some(false, boost::asio::buffer(std::string("lo, ")));
    ws.write_some(true, boost::asio::buffer(std::string("世界")));
    beast::flat_buffer b;
    // The control callback runs during this read, so pongSeen is already set before the answer is
    // written.
    ws.read(b);  // the pong comes in before the client's next message
    ws.write(boost::asio::buffer(std::string(pongSeen ? "pong seen" : "no pong")));
    ws.read(b);
  });
  ClientIo c;
  auto conn = dial(c, peer.url());
  ASSERT_TRUE(conn) << conn.error().msg;
  auto m = c.run((*conn)->readMessage(5s));
  ASSERT_TRUE(m) << m.error().msg;
  EXPECT_EQ(*m, "Hello, 世界");
  ASSERT_TRUE(c.run((*conn)->writeText("next")));
  EXPECT_EQ(c.run((*conn)->readMessage(5s)).value_or("error"), "pong seen");
}

TEST(WsClient, CloseFromBeastIsEchoedWithItsCode) {
  std::promise<websocket::close_reason> got;
  BeastPeer peer([&](Ws& ws) {
    ws.close(websocket::close_reason(websocket::close_code::normal, "bye"));
    // Beast's close waits for the client's close frame, so reason() holds what the client sent
    // back.
    got.set_value(ws.reason());
  });
  ClientIo c;
  auto conn = dial(c, peer.url());
  ASSERT_TRUE(conn) << conn.error().msg;
  auto m = c.run((*conn)->readMessage(5s));
  // A close started by the server ends readMessage with the error text "EOF".
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().msg, "EOF");
  (*conn)->close();  // the server finishes its closing handshake when the stream ends
  auto fut = got.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto reason = fut.get();
  EXPECT_EQ(reason.code, 1000);
  EXPECT_EQ(reason.reason, "");  // only the code comes back
}

TEST(WsClient, MessageLimitFromBeast) {
  // A message of exactly kMaxMessage bytes must arrive whole; one byte more must fail with the
  // size error. Auto-fragmenting is off, so each is a single frame.
  for (uint64_t n : {kMaxMessage, kMaxMessage + 1}) {
    SCOPED_TRACE(n);
    BeastPeer peer([n](Ws& ws) {
      ws.auto_fragment(false);
      ws.write(boost::asio::buffer(std::string(n, 'm')));
      beast::flat_buffer b;
      ws.read(b);
    });
    ClientIo c;
    auto conn = dial(c, peer.url());
    ASSERT_TRUE(conn) << conn.error().msg;
    auto m = c.run((*conn)->readMessage(60s));
    if (n == kMaxMessage) {
      ASSERT_TRUE(m) << m.error().msg;
      EXPECT_EQ(m->size(), n);
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().msg, "消息过大");
    }
    (*conn)->close();
  }
}

// The peer reads the request head, writes the canned bytes and shuts down its sending side, so the
// client sees end of stream right after the answer; an empty answer sends nothing at all.
TEST(WsClient, CannedHandshakeAnswers) {
  struct Case {
    std::string answer;  // "101" for a right answer
    std::string want;    // "" when the dial succeeds
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", "token 错误或未授权（HTTP 401）"},
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "token 错误或未授权（HTTP 403）"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "握手失败：HTTP 200"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: xxxx\r\n\r\n",
       "握手失败：Sec-WebSocket-Accept 不匹配"},
      {"HTTP/1.1 101 Swi", "握手失败：unexpected EOF"},
      {"", "握手失败：EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    TcpPeer peer([&](tcp::socket& s) {
      // The request head has to be read before answering; otherwise the client could still be
      // writing its request.
      readHead(s);
      if (!c.answer.empty()) writeAll(s, c.answer);
      s.shutdown(tcp::socket::shutdown_send);
    });
    ClientIo io;
    auto conn = dial(io, "ws://127.0.0.1:" + std::to_string(peer.port()));
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().msg, c.want);
  }
}

// The handshake answer and the first frames arrive in one write, so the client must keep the bytes
// after the header as frame data instead of discarding them with the HTTP answer.
TEST(WsClient, BytesArrivingWithTheHandshakeAreTheFirstFrame) {
  TcpPeer peer([](tcp::socket& s) {
    const std::string head = readHead(s);
    // The answer, a ping and a whole message in one write.
    writeAll(s, switchingProtocols(head) + std::string("\x89\x01" "p" "\x81\x05" "first", 10));
    std::string rest;
    // Reading into rest keeps the peer open until the client closes, so the connection is not
    // ended by the server.
    readHead(s, &rest);  // holds until the client goes away
  });
  ClientIo c;
  auto conn = dial(c, "ws://127.0.0.1:" + std::to_string(peer.port()) + "/x?y=1");
  ASSERT_TRUE(conn) << conn.error().msg;
  auto m = c.run((*conn)->readMessage(5s));
  ASSERT_TRUE(m) << m.error().msg;
  EXPECT_EQ(*m, "first");
  (*conn)->close();
}

// The frame promises more payload than is sent, so readMessage waits until its 300 ms limit and
// reports "i/o timeout".
TEST(WsClient, ReadLimitAndRefusedConnection) {
  TcpPeer silent([](tcp::socket& s) {
    const std::string head = readHead(s);
    writeAll(s, switchingProtocols(head) + std::string("\x81\x05pa", 4));  // a frame cut short
    std::string rest;
    readHead(s, &rest);
  });
  ClientIo c;
  auto conn = dial(c, "ws://127.0.0.1:" + std::to_string(silent.port()));
  ASSERT_TRUE(conn) << conn.error().msg;
  auto m = c.run((*conn)->readMessage(300ms));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().msg, "i/o timeout");

  const int closedPort = freePort();
  auto refused = dial(c, "ws://127.0.0.1:" + std::to_string(closedPort));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().msg.starts_with("dial tcp 127.0.0.1:" + std::to_string(closedPort) + ": "))
      << refused.error().msg;
  EXPECT_EQ(dial(c, "http://127.0.0.1:1/").error().msg, "地址应以 ws:// 开头：http://127.0.0.1:1/");
}

// Eight writers send forty messages each on the same connection; every message must arrive whole,
// so the client has to serialize its frames, including the pings sent between messages.
TEST(ConcurrencyWsClient, WritersNeverInterleave) {
  constexpr int kWriters = 8, kEach = 40;
  std::atomic<int> count{0};
  std::atomic<bool> allWhole{true};
  BeastPeer peer([&](Ws& ws) {
    // A limit of 0 lifts Beast's message size limit on the server.
    ws.read_message_max(0);
    for (int i = 0; i < kWriters * kEach; ++i) {
      beast::flat_buffer b;
      ws.read(b);  // a torn frame would fail here
      const std::string s = beast::buffers_to_string(b.data());
      // Every message is one repeated letter with its length written in front.
      const auto bar = s.find('|');
      // A message is rejected when it has no bar, when the number before the bar differs from the
      // body length, or when the body holds more than one letter.
      if (bar == std::string::npos || std::stoul(s.substr(0, bar)) != s.size() - bar - 1 ||
          s.find_first_not_of(s.back(), bar + 1) != std::string::npos)
        allWhole = false;
      ++count;
    }
    // "done" is written only after all 320 messages, so reading it on the client side proves the
    // server counted them all.
    ws.write(boost::asio::buffer(std::string("done")));
    beast::flat_buffer b;
    ws.read(b);
  });
  ClientIo c(4);
  auto conn = dial(c, peer.url());
  ASSERT_TRUE(conn) << conn.error().msg;
  std::vector<std::future<Result<void>>> futures;
  for (int w = 0; w < kWriters; ++w) {
    // The connection and the writer index are passed as coroutine arguments, not captures, because
    // arguments are copied into the coroutine frame and outlive the lambda temporary.
    futures.push_back(c.spawn([](std::shared_ptr<wsConn> cn, int w) -> boost::asio::awaitable<Result<void>> {
      for (int i = 0; i < kEach; ++i) {
        // The sizes cycle through 70000, 200 and 5, one for each frame length form.
        const std::size_t n = (i % 3 == 0) ? 70000 : (i % 3 == 1) ? 200 : 5;
        const std::string body(n, static_cast<char>('a' + w));
        if (auto r = co_await cn->writeText(std::to_string(n) + "|" + body); !r) co_return r;
        if (i % 7 == 0) (void)co_await cn->ping();
      }
      co_return Result<void>{};
    }(*conn, w)));
  }
  for (auto& f : futures) {
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }
  EXPECT_EQ(c.run((*conn)->readMessage(30s)).value_or("error"), "done");
  EXPECT_EQ(count.load(), kWriters * kEach);
  EXPECT_TRUE(allWhole.load());
}

// ---- TLS ----

ssl::context serverContext(const TestCerts& certs) {
  // Builds a TLS server context from the test certificate chain and its PEM key; the Asio calls
  // throw on failure.
  ssl::context ctx{ssl::context::tls_server};
  ctx.use_certificate_chain_file(certs.certFile);
  ctx.use_private_key_file(certs.keyFile, ssl::context::pem);
  return ctx;
}

// ctx is declared before tcp, so it exists before the first handshake.
struct TlsPeer {
  explicit TlsPeer(const TestCerts& certs) : ctx(serverContext(certs)) {}
  ssl::context ctx;  // ready before the first connection can arrive
  std::atomic<bool> sniSeen{false};
  TcpPeer tcp{[this](tcp::socket& s) {
    ssl::stream<tcp::socket&> tls(s, ctx);
    tls.handshake(ssl::stream_base::server);
    // sniSeen is true only when the client sent the server name "localhost".
    const char* sni = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name);
    sniSeen = sni && std::string(sni) == "localhost";
    websocket::stream<ssl::stream<tcp::socket&>&> ws(tls);
    ws.accept();
    beast::flat_buffer b;
    ws.read(b);
    ws.text(true);
    ws.write(b.data());
    ws.read(b);
  }};
};

// Three dials against the same peer: the first trusts the test authority through SSL_CERT_FILE and
// uses a matching name, the second uses an address the certificate does not name, and the third
// trusts another authority; both failures must start with "tls: ".
TEST(WsClient, TlsWithATestAuthority) {
  TempDir dir;
  TestCerts certs;
  ASSERT_TRUE(makeTestCerts(dir.path.string(), certs));
  TlsPeer peer(certs);
  const std::string port = std::to_string(peer.tcp.port());
  ClientIo c;

  // Trusted through SSL_CERT_FILE, name and SNI match.
  setEnv("SSL_CERT_FILE", certs.caFile);
  auto conn = dial(c, "wss://localhost:" + port + "/");
  ASSERT_TRUE(conn) << conn.error().msg;
  ASSERT_TRUE(c.run((*conn)->writeText("over tls")));
  EXPECT_EQ(c.run((*conn)->readMessage(5s)).value_or("error"), "over tls");
  EXPECT_TRUE(peer.sniSeen.load());
  (*conn)->close();

  // The certificate does not name the address.
  auto wrongName = dial(c, "wss://127.0.0.1:" + port + "/");
  ASSERT_FALSE(wrongName);
  EXPECT_TRUE(wrongName.error().msg.starts_with("tls: ")) << wrongName.error().msg;

  // The authority is not trusted.
  TestCerts other;
  TempDir otherDir;
  ASSERT_TRUE(makeTestCerts(otherDir.path.string(), other));
  setEnv("SSL_CERT_FILE", other.caFile);
  auto untrusted = dial(c, "wss://localhost:" + port + "/");
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().msg.starts_with("tls: ")) << untrusted.error().msg;
}

// ---- Python's websockets ----

struct PyServer {
  TempDir dir;
  platform::Process proc;
  int port = 0;
  // The script path goes in front of the given arguments, and the child's output goes to files in
  // a temporary folder.
  explicit PyServer(std::vector<std::string> args = {}) {
    args.insert(args.begin(), (sourceDir() / "tests/integration/ws_py_server.py").string());
    auto p = platform::startProcess(
        {"/usr/bin/python3", args, {}, {}, dir.path / "out.log", dir.path / "err.log"});
    if (!p) throw std::runtime_error(p.error().msg);
    proc = *p;
    // The server prints "READY " followed by its port; the digits after those six characters are
    // parsed, and stderr is included in the exception when the line never appears.
    waitUntil([&] { return out().find("READY ") != std::string::npos; }, 20s);
    const auto at = out().find("READY ");
    if (at == std::string::npos) throw std::runtime_error("python server did not start: " + readText(dir.path / "err.log"));
    port = std::stoi(out().substr(at + 6));
  }
  // The child process is stopped with a 2-second limit.
  ~PyServer() { proc.stop(2000ms); }
  std::string out() const { return readText(dir.path / "out.log"); }
  std::string url(const std::string& path) const { return "ws://127.0.0.1:" + std::to_string(port) + path; }
};

// The token contains a space; dialAddress puts it in the query string as well, and the path /auth
// refuses a dial that sends it only in the header.
TEST(WsClient, PythonWebsocketsServer) {
  PyServer py({"--token", "tok en"});
  ClientIo c;

  // Token in both places, echo both ways (the server refuses unmasked frames).
  auto addr = dialAddress(py.url("/auth"), "tok en");
  ASSERT_TRUE(addr);
  auto conn = dial(c, *addr, "tok en");
  ASSERT_TRUE(conn) << conn.error().msg;
  // The three sizes take the short, 16-bit and 64-bit length forms.
  for (std::size_t n : {std::size_t{3}, std::size_t{126}, std::size_t{65536}}) {
    ASSERT_TRUE(c.run((*conn)->writeText(std::string(n, 'e'))));
    EXPECT_EQ(c.run((*conn)->readMessage(5s)).value_or("error").size(), n);
  }
  (*conn)->close();
  auto noToken = dial(c, py.url("/auth"), "tok en");  // header only
  ASSERT_FALSE(noToken);
  EXPECT_EQ(noToken.error().msg, "token 错误或未授权（HTTP 401）");

  EXPECT_EQ(dial(c, py.url("/status/403")).error().msg, "token 错误或未授权（HTTP 403）");
  EXPECT_EQ(dial(c, py.url("/status/200")).error().msg, "握手失败：HTTP 200");

  // Fragments with a ping between them; the server sees our pong.
  auto frag = dial(c, py.url("/fragments"));
  ASSERT_TRUE(frag) << frag.error().msg;
  EXPECT_EQ(c.run((*frag)->readMessage(5s)).value_or("error"), "Hello");
  EXPECT_EQ(c.run((*frag)->readMessage(5s)).value_or("error"), "pong p1");
  (*frag)->close();

  // Close with code and reason: answered with the code alone.
  auto closing = dial(c, py.url("/close"));
  ASSERT_TRUE(closing) << closing.error().msg;
  EXPECT_EQ(c.run((*closing)->readMessage(5s)).error().msg, "EOF");
  (*closing)->close();
  // The logged close line has an empty reason after the code, so the client's close frame carries
  // the code alone.
  EXPECT_TRUE(waitUntil([&] { return py.out().find("CLOSE 1000 \n") != std::string::npos; }, 10s)) << py.out();

  // The size limit, exactly and one byte over.
  for (uint64_t n : {kMaxMessage, kMaxMessage + 1}) {
    auto big = dial(c, py.url("/big/" + std::to_string(n)));
    ASSERT_TRUE(big) << big.error().msg;
    auto m = c.run((*big)->readMessage(60s));
    // For the oversized case a successful read is turned into "accepted", so the failed check
    // shows a readable value.
    if (n == kMaxMessage)
      EXPECT_EQ(m ? m->size() : 0, n);
    else
      EXPECT_EQ(m ? std::string("accepted") : m.error().msg, "消息过大");
    (*big)->close();
  }
}

}  // namespace
