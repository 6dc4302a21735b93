/*
 * Keeps a set of subscriber queues; publish formats one event text, offers it to each queue under
 * the hub lock, then calls notify on each queue that accepted it once the lock is released.
 */
#include "core/sse_hub.hpp"

#include <vector>

namespace vt {

bool sseQueue::offer(std::string text) {
  std::lock_guard lock(mu);
  // A full queue (64 texts) refuses the text rather than growing or waiting.
  if (items.size() >= kSubscriberQueue) return false;
  items.push_back(std::move(text));
  return true;
}

std::optional<std::string> sseQueue::take() {
  std::lock_guard lock(mu);
  if (items.empty()) return std::nullopt;
  std::string t = std::move(items.front());
  items.pop_front();
  return t;
}

std::string sseHub::eventText(std::string_view name, const json::OJson& payload) {
  std::string data = json::dumpAPI(payload);
  data.pop_back();  // dumpAPI ends with a line feed
  std::string out;
  out.reserve(name.size() + data.size() + 16);
  // For a payload dumped as {}, the name x gives "event: x\ndata: {}\n\n".
  out.append("event: ").append(name).append("\ndata: ").append(data).append("\n\n");
  return out;
}

void sseHub::publish(std::string_view name, const json::OJson& payload) {
  const std::string text = eventText(name, payload);
  std::vector<std::shared_ptr<sseQueue>> woken;
  {
    std::lock_guard lock(mu);
    for (const auto& q : subscribers)
      if (q->offer(text)) woken.push_back(q);
  }
  // The lock order is hub then queue; notify runs with neither lock held, so it may take from the
  // queue or unsubscribe it.
  for (const auto& q : woken)
    if (q->notify) q->notify();
}

std::shared_ptr<sseQueue> sseHub::subscribe(std::function<void()> notify) {
  auto q = std::make_shared<sseQueue>();
  q->notify = std::move(notify);
  std::lock_guard lock(mu);
  subscribers.insert(q);
  return q;
}

void sseHub::unsubscribe(const std::shared_ptr<sseQueue>& q) {
  std::lock_guard lock(mu);
  subscribers.erase(q);
}

}  // namespace vt
