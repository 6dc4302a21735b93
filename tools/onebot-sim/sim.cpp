/*
 * Wall-clock helpers, the Notifier wake-up mechanism, lookups on Sim, a bounded record of known
 * message ids and the JSON form of a Rule. Notifier works by cancelling the timers its waiters are
 * parked on, so a waiter resumes early and re-checks its condition. Message ids are kept in
 * insertion order, and the oldest are forgotten once more than kMaxMessages are held.
 */
#include <algorithm>

#include "sim.hpp"

namespace sim {

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
int64_t unixMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Notifier::notify() {
  // Cancelling completes each pending wait at once. Waiters remove themselves from the list after
  // they resume, not here.
  for (auto* t : waiters) t->cancel();
}

// The timer lives in the coroutine's own frame, so its pointer is listed only while the wait is
// pending. as_tuple keeps a cancel from throwing.
asio::awaitable<void> Notifier::wait(asio::steady_timer::time_point deadline) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_at(deadline);
  waiters.push_back(&t);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  std::erase(waiters, &t);
}

Sim::Sim(asio::io_context& i, Options o) : io(i), opt(std::move(o)), rng(opt.seed) {
  // Message ids start at 10000.
  nextMessageId = 10000;
}

// Linear search; returns nullptr when the id is not found.
Account* Sim::account(int64_t selfId) {
  for (auto& a : accounts)
    if (a->selfId == selfId) return a.get();
  return nullptr;
}

Group* Sim::group(int64_t id) {
  for (auto& g : groups)
    if (g.group_id.value == id) return &g;
  return nullptr;
}

int64_t Sim::newMessageId() {
  const int64_t id = nextMessageId++;
  rememberMessage(id);
  return id;
}

void Sim::rememberMessage(int64_t id) {
  // An id already known is ignored, which keeps messageOrder free of duplicates.
  if (!messages.insert(id).second) return;
  messageOrder.push_back(id);
  // Evicts oldest first until the cap holds.
  while (messageOrder.size() > kMaxMessages) {
    messages.erase(messageOrder.front());
    messageOrder.pop_front();
  }
}

size_t Sim::openConns(const Account& a) const {
  return static_cast<size_t>(std::count_if(a.conns.begin(), a.conns.end(), [](const auto& c) { return c->open; }));
}

// Optional fields appear only when set; id, action, account and used are always written.
OJson Rule::toJson() const {
  OJson j;
  j["id"] = id;
  j["action"] = action;
  j["account"] = account.value;
  if (!when.is_null()) j["when"] = when;
  if (hasData) j["data"] = data;
  if (!status.empty()) j["status"] = status;
  if (retcode) j["retcode"] = *retcode;
  if (message) j["message"] = *message;
  if (wording) j["wording"] = *wording;
  if (msg) j["msg"] = *msg;
  if (fail) j["fail"] = true;
  if (delay_ms) j["delay_ms"] = delay_ms;
  if (silent) j["silent"] = true;
  if (times) j["times"] = times;
  if (!raw.is_null()) j["raw"] = raw;
  j["used"] = used;
  return j;
}

}  // namespace sim
