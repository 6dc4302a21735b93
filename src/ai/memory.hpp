#pragma once
// The texts recently sent under a key (a timed AI broadcast's account and
// schedule, a reminder), so the next composition can be told not to repeat
// them. Memory only: empty after a restart, keys never dropped.
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vt::ai {

inline constexpr std::size_t kRecentKept = 5;

struct aiMemory {
  // Held only while a list is read or appended to.
  mutable std::mutex mu;
  std::map<std::string, std::vector<std::string>, std::less<>> lists;

  // A copy of the texts under key, oldest first; empty if none.
  std::vector<std::string> aiRecent(const std::string& key) const;
  // Appends text under key, keeping the last kRecentKept.
  void aiRemember(const std::string& key, std::string text);
};

}  // namespace vt::ai
