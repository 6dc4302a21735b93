/*
 * Keeps per-key recent texts behind one mutex; reads return copies so no caller holds the lock.
 */
#include "ai/memory.hpp"

namespace vt::ai {

std::vector<std::string> aiMemory::aiRecent(const std::string& key) const {
  std::lock_guard lock(mu);
  const auto it = lists.find(key);
  return it == lists.end() ? std::vector<std::string>{} : it->second;
}

void aiMemory::aiRemember(const std::string& key, std::string text) {
  std::lock_guard lock(mu);
  auto& list = lists[key];
  list.push_back(std::move(text));
  // A sixth text erases the oldest, leaving five.
  if (list.size() > kRecentKept) list.erase(list.begin(), list.end() - kRecentKept);
}

}  // namespace vt::ai
