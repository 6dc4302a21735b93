#pragma once
// A chat-completions service for tests: an HTTP peer that records each
// request and answers it from a function.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ws_test_peers.hpp"

namespace vt::test {

struct seenRequest {
  std::string head, body;
};

inline std::string httpAnswer(int status, const std::string& body, const std::string& headers = "") {
  return fmt::format("HTTP/1.1 {} Answer\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status, body.size(),
                     headers, body);
}

// An HTTP peer: records each request and answers it from a function, which
// gives the bytes to send before closing, or nullopt to send nothing and wait.
using Answer = std::function<std::optional<std::string>(const seenRequest&)>;
struct ChatPeer {
  Answer answer;
  std::mutex mu;
  std::vector<seenRequest> seen;
  TcpPeer tcp{[this](tcp::socket& s) {
    seenRequest req;
    req.head = readHead(s, &req.body);
    if (req.head.empty()) return;
    const std::string len = headerValue(req.head, "Content-Length");
    const std::size_t want = len.empty() ? 0 : std::stoul(len);
    char buf[4096];
    while (req.body.size() < want) req.body.append(buf, s.read_some(asio::buffer(buf)));
    {
      std::lock_guard lock(mu);
      seen.push_back(req);
    }
    const auto out = answer(req);
    boost::system::error_code ec;
    if (out) {
      writeAll(s, *out);
      s.shutdown(tcp::socket::shutdown_send, ec);
    }
    // Until the client closes, so it never sees a reset.
    while (!ec) s.read_some(asio::buffer(buf), ec);
  }};
  explicit ChatPeer(Answer a) : answer(std::move(a)) {}
  std::string url(const std::string& path = "/v1/chat/completions") const {
    return fmt::format("http://127.0.0.1:{}{}", tcp.port(), path);
  }
  std::vector<seenRequest> requests() {
    std::lock_guard lock(mu);
    return seen;
  }
};

}  // namespace vt::test
