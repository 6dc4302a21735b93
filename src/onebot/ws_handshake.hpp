#pragma once
// The opening handshake without I/O: the address, the request text, the
// response header reader and its check.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vt::onebot {

// A parsed "ws://" or "wss://" address.
struct wsAddress {
  bool tls = false;
  std::string host;        // for the resolver and the TLS name: no brackets, no port
  std::string port;        // the written port, else 80 / 443
  std::string hostHeader;  // the host exactly as written, with its port when one was written
  std::string target;      // path and query; "/" when the path is empty
  std::string dialText() const;  // host:port, the host bracketed when it holds ":"
};

Result<wsAddress> parseWsAddress(std::string_view address);

// 16 random bytes in standard Base64.
std::string newHandshakeKey();
// Base64 of SHA-1(key + the protocol's GUID).
std::string expectedAccept(std::string_view key);

std::string buildHandshakeRequest(const wsAddress& addr, std::string_view key, std::string_view token);

struct handshakeResponse {
  int status = 0;
  std::string upgrade;
  std::string connection;
  std::string accept;
};

// Reads the response's status line and header from buffered bytes. The body is
// never read: bytes after the header stay with the caller for the first frame.
class handshakeParser {
 public:
  handshakeParser();
  ~handshakeParser();
  handshakeParser(const handshakeParser&) = delete;
  handshakeParser& operator=(const handshakeParser&) = delete;

  // nullopt: the header is not complete yet (used is then 0). Errors are the
  // parser's own text, without the "握手失败：" prefix.
  Result<std::optional<handshakeResponse>> feed(std::string_view in, std::size_t& used);
  // The stream ended before the header was complete.
  static Error endOfStream(bool sawBytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The response's verdict with the user-facing texts.
Result<void> checkHandshake(const handshakeResponse& r, std::string_view key);

}  // namespace vt::onebot
