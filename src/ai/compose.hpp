#pragma once
// Message texts written by the user's chat-completions service: the prompt,
// the one exchange, its answer cleaned, its failures as the user's messages.
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ai/chat_http.hpp"
#include "core/error.hpp"

namespace vt {
struct globalStore;
}

namespace vt::ai {

inline constexpr std::size_t kMaxReference = 6000;
inline constexpr std::size_t kMaxRecentText = 200;

// One exchange, blocking; the error is the transport's reason.
using chatTransport = std::function<Result<chatReply>(const chatRequest&)>;

struct aiComposer {
  // The settings are read from here at every composition.
  const globalStore* global = nullptr;
  // Where the blocking exchange runs, never an I/O thread.
  boost::asio::any_io_executor pool;
  chatTransport post = postChat;
};

// Writes a text for a group (forGroup) or a private message from prompt (what
// to write), reference (what it must stay true to) and recent (texts already
// sent, not to be repeated). Nothing is retried and nothing remembered here.
boost::asio::awaitable<Result<std::string>> aiCompose(const aiComposer& c, bool forGroup, std::string prompt,
                                                      std::string reference, std::vector<std::string> recent);

}  // namespace vt::ai
