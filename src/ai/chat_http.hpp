#pragma once
// One chat-completions exchange over HTTP(S). Blocking: it runs off the I/O threads.
#include <chrono>
#include <cstddef>
#include <string>

#include "core/error.hpp"

namespace vt::ai {

inline constexpr std::chrono::seconds kExchangeLimit{90};
inline constexpr std::size_t kMaxAnswerBytes = 4 * 1024 * 1024;

struct chatRequest {
  std::string url;     // the base address with "/chat/completions"
  std::string apiKey;  // goes out as the bearer key and nowhere else
  std::string body;    // JSON
  // Connecting, sending and reading the answer together.
  std::chrono::milliseconds limit = kExchangeLimit;
};

struct chatReply {
  int status = 0;
  std::string body;  // the first kMaxAnswerBytes at most
};

// POSTs the request with the system's trusted roots and the proxy of the
// environment; redirects are not followed, so the key goes to no other host.
// The error is the transport's reason (ErrKind::timedOut when the limit passed).
Result<chatReply> postChat(const chatRequest& req);

}  // namespace vt::ai
