#pragma once
// Calls waiting for their responses, keyed by echo, and the rules that turn a
// response into a result. Kept apart from the connection so the matching can
// be driven directly.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "onebot/frame.hpp"

namespace vt::onebot {

// A one-slot mailbox: receives the response, or fails when closed (connection lost).
using Mailbox = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Frame)>;

// Not locked by itself: the account's mu guards it.
struct pendingCalls {
  uint64_t seq = 0;  // last echo number used; never reset
  std::map<std::string, std::shared_ptr<Mailbox>> boxes;

  // A new echo ("e" + the next number) with its mailbox entered.
  std::pair<std::string, std::shared_ptr<Mailbox>> add(const boost::asio::any_io_executor& ex);
  // Takes the mailbox of echo out; null when none waits.
  std::shared_ptr<Mailbox> take(const std::string& echo);
  // Removes every mailbox; the caller closes them (outside its lock), which
  // ends each waiting call at once.
  std::vector<std::shared_ptr<Mailbox>> takeAll();
};

// The echo text of a response: its "echo" as a JSON string; "" when not a string.
std::string echoText(const Frame& f);

// A response's outcome: "data" on success; otherwise "wording", "msg",
// "retcode %d" or "操作失败", the first that is present.
Result<json::OJson> responseResult(const Frame& f);

}  // namespace vt::onebot
