#include <gtest/gtest.h>

#include "onebot/ws_handshake.hpp"

using namespace vt;
using namespace vt::onebot;

namespace {

TEST(WsHandshake, AddressParsing) {
  struct Case {
    std::string in;
    bool tls;
    std::string host, port, hostHeader, target, dial;
  };
  // The table shows the parsing rules. The default port is 80 for ws and 443 for wss, and the Host
  // header carries a port only when the address gives one. The dial text always has host:port.
  // IPv6 brackets are stripped from host but kept in the header and dial text. The scheme matches
  // without regard to case, and the target defaults to "/" with its query, even a bare "?", kept
  // as written.
  const std::vector<Case> cases = {
      {"ws://127.0.0.1:3001", false, "127.0.0.1", "3001", "127.0.0.1:3001", "/", "127.0.0.1:3001"},
      {"ws://napcat.local", false, "napcat.local", "80", "napcat.local", "/", "napcat.local:80"},
      {"wss://bot.example.com/onebot?x=1&y=%20", true, "bot.example.com", "443", "bot.example.com",
       "/onebot?x=1&y=%20", "bot.example.com:443"},
      {"WS://Host:81/a/b", false, "Host", "81", "Host:81", "/a/b", "Host:81"},
      {"ws://[::1]:9000/p", false, "::1", "9000", "[::1]:9000", "/p", "[::1]:9000"},
      {"wss://[::1]", true, "::1", "443", "[::1]", "/", "[::1]:443"},
      {"ws://h/p?", false, "h", "80", "h", "/p?", "h:80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = parseWsAddress(c.in);
    ASSERT_TRUE(a) << a.error().msg;
    EXPECT_EQ(a->tls, c.tls);
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->hostHeader, c.hostHeader);
    EXPECT_EQ(a->target, c.target);
    EXPECT_EQ(a->dialText(), c.dial);
  }
}

TEST(WsHandshake, AddressErrors) {
  // The two failures are told apart by message: a wrong or absent scheme quotes the input, while
  // an unusable address such as one with a space in the host gets the other prefix.
  EXPECT_EQ(parseWsAddress("http://127.0.0.1:3001").error().msg, "地址应以 ws:// 开头：http://127.0.0.1:3001");
  EXPECT_EQ(parseWsAddress("localhost:3001").error().msg, "地址应以 ws:// 开头：localhost:3001");
  EXPECT_TRUE(parseWsAddress("127.0.0.1:3001").error().msg.starts_with("地址无效："));
  EXPECT_TRUE(parseWsAddress("ws://bad host/").error().msg.starts_with("地址无效："));
}

TEST(WsHandshake, KeyAndAccept) {
  // The worked example of the protocol's definition.
  EXPECT_EQ(expectedAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // A 16-byte nonce in base64 is 24 characters ending in "==". Two calls must give different keys.
  const std::string k1 = newHandshakeKey(), k2 = newHandshakeKey();
  EXPECT_EQ(k1.size(), 24u);
  EXPECT_TRUE(k1.ends_with("=="));
  EXPECT_NE(k1, k2);
}

TEST(WsHandshake, RequestText) {
  // The token stays percent-encoded inside the target. A non-empty third argument adds an
  // Authorization Bearer line after the version line; an empty one adds nothing.
  auto a = parseWsAddress("ws://127.0.0.1:3001/?access_token=t%2B1");
  ASSERT_TRUE(a);
  EXPECT_EQ(buildHandshakeRequest(*a, "KEY==", ""),
            "GET /?access_token=t%2B1 HTTP/1.1\r\nHost: 127.0.0.1:3001\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: KEY==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  EXPECT_EQ(buildHandshakeRequest(*a, "KEY==", "t+1"),
            "GET /?access_token=t%2B1 HTTP/1.1\r\nHost: 127.0.0.1:3001\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: KEY==\r\nSec-WebSocket-Version: 13\r\n"
            "Authorization: Bearer t+1\r\n\r\n");
}

// Parses a whole response text and applies the check.
Result<void> verdict(const std::string& response, const std::string& key, std::size_t* used = nullptr) {
  // feed reports the bytes it consumed through n. A parse error is passed on, an empty result
  // means the header is incomplete, and only a whole response reaches checkHandshake.
  handshakeParser p;
  std::size_t n = 0;
  auto r = p.feed(response, n);
  if (used) *used = n;
  if (!r) return std::unexpected(r.error());
  if (!*r) return fail("incomplete");
  return checkHandshake(**r, key);
}

TEST(WsHandshake, ResponseVerdicts) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string good = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
  struct Case {
    const char* name;
    std::string response;
    std::string want;  // "" for success
  };
  // The accepted cases show that header names and token values compare without regard to case, and
  // that Connection may list Upgrade among other tokens. Statuses 401 and 403 get the token
  // message; any other non-101 status gets a generic message with its code.
  const std::vector<Case> cases = {
      {"accepted",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           good + "\r\n\r\n",
       ""},
      {"header names and tokens in other cases",
       "HTTP/1.1 101 OK\r\nupgrade: WebSocket\r\nconnection: keep-alive, upgrade\r\nsec-websocket-accept: " + good +
           "\r\n\r\n",
       ""},
      {"wrong accept",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
       "AAAA\r\n\r\n",
       "握手失败：Sec-WebSocket-Accept 不匹配"},
      {"no accept", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       "握手失败：Sec-WebSocket-Accept 不匹配"},
      {"no upgrade", "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + good +
                         "\r\n\r\n",
       "握手失败：Upgrade 不是 websocket"},
      {"no connection", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: " + good +
                            "\r\n\r\n",
       "握手失败：Connection 不含 Upgrade"},
      {"401", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", "token 错误或未授权（HTTP 401）"},
      {"403", "HTTP/1.1 403 Forbidden\r\nContent-Length: 5\r\n\r\nnope!", "token 错误或未授权（HTTP 403）"},
      {"200", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html>", "握手失败：HTTP 200"},
      {"404", "HTTP/1.1 404 Not Found\r\n\r\n", "握手失败：HTTP 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verdict(c.response, key);
    if (c.want.empty())
      EXPECT_TRUE(r) << r.error().msg;
    else
      EXPECT_EQ(r ? std::string("ok") : r.error().msg, c.want);
  }
}

TEST(WsHandshake, ParserKeepsFrameBytesAndWaitsForWholeHeader) {
  const std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
      "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
  const std::string frame = "\x81\x02hi";
  const std::string all = head + frame;
  handshakeParser p;
  std::size_t used = 0;
  // The first 40 bytes stop before the blank line, so feed succeeds with an empty result. used
  // tells where the next feed must start.
  auto partial = p.feed(std::string_view(all).substr(0, 40), used);
  ASSERT_TRUE(partial);
  EXPECT_FALSE(*partial);
  const std::size_t first = used;
  auto whole = p.feed(std::string_view(all).substr(first), used);
  ASSERT_TRUE(whole && *whole);
  // used ends exactly at the blank line, so the two frame bytes after the header stay unconsumed.
  EXPECT_EQ(first + used, head.size());  // the frame stays for the reader
  EXPECT_EQ((*whole)->status, 101);
}

TEST(WsHandshake, GarbageIsAnError) {
  handshakeParser p;
  std::size_t used = 0;
  // A first line that is not an HTTP status line is refused at once.
  auto r = p.feed("SSH-2.0-OpenSSH_9.2\r\n\r\n", used);
  EXPECT_FALSE(r);
  EXPECT_EQ(handshakeParser::endOfStream(false).msg, "EOF");
  EXPECT_EQ(handshakeParser::endOfStream(true).msg, "unexpected EOF");
}

}  // namespace
