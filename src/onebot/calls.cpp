/*
 * Tracks calls awaiting responses and interprets each response. add hands out a fresh echo with
 * its mailbox, take removes the mailbox a response names, and takeAll empties the map when the
 * connection ends. No lock is taken here. responseResult turns a response frame into its data or a
 * refused error.
 */
#include "onebot/calls.hpp"

namespace vt::onebot {

std::pair<std::string, std::shared_ptr<Mailbox>> pendingCalls::add(const boost::asio::any_io_executor& ex) {
  ++seq;
  std::string echo = "e" + std::to_string(seq);
  auto box = std::make_shared<Mailbox>(ex, 1);
  boxes[echo] = box;
  return {std::move(echo), std::move(box)};
}

std::shared_ptr<Mailbox> pendingCalls::take(const std::string& echo) {
  auto it = boxes.find(echo);
  if (it == boxes.end()) return nullptr;
  auto box = std::move(it->second);
  boxes.erase(it);
  return box;
}

std::vector<std::shared_ptr<Mailbox>> pendingCalls::takeAll() {
  std::vector<std::shared_ptr<Mailbox>> out;
  out.reserve(boxes.size());
  for (auto& [echo, box] : boxes) out.push_back(std::move(box));
  boxes.clear();
  return out;
}

std::string echoText(const Frame& f) { return f.echo.is_string() ? f.echo.get<std::string>() : std::string(); }

Result<json::OJson> responseResult(const Frame& f) {
  // Either status "ok" or a retcode of 0 counts as success, so a frame with another status but
  // retcode 0 still succeeds.
  const bool ok = f.status == "ok" || (f.retcode && *f.retcode == 0);
  if (ok) return f.data;
  if (!f.wording.empty()) return fail(ErrKind::refused, f.wording);
  if (!f.msg.empty()) return fail(ErrKind::refused, f.msg);
  if (f.retcode) return failf(ErrKind::refused, "retcode {}", *f.retcode);
  return fail(ErrKind::refused, "操作失败");
}

}  // namespace vt::onebot
