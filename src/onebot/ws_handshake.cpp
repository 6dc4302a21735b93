/*
 * Prepares and checks the WebSocket opening handshake. A ws or wss address is parsed into the host
 * and port to dial plus the Host header and request target to send. The upgrade request carries a
 * fresh random key. The server's response header is parsed with Boost.Beast, then its status,
 * Upgrade, Connection and the accept value derived from the key are verified.
 */
#include "onebot/ws_handshake.hpp"

#include <array>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>
#include <openssl/evp.h>

#include "core/text.hpp"
#include "core/token.hpp"

namespace vt::onebot {

namespace http = boost::beast::http;

std::string wsAddress::dialText() const {
  // A host holding a colon, as an IPv6 address does, is bracketed so the port stays separable:
  // host ::1 with port 8080 gives [::1]:8080.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

Result<wsAddress> parseWsAddress(std::string_view address) {
  auto parsed = boost::urls::parse_uri_reference(address);
  if (!parsed) return failf("地址无效：{}", parsed.error().message());
  const auto& u = *parsed;
  // The scheme is compared in lower case. A missing port defaults to 443 for wss and 80 for ws,
  // while the Host header keeps the host and port as written. Only the path and query go into the
  // target.
  const std::string scheme = text::toLower(u.scheme());
  if (scheme != "ws" && scheme != "wss") return failf("地址应以 ws:// 开头：{}", address);
  wsAddress a;
  a.tls = scheme == "wss";
  a.host = u.host_address();
  a.port = u.port().empty() ? (a.tls ? "443" : "80") : std::string(u.port());
  a.hostHeader = u.encoded_host_and_port();
  a.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) a.target += "?" + std::string(u.encoded_query());
  return a;
}

// 16 random bytes encode to a 24-character base64 key.
std::string newHandshakeKey() {
  std::array<unsigned char, 16> raw{};
  randomBytes(raw.data(), raw.size());
  return base64Encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

std::string expectedAccept(std::string_view key) {
  // The accept value is the base64 SHA-1 of the key joined with the fixed GUID from the WebSocket
  // standard. checkHandshake compares it byte for byte.
  const std::string in = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), md, &len, EVP_sha1(), nullptr);
  return base64Encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string buildHandshakeRequest(const wsAddress& addr, std::string_view key, std::string_view token) {
  std::string req = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {}\r\n"
      "Sec-WebSocket-Version: 13\r\n",
      addr.target, addr.hostHeader, key);
  // An empty token sends no Authorization header.
  if (!token.empty()) req += fmt::format("Authorization: Bearer {}\r\n", token);
  req += "\r\n";
  return req;
}

struct handshakeParser::Impl {
  http::response_parser<http::empty_body> p;
};

handshakeParser::handshakeParser() : impl_(std::make_unique<Impl>()) {
  // The header limit matches the connection's read buffer. With eager off, put stops at the end of
  // the header, leaving any frame bytes behind it in the caller's buffer.
  impl_->p.header_limit(65536);
  impl_->p.eager(false);
}
handshakeParser::~handshakeParser() = default;

Result<std::optional<handshakeResponse>> handshakeParser::feed(std::string_view in, std::size_t& used) {
  used = 0;
  // Empty input returns "not done" without calling the parser.
  if (in.empty()) return std::nullopt;
  boost::system::error_code ec;
  used = impl_->p.put(boost::asio::buffer(in.data(), in.size()), ec);
  // The caller advances its buffer by used in every case, including need_more.
  if (ec == http::error::need_more) return std::nullopt;
  if (ec) return fail(ec.message());
  if (!impl_->p.is_header_done()) return std::nullopt;
  const auto& h = impl_->p.get();
  handshakeResponse r;
  r.status = static_cast<int>(h.result_int());
  r.upgrade = std::string(h[http::field::upgrade]);
  r.connection = std::string(h[http::field::connection]);
  r.accept = std::string(h["Sec-WebSocket-Accept"]);
  return r;
}

Error handshakeParser::endOfStream(bool sawBytes) { return Error{sawBytes ? "unexpected EOF" : "EOF", ErrKind::endOfStream}; }

namespace {
// A comma-separated header value holds token (letter case ignored).
bool hasToken(std::string_view value, std::string_view token) {
  // Example: "keep-alive, Upgrade" holds upgrade; an empty value holds nothing.
  while (!value.empty()) {
    const auto comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    if (text::equalFold(text::trim(part), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}
}  // namespace

Result<void> checkHandshake(const handshakeResponse& r, std::string_view key) {
  // Authentication refusals are reported first, apart from other non-101 statuses.
  if (r.status == 401 || r.status == 403) return failf("token 错误或未授权（HTTP {}）", r.status);
  if (r.status != 101) return failf("握手失败：HTTP {}", r.status);
  // A server that did not switch to the WebSocket protocol must not be talked to in frames.
  if (!hasToken(r.upgrade, "websocket")) return fail("握手失败：Upgrade 不是 websocket");
  if (!hasToken(r.connection, "upgrade")) return fail("握手失败：Connection 不含 Upgrade");
  if (r.accept != expectedAccept(key)) return fail("握手失败：Sec-WebSocket-Accept 不匹配");
  return {};
}

}  // namespace vt::onebot
