#pragma once
// Fan-out of named events to every open event stream. publish never waits:
// a subscriber whose queue is full loses the event, the others are not slowed.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace vt {

inline constexpr std::size_t kSubscriberQueue = 64;

// One open stream's queue of finished event texts.
struct sseQueue {
  std::mutex mu;
  std::deque<std::string> items;
  // Called (outside every lock of the hub) after an item was queued; must not block.
  std::function<void()> notify;

  bool offer(std::string text);       // false when full: the text is dropped
  std::optional<std::string> take();  // oldest waiting text
};

struct sseHub {
  std::mutex mu;
  std::set<std::shared_ptr<sseQueue>> subscribers;

  // "event: <name>\ndata: <compact JSON>\n\n" to every subscriber.
  void publish(std::string_view name, const json::OJson& payload);
  std::shared_ptr<sseQueue> subscribe(std::function<void()> notify);
  void unsubscribe(const std::shared_ptr<sseQueue>& q);

  static std::string eventText(std::string_view name, const json::OJson& payload);
};

}  // namespace vt
